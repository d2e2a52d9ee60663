#pragma once

// A URL's user name and password ("user:password@" before the host): where
// they end, and the URL shown without them ("http://...@host/path"). The
// HTTP client sends no such credentials, and the URL is logged and shown to
// people who may not see credentials.

#include <cstddef>
#include <string>

namespace orvex::url {

// The index of the "@" that ends the user name and password, or npos.
inline std::size_t UserInfoEnd(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::string::npos;
  const std::size_t authority = scheme + 3;
  const std::size_t end = url.find_first_of("/?#", authority);
  if (end == authority) return std::string::npos;
  const std::size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  return at != std::string::npos && at >= authority ? at : std::string::npos;
}

// The URL with its user name and password shown as "...", or as it is.
inline std::string WithoutUserInfo(const std::string& url) {
  const std::size_t at = UserInfoEnd(url);
  if (at == std::string::npos) return url;
  return url.substr(0, url.find("://") + 3) + "..." + url.substr(at);
}

}  // namespace orvex::url
