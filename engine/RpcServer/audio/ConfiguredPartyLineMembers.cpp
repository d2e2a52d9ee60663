/*
 * Keeps the list of party-line memberships that belong to the configuration, and joins memberships
 * to live lines. What enters the list first passes through Configurable, which strips it to the
 * sides a configuration owns; AddLocked then stores it in a vector, with a map from its identity
 * to its position, so that an equal member is overwritten in place. Each change runs under the
 * mutex, drops the copy that Shared hands out and bumps the configuration generation. Join and
 * Restore are static: they work on the members and the line manager they are given, and touch
 * neither the list nor its lock.
 */
#include "RpcServer/audio/ConfiguredPartyLineMembers.h"

#include "common/ConfigurationGeneration.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/EntityKey.h"
#include "partylines/MemberGains.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "RpcServer/audio/AudioChannelProto.h"
#include "partylines/RuntimePartyLineMembers.h"
#include "logging/Log.h"
#include "partyline.pb.h"
#include "scheduler/EventIdAllocator.h"

namespace {

// The channel reduced to what names it, or nothing when a configuration does not own it.
std::optional<audio_worker::AudioChannel> Kept(const audio_worker::AudioChannel& channel, std::int32_t core_id) {
  // The core id is deliberately absent from the copied fields: it then reads as 0, which
  // ConfigurableChannel accepts on a core of any number.
  if (!ConfiguredPartyLineMembers::ConfigurableChannel(channel, core_id)) return std::nullopt;
  audio_worker::AudioChannel kept;
  kept.set_entity_type(channel.entity_type());
  kept.set_session_id(channel.session_id());
  kept.set_channel_index(channel.channel_index());
  return kept;
}

// "6:2/1": entity type, session id and channel index.
std::string ChannelText(const audio_worker::AudioChannel& channel) {
  return std::to_string(static_cast<int>(channel.entity_type())) + ":" + std::to_string(channel.session_id()) + "/" +
         std::to_string(channel.channel_index());
}

}  // namespace

ConfiguredPartyLineMembers::ConfiguredPartyLineMembers() = default;
ConfiguredPartyLineMembers::~ConfiguredPartyLineMembers() = default;

bool ConfiguredPartyLineMembers::ConfigurableLine(std::uint32_t party_line_id) {
  // The last id that passes is kBandFirst - 1. There is no upper end to the test, so ids beyond
  // the band are refused as well.
  return party_line_id < orvex::EventIdAllocator::kBandFirst;
}

bool ConfiguredPartyLineMembers::ConfigurableType(std::uint32_t type) {
  // Not one range: 11 and 13 pass, 12 does not. A negative enum value arrives here cast to
  // unsigned, as a very large number, and is refused too.
  return (type >= 6 && type <= 11) || type == 13;
}

AudioChannelKey ConfiguredPartyLineMembers::Key(const audio_worker::AudioChannel& channel) {
  // The core id is no part of the key, so channels that differ only in it compare equal. Sorting
  // out other cores' channels is left to ConfigurableChannel.
  return {MakeEntityKey(channel.session_id(), EngineEntityTypeOf(channel.entity_type())), channel.channel_index()};
}

bool ConfiguredPartyLineMembers::ConfigurableChannel(const audio_worker::AudioChannel& channel, std::int32_t core_id) {
  if (!ConfigurableType(static_cast<std::uint32_t>(channel.entity_type()))) return false;
  // Core id 0 means that none was given and counts as this core. On core 3, ids 0 and 3 pass and 5
  // is refused.
  if (channel.core_id() != 0 && channel.core_id() != core_id) return false;
  return !PartyLine::IsMeshMember(Key(channel));
}

bool ConfiguredPartyLineMembers::SameMember(const audio_worker::JoinPartyLineRequest& a,
                                            const audio_worker::JoinPartyLineRequest& b) {
  if (a.party_line_id() != b.party_line_id()) return false;
  // Presence is compared before the channels, so a member that only talks never equals one that
  // talks on the same channel and also listens. KeyOfMember has to cover the same parts as this
  // comparison.
  if (a.has_talk_channel() != b.has_talk_channel() || a.has_listen_channel() != b.has_listen_channel()) return false;
  if (a.has_talk_channel() && Key(a.talk_channel()) != Key(b.talk_channel())) return false;
  return !a.has_listen_channel() || Key(a.listen_channel()) == Key(b.listen_channel());
}

