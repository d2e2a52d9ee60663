#pragma once

// The party-line members a configuration carries (and the joins made over
// the party-line API, once stored): kept by the system service, stored in
// the "partyLineMembers" section and joined again when the stored
// configuration is restored. Of each member only the sides whose channel is
// of a configurable type (input or output device, outbound or inbound
// channel, audio file, tone, SIP), belongs to this core and is not a mesh
// member are kept, each channel reduced to its type, session and index. The
// list has its own lock; the joins run outside it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "common/AudioChannelKey.h"

namespace audio_worker {
class AudioChannel;
class JoinPartyLineRequest;
}  // namespace audio_worker

class PartyLineManager;

class ConfiguredPartyLineMembers {
 public:
  // Whether a channel exists now, for each side; an unset side is not checked.
  struct Restorer {
    std::function<bool(const AudioChannelKey&)> talk;
    std::function<bool(const AudioChannelKey&)> listen;
  };
  struct Counts {
    int restored = 0;
    int skipped = 0;
  };

  ConfiguredPartyLineMembers();
  ~ConfiguredPartyLineMembers();
  ConfiguredPartyLineMembers(const ConfiguredPartyLineMembers&) = delete;
  ConfiguredPartyLineMembers& operator=(const ConfiguredPartyLineMembers&) = delete;

  void Replace(const std::vector<audio_worker::JoinPartyLineRequest>& members, std::int32_t core_id);
  // A kept member replaces one of the same line and channels.
  void Add(const audio_worker::JoinPartyLineRequest& member, std::int32_t core_id);
  // Takes the given sides off the line's members; a member left with neither goes.
  void Leave(std::uint32_t party_line_id, const audio_worker::AudioChannel* talk,
             const audio_worker::AudioChannel* listen);
  // Drops every member of the line: for a line removed over the party-line
  // API, which a line made again under its number starts without (as the
  // stored configuration, which lists only the members of lines that exist,
  // has it after the next save).
  void ForgetLine(std::uint32_t party_line_id);
  std::vector<audio_worker::JoinPartyLineRequest> All() const;
  // The list as it is now, one copy shared until the next change (a
  // configuration build reads it at every change of the configuration).
  std::shared_ptr<const std::vector<audio_worker::JoinPartyLineRequest>> Shared() const;
  void Clear();

  // Joins the talk side (unless it talks already) and the listen side (or
  // sets its level when it listens already at another level); true when the
  // line exists and every step succeeded.
  static bool Join(PartyLineManager& manager, std::uint32_t party_line_id,
                   const audio_worker::JoinPartyLineRequest& member);
  // The member a request makes on this core, or none when neither side is
  // configurable.
  static std::optional<audio_worker::JoinPartyLineRequest> Configurable(const audio_worker::JoinPartyLineRequest& request,
                                                                         std::int32_t core_id);
  // Same line, same sides present, same channels; the listen level does not count.
  static bool SameMember(const audio_worker::JoinPartyLineRequest& a, const audio_worker::JoinPartyLineRequest& b);
  // A channel of a configurable type, of this core, not of the mesh.
  static bool ConfigurableChannel(const audio_worker::AudioChannel& channel, std::int32_t core_id);
  // Joins each member whose line exists, each side whose channel the
  // restorer accepts; a member with no side joined counts as skipped.
  static Counts Restore(const std::vector<audio_worker::JoinPartyLineRequest>& members, PartyLineManager& manager,
                        const Restorer& restorer);

  // The channel key of a member channel (the API's entity types; others are 0).
  static AudioChannelKey Key(const audio_worker::AudioChannel& channel);
  // The types whose memberships a configuration owns.
  static bool ConfigurableType(std::uint32_t api_entity_type);
  // The lines whose memberships a configuration owns: not a scheduled event's
  // (the id band of EventIdAllocator). Such a line is no part of the
  // configuration and its id comes back for another event after a restart,
  // so a channel joined to it is its member for the event's run here only;
  // the event's own bindings are what lasts.
  static bool ConfigurableLine(std::uint32_t party_line_id);

 private:
  // Line, then whether each side is there and its channel: what SameMember compares.
  using MemberKey = std::tuple<std::uint32_t, bool, AudioChannelKey, bool, AudioChannelKey>;
  static MemberKey KeyOfMember(const audio_worker::JoinPartyLineRequest& member);
  // The index again after members moved.
  void IndexLocked();
  void AddLocked(const audio_worker::JoinPartyLineRequest& member, std::int32_t core_id);
  static bool JoinSides(PartyLineManager& manager, std::uint32_t party_line_id,
                        const audio_worker::JoinPartyLineRequest& member, bool talk, bool listen);

  mutable std::mutex mutex_;
  std::vector<audio_worker::JoinPartyLineRequest> members_;
  // The copy Shared hands out; dropped by every change.
  mutable std::shared_ptr<const std::vector<audio_worker::JoinPartyLineRequest>> shared_;
  // Where each member is in members_, so that a join finds its equal at once.
  std::map<MemberKey, std::size_t> index_;
};
