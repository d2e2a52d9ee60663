/*
 * Joins party lines that carry the same mesh line uuid on different cores, in both directions.
 * UpdateSlots gives this core's members the slots whose channels go out to other cores. Reconcile
 * opens a receive for each part other cores export and makes every received channel a talker on
 * the local line. What it opened is kept in joined_, which the next pass is compared with. One
 * mutex guards the manager, the hooks and joined_; mark_dirty, set_wanted and capacity_changed are
 * called with no lock held, the other hooks under that mutex.
 */
#include "mesh/relays/MeshPartyLines.h"

#include <algorithm>
#include <utility>

#include "common/EntityKey.h"
#include "partylines/MemberGains.h"
#include "mesh/MeshLineSlots.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"
#include "partyline.pb.h"
#include "logging/WiringReport.h"

namespace {

std::string PartSuffix(std::uint32_t part) { return part == 0 ? std::string() : " (part " + std::to_string(part) + ")"; }

bool Contains(const std::vector<AudioChannelKey>& keys, const AudioChannelKey& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

MeshPartyLines& MeshPartyLines::Instance() {
  static MeshPartyLines instance;
  return instance;
}

// The key follows from session and channel alone, so a joined part needs to keep only its session
// and channel count to find its talkers again.
AudioChannelKey MeshPartyLines::SlotTalker(std::uint32_t session, std::uint32_t channel) {
  return {MakeEntityKey(session, kEntityTypeInboundChannel), static_cast<std::int32_t>(channel)};
}

void MeshPartyLines::Configure(std::shared_ptr<PartyLineManager> manager, Hooks hooks) {
  {
    std::lock_guard hold(dirty_mutex_);
    // Copied before hooks is moved away below. The two mutexes are taken one after the other,
    // never nested, so no lock order has to be kept between them.
    mark_dirty_ = hooks.mark_dirty;
  }
  std::lock_guard hold(mutex_);
  manager_ = std::move(manager);
  hooks_ = std::move(hooks);
}

// Call with mutex_ held. Without a manager or the is_shared hook no line counts as shared.
std::map<std::uint32_t, std::string> MeshPartyLines::SharedLinesLocked() const {
  std::map<std::uint32_t, std::string> shared;
  if (!manager_ || !hooks_.is_shared) return shared;
  // Only the lines with a mesh line uuid are looked at, however many lines there are.
  for (auto& [id, uuid] : manager_->MeshLineUuids())
    if (hooks_.is_shared(id)) shared.emplace(id, std::move(uuid));
  return shared;
}

std::map<std::uint32_t, std::string> MeshPartyLines::SharedLines() const {
  std::lock_guard hold(mutex_);
  return SharedLinesLocked();
}

// When several shared lines carry the uuid, the lowest line id wins, as the map is walked in
// ascending order.
std::optional<std::uint32_t> MeshPartyLines::LineWithUuid(const std::string& uuid) const {
  if (uuid.empty()) return std::nullopt;
  std::lock_guard hold(mutex_);
  for (const auto& [id, shared] : SharedLinesLocked())
    if (shared == uuid) return id;
  return std::nullopt;
}

std::vector<std::uint32_t> MeshPartyLines::LinesWithUuid(const std::string& uuid) const {
  std::vector<std::uint32_t> lines;
  if (uuid.empty()) return lines;
  std::lock_guard hold(mutex_);
  for (const auto& [id, shared] : SharedLinesLocked())
    if (shared == uuid) lines.push_back(id);
  return lines;
}

// Takes only the small mutex and calls the hook outside it, so it doesn't wait for a Reconcile or
// UpdateSlots that is running.
void MeshPartyLines::MarkDirty() {
  std::function<void()> poke;
  {
    std::lock_guard hold(dirty_mutex_);
    poke = mark_dirty_;
  }
  if (poke) poke();
}

bool MeshPartyLines::UpdateSlots() {
  std::function<void()> capacity_changed;
  bool changed = false;
  std::set<std::uint32_t> forgotten;
  {
    std::lock_guard hold(mutex_);
    if (!manager_) return false;
    std::set<std::uint32_t> shared;
    for (const auto& [id, uuid] : SharedLinesLocked()) {
      const auto line = manager_->FindPartyLine(id);
      // A line that has gone since the list was made stays out of the shared set, so its slots are
      // forgotten below.
      if (!line) continue;
      shared.insert(id);
      const PartyLine::Membership membership = line->get_membership();
      std::set<std::string> talkers;
      // Holds the talkers and also the local listeners who are not on a slot channel. With A
      // talking and B only listening, talkers is {A} and keep is {A, B}.
      std::set<std::string> keep;
      for (const auto& talker : membership.talkers) {
        // Channels received from other cores are passed over; with a slot of their own they would
        // be carried back out to the mesh.
        if (PartyLine::IsMeshMember(talker.key) || talker.member_key.empty()) continue;
        talkers.insert(talker.member_key);
        keep.insert(talker.member_key);
      }
      for (const auto& listener : membership.listeners)
        if (!PartyLine::IsMeshMember(listener.key) && listener.slot.empty())
          keep.insert(MemberGains::Instance().Of(listener.key).member_key);
      if (MeshLineSlots::Instance().Update(id, talkers, keep)) {
        LOG(INFO) << "MeshPartyLines: party line " << id << " now carries " << MeshLineSlots::Instance().Capacity(id)
                  << " member channel(s) to other cores";
        changed = true;
      }
    }
    // A line no longer here or no longer shared (gone with a whole
    // configuration replaced, a take-over's or a fence's teardown, or
    // unshared) takes its slots with it, as a removed one does: shared
    // again under its number, it starts as a new line, in one part.
    forgotten = MeshLineSlots::Instance().ForgetAllBut(shared);
    capacity_changed = hooks_.capacity_changed;
  }
  for (const std::uint32_t id : forgotten)
    LOG(INFO) << "MeshPartyLines: party line " << id << " is no longer shared; its member slots are forgotten";
  // Called once however many lines changed, and after the lock is gone. A line that was only
  // forgotten does not count as a change.
  if (changed && capacity_changed) capacity_changed();
  return changed;
}

// Gives a copy of the talkers, and an empty list when the manager or the line is missing.
// LeaveLocked relies on this to touch the manager only when there is one.
std::vector<AudioChannelKey> MeshPartyLines::TalkerKeysLocked(std::uint32_t line) const {
  const auto found = manager_ ? manager_->FindPartyLine(line) : nullptr;
  return found ? found->snapshot_members().talkers : std::vector<AudioChannelKey>{};
}

// Takes the channels from the given one up to the part's old count off the line: 0 lets the whole
// part go, while 2 with a count of 4 removes channels 2 and 3. Unbinding happens even when the
// line itself is gone.
void MeshPartyLines::LeaveLocked(const Key& key, const Joined& joined, std::uint32_t from) {
  const std::vector<AudioChannelKey> talkers = TalkerKeysLocked(key.first);
  for (std::uint32_t channel = from; channel < joined.count; ++channel) {
    const AudioChannelKey talker = SlotTalker(joined.session, channel);
    if (Contains(talkers, talker)) manager_->LeaveTalk(key.first, talker, 0, -1);
    MemberGains::Instance().UnbindChannel(talker);
  }
}

// Brings the line talkers in step with the mesh in a fixed order: collect the wanted parts, let go
// of those no longer wanted, then open, resize and bind the rest. A part that fails is tried again
// on the next pass, so repeated calls are expected and change nothing when all is in step.
void MeshPartyLines::Reconcile() {
  std::function<void(std::set<MeshEntity>)> set_wanted;
  std::set<MeshEntity> entities;
  {
    std::lock_guard hold(mutex_);
    if (!manager_ || !hooks_.mesh_state || !hooks_.core_id) return;
    const std::int32_t self = hooks_.core_id();
    if (self == 0) {
      // A standby serves no core: its router has stopped every receive, so
      // the parts it held are gone and their sessions may go to other
      // streams. They are forgotten here and opened anew on taking over.
      if (!joined_.empty())
        LOG(INFO) << "MeshPartyLines: this engine serves no core now; the parts of other cores are let go";
      for (const auto& [key, joined] : joined_) LeaveLocked(key, joined, 0);
      joined_.clear();
      return;
    }
    const std::shared_ptr<const audio_worker::MeshState> shared_state = hooks_.mesh_state();
    const audio_worker::MeshState& state = *shared_state;
    const std::map<std::uint32_t, std::string> shared = SharedLinesLocked();

    std::map<Key, std::uint32_t> wanted;
    // The members a core lists for a uuid are those of its lowest line with
    // that uuid (the one its peer stream serves for it): they name the slots
    // of that line's parts only, by part and channel. A core carrying the
    // uuid on several lines has no list for the others' slots, so their
    // channels are bound to nobody rather than to the listed line's member on
    // the same slot (whose user would then not hear them).
    std::map<std::pair<std::int32_t, std::string>, std::uint32_t> listed_line;
    for (const auto& [core, core_state] : state.cores()) {
      if (core == self) continue;
      // Exports without channels count here, unlike in the loop below. A lowest line with no
      // channels is still the listed one, and leaving it out would put its members' names on
      // another line's slots.
      for (const auto& item : core_state.exports()) {
        if (item.entity_type() != audio_worker::ENTITYTYPE_PARTYLINE || item.line_uuid().empty()) continue;
        const auto [at, added] = listed_line.emplace(std::pair(core, item.line_uuid()), item.session_id());
        // Keeps the lowest session whatever order the exports come in: 7 followed by 4 ends as 4.
        if (!added) at->second = std::min(at->second, item.session_id());
      }
      for (const auto& item : core_state.exports()) {
        if (item.entity_type() != audio_worker::ENTITYTYPE_PARTYLINE || item.channel_count() == 0 || item.line_uuid().empty())
          continue;
        for (const auto& [line, uuid] : shared) {
          if (uuid != item.line_uuid()) continue;
          wanted[{line, MeshEntity{core, kEntityTypePartyLine, item.session_id(), item.part()}}] = item.channel_count();
        }
      }
    }

    for (auto it = joined_.begin(); it != joined_.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      // Must run before the erase, as it needs the session and count kept in the entry.
      LeaveLocked(it->first, it->second, 0);
      LOG(INFO) << "MeshPartyLines: party line " << it->first.first << " no longer hears core "
                << it->first.second.core_id << "'s members" << PartSuffix(it->first.second.part);
      it = joined_.erase(it);
    }

    // Lists already fetched in this pass, so a line with parts from three cores asks
    // remote_members once and all its parts are bound from the same list.
    std::map<std::uint32_t, std::vector<audio_worker::MeshLineMember>> members;
    for (const auto& [key, count] : wanted) {
      const auto& [line, entity] = key;
      auto found = joined_.find(key);
      if (found == joined_.end()) {
        std::string error;
        const std::optional<std::uint32_t> session =
            hooks_.open_receive ? hooks_.open_receive(entity, &error) : std::nullopt;
        if (!session) {
          LOG(WARNING) << "MeshPartyLines: can't receive core " << entity.core_id << "'s members on party line " << line
                       << ": " << error;
          // No entry is made, so the next pass tries again, and the other parts go on meanwhile.
          continue;
        }
        // Starts with a count of 0, so the shrink test below passes it by and every channel is
        // joined as new.
        found = joined_.emplace(key, Joined{*session, 0}).first;
        LOG(INFO) << "MeshPartyLines: party line " << line << " hears core " << entity.core_id << "'s members"
                  << PartSuffix(entity.part);
      }
      Joined& joined = found->second;
      // Shrinking comes before the new count is written, because the old count tells how far to
      // go: from 8 to 6 channels, 6 and 7 leave.
      if (count < joined.count) LeaveLocked(key, joined, count);
      joined.count = count;
      auto listed = members.find(line);
      if (listed == members.end())
        listed = members.emplace(line, hooks_.remote_members ? hooks_.remote_members(line)
                                                             : std::vector<audio_worker::MeshLineMember>{})
                     .first;
      // Read after the shrink, so channels that just left are not taken for present ones.
      const std::vector<AudioChannelKey> talkers = TalkerKeysLocked(line);
      // The lookup in shared can't fail, since every wanted line was taken from it.
      const auto listed_as = listed_line.find({entity.core_id, shared.at(line)});
      const bool described = listed_as != listed_line.end() && listed_as->second == entity.session_id;
      for (std::uint32_t channel = 0; channel < count; ++channel) {
        const AudioChannelKey talker = SlotTalker(joined.session, channel);
        // A part of a line that isn't the listed one matches nobody, so all its channels are
        // unbound below but still heard.
        const auto member = !described ? listed->second.end()
                                       : std::find_if(listed->second.begin(), listed->second.end(), [&](const auto& m) {
                                           return m.core_id() == entity.core_id && m.has_part() && m.has_channel() &&
                                                  !m.member_key().empty() && m.part() == entity.part &&
                                                  m.channel() == channel;
                                         });
        // The binding is settled before the talker is joined or refreshed, so neither happens with
        // the member of an earlier pass. A channel whose member has left is unbound here even
        // though the part stays.
        if (member != listed->second.end()) {
          MemberGains::Instance().BindChannel(
              talker, {member_gains::RemoteKey(entity.core_id, member->member_key()), member->user_id()});
        } else {
          MemberGains::Instance().UnbindChannel(talker);
        }
        // Judged by the line's real talkers, not by joined_, so a channel the line has lost is
        // joined again on the next pass.
        if (Contains(talkers, talker)) {
          manager_->RefreshTalker(line, talker);
        } else {
          manager_->JoinTalk(line, talker, 0, -1, {});
        }
      }
    }

    // Built from what is really joined, so a part that could not be opened is not asked for. A
    // part heard on two local lines appears once.
    for (const auto& [key, joined] : joined_) entities.insert(key.second);
    set_wanted = hooks_.set_wanted;
  }
  // Called after the lock is released, with the full set rather than the differences.
  if (set_wanted) set_wanted(std::move(entities));
}

// Call with mutex_ held. Unlike LeaveLocked it only removes the bindings and leaves the talkers on
// their lines.
void MeshPartyLines::UnbindAllLocked() {
  for (const auto& [key, joined] : joined_)
    for (std::uint32_t channel = 0; channel < joined.count; ++channel)
      MemberGains::Instance().UnbindChannel(SlotTalker(joined.session, channel));
  joined_.clear();
}

// Keeps the manager and the hooks, so a later Reconcile opens the parts anew.
void MeshPartyLines::StopAll() {
  std::lock_guard hold(mutex_);
  UnbindAllLocked();
}

void MeshPartyLines::Reset() {
  {
    std::lock_guard hold(dirty_mutex_);
    // Cleared first, so a MarkDirty that starts from here on pokes nobody; one that has already
    // copied the hook may still call it.
    mark_dirty_ = {};
  }
  std::lock_guard hold(mutex_);
  UnbindAllLocked();
  manager_.reset();
  hooks_ = {};
}

// Returns a copy, which may be out of date as soon as the lock is released.
std::map<std::pair<std::uint32_t, MeshEntity>, MeshPartyLines::Joined> MeshPartyLines::JoinedParts() const {
  std::lock_guard hold(mutex_);
  return joined_;
}

// The code above tests each hook before calling it and works on without it, so this list is what
// shows a hook left unset.
std::vector<std::string> MeshPartyLines::Hooks::Unset() const {
  return orvex::WiringReport::Unset({{"core_id", bool(core_id)},
                                     {"mesh_state", bool(mesh_state)},
                                     {"open_receive", bool(open_receive)},
                                     {"set_wanted", bool(set_wanted)},
                                     {"mark_dirty", bool(mark_dirty)},
                                     {"is_shared", bool(is_shared)},
                                     {"remote_members", bool(remote_members)},
                                     {"capacity_changed", bool(capacity_changed)}});
}
