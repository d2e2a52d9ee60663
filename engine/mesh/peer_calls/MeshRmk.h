#pragma once

// The relay of remote mic kills between the cores of a mesh: FanOut sends a
// kill to every other core that can be concerned, once each and in parallel,
// and merges their answers (a core that gives none is named unreachable).
// The calls run on the workers of a PeerCallQueue: a core that already holds
// as many kills as it may is named unreachable at once for the next one;
// Receive admits the peer call and runs the kill on this core's panels. The
// hooks are guarded by one mutex, never held across a callback or a call.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mesh/peer_calls/MeshPeerCall.h"
#include "mesh/peer_calls/PeerCallQueue.h"
#include "web_user.pb.h"

class MeshRmk {
 public:
  struct Hooks {
    std::function<std::int32_t()> core_id{};  // the core this engine serves, 0 while standby
    std::function<bool()> running{};          // the Raft node runs
    std::function<audio_worker::MeshState()> mesh_state{};
    mesh_peer_call::ChannelFactory channel{};
    std::function<bool()> mutual_tls{};  // the gRPC port takes client certificates
    std::function<audio_worker::RemoteMicKillResponse(const audio_worker::DeliverPeerRmkRequest&)> kill{};
    // The members the running engine leaves empty: all six are needed.
    std::vector<std::string> Unset() const;
  };
  struct Outcome {
    audio_worker::RemoteMicKillResponse response;
    std::optional<std::string> refusal;
  };
  using CallFunction = std::function<std::optional<audio_worker::RemoteMicKillResponse>(
      std::int32_t core, const audio_worker::DeliverPeerRmkRequest&)>;

  static MeshRmk& Instance();

  void Configure(Hooks hooks);
  void Reset();
  Hooks HooksCopy() const;

  // A kill of everybody or of one user concerns every core.
  static bool EveryCore(audio_worker::RmkScopeKind scope);
  static std::vector<std::int32_t> TargetCores(std::int32_t self, const audio_worker::MeshState& state,
                                               const audio_worker::DeliverPeerRmkRequest& request);
  static std::string Refusal(const audio_worker::MeshState& state, const orvex::AuthPrincipal& caller,
                             bool mutual_tls);
  // Adds one answer's users and keys to a total: the users named by id are
  // counted once however many answers name them; an answer with a count
  // beyond its ids (a core of an older engine sends no ids) adds that rest.
  static void AddCounts(audio_worker::RemoteMicKillResponse& into, const audio_worker::RemoteMicKillResponse& answer);
  Outcome Receive(const orvex::AuthPrincipal& caller, const audio_worker::DeliverPeerRmkRequest& request);
  std::optional<audio_worker::RemoteMicKillResponse> Call(std::int32_t core,
                                                          const audio_worker::DeliverPeerRmkRequest& request);
  audio_worker::RemoteMicKillResponse FanOut(const audio_worker::DeliverPeerRmkRequest& request);
  audio_worker::RemoteMicKillResponse FanOutWith(const audio_worker::DeliverPeerRmkRequest& request,
                                                 const CallFunction& call);

 private:
  mutable std::mutex mutex_;
  Hooks hooks_;
  PeerCallQueue calls_;
};
