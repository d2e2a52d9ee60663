/*
 * The checks run in a fixed order and the first that fails gives its text; an empty result means
 * the address may be used.
 */
#include "mesh/ClientRouteAddress.h"

#include <algorithm>

#include "config/delta/RequestCheck.h"

namespace mesh_client_route {

std::string AddressFault(std::string_view url) {
  if (url.empty()) return {};
  if (!url.starts_with("https://") && !url.starts_with("http://")) return "must start with https:// or http://";
  // The cast keeps bytes from 0x80 up from comparing as negative, and so as control characters,
  // where char is signed.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return "holds a space or a control character";
  if (url.size() > RequestCheck::kMaxTextBytes)
    return "is longer than " + std::to_string(RequestCheck::kMaxTextBytes) + " bytes";
  // New browser users are sent to the address: one without a host ("https://",
  // "http://:8443/") sends them nowhere.
  const std::string_view rest = url.substr(url.find("://") + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string_view host = authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.find('@') + 1);
  if (host.empty() || host.front() == ':') return "names no host";
  return {};
}

}  // namespace mesh_client_route
