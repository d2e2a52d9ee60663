/*
 * Keeps the members of one conference line and turns joins, leaves, level changes and identity
 * refreshes into route calls on the outbound stream manager. A change updates the member
 * containers, then asks the static rule in routes() about the pairs it touches and takes their
 * level from level(). talker_list_ and listen_levels_ decide who is a member, while talkers_ and
 * listeners_ hold the details under the same keys, so the two must change together. Methods ending
 * in _locked expect mutex_ to be held already; it is not recursive, so they must not call the
 * public methods that lock it.
 */
#include "partylines/PartyLine.h"
#include "automation/AutomationManager.h"

#include <algorithm>
#include <chrono>

#include "config/Gain.h"
#include "partylines/MemberGains.h"
#include "outbound/OutboundStreamManager.h"
#include "logging/Log.h"

namespace {
// Session ids from here up belong to scheduled events.
constexpr std::uint32_t kEventSessionBand = 0xF0000000u;
// The top byte of the mesh's send (outbound) and receive (inbound) sessions.
constexpr std::uint32_t kMeshSendByte = 0x70;
constexpr std::uint32_t kMeshReceiveByte = 0x71;

// The steady clock never steps backwards, so two stamps can be ordered within one run, but a stamp
// says nothing about the time of day.
std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint32_t SessionOf(AudioChannelKey key) { return EntityKeySession(key.key); }

// The listen level the line keeps: bounded once here for every path a level
// comes by, with the WARNING every stored level's correction gives ("listen_db_level
// 1000 dB is outside -72 to +18 dB, set to 18 dB").
int ListenLevel(int level) { return orvex::gain::clampDb<int>(level, "listen_db_level"); }
}  // namespace

PartyLine::PartyLine(const PartyLineConfig& config, std::shared_ptr<OutboundStreamManager> outbound,
                     std::shared_ptr<AutomationManager> automation)
    : id_(config.party_line_id),
      label_(config.party_line_name),
      page_(config.page),
      mesh_line_uuid_(config.mesh_line_uuid),
      outbound_(std::move(outbound)),
      automation_(std::move(automation)) {
  // Going through the setter gives configured categories the same removal of duplicates as later
  // updates get.
  set_categories(config.categories);
}

void PartyLine::set_label(std::string label) {
  std::lock_guard hold(mutex_);
  label_ = std::move(label);
}

std::string PartyLine::get_label() const {
  std::lock_guard hold(mutex_);
  return label_;
}

void PartyLine::set_page(std::string page) {
  std::lock_guard hold(mutex_);
  page_ = std::move(page);
}

std::string PartyLine::get_page() const {
  std::lock_guard hold(mutex_);
  return page_;
}

// Keeps the first occurrence of each category in the given order: "A", "B", "A" is stored as "A",
// "B". The stored list can therefore be shorter than the one passed in.
void PartyLine::set_categories(const std::vector<std::string>& categories) {
  std::lock_guard hold(mutex_);
  categories_.clear();
  for (const auto& category : categories) {
    if (std::find(categories_.begin(), categories_.end(), category) == categories_.end()) {
      categories_.push_back(category);
    }
  }
}

void PartyLine::add_category(const std::string& category) {
  std::lock_guard hold(mutex_);
  if (std::find(categories_.begin(), categories_.end(), category) == categories_.end()) {
    categories_.push_back(category);
  }
}

void PartyLine::remove_category(const std::string& category) {
  std::lock_guard hold(mutex_);
  std::erase(categories_, category);
}

std::vector<std::string> PartyLine::get_categories() const {
  std::lock_guard hold(mutex_);
  return categories_;
}

void PartyLine::set_mesh_line_uuid(std::string uuid) {
  std::lock_guard hold(mutex_);
  mesh_line_uuid_ = std::move(uuid);
}

std::string PartyLine::get_mesh_line_uuid() const {
  std::lock_guard hold(mutex_);
  return mesh_line_uuid_;
}

void PartyLine::set_panel_access(PartyLinePanelAccess access) {
  std::lock_guard hold(mutex_);
  panel_access_ = std::move(access);
}

PartyLinePanelAccess PartyLine::get_panel_access() const {
  std::lock_guard hold(mutex_);
  return panel_access_;
}

