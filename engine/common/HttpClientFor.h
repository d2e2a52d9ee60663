#pragma once

// The cpp-httplib client of a URL's server part ("https://host:port"), or
// none when the library cannot take it. The library throws for a scheme it
// does not know and for a port past what an int holds, and reads the server
// part with a regular expression whose recursion overflows the thread's
// stack on some ten thousand characters; and it takes any run of digits for
// a port and keeps the number's low 16 bits, so "host:98271" would reach
// port 32735 of that host, a server the URL never named. A server part from
// a user, a peer or a redirect is judged here before the library sees it.
// Header-only: its includers link cpp-httplib themselves.

#include <httplib.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include "common/UrlUserInfo.h"

namespace orvex::http_client {

// The longest server part of a URL: "https://", a host name of at most 253
// characters and ":65535".
inline constexpr std::size_t kMostServerChars = 8 + 253 + 6;

// Whether the port after the host, when one is named, is a port: digits of a
// value from 1 to 65535 (leading zeros allowed). Nothing after the colon is
// no port either.
inline bool NamesAPort(const std::string& server) {
  const std::size_t scheme = server.find("://");
  std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  if (const std::size_t at = server.rfind('@'); at != std::string::npos && at >= host) host = at + 1;
  std::size_t colon = std::string::npos;
  if (host < server.size() && server[host] == '[') {
    const std::size_t close = server.find(']', host);
    if (close == std::string::npos || close + 1 == server.size()) return true;
    if (server[close + 1] != ':') return true;  // no port: the library judges the rest
    colon = close + 1;
  } else {
    colon = server.find(':', host);
    if (colon == std::string::npos) return true;
  }
  if (colon + 1 == server.size()) return false;
  long port = 0;
  for (std::size_t i = colon + 1; i < server.size(); ++i) {
    if (server[i] < '0' || server[i] > '9') return false;
    port = port * 10 + (server[i] - '0');
    if (port > 65535) return false;
  }
  return port >= 1;
}

inline std::unique_ptr<httplib::Client> ClientFor(const std::string& server) {
  if (server.size() > kMostServerChars || !NamesAPort(server)) return nullptr;
  // The library never sends a user name and password and reads
  // "user:password@host" as a host of that name: nothing it could reach.
  if (orvex::url::UserInfoEnd(server) != std::string::npos) return nullptr;
  std::unique_ptr<httplib::Client> client;
  try {
    client = std::make_unique<httplib::Client>(server);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!client->is_valid()) return nullptr;
  return client;
}

}  // namespace orvex::http_client
