/*
 * Helpers for calls between cores: choosing which cores to call, getting a channel to one, and
 * deciding whether to accept a caller.
 */
#include "MeshPeerCall.h"

#include <algorithm>

#include "EntityKey.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"

namespace mesh_peer_call {

std::vector<std::int32_t> TargetCores(std::int32_t self, const audio_worker::MeshState& state, std::int32_t origin,
                                      bool every_core, const std::set<std::string>& wanted_lines) {
  std::vector<std::int32_t> targets;
  for (const auto& [core, record] : state.cores()) {
    // Leaving out the origin keeps a request from going back to the core it came from.
    if (core == self || core == origin) continue;
    const bool wanted =
        every_core || std::any_of(record.exports().begin(), record.exports().end(), [&](const auto& share) {
          return share.entity_type() == kEntityTypePartyLine && !share.line_uuid().empty() &&
                 wanted_lines.contains(share.line_uuid());
        });
    if (wanted) targets.push_back(core);
  }
  // Protobuf map iteration has no defined order; sorting makes the result repeatable.
  std::sort(targets.begin(), targets.end());
  return targets;
}

// An empty result means accepted. A peer certificate must match a member's URI whether or not
// mutual_tls is set; any other caller is accepted without mutual TLS and refused with it.
std::string Refusal(const audio_worker::MeshState& state, const orvex::AuthPrincipal& caller, bool mutual_tls,
                    std::string_view what) {
  if (caller.kind == orvex::AuthPrincipalKind::kCertificate && caller.role == orvex::AuthRole::kPeer) {
    // A certificate without a URI must not match a member whose recorded URI is empty.
    if (!caller.uri.empty())
      for (const auto& [instance, uri] : state.member_core_uris())
        if (uri == caller.uri) return {};
    return "the caller's certificate doesn't belong to a member of this mesh";
  }
  if (!mutual_tls) return {};
  return std::string(what) +
         " from another core is taken only from a peer core presenting its certificate over mutually authenticated TLS";
}

// Returns null, after logging, both when there is no factory and when the factory yields no
// channel; without a factory the logged reason is empty.
std::shared_ptr<grpc::Channel> Channel(const ChannelFactory& factory, std::int32_t core, std::string_view caller) {
  std::string error;
  if (factory)
    if (auto channel = factory(core, &error)) return channel;
  LOG(INFO) << caller << ": no channel to core " << core << ": " << error;
  return nullptr;
}

}  // namespace mesh_peer_call