bool PartyLine::is_panel_hidden() const {
  std::lock_guard hold(mutex_);
  return panel_access_.hidden;
}

// The direction has to match the band: session 0x70000005 counts on an outbound channel but not on
// an inbound one, and 0x71000005 the other way round. A session from 0xF0000000 up counts in both
// directions. Other entity types never do, whatever their session.
bool PartyLine::IsMeshMember(AudioChannelKey key) {
  const std::uint32_t session = SessionOf(key);
  const std::uint32_t top = session >> 24;
  switch (EntityKeyType(key.key)) {
    case kEntityTypeOutboundChannel:
      return top == kMeshSendByte || session >= kEventSessionBand;
    case kEntityTypeInboundChannel:
      return top == kMeshReceiveByte || session >= kEventSessionBand;
    default:
      return false;
  }
}

bool PartyLine::IsRemoteInboundTalker(AudioChannelKey key) {
  return EntityKeyType(key.key) == kEntityTypeInboundChannel && IsMeshMember(key);
}

// Decides from the two records alone, without touching line state, so the bridges can apply the
// same rule to members of different lines. The order of the checks matters only at the end, where
// the user comparison gives the final answer.
bool PartyLine::routes(const Talker& t, const Listener& l) {
  if (t.key == l.key) return false;
  // A pair index below 0 blocks every channel of the paired entity; index 2 blocks channel 2 only
  // and leaves channel 3 of the same entity reachable.
  if (l.key.key == t.paired.key && (t.paired.channel_index < 0 || t.paired.channel_index == l.key.channel_index)) {
    return false;
  }
  // The same test from the listener's side, since either member may be the only one of the two
  // that joined with its pair named.
  if (t.key.key == l.paired.key && (l.paired.channel_index < 0 || l.paired.channel_index == t.key.channel_index)) {
    return false;
  }
  const bool remote_talker = IsRemoteInboundTalker(t.key);
  if (remote_talker && l.no_remote_talkers) return false;
  if (t.exclusions.contains(l.key)) return false;
  if (l.exclusions.contains(t.key)) return false;
  // An empty slot means no restriction. With a slot set, a talker whose member key is empty or
  // different is not heard.
  if (!l.slot.empty() && l.slot != t.member_key) return false;
  // A remote talker is never played back to the same user listening here.
  if (remote_talker && !t.user.empty()) return l.user != t.user;
  return true;
}

// The first match wins and trims are not added up: with -6 stored for the talker's member key and
// -3 for its user, the result is -6. The user entry counts only when the member key has none, and
// a talker without a user skips that lookup.
int PartyLine::trim(const Talker& t, const Listener& l) {
  if (l.trims.empty()) return 0;
  if (const auto it = l.trims.find(t.member_key); it != l.trims.end()) return it->second;
  if (!t.user.empty()) {
    if (const auto it = l.trims.find(member_gains::UserKey(t.user)); it != l.trims.end()) return it->second;
  }
  return 0;
}

// The one place where listen level and trim are combined, used for the line's own routes and for
// bridged ones, so both give a pair the same level.
int PartyLine::level(const Talker& t, const Listener& l) { return member_gains::Level(l.level, trim(t, l)); }

// The owner is the line and the index tells its own routes (0) from mirrored ones (1), so a pair
// routed both ways carries two distinct tags. Removals pass level 0.
Orvex::StreamActivator PartyLine::Activator(std::uint32_t line_id, int level, bool bridge) {
  Orvex::StreamActivator tag;
  tag.type = kEntityTypePartyLine;
  tag.db_level = level;
  tag.activated_at_ns = SteadyNowNs();
  tag.owner = MakeEntityKey(line_id, kEntityTypePartyLine);
  tag.index = bridge ? 1 : 0;
  return tag;
}

// Without an outbound manager the three route calls do nothing, while membership and the reports
// to automation carry on as usual.
void PartyLine::add_route(AudioChannelKey talker, AudioChannelKey listener, int level) {
  if (!outbound_) return;
  outbound_->AddChannelToOutboundStream(talker, listener, static_cast<float>(level), Activator(id_, level, false),
                                        true);
}

void PartyLine::remove_route(AudioChannelKey talker, AudioChannelKey listener) {
  if (!outbound_) return;
  outbound_->RemoveChannelFromOutboundStream(talker, listener, Activator(id_, 0, false), true);
}

