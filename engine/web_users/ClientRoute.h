#pragma once

// Where a mesh sends a new browser: from the mesh's client-routing record,
// whether this core takes new users and, when it does not, the preferred
// core's panel address to send the browser to instead.

#include <cstdint>
#include <string>

namespace audio_worker {
class ClientRouting;
}  // namespace audio_worker

namespace orvex {

struct ClientRouteDecision {
  bool accepting = true;
  // Empty: serve the page here.
  std::string redirect_url;
  std::int32_t preferred_core_id = 0;
  // Empty when the preferred core has no route.
  std::string preferred_url;
};

// A core without a route accepts; one that does not accept sends browsers to
// another preferred core that has an address, and serves them itself otherwise.
// An address the API would refuse (mesh_client_route::AddressFault), which
// can only have come from elsewhere, counts as none.
ClientRouteDecision DecideClientRoute(const audio_worker::ClientRouting& routing, std::int32_t selfCoreId);

// Where the page sends a new browser: the redirect URL with "routed=" and
// this core's id added to its query, before any fragment.
std::string RoutedLocation(const std::string& url, std::int32_t selfCoreId);

}  // namespace orvex