std::optional<audio_worker::JoinPartyLineRequest> ConfiguredPartyLineMembers::Configurable(
    const audio_worker::JoinPartyLineRequest& member, std::int32_t core_id) {
  // Each side is judged by itself. A member that talks on another core's channel and listens on
  // one of this core is kept as a listener only, and its level is copied only along with that
  // listen side.
  if (!ConfigurableLine(member.party_line_id())) return std::nullopt;
  audio_worker::JoinPartyLineRequest kept;
  kept.set_party_line_id(member.party_line_id());
  if (member.has_talk_channel())
    if (const auto talk = Kept(member.talk_channel(), core_id)) *kept.mutable_talk_channel() = *talk;
  if (member.has_listen_channel()) {
    if (const auto listen = Kept(member.listen_channel(), core_id)) {
      *kept.mutable_listen_channel() = *listen;
      kept.set_listen_db_level(member_gains::BoundLevel(member.listen_db_level()));  // the level the line plays
    }
  }
  if (!kept.has_talk_channel() && !kept.has_listen_channel()) return std::nullopt;
  return kept;
}

ConfiguredPartyLineMembers::MemberKey ConfiguredPartyLineMembers::KeyOfMember(
    const audio_worker::JoinPartyLineRequest& member) {
  // Stands in for an absent side, so that two members lacking the same side get equal keys. The
  // flags in the tuple keep it apart from a real channel.
  const AudioChannelKey none{0, -1};
  return {member.party_line_id(), member.has_talk_channel(),
          member.has_talk_channel() ? Key(member.talk_channel()) : none, member.has_listen_channel(),
          member.has_listen_channel() ? Key(member.listen_channel()) : none};
}

void ConfiguredPartyLineMembers::IndexLocked() {
  // Built from scratch because removing a member shifts those behind it: with three members,
  // dropping position 1 moves the last from 2 to 1. The caller holds the mutex.
  index_.clear();
  for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(KeyOfMember(members_[i]), i);
}

void ConfiguredPartyLineMembers::AddLocked(const audio_worker::JoinPartyLineRequest& member, std::int32_t core_id) {
  std::optional<audio_worker::JoinPartyLineRequest> kept = Configurable(member, core_id);
  if (!kept) return;
  // The size before the push is the position the new member will take: with two stored, it is 2.
  // If an equal member exists, emplace inserts nothing and returns its entry, so the new listen
  // level lands in the old position.
  const auto [at, added] = index_.emplace(KeyOfMember(*kept), members_.size());
  if (added) {
    members_.push_back(std::move(*kept));
  } else {
    members_[at->second] = std::move(*kept);
  }
}

void ConfiguredPartyLineMembers::Replace(const std::vector<audio_worker::JoinPartyLineRequest>& members,
                                         std::int32_t core_id) {
  // Declared ahead of the lock, so it is destroyed after the mutex is released. The same order
  // holds in the other changing methods.
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  shared_.reset();
  members_.clear();
  index_.clear();
  // Equal members in the input collapse into one: the first sets the position, the last sets the
  // level.
  for (const auto& member : members) AddLocked(member, core_id);
}

void ConfiguredPartyLineMembers::Add(const audio_worker::JoinPartyLineRequest& member, std::int32_t core_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  shared_.reset();
  AddLocked(member, core_id);
}

void ConfiguredPartyLineMembers::Leave(std::uint32_t party_line_id, const audio_worker::AudioChannel* talk,
                                       const audio_worker::AudioChannel* listen) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  shared_.reset();
  // This edits members_ directly, changing keys and perhaps positions, so the index must be
  // rebuilt before the lock is released.
  RuntimePartyLineMembers::TakeSidesOff(members_, party_line_id, talk, listen);
  IndexLocked();
}

void ConfiguredPartyLineMembers::ForgetLine(std::uint32_t party_line_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  shared_.reset();
  std::erase_if(members_, [party_line_id](const auto& member) { return member.party_line_id() == party_line_id; });
  IndexLocked();
}

std::vector<audio_worker::JoinPartyLineRequest> ConfiguredPartyLineMembers::All() const {
  std::lock_guard hold(mutex_);
  return members_;
}