void PartyLine::adjust_route(AudioChannelKey talker, AudioChannelKey listener, int level) {
  if (!outbound_) return;
  outbound_->AdjustLevelOfInboundChannelToOutboundAudioStream(talker, listener, static_cast<float>(level),
                                                              Activator(id_, level, false));
}

void PartyLine::reported_joined(AudioChannelKey key) const {
  if (automation_) automation_->PartyLineJoined(id_, AutomationManager::ChannelOf(key.key, key.channel_index));
}

void PartyLine::reported_left(AudioChannelKey key) const {
  if (automation_) automation_->PartyLineLeft(id_, AutomationManager::ChannelOf(key.key, key.channel_index));
}

// Returns a copy, so the caller can go on using it after the record is erased. A key without a
// record gives a bare talker: no pair, exclusions or identity.
PartyLine::Talker PartyLine::talker_locked(AudioChannelKey key) const {
  if (const auto it = talkers_.find(key); it != talkers_.end()) return it->second;
  Talker talker;
  talker.key = key;
  return talker;
}

PartyLine::Listener PartyLine::listener_locked(AudioChannelKey key, int level) const {
  Listener listener;
  if (const auto it = listeners_.find(key); it != listeners_.end()) {
    listener = it->second;
  } else {
    listener.key = key;
  }
  // The level passed in wins over the one in the record, which keeps listen_levels_ the source of
  // a listener's level.
  listener.level = level;
  return listener;
}

// Builds the wanted set from the members as they are now, at a cost of talkers times listeners: 3
// talkers and 4 listeners mean 12 pairs tested and at most 12 entries. It makes no route calls.
PartyLine::RouteMap PartyLine::routes_locked() const {
  RouteMap map;
  for (const auto& talker_key : talker_list_) {
    const Talker t = talker_locked(talker_key);
    for (const auto& [listener_key, listen_level] : listen_levels_) {
      const Listener l = listener_locked(listener_key, listen_level);
      if (routes(t, l)) map.emplace(std::make_pair(talker_key, listener_key), level(t, l));
    }
  }
  return map;
}

// Sends only the differences. With A to X at 0 and B to X at -3 now, and A to X at -6 and C to X
// at 0 wanted, B to X is removed, A to X adjusted and C to X added. Pairs with an unchanged level
// get no call, so their audio is not disturbed.
void PartyLine::apply_routes_locked(const RouteMap& current, const RouteMap& wanted) {
  for (const auto& [pair, level] : current) {
    if (!wanted.contains(pair)) remove_route(pair.first, pair.second);
  }
  for (const auto& [pair, level] : wanted) {
    const auto it = current.find(pair);
    if (it == current.end()) {
      add_route(pair.first, pair.second, level);
    } else if (it->second != level) {
      adjust_route(pair.first, pair.second, level);
    }
  }
}

bool PartyLine::join_talk(AudioChannelKey key, EntityKey paired_entity, int paired_index,
                          const std::set<AudioChannelKey>& exclusions) {
  // Copied at the join; a later change of the member's identity reaches the line only through
  // refresh_talker().
  const MemberIdentity identity = MemberGains::Instance().Of(key);
  std::lock_guard hold(mutex_);
  LOG(INFO) << "join_talk stream key: " << SessionOf(key) << " partyline: " << id_ << ".";
  // One channel talks once per line. A second join is refused even with other exclusions or
  // another pair; the first record stays.
  if (std::find(talker_list_.begin(), talker_list_.end(), key) != talker_list_.end()) {
    LOG(INFO) << "attempting to add an existing member to the party line. " << SessionOf(key) << "/"
              << key.channel_index;
    return false;
  }
  talker_list_.push_back(key);
  Talker& t = talkers_[key];
  // The record has to be complete before the loop below, because routes() and level() read its
  // pair, exclusions and identity.
  t = Talker{key, AudioChannelKey{paired_entity, paired_index}, exclusions, identity.member_key, identity.user};
  if (!IsMeshMember(key)) reported_joined(key);
  for (const auto& [listener_key, listen_level] : listen_levels_) {
    const Listener l = listener_locked(listener_key, listen_level);
    if (routes(t, l)) add_route(key, listener_key, level(t, l));
  }
  return true;
}

