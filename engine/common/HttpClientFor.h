#pragma once

// The cpp-httplib client of a URL's server part ("https://host:port"), or
// none when the library cannot take it. The library throws for a scheme it
// does not know and for a port past what an int holds, and reads the server
// part with a regular expression whose recursion overflows the thread's
// stack on some ten thousand characters: a server part from a user, a peer
// or a redirect is judged here before the library sees it.
// Header-only: its includers link cpp-httplib themselves.

#include <httplib.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

namespace orvex::http_client {

// The longest server part of a URL: "https://", a host name of at most 253
// characters and ":65535".
inline constexpr std::size_t kMostServerChars = 8 + 253 + 6;

inline std::unique_ptr<httplib::Client> ClientFor(const std::string& server) {
  if (server.size() > kMostServerChars) return nullptr;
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
