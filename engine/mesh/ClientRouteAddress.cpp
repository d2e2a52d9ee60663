#include "mesh/ClientRouteAddress.h"

#include <algorithm>

#include "config/delta/RequestCheck.h"

namespace mesh_client_route {

std::string AddressFault(std::string_view url) {
  if (url.empty()) return {};
  if (!url.starts_with("https://") && !url.starts_with("http://")) return "must start with https:// or http://";
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return "holds a space or a control character";
  if (url.size() > RequestCheck::kMaxTextBytes)
    return "is longer than " + std::to_string(RequestCheck::kMaxTextBytes) + " bytes";
  return {};
}

}  // namespace mesh_client_route