bool PartyLine::leave_talk(AudioChannelKey key, EntityKey /*paired_entity*/, int /*paired_index*/) {
  std::lock_guard hold(mutex_);
  LOG(INFO) << "leave_talk stream key: " << SessionOf(key) << " partyline: " << id_ << ".";
  const auto it = std::find(talker_list_.begin(), talker_list_.end(), key);
  if (it == talker_list_.end()) {
    LOG(INFO) << "attempting to remove a non-existant member from the party line. " << SessionOf(key) << "/"
              << key.channel_index;
    return false;
  }
  // The copy is taken before the erase: the loop below needs the pair, exclusions and identity to
  // find the same routes the join added. The pair arguments of the call are ignored in favour of
  // the stored ones.
  const Talker t = talker_locked(key);
  talker_list_.erase(it);
  talkers_.erase(key);
  if (!IsMeshMember(key)) reported_left(key);
  for (const auto& [listener_key, listen_level] : listen_levels_) {
    if (routes(t, listener_locked(listener_key, listen_level))) remove_route(key, listener_key);
  }
  return true;
}

bool PartyLine::join_listen(AudioChannelKey key, EntityKey paired_entity, int level, int paired_index,
                            bool no_remote_talkers, const std::set<AudioChannelKey>& exclusions) {
  Listener l;
  l.key = key;
  // The level is bounded before it is stored: a request for 30 joins at 18.
  l.level = ListenLevel(level);
  l.paired = AudioChannelKey{paired_entity, paired_index};
  l.no_remote_talkers = no_remote_talkers;
  l.exclusions = exclusions;
  l.user = MemberGains::Instance().UserOf(key);
  // Trims belong to the listening user and are copied here, so later edits need
  // refresh_listeners() to take effect.
  l.trims = MemberGains::Instance().TrimsOf(l.user);
  std::lock_guard hold(mutex_);
  return join_listen_locked(l);
}

bool PartyLine::join_slot_listen(AudioChannelKey key, const std::string& slot) {
  // An empty slot would mean "hear everyone" in routes(), the opposite of a listener bound to one
  // member, so it is refused.
  if (slot.empty()) return false;
  Listener l;
  l.key = key;
  // Slot listeners keep level 0, no user and no trims, and refresh_listeners() leaves them that
  // way.
  l.no_remote_talkers = true;
  l.slot = slot;
  std::lock_guard hold(mutex_);
  return join_listen_locked(l);
}

bool PartyLine::join_listen_locked(const Listener& l) {
  LOG(INFO) << "join_listen stream key: " << SessionOf(l.key) << " partyline: " << id_ << ".";
  // A repeated join does not update the level or the exclusions; adjust_listen_level() changes the
  // level, and anything else takes a leave and a new join.
  if (listen_levels_.contains(l.key)) {
    LOG(INFO) << "attempting to add an existing member to the party line. " << SessionOf(l.key) << "/"
              << l.key.channel_index;
    return false;
  }
  listen_levels_[l.key] = l.level;
  listeners_[l.key] = l;
  if (!IsMeshMember(l.key)) reported_joined(l.key);
  for (const auto& talker_key : talker_list_) {
    const Talker t = talker_locked(talker_key);
    if (routes(t, l)) add_route(talker_key, l.key, level(t, l));
  }
  return true;
}

bool PartyLine::leave_listen(AudioChannelKey key, EntityKey /*paired_entity*/, int /*paired_index*/) {
  std::lock_guard hold(mutex_);
  LOG(INFO) << "leave_listen stream key: " << SessionOf(key) << " partyline: " << id_ << ".";
  const auto it = listen_levels_.find(key);
  if (it == listen_levels_.end()) {
    LOG(INFO) << "attempting to remove an non-existant member from the party line. " << SessionOf(key) << "/"
              << key.channel_index;
    return false;
  }
  if (!IsMeshMember(key)) reported_left(key);
  // Both the record and the level behind the iterator are read before the two erases, which would
  // invalidate them.
  const Listener l = listener_locked(key, it->second);
  listen_levels_.erase(it);
  listeners_.erase(key);
  for (const auto& talker_key : talker_list_) {
    if (routes(talker_locked(talker_key), l)) remove_route(talker_key, key);
  }
  return true;
}

