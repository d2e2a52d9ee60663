#include "web_users/ClientRoute.h"

#include "mesh_state.pb.h"

namespace orvex {

ClientRouteDecision DecideClientRoute(const audio_worker::ClientRouting& routing, std::int32_t selfCoreId) {
  ClientRouteDecision decision;
  decision.preferred_core_id = routing.preferred_core_id();
  if (const auto self = routing.routes().find(selfCoreId); self != routing.routes().end())
    decision.accepting = self->second.accepting_new_users();
  if (const auto preferred = routing.routes().find(decision.preferred_core_id); preferred != routing.routes().end())
    decision.preferred_url = preferred->second.public_web_url();
  if (decision.accepting) return decision;
  if (decision.preferred_core_id != 0 && decision.preferred_core_id != selfCoreId && !decision.preferred_url.empty())
    decision.redirect_url = decision.preferred_url;
  return decision;
}

}  // namespace orvex
