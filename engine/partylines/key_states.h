#pragma once

// Replication of the key state store between the active engine of a core and
// its standby: the canonical form of a CoreKeyStates message and its content
// comparison, the publisher that proposes the active's captures to the mesh
// (a change at most once per period, the same content again only after 3 s,
// nothing once the mesh holds it), the follower that hands each new
// replicated revision to the standby's store, and the re-apply of hardware
// key states when the standby takes the core over. The publisher and the
// follower hold no lock: their owner uses each from one thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "partylines/KeyStateStore.h"
#include "mesh_state.pb.h"

namespace key_states {

// How hardware key states are pushed back to the panels; either callback may
// be empty. activation switches on the key's talk (talk true) or listen.
struct HardwareSink {
  std::function<bool(std::int32_t panel_id, std::uint32_t key_position, bool talk)> activation;
  std::function<bool(std::int32_t panel_id, std::uint32_t key_position, std::int32_t db_level)> level;
};

// Sorts every list of the message into its canonical order (keys by id,
// users by user then role, hardware by panel then position, gains by member
// key, member gains by user).
void Canonicalize(audio_worker::CoreKeyStates& states);
// Equal content: the same canonical bytes with the revision left out.
bool Same(const audio_worker::CoreKeyStates& a, const audio_worker::CoreKeyStates& b);
// Pushes the message's hardware states through the sink (level, then listen,
// then talk of each entry); the number of callbacks that returned true.
int ReapplyHardware(const audio_worker::CoreKeyStates& states, const HardwareSink& sink);

class Publisher {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Publisher(std::int64_t period_ms) : period_(period_ms) {}

  // The entry to propose for the current states of the core, or none.
  std::optional<audio_worker::MeshEntry> Next(const audio_worker::MeshState& mesh, std::int32_t core_id,
                                              std::int32_t instance_id, const audio_worker::CoreKeyStates& current,
                                              TimePoint now);
  void Reset();

 private:
  static constexpr std::chrono::nanoseconds kRepeatGuard{3'000'000'000};

  std::int64_t period_ = 0;
  TimePoint not_before_{};
  std::optional<audio_worker::CoreKeyStates> last_proposed_;
  TimePoint last_proposed_at_{};
};

class Follower {
 public:
  // The core's replicated states when they are new (another core or
  // revision than last time, or forced), else none.
  std::optional<audio_worker::CoreKeyStates> Next(const audio_worker::MeshState& mesh, std::int32_t core_id,
                                                  bool force);
  void Reset() { last_seen_.reset(); }

 private:
  std::optional<std::pair<std::int32_t, std::uint64_t>> last_seen_;
};

}  // namespace key_states