std::shared_ptr<const std::vector<audio_worker::JoinPartyLineRequest>> ConfiguredPartyLineMembers::Shared() const {
  std::lock_guard hold(mutex_);
  // Built on the first call after a change. A change only drops this object's reference, so a
  // caller still holding an earlier copy keeps it alive and unaltered.
  if (!shared_) shared_ = std::make_shared<const std::vector<audio_worker::JoinPartyLineRequest>>(members_);
  return shared_;
}

void ConfiguredPartyLineMembers::Clear() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  shared_.reset();
  members_.clear();
  index_.clear();
}

bool ConfiguredPartyLineMembers::Join(PartyLineManager& manager, std::uint32_t party_line_id,
                                      const audio_worker::JoinPartyLineRequest& member) {
  return JoinSides(manager, party_line_id, member, true, true);
}

bool ConfiguredPartyLineMembers::JoinSides(PartyLineManager& manager, std::uint32_t party_line_id,
                                           const audio_worker::JoinPartyLineRequest& member, bool talk_side,
                                           bool listen_side) {
  const auto line = manager.FindPartyLine(party_line_id);
  if (!line) return false;
  // Taken once, before any join, to tell which sides are already on the line. This makes joining
  // the same member again harmless: a side already there is not joined twice.
  const PartyLineMembersSnapshot present = line->snapshot_members();
  const AudioChannelKey talk = member.has_talk_channel() ? Key(member.talk_channel()) : AudioChannelKey{0, -1};
  const AudioChannelKey listen = member.has_listen_channel() ? Key(member.listen_channel()) : AudioChannelKey{0, -1};
  // In each step below the call stands before "&& all", so it runs even after an earlier failure.
  // The other way round, a failed talk join would skip the listen side.
  bool all = true;
  if (talk_side && member.has_talk_channel() &&
      std::find(present.talkers.begin(), present.talkers.end(), talk) == present.talkers.end())
    all = manager.JoinTalk(party_line_id, talk, listen.key, listen.channel_index, {}) && all;
  if (listen_side && member.has_listen_channel()) {
    const auto listening = std::find_if(present.listeners.begin(), present.listeners.end(),
                                        [&](const auto& entry) { return entry.first == listen; });
    // A listener entry pairs a channel with its level. Already listening at the wanted level needs
    // no call and counts as success.
    if (listening == present.listeners.end()) {
      all = manager.JoinListen(party_line_id, listen, talk.key, member.listen_db_level(), talk.channel_index, false,
                               {}) &&
            all;
    } else if (listening->second != member.listen_db_level()) {
      all = manager.AdjustListenLevel(party_line_id, listen, member.listen_db_level()) && all;
    }
  }
  return all;
}

ConfiguredPartyLineMembers::Counts ConfiguredPartyLineMembers::Restore(
    const std::vector<audio_worker::JoinPartyLineRequest>& members, PartyLineManager& manager,
    const Restorer& restorer) {
  // Counts are per member, not per side, and each member adds to exactly one of them: three
  // members, one of them on a line that does not exist, give at most 2 restored and at least 1
  // skipped.
  Counts counts;
  for (const auto& member : members) {
    if (!manager.FindPartyLine(member.party_line_id())) {
      LOG(WARNING) << "Party line member not restored: there is no party line " << member.party_line_id();
      ++counts.skipped;
      continue;
    }
    bool talk = member.has_talk_channel();
    // The function is tested before it is called, since calling an empty std::function throws. A
    // refused side only clears its flag, so the other side can still be joined.
    if (talk && restorer.talk && !restorer.talk(Key(member.talk_channel()))) {
      LOG(WARNING) << "Party line " << member.party_line_id() << ": talk channel " << ChannelText(member.talk_channel())
                   << " does not exist, so it was not restored";
      talk = false;
    }
    bool listen = member.has_listen_channel();
    if (listen && restorer.listen && !restorer.listen(Key(member.listen_channel()))) {
      LOG(WARNING) << "Party line " << member.party_line_id() << ": listen channel "
                   << ChannelText(member.listen_channel()) << " does not exist, so it was not restored";
      listen = false;
    }
    if (!talk && !listen) {
      ++counts.skipped;
      continue;
    }
    // The narrowed flags carry the restorer's answers, and the member itself stays as it was
    // given. A member whose accepted sides are all on the line already counts as restored.
    if (JoinSides(manager, member.party_line_id(), member, talk, listen)) {
      ++counts.restored;
    } else {
      LOG(WARNING) << "Party line " << member.party_line_id() << ": a configured member could not be joined again";
      ++counts.skipped;
    }
  }
  return counts;
}
