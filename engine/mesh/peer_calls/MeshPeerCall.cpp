/*
 * Chooses, admits and makes the calls by which one core of the mesh reaches another. A sender
 * gives its mesh state to TargetCores, then goes to each core through Call, which gets the
 * connection from Channel and turns a missing channel or a failed status into false. A receiver
 * asks Refusal first and OriginRefusal second; for both an empty string means yes.
 */
#include "mesh/peer_calls/MeshPeerCall.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>

#include "logging/Log.h"
#include "mesh_state.pb.h"

namespace mesh_peer_call {

std::vector<std::int32_t> TargetCores(std::int32_t self, const audio_worker::MeshState& state, std::int32_t origin,
                                      bool every_core, const std::set<std::string>& wanted_lines) {
  std::vector<std::int32_t> targets;
  for (const auto& [core, record] : state.cores()) {
    if (core == self || core == origin) continue;
    const bool wanted =
        every_core || std::any_of(record.exports().begin(), record.exports().end(), [&](const auto& share) {
          return share.entity_type() == audio_worker::ENTITYTYPE_PARTYLINE && !share.line_uuid().empty() &&
                 wanted_lines.contains(share.line_uuid());
        });
    if (wanted) targets.push_back(core);
  }
  // A protobuf map iterates in no fixed order; the sort gives callers the same list for the same
  // state.
  std::sort(targets.begin(), targets.end());
  return targets;
}

std::string Refusal(const audio_worker::MeshState& state, const orvex::AuthPrincipal& caller, bool mutual_tls,
                    std::string_view what) {
  if (caller.kind == orvex::AuthPrincipalKind::kCertificate && caller.role == orvex::AuthRole::kPeer) {
    // An empty URI is kept out of the comparison, as it would match a member whose URI is empty
    // too.
    if (!caller.uri.empty())
      for (const auto& [instance, uri] : state.member_core_uris())
        if (uri == caller.uri) return {};
    return "the caller's certificate doesn't belong to a member of this mesh";
  }
  if (!mutual_tls) return {};
  return std::string(what) +
         " from another core is taken only from a peer core presenting its certificate over mutually authenticated TLS";
}

std::string OriginRefusal(const audio_worker::MeshState& state, const orvex::AuthPrincipal& caller,
                          std::int32_t origin) {
  if (caller.kind != orvex::AuthPrincipalKind::kCertificate || caller.role != orvex::AuthRole::kPeer) return {};
  // With origin 10 grouped as primary 1 and standby 2, a certificate of instance 1, 2 or 10 passes
  // for 10, and one of instance 3 doesn't. An origin without a group leaves only the exact match.
  const auto group = state.failover_groups().find(origin);
  for (const auto& [instance, uri] : state.member_core_uris()) {
    if (caller.uri.empty() || uri != caller.uri) continue;
    if (instance == origin) return {};
    if (group != state.failover_groups().end() &&
        (instance == group->second.primary_instance_id() || instance == group->second.standby_instance_id()))
      return {};
  }
  return "the caller's certificate isn't core " + std::to_string(origin) + "'s";
}

std::shared_ptr<grpc::Channel> Channel(const ChannelFactory& factory, std::int32_t core, std::string_view caller) {
  std::string error;
  if (factory)
    if (auto channel = factory(core, &error)) return channel;
  // Without a factory error is still empty, so the line ends without a reason.
  LOG(INFO) << caller << ": no channel to core " << core << ": " << error;
  return nullptr;
}

bool Call(const ChannelFactory& factory, std::int32_t core, std::string_view caller, std::string_view what,
          const Unary& call) {
  const auto channel = Channel(factory, core, caller);
  if (!channel) return false;
  grpc::ClientContext context;
  // The deadline counts from here, so the time the factory took for the channel isn't part of it.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  const grpc::Status status = call(channel, context);
  if (status.ok()) return true;
  LOG(INFO) << caller << ": core " << core << " didn't take " << what << ": " << status.error_message();
  return false;
}

}  // namespace mesh_peer_call
