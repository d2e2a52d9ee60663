/*
 * Turns the mesh's routing record into a choice between serving a browser here and redirecting it,
 * and builds the redirect's address. The decision reports the preferred core and its usable
 * address even when this core accepts.
 */
#include "web_users/ClientRoute.h"

#include <algorithm>
#include <string_view>

#include "mesh/ClientRouteAddress.h"
#include "mesh_state.pb.h"

namespace orvex {

ClientRouteDecision DecideClientRoute(const audio_worker::ClientRouting& routing, std::int32_t selfCoreId) {
  ClientRouteDecision decision;
  decision.preferred_core_id = routing.preferred_core_id();
  if (const auto self = routing.routes().find(selfCoreId); self != routing.routes().end())
    decision.accepting = self->second.accepting_new_users();
  if (const auto preferred = routing.routes().find(decision.preferred_core_id);
      preferred != routing.routes().end() && mesh_client_route::AddressFault(preferred->second.public_web_url()).empty())
    decision.preferred_url = preferred->second.public_web_url();
  // Accepting wins over any preference, so redirect_url stays empty here.
  if (decision.accepting) return decision;
  if (decision.preferred_core_id != 0 && decision.preferred_core_id != selfCoreId && !decision.preferred_url.empty())
    decision.redirect_url = decision.preferred_url;
  return decision;
}

std::string RoutedLocation(const std::string& url, std::int32_t selfCoreId) {
  // The query ends where a fragment begins; a browser sends no fragment, so
  // "routed" goes before it, and a '?' inside the fragment starts no query.
  const std::size_t fragment = std::min(url.find('#'), url.size());
  // With core 7, "/p?x=1#top" becomes "/p?x=1&routed=7#top" and "/p#a?b" becomes
  // "/p?routed=7#a?b". Without a '#', find gives npos and min turns it into the full length.
  const std::string_view target(url.data(), fragment);
  const char* joiner = target.find('?') == std::string_view::npos ? "?" : "&";
  return std::string(target) + joiner + "routed=" + std::to_string(selfCoreId) + url.substr(fragment);
}

}  // namespace orvex