bool PartyLine::adjust_listen_level(AudioChannelKey key, int requested) {
  const int new_level = ListenLevel(requested);
  std::lock_guard hold(mutex_);
  const auto it = listen_levels_.find(key);
  if (it == listen_levels_.end()) {
    LOG(INFO) << "attempting to adjust the level of a non-existant member in the party line. " << SessionOf(key)
              << "/" << key.channel_index;
    return false;
  }
  // The level is held twice, here and in the listener's record, and both copies are kept equal.
  it->second = new_level;
  if (const auto record = listeners_.find(key); record != listeners_.end()) record->second.level = new_level;
  const Listener l = listener_locked(key, new_level);
  for (const auto& talker_key : talker_list_) {
    const Talker t = talker_locked(talker_key);
    // Adjusts every allowed pair without comparing with the old level, so asking for the present
    // level again still sends the calls and returns true.
    if (routes(t, l)) adjust_route(talker_key, key, level(t, l));
  }
  return true;
}

bool PartyLine::refresh_talker(AudioChannelKey key) {
  const MemberIdentity fresh = MemberGains::Instance().Of(key);
  std::lock_guard hold(mutex_);
  const auto it = talkers_.find(key);
  if (it == talkers_.end()) return false;
  if (it->second.member_key == fresh.member_key && it->second.user == fresh.user) return false;
  // The present routes must be worked out before the identity is overwritten. Nothing else records
  // them, and with the new identity a slot listener's old route could no longer be found for
  // removal.
  const RouteMap current = routes_locked();
  it->second.member_key = fresh.member_key;
  it->second.user = fresh.user;
  apply_routes_locked(current, routes_locked());
  return true;
}

// Works in three steps: list the listeners under the mutex, look up their users and trims without
// it, then apply them under it again. An empty user means all listeners.
bool PartyLine::refresh_listeners(const std::string& user) {
  std::vector<AudioChannelKey> keys;
  {
    std::lock_guard hold(mutex_);
    for (const auto& [key, record] : listeners_) keys.push_back(key);
  }
  std::map<AudioChannelKey, std::pair<std::string, std::map<std::string, int>>> fresh;
  for (const auto& key : keys) {
    std::string fresh_user = MemberGains::Instance().UserOf(key);
    auto trims = fresh_user.empty() ? std::map<std::string, int>{} : MemberGains::Instance().TrimsOf(fresh_user);
    fresh.emplace(key, std::make_pair(std::move(fresh_user), std::move(trims)));
  }
  std::lock_guard hold(mutex_);
  const RouteMap current = routes_locked();
  bool changed = false;
  for (auto& [key, record] : listeners_) {
    // A slot listener has no user or trims by design; filling them in would change what it hears.
    if (!record.slot.empty()) continue;
    const auto it = fresh.find(key);
    // This listener joined between the two locked sections and brought its own lookup with it. One
    // that left in between is simply no longer met here.
    if (it == fresh.end()) continue;
    const auto& [fresh_user, fresh_trims] = it->second;
    // Matches the old user as well as the new one, so a channel passing from user "a" to user "b"
    // is updated whether the refresh was asked for "a" or for "b".
    if (!user.empty() && record.user != user && fresh_user != user) continue;
    if (record.user != fresh_user || record.trims != fresh_trims) {
      record.user = fresh_user;
      record.trims = fresh_trims;
      changed = true;
    }
  }
  if (!changed) return false;
  apply_routes_locked(current, routes_locked());
  return true;
}

bool PartyLine::refresh_all() {
  std::vector<AudioChannelKey> talkers;
  {
    std::lock_guard hold(mutex_);
    talkers = talker_list_;
  }
  bool changed = false;
  // The call stands on the left of the "or" so that it runs for every talker; the other way round,
  // the first change would skip the rest.
  for (const auto& key : talkers) changed = refresh_talker(key) || changed;
  return refresh_listeners({}) || changed;
}

// Clears the channel from both roles at once. Erasing a key that is not there does nothing, so
// false comes back only when the channel neither talked nor listened.
bool PartyLine::forget_channel(AudioChannelKey key) {
  std::lock_guard hold(mutex_);
  const auto it = std::find(talker_list_.begin(), talker_list_.end(), key);
  const bool was_talker = it != talker_list_.end();
  if (was_talker) talker_list_.erase(it);
  talkers_.erase(key);
  const bool was_listener = listen_levels_.erase(key) > 0;
  listeners_.erase(key);
  if (!was_talker && !was_listener) return false;
  // Routes of a released channel go with the channel.
  if (!IsMeshMember(key)) reported_left(key);
  return true;
}

