#pragma once

// The process-wide list of party-line joins made at run time (through the
// party-line API, and by automation once it exists), kept sorted by Before.
// An entry has a talk channel, a listen channel or both. Every operation
// takes the list's mutex; Snapshot hands out a copy.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace audio_worker {
class AudioChannel;
class RuntimePartyLineMember;
}  // namespace audio_worker

class RuntimePartyLineMembers {
 public:
  static RuntimePartyLineMembers& Instance();

  // Merges the member into the entry of its line that shares a side with it,
  // or appends it; a member with neither channel is ignored.
  void Join(const audio_worker::RuntimePartyLineMember& member);
  // Takes the given sides off the line's entries; an entry left with neither goes.
  void Leave(std::uint32_t party_line_id, const audio_worker::AudioChannel* talk,
             const audio_worker::AudioChannel* listen);
  std::vector<audio_worker::RuntimePartyLineMember> Snapshot() const;
  void Clear();

  // Same line, the same sides present, the same member channels, the same listen level.
  static bool Same(const audio_worker::RuntimePartyLineMember& a, const audio_worker::RuntimePartyLineMember& b);
  // Entity type, session id, channel index and core id equal (label and live values do not count).
  static bool SameChannel(const audio_worker::AudioChannel& a, const audio_worker::AudioChannel& b);
  // Line, then talk channel, then listen channel (an absent channel first), then listen level.
  static bool Before(const audio_worker::RuntimePartyLineMember& a, const audio_worker::RuntimePartyLineMember& b);

  RuntimePartyLineMembers(const RuntimePartyLineMembers&) = delete;
  RuntimePartyLineMembers& operator=(const RuntimePartyLineMembers&) = delete;

 private:
  RuntimePartyLineMembers();
  ~RuntimePartyLineMembers();

  mutable std::mutex mutex_;
  std::vector<audio_worker::RuntimePartyLineMember> members_;
};
