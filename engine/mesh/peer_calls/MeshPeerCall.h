#pragma once

// What the peer relays of the mesh (panel text, remote mic kill) share: which
// other cores a relayed call goes to, whether an incoming peer call is
// admitted, and the channel to one core. Pure functions of their arguments.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/GrpcAuth.h"

namespace audio_worker {
class MeshState;
}  // namespace audio_worker

namespace grpc {
class Channel;
class ClientContext;
class Status;
}  // namespace grpc

namespace mesh_peer_call {

// A channel to the active instance of a core, or none with the reason filled in.
using ChannelFactory = std::function<std::shared_ptr<grpc::Channel>(std::int32_t core, std::string* error)>;

// The cores other than this one and the origin that export one of the wanted
// party lines (or every other core with every_core), ascending.
std::vector<std::int32_t> TargetCores(std::int32_t self, const audio_worker::MeshState& state, std::int32_t origin,
                                      bool every_core, const std::set<std::string>& wanted_lines);

// Empty when the caller may hand this core what is relayed (named by what,
// e.g. "text"); otherwise the sentence that refuses it. A certificate peer must
// present the certificate of a member of the mesh; with mutual TLS configured
// nobody else is taken.
std::string Refusal(const audio_worker::MeshState& state, const orvex::AuthPrincipal& caller, bool mutual_tls,
                    std::string_view what);

// Empty when the caller may speak for the core it names as the origin of what
// it relays; otherwise the sentence that refuses it. A certificate peer speaks
// for its own instance and for the logical core whose failover group names
// that instance; the local socket and API keys (already let through by
// Refusal) are not certificates and are taken.
std::string OriginRefusal(const audio_worker::MeshState& state, const orvex::AuthPrincipal& caller,
                          std::int32_t origin);

// The factory's channel to the core; none (logged at INFO as caller's) when
// there is no factory or it gives none.
std::shared_ptr<grpc::Channel> Channel(const ChannelFactory& factory, std::int32_t core, std::string_view caller);

// One unary call to the core on a fresh context with a 2 s deadline; false
// when there is no channel or the call fails (logged at INFO as caller's
// ": core <id> didn't take <what>: <status message>").
using Unary = std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&, grpc::ClientContext&)>;
bool Call(const ChannelFactory& factory, std::int32_t core, std::string_view caller, std::string_view what,
          const Unary& call);

}  // namespace mesh_peer_call
