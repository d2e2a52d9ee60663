#pragma once

// The process-wide list of party-line joins made at run time (through the
// party-line API, and by automation once it exists), kept sorted by Before.
// An entry has a talk channel, a listen channel or both. Every operation
// takes the list's mutex; Snapshot hands out a copy, Shared one copy shared
// by every reader until the next change.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace audio_worker {
class AudioChannel;
class RuntimePartyLineMember;
}  // namespace audio_worker

class RuntimePartyLineMembers {
 public:
  static RuntimePartyLineMembers& Instance();

  // Merges the member into the first entry of its line that it joins
  // (JoinsEntry), or appends it; a member with neither channel is ignored.
  void Join(const audio_worker::RuntimePartyLineMember& member);
  // Takes the given sides off the line's entries; an entry left with neither goes.
  void Leave(std::uint32_t party_line_id, const audio_worker::AudioChannel* talk,
             const audio_worker::AudioChannel* listen);
  // Drops every entry of the line: for a line that was removed, whose
  // members a line made again under its number does not have.
  void ForgetLine(std::uint32_t party_line_id);
  std::vector<audio_worker::RuntimePartyLineMember> Snapshot() const;
  // The list as it is now, made again only after a change: a configuration
  // build at every change of a plant's lines copied its ten thousand members.
  std::shared_ptr<const std::vector<audio_worker::RuntimePartyLineMember>> Shared() const;
  void Clear();

  // Same line, the same sides present, the same member channels, the same listen level.
  static bool Same(const audio_worker::RuntimePartyLineMember& a, const audio_worker::RuntimePartyLineMember& b);
  // Entity type, session id, channel index and core id equal (label and live values do not count).
  static bool SameChannel(const audio_worker::AudioChannel& a, const audio_worker::AudioChannel& b);
  // Whether a member with these sides (either may be absent) is one with an
  // entry that has those: it shares a side with it, and its other side is
  // the entry's or one of the two lacks it. A member that shares only its
  // talk channel with an entry and listens on another channel (an input
  // heard on two outputs) is a member of its own: merged, the entry's listen
  // side was lost from the list while it still listened. The runtime list
  // and the running configuration merge by this one rule.
  static bool JoinsEntry(const audio_worker::AudioChannel* entry_talk, const audio_worker::AudioChannel* entry_listen,
                         const audio_worker::AudioChannel* talk, const audio_worker::AudioChannel* listen);

  // Takes the given sides off the members of one line and drops a member left
  // with neither; serves this list and the configured one alike.
  template <typename Member>
  static void TakeSidesOff(std::vector<Member>& members, std::uint32_t party_line_id,
                           const audio_worker::AudioChannel* talk, const audio_worker::AudioChannel* listen) {
    for (auto it = members.begin(); it != members.end();) {
      if (it->party_line_id() == party_line_id) {
        if (talk && it->has_talk_channel() && SameChannel(it->talk_channel(), *talk)) it->clear_talk_channel();
        if (listen && it->has_listen_channel() && SameChannel(it->listen_channel(), *listen)) {
          it->clear_listen_channel();
          it->set_listen_db_level(0);
        }
        if (!it->has_talk_channel() && !it->has_listen_channel()) {
          it = members.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  // Line, then talk channel, then listen channel (an absent channel first), then listen level.
  static bool Before(const audio_worker::RuntimePartyLineMember& a, const audio_worker::RuntimePartyLineMember& b);

  RuntimePartyLineMembers(const RuntimePartyLineMembers&) = delete;
  RuntimePartyLineMembers& operator=(const RuntimePartyLineMembers&) = delete;

 private:
  RuntimePartyLineMembers();
  ~RuntimePartyLineMembers();
  // The members of one line: the list is in line order.
  std::pair<std::vector<audio_worker::RuntimePartyLineMember>::iterator,
            std::vector<audio_worker::RuntimePartyLineMember>::iterator>
  LineRangeLocked(std::uint32_t party_line_id);

  mutable std::mutex mutex_;
  std::vector<audio_worker::RuntimePartyLineMember> members_;
  // The copy Shared hands out; dropped by every change.
  mutable std::shared_ptr<const std::vector<audio_worker::RuntimePartyLineMember>> shared_;
  // Lines a leave took sides off since the last join (their order may be out).
  std::set<std::uint32_t> left_lines_;
};