bool PartyLine::forget_listeners_of(EntityKey sink) {
  std::lock_guard hold(mutex_);
  bool any = false;
  for (auto it = listen_levels_.begin(); it != listen_levels_.end();) {
    // A copy, because the erase below destroys the map entry while the key is still needed for the
    // record and the report.
    const AudioChannelKey key = it->first;
    if (key.key != sink || IsMeshMember(key)) {
      ++it;
      continue;
    }
    it = listen_levels_.erase(it);
    listeners_.erase(key);
    reported_left(key);
    any = true;
  }
  return any;
}

// Relies on membership alone, so listeners must still be members when their sink starts. Routes
// into other sinks are left alone, and members do not join again, so automation hears nothing.
std::size_t PartyLine::reinstall_routes_into(EntityKey sink) {
  std::lock_guard hold(mutex_);
  std::size_t count = 0;
  for (const auto& [pair, level] : routes_locked()) {
    if (pair.second.key != sink) continue;
    add_route(pair.first, pair.second, level);
    ++count;
  }
  return count;
}

void PartyLine::report_all_left() const {
  std::lock_guard hold(mutex_);
  report_all_left_locked();
}

void PartyLine::report_all_left_locked() const {
  // A rule on "left" hears the members of a removed line go, as it heard them
  // join: a channel that talks and listens leaves twice, as it joined.
  for (const auto& key : talker_list_)
    if (!IsMeshMember(key)) reported_left(key);
  for (const auto& [key, level] : listen_levels_)
    if (!IsMeshMember(key)) reported_left(key);
}

void PartyLine::remove_all_routes() {
  std::lock_guard hold(mutex_);
  // Has to come before the lists are cleared, as it walks them to find who leaves.
  report_all_left_locked();
  for (const auto& talker_key : talker_list_) {
    // Removes every talker and listener pair without asking routes(), so pairs the rule had kept
    // apart get a removal call too.
    for (const auto& [listener_key, listen_level] : listen_levels_) remove_route(talker_key, listener_key);
  }
  talker_list_.clear();
  listen_levels_.clear();
  talkers_.clear();
  listeners_.clear();
}

PartyLine::Membership PartyLine::get_membership() const {
  std::lock_guard hold(mutex_);
  Membership membership;
  for (const auto& key : talker_list_) membership.talkers.push_back(talker_locked(key));
  for (const auto& [key, listen_level] : listen_levels_) membership.listeners.push_back(listener_locked(key, listen_level));
  return membership;
}

PartyLineShown PartyLine::snapshot_shown() const {
  PartyLineShown shown;
  snapshot_shown(shown);
  return shown;
}

void PartyLine::snapshot_shown(PartyLineShown& into) const {
  std::lock_guard hold(mutex_);
  into.label = label_;
  into.page = page_;
  // Resizing and then assigning reuses the strings already in the list, where clearing it first
  // would destroy them and their buffers.
  into.categories.resize(categories_.size());
  std::copy(categories_.begin(), categories_.end(), into.categories.begin());
  into.mesh_line_uuid = mesh_line_uuid_;
  into.members.talkers = talker_list_;
  into.members.listeners.assign(listen_levels_.begin(), listen_levels_.end());
}

PartyLineMembersSnapshot PartyLine::snapshot_members() const {
  std::lock_guard hold(mutex_);
  PartyLineMembersSnapshot snapshot;
  snapshot.talkers = talker_list_;
  snapshot.listeners.assign(listen_levels_.begin(), listen_levels_.end());
  return snapshot;
}

PartyLine::RouteMap PartyLine::route_levels() const {
  std::lock_guard hold(mutex_);
  return routes_locked();
}

// Stops at the first member that is not a mesh or event leg, so a line holding only such legs, or
// nobody, gives false.
bool PartyLine::has_local_members() const {
  std::lock_guard hold(mutex_);
  for (const auto& key : talker_list_) {
    if (!IsMeshMember(key)) return true;
  }
  for (const auto& [key, listen_level] : listen_levels_) {
    if (!IsMeshMember(key)) return true;
  }
  return false;
}
