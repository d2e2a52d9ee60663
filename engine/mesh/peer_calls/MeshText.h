#pragma once

// The relay of browser panel texts between the cores of a mesh. On the
// sending core FanOut hands a text to every other core that can have
// recipients, one peer call per core in parallel (on the workers of a
// PeerCallQueue: a core that already holds as many texts as it may gets none
// more until it has answered some); on the receiving core
// Receive admits the peer call, opens a sealed text and hands it to the local
// panels. A text can travel sealed to the receiving core's own ML-KEM-768
// public key; each core keeps its key pair for an hour (the one before still
// opens) and returns its public key in every answer.
//
// One mutex guards the hooks, both keys and the peers' keys; callbacks, peer
// calls and cipher work run without it (only key generation runs under it).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/peer_calls/MeshPeerCall.h"
#include "mesh/peer_calls/PeerCallQueue.h"
#include "crypto/MlkemChannel.h"

// The messages are the API's (web_user.proto); their generated header is
// included where they are built and read.
namespace audio_worker {
class DeliverPeerTextRequest;
class DeliverPeerTextResponse;
class MeshState;
}  // namespace audio_worker

class MeshText {
 public:
  struct Hooks {
    std::function<std::int32_t()> core_id{};  // the core this engine serves, 0 while standby
    std::function<bool()> running{};          // the Raft node runs
    std::function<audio_worker::MeshState()> mesh_state{};
    mesh_peer_call::ChannelFactory channel{};
    std::function<bool()> seal{};        // this core seals peer text
    std::function<bool()> mutual_tls{};  // the gRPC port takes client certificates
    std::function<std::uint32_t(const audio_worker::DeliverPeerTextRequest&)> deliver{};
    // The members the running engine leaves empty: all seven are needed.
    std::vector<std::string> Unset() const;
  };
  struct Outcome {
    std::uint32_t delivered = 0;
    std::optional<std::string> refusal;
    std::optional<std::string> public_key;
    std::uint64_t key_epoch = 0;
    bool sealed_required = false;
  };
  struct Key {
    std::shared_ptr<const MlkemChannel::KeyPair> pair;
    std::uint64_t epoch = 0;
    std::int64_t created_ns = 0;
  };
  // The monotonic clock in nanoseconds.
  using Clock = std::function<std::int64_t()>;
  using CallFunction = std::function<std::optional<audio_worker::DeliverPeerTextResponse>(
      std::int32_t core, const audio_worker::DeliverPeerTextRequest&)>;

  static constexpr std::size_t kSealOverhead = MlkemChannel::KeyPair::kCiphertextBytes + 12 + 16;
  static constexpr std::int64_t kKeyLifetimeNs = 3'600'000'000'000;

  explicit MeshText(Clock clock = {});
  static MeshText& Instance();

  void Configure(Hooks hooks);
  void Reset();
  Hooks HooksCopy() const;

  // The sum of what the other cores delivered; none when this core is in no
  // mesh with another core (the Raft node stopped, no core id, no other core
  // in the mesh state), so that the sender is told no count of other cores.
  std::optional<std::uint32_t> FanOut(const audio_worker::DeliverPeerTextRequest& request);
  Outcome Receive(const orvex::AuthPrincipal& caller, const audio_worker::DeliverPeerTextRequest& request);

  static std::vector<std::int32_t> TargetCores(std::int32_t self, const audio_worker::MeshState& state,
                                               const audio_worker::DeliverPeerTextRequest& request);
  static std::string Refusal(const audio_worker::MeshState& state, const orvex::AuthPrincipal& caller,
                             bool mutual_tls);
  // Binds a sealed text to its message id and origin core.
  static std::string Aad(const audio_worker::DeliverPeerTextRequest& request);
  static std::optional<std::string> Seal(std::string_view public_key, std::string_view aad, std::string_view text);
  static std::optional<std::string> Open(const MlkemChannel::KeyPair& pair, std::string_view aad,
                                         std::string_view sealed);
  static std::optional<MlkemChannel::Secret> TextKey(const MlkemChannel::Secret& shared_secret);

  // Renews the key when it is older than an hour; none when none could be made.
  Key CurrentKey();
  std::shared_ptr<const MlkemChannel::KeyPair> KeyFor(std::uint64_t epoch);
  void Remember(std::int32_t core, const audio_worker::DeliverPeerTextResponse& response);
  std::optional<std::pair<std::uint64_t, std::string>> PeerKey(std::int32_t core) const;

  // What the core delivered, at most three attempts (a probe for its key, a
  // plain text it wants sealed, a sealed text).
  std::uint32_t SendTo(std::int32_t core, const audio_worker::DeliverPeerTextRequest& request,
                       const CallFunction& call);
  std::optional<audio_worker::DeliverPeerTextResponse> Call(std::int32_t core,
                                                            const audio_worker::DeliverPeerTextRequest& request);

 private:
  std::int64_t Now() const;

  const Clock clock_;
  mutable std::mutex mutex_;
  Hooks hooks_;
  Key current_;
  Key previous_;
  std::map<std::int32_t, std::pair<std::uint64_t, std::string>> peer_keys_;
  PeerCallQueue calls_;
};
