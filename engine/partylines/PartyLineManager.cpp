/*
 * Holds the catalogue of party lines, passes member operations to the right line, and keeps the
 * routes that bridges mirror between lines in step. A successful join, leave or level change runs
 * through members_changed(), which reconciles the bridges around the line and then calls the
 * subscribers. bridges_ says what is wanted and mirrored_ what has been installed for each target,
 * both under bridge_mutex_. Reconciling looks lines up in the catalogue, so bridge_mutex_ is taken
 * before catalog_mutex_, never after it. Member subscribers are called with none of these mutexes
 * held.
 */
#include "partylines/PartyLineManager.h"

#include "common/ConfigurationGeneration.h"

#include <utility>

#include "audio/AudioChannel.h"
#include "outbound/OutboundStreamManager.h"
#include "logging/Log.h"

PartyLineManager::PartyLineManager(std::shared_ptr<AutomationManager> automation,
                                   std::shared_ptr<OutboundStreamManager> outbound)
    : automation_(std::move(automation)), outbound_(std::move(outbound)) {
  try {
    catalog_listeners_ = orvex::ArcRwLock<CatalogListeners>::init(CatalogListeners{});
  } catch (const std::bad_alloc&) {
    // Without the cell the manager still works, but catalogue listeners are off: registering
    // returns 0, and unregistering and notifying skip the list.
    catalog_listeners_.reset();
  }
  if (!catalog_listeners_) LOG(ERROR) << "PartyLineManager: failed to allocate the catalog listeners";
}

// The shared pointer keeps the line alive after the mutex is released, so a caller may still be
// working on a line that has just left the catalogue. Null when the id is unknown.
std::shared_ptr<PartyLine> PartyLineManager::find_party_line(std::uint32_t id) const {
  std::lock_guard hold(catalog_mutex_);
  const auto it = catalog_.find(id);
  return it == catalog_.end() ? nullptr : it->second;
}

// A copy of the map, so callers can loop over the lines and call into them without holding the
// catalogue's mutex, at the price of a copy per call.
std::map<std::uint32_t, std::shared_ptr<PartyLine>> PartyLineManager::GetPartyLines() const {
  std::lock_guard hold(catalog_mutex_);
  return catalog_;
}

std::vector<std::shared_ptr<PartyLine>> PartyLineManager::PartyLinesInIdOrder() const {
  std::vector<std::shared_ptr<PartyLine>> lines;
  std::lock_guard hold(catalog_mutex_);
  lines.reserve(catalog_.size());
  for (const auto& [id, line] : catalog_) lines.push_back(line);
  return lines;
}

std::map<std::uint32_t, std::string> PartyLineManager::MeshLineUuids() const {
  std::lock_guard hold(catalog_mutex_);
  return mesh_uuids_;
}

std::shared_ptr<const PartyLinePanelView> PartyLineManager::PanelView() const {
  std::map<std::uint32_t, std::shared_ptr<PartyLine>> lines;
  std::uint64_t version = 0;
  {
    std::lock_guard hold(catalog_mutex_);
    // Built once and shared until a line is added or removed or its access changes.
    if (panel_view_) return panel_view_;
    lines = catalog_;
    version = panel_version_;
  }
  // Each line's access is read under that line's own mutex, outside the
  // catalogue's; a change meanwhile drops the view again after this one.
  auto view = std::make_shared<PartyLinePanelView>();
  view->visible.reserve(lines.size());
  for (const auto& [id, line] : lines) {
    if (!line) continue;
    PartyLinePanelAccess access = line->get_panel_access();
    if (access.hidden) {
      // A hidden line goes into the hidden set only; it appears neither among the visible ids nor
      // in the roles.
      view->hidden.insert(id);
      continue;
    }
    view->visible.push_back(id);
    // Visible lines without role ids get no entry in the roles, so a missing entry means that none
    // are set.
    if (!access.role_ids.empty()) view->roles.emplace(id, std::move(access.role_ids));
  }
  std::lock_guard hold(catalog_mutex_);
  // Kept only if nothing changed while it was built: read at version 4 with the version now 5, the
  // view goes to this caller but is not cached, and the next call builds a new one.
  if (version == panel_version_) panel_view_ = view;
  return view;
}

std::string PartyLineManager::NoRoomProblem() {
  return "this core holds as many party lines as it may (their names, pages, categories and transcription "
         "settings take at most " +
         std::to_string(kMaxListedBytes) + " bytes together)";
}

bool PartyLineManager::AddPartyLine(const PartyLineConfig& config, PartyLinePanelAccess access) {
  const std::uint32_t id = config.party_line_id;
  const std::size_t bytes = config.listed_bytes();
  {
    std::lock_guard hold(catalog_mutex_);
    if (catalog_.contains(id)) {
      LOG(WARNING) << "Trying to add a party line that already exists: " << id;
      return false;
    }
    // Checked before anything is stored, so a refusal leaves no trace. Reaching the limit exactly
    // is allowed: with a limit of 100 and 90 in use, 10 more fit and 11 do not.
    if (listed_total_ + bytes > kMaxListedBytes) {
      LOG(ERROR) << "Not adding party line " << id << ": " << NoRoomProblem() << ", and it would bring them to "
                 << listed_total_ + bytes;
      return false;
    }
    listed_bytes_[id] = bytes;
    listed_total_ += bytes;
    auto line = std::make_shared<PartyLine>(config, outbound_, automation_);
    line->set_panel_access(std::move(access));
    catalog_.emplace(id, std::move(line));
    // Only lines that have a mesh line id are in this index; an empty one is left out.
    if (!config.mesh_line_uuid.empty()) mesh_uuids_.insert_or_assign(id, config.mesh_line_uuid);
    PanelViewChangedLocked();
  }
  {
    std::lock_guard hold(bridge_mutex_);
    // A bridge may name a source that does not exist yet, since only the target is checked when
    // bridging. Adding that line is what brings the bridge's routes to life.
    ReconcileTouchingLocked(id);
  }
  notify_party_line_members_changed(id);
  notify_catalog_changed();
  return true;
}

bool PartyLineManager::RemovePartyLine(std::uint32_t id) {
  std::shared_ptr<PartyLine> line;
  {
    std::lock_guard hold(catalog_mutex_);
    const auto it = catalog_.find(id);
    if (it == catalog_.end()) {
      LOG(WARNING) << "Trying to remove a party line that does not exist: " << id;
      return false;
    }
    // The line leaves the catalogue first, so no new lookup can find it, and its routes are taken
    // down afterwards without the catalogue's mutex held.
    line = std::move(it->second);
    catalog_.erase(it);
    mesh_uuids_.erase(id);
    if (const auto counted = listed_bytes_.find(id); counted != listed_bytes_.end()) {
      // Gives back the bytes counted at the add or the last update, not a fresh measure, so that
      // the total stays the sum of listed_bytes_.
      listed_total_ -= counted->second;
      listed_bytes_.erase(counted);
    }
    PanelViewChangedLocked();
  }
  line->remove_all_routes();
  line.reset();
  {
    std::lock_guard hold(bridge_mutex_);
    // Drops only the bridges into this line. Bridges that use it as a source stay configured and
    // take effect again if a line with this id is added.
    bridges_.erase(id);
    // The routes mirrored for this line are still in mirrored_; reconciling finds nothing wanted
    // and removes them. Targets that had the line as a source lose its routes here too.
    ReconcileTouchingLocked(id);
  }
  notify_party_line_members_changed(id);
  notify_catalog_changed();
  return true;
}

bool PartyLineManager::UpdatePartyLine(const PartyLineConfig& record) {
  const std::uint32_t id = record.party_line_id;
  const std::size_t bytes = record.listed_bytes();
  {
    std::lock_guard hold(catalog_mutex_);
    // An unknown id passes through without being counted; the overload called below then logs it
    // and returns false.
    if (catalog_.contains(id)) {
      const auto counted = listed_bytes_.find(id);
      // The line's own old bytes are taken out before the check. With 500 in total, 100 of them
      // this line's, and a new size of 150, the others hold 400 and the update would bring the
      // total to 550.
      const std::size_t others = listed_total_ - (counted != listed_bytes_.end() ? counted->second : 0);
      if (others + bytes > kMaxListedBytes) {
        LOG(ERROR) << "Not updating party line " << id << ": " << NoRoomProblem() << ", and it would bring them to "
                   << others + bytes;
        return false;
      }
      listed_bytes_[id] = bytes;
      listed_total_ = others + bytes;
    }
  }
  if (!UpdatePartyLine(id, record.party_line_name, record.page, record.categories)) return false;
  SetMeshLineUuid(id, record.mesh_line_uuid);
  return true;
}

bool PartyLineManager::UpdatePartyLine(std::uint32_t id, const std::string& label, const std::string& page,
                                       const std::vector<std::string>& categories) {
  const auto line = find_party_line(id);
  if (!line) {
    LOG(WARNING) << "Trying to update a party line that does not exist: " << id;
    return false;
  }
  // Compared before the setters run, as afterwards the old values are gone. Catalogue listeners
  // hear only real changes, while the configuration generation moves on with every successful
  // call.
  const bool changed = line->get_label() != label || line->get_page() != page || line->get_categories() != categories;
  line->set_label(label);
  line->set_page(page);
  line->set_categories(categories);
  if (changed) notify_catalog_changed();
  orvex::ConfigurationGeneration::Bump();
  return true;
}

bool PartyLineManager::SetMeshLineUuid(std::uint32_t id, const std::string& uuid) {
  const auto line = find_party_line(id);
  if (!line) return false;
  // A line with a mesh line id is shown as one the mesh shares.
  bool changed = false;
  {
    // Setters one at a time, so that the line and the index end up agreeing;
    // the line's mutex is never taken under the catalogue's.
    std::lock_guard setting(uuid_mutex_);
    changed = line->get_mesh_line_uuid() != uuid;
    line->set_mesh_line_uuid(uuid);
    std::lock_guard hold(catalog_mutex_);
    // The line may have been removed since it was looked up; checking the catalogue again keeps
    // its id from returning to the index. An empty uuid takes the entry out.
    if (catalog_.contains(id) && !uuid.empty())
      mesh_uuids_.insert_or_assign(id, uuid);
    else
      mesh_uuids_.erase(id);
  }
  if (changed) notify_catalog_changed();
  orvex::ConfigurationGeneration::Bump();
  return true;
}

bool PartyLineManager::SetPanelAccess(std::uint32_t id, PartyLinePanelAccess access) {
  const auto line = find_party_line(id);
  if (!line) {
    LOG(WARNING) << "Trying to set panel access on a party line that does not exist: " << id;
    return false;
  }
  line->set_panel_access(std::move(access));
  {
    std::lock_guard hold(catalog_mutex_);
    // Must follow the change of access: a view being built with the old access then sees the
    // version move and is not cached. Dropped any earlier, the old access could be cached again.
    PanelViewChangedLocked();
  }
  notify_catalog_changed();
  return true;
}

bool PartyLineManager::IsPanelHidden(std::uint32_t id) const {
  const auto line = find_party_line(id);
  return line && line->is_panel_hidden();
}

// Empties the manager but keeps all subscribers and listeners registered, so they go on hearing
// about lines added later.
bool PartyLineManager::TeardownAllPartyLines() {
  LOG(INFO) << "PartyLineManager::TeardownAllPartyLines";
  std::vector<std::pair<std::uint32_t, std::function<void(std::uint32_t)>>> members;
  std::vector<std::function<void(std::uint32_t)>> all;
  {
    std::lock_guard hold(subscriber_mutex_);
    for (const auto& entry : member_subscribers_) members.emplace_back(entry.party_line_id, entry.callback);
    for (const auto& entry : all_subscribers_) all.push_back(entry.callback);
  }
  {
    std::lock_guard hold(bridge_mutex_);
    // Both maps are cleared without removal calls, because the mirrored routes went with the
    // outgoing streams.
    bridges_.clear();
    mirrored_.clear();
  }
  std::map<std::uint32_t, std::shared_ptr<PartyLine>> lines;
  {
    std::lock_guard hold(catalog_mutex_);
    // Swapping empties the catalogue in one step under its mutex; the lines are then reported and
    // released outside it.
    lines.swap(catalog_);
    mesh_uuids_.clear();
    listed_bytes_.clear();
    listed_total_ = 0;
    PanelViewChangedLocked();
  }
  // The outgoing streams are torn down before this: the lines go without
  // removing their routes, their members leaving all the same.
  for (const auto& [line_id, line] : lines)
    if (line) line->report_all_left();
  lines.clear();
  for (const auto& [line_id, callback] : members) {
    // Each subscriber of a single line is called with the id it registered for, whether or not
    // that line existed.
    if (callback) callback(line_id);
  }
  for (const auto& callback : all) {
    // Subscribers to all lines get one call with 0 in place of a line id, rather than one call per
    // line.
    if (callback) callback(0);
  }
  notify_catalog_changed();
  return true;
}

// Bridges are settled before anyone is told, so a subscriber that looks at the line finds the
// mirrored routes already following the change.
void PartyLineManager::members_changed(std::uint32_t id) {
  {
    std::lock_guard hold(bridge_mutex_);
    ReconcileTouchingLocked(id);
  }
  notify_party_line_members_changed(id);
}

// The pattern of all member operations here: when the line is unknown or refuses the change,
// nothing is reconciled and nobody is notified.
bool PartyLineManager::JoinTalk(std::uint32_t id, AudioChannelKey key, EntityKey paired_entity, int paired_index,
                                const std::set<AudioChannelKey>& exclusions) {
  const auto line = find_party_line(id);
  if (!line) {
    LOG(WARNING) << "Trying to join a party line as a talker that does not exist: " << id;
    return false;
  }
  if (!line->join_talk(key, paired_entity, paired_index, exclusions)) return false;
  members_changed(id);
  return true;
}

bool PartyLineManager::LeaveTalk(std::uint32_t id, AudioChannelKey key, EntityKey paired_entity, int paired_index) {
  const auto line = find_party_line(id);
  if (!line) {
    LOG(WARNING) << "Trying to leave a party line as a talker that does not exist: " << id;
    return false;
  }
  if (!line->leave_talk(key, paired_entity, paired_index)) return false;
  members_changed(id);
  return true;
}

bool PartyLineManager::JoinListen(std::uint32_t id, AudioChannelKey key, EntityKey paired_entity, int level,
                                  int paired_index, bool no_remote_talkers,
                                  const std::set<AudioChannelKey>& exclusions) {
  const auto line = find_party_line(id);
  if (!line) {
    LOG(WARNING) << "Trying to join a party line as a listener that does not exist: " << id;
    return false;
  }
  if (!line->join_listen(key, paired_entity, level, paired_index, no_remote_talkers, exclusions)) return false;
  members_changed(id);
  return true;
}

bool PartyLineManager::LeaveListen(std::uint32_t id, AudioChannelKey key, EntityKey paired_entity,
                                   int paired_index) {
  const auto line = find_party_line(id);
  if (!line) {
    LOG(WARNING) << "Trying to leave a party line as a listener that does not exist: " << id;
    return false;
  }
  if (!line->leave_listen(key, paired_entity, paired_index)) return false;
  members_changed(id);
  return true;
}

bool PartyLineManager::AdjustListenLevel(std::uint32_t id, AudioChannelKey key, int level) {
  const auto line = find_party_line(id);
  if (!line) {
    LOG(WARNING) << "Trying to change the level of party line as a listener that does not exist: " << id;
    return false;
  }
  if (!line->adjust_listen_level(key, level)) return false;
  // A level counts as a member change because mirrored routes into this listener take their level
  // from it as well.
  members_changed(id);
  return true;
}

bool PartyLineManager::JoinSlotListen(std::uint32_t id, AudioChannelKey key, const std::string& slot) {
  const auto line = find_party_line(id);
  if (!line || !line->join_slot_listen(key, slot)) return false;
  members_changed(id);
  return true;
}

// The members stay the same, so subscribers are not called, but a new identity can change trims
// and slot matches, which the mirrored routes have to follow.
bool PartyLineManager::RefreshTalker(std::uint32_t id, AudioChannelKey key) {
  const auto line = find_party_line(id);
  if (!line || !line->refresh_talker(key)) return false;
  std::lock_guard hold(bridge_mutex_);
  ReconcileTouchingLocked(id);
  return true;
}

// Returns how many lines changed, not how many listeners. Lines without a change are neither
// reconciled nor counted.
int PartyLineManager::RefreshListeners(const std::string& user) {
  int count = 0;
  for (const auto& [id, line] : GetPartyLines()) {
    if (!line || !line->refresh_listeners(user)) continue;
    std::lock_guard hold(bridge_mutex_);
    ReconcileTouchingLocked(id);
    ++count;
  }
  return count;
}

int PartyLineManager::RefreshAll() {
  int count = 0;
  for (const auto& [id, line] : GetPartyLines()) {
    if (!line || !line->refresh_all()) continue;
    std::lock_guard hold(bridge_mutex_);
    ReconcileTouchingLocked(id);
    ++count;
  }
  return count;
}

void PartyLineManager::RemoveSourceChannel(const AudioChannel& channel) { RemoveSourceChannel(channel.channel_key()); }

void PartyLineManager::RemoveSourceChannel(AudioChannelKey key) {
  for (const auto& [id, line] : GetPartyLines()) {
    // Only lines the channel really belonged to are reconciled and announced; for the others
    // forget_channel() returns false.
    if (line && line->forget_channel(key)) members_changed(id);
  }
}

void PartyLineManager::SinkStopped(EntityKey sink) {
  for (const auto& [id, line] : GetPartyLines()) {
    // Reconciling after the listeners are gone also clears the routes mirrored into them from the
    // records.
    if (line && line->forget_listeners_of(sink)) members_changed(id);
  }
}

// Each line adds its own routes again straight from its members. Mirrored routes need the detour
// below, because reconciling trusts mirrored_ about what is installed.
void PartyLineManager::SinkStarted(EntityKey sink) {
  for (const auto& [id, line] : GetPartyLines()) {
    if (line) line->reinstall_routes_into(sink);
  }
  std::lock_guard hold(bridge_mutex_);
  std::vector<std::uint32_t> targets;
  for (auto& [target, routes] : mirrored_) {
    const auto before = routes.size();
    // Forgetting these entries makes them look missing, so the reconciliation adds them again.
    // Left in place, they would pass for installed and the new sink would stay without them.
    std::erase_if(routes, [sink](const auto& entry) { return entry.first.second.key == sink; });
    if (routes.size() != before) targets.push_back(target);
  }
  // Done in a second loop because ReconcileLocked() can erase entries of mirrored_, which must not
  // happen while the loop above walks it.
  for (const std::uint32_t target : targets) ReconcileLocked(target);
}

// The returned id is what unregistering needs; 0 means that the listener was not stored.
std::uint64_t PartyLineManager::RegisterCatalogListener(std::function<void()> listener) {
  if (!catalog_listeners_) return 0;
  auto cell = catalog_listeners_->write();
  const std::uint64_t id = cell->next_id++;
  cell->listeners.emplace(id, std::move(listener));
  return id;
}

void PartyLineManager::UnregisterCatalogListener(std::uint64_t id) {
  if (!catalog_listeners_) return;
  catalog_listeners_->write()->listeners.erase(id);
}

// Does not check that the line exists, so a subscriber can register ahead of the line it waits
// for.
std::uint64_t PartyLineManager::RegisterPartyLineMembersSubscriber(std::uint32_t line_id,
                                                                   std::function<void(std::uint32_t)> callback) {
  std::lock_guard hold(subscriber_mutex_);
  const std::uint64_t id = next_member_subscriber_id_++;
  member_subscribers_.push_back({id, line_id, std::move(callback)});
  return id;
}

// A notification already under way works on its own copies, so the callback can still be called
// once after this returns; what it uses must live long enough.
void PartyLineManager::UnregisterPartyLineMembersSubscriber(std::uint64_t id) {
  std::lock_guard hold(subscriber_mutex_);
  std::erase_if(member_subscribers_, [id](const auto& entry) { return entry.id == id; });
}

std::uint64_t PartyLineManager::RegisterAllPartyLineMembersSubscriber(std::function<void(std::uint32_t)> callback) {
  std::lock_guard hold(subscriber_mutex_);
  const std::uint64_t id = next_all_subscriber_id_++;
  all_subscribers_.push_back({id, std::move(callback)});
  return id;
}

void PartyLineManager::UnregisterAllPartyLineMembersSubscriber(std::uint64_t id) {
  std::lock_guard hold(subscriber_mutex_);
  std::erase_if(all_subscribers_, [id](const auto& entry) { return entry.id == id; });
}

void PartyLineManager::notify_party_line_members_changed(std::uint32_t id) {
  // Bumped before the callbacks run, so that one reading the generation sees the new value.
  orvex::ConfigurationGeneration::Bump();
  std::vector<std::function<void(std::uint32_t)>> line_callbacks;
  std::vector<std::function<void(std::uint32_t)>> all_callbacks;
  {
    // The callbacks are copied out and run without the mutex, so they may subscribe, unsubscribe
    // or cause another notification without deadlock.
    std::lock_guard hold(subscriber_mutex_);
    for (const auto& entry : member_subscribers_) {
      if (entry.party_line_id == id) line_callbacks.push_back(entry.callback);
    }
    for (const auto& entry : all_subscribers_) all_callbacks.push_back(entry.callback);
  }
  for (const auto& callback : line_callbacks) {
    if (callback) callback(id);
  }
  for (const auto& callback : all_callbacks) {
    if (callback) callback(id);
  }
}

// Made on the first request after a change and then shared, which spares frequent readers a copy
// of the map. A holder keeps the state it was given; later changes go into a new view.
std::shared_ptr<const std::map<std::uint32_t, std::shared_ptr<PartyLine>>> PartyLineManager::CatalogueView() const {
  std::lock_guard hold(catalog_mutex_);
  if (!catalogue_view_) catalogue_view_ = std::make_shared<const std::map<std::uint32_t, std::shared_ptr<PartyLine>>>(catalog_);
  return catalogue_view_;
}

// Call with catalog_mutex_ held after changing the catalogue or a line's access. Raising the
// version is what stops a PanelView() in progress from storing its outdated result.
void PartyLineManager::PanelViewChangedLocked() {
  panel_view_.reset();
  catalogue_view_.reset();
  ++panel_version_;
}

void PartyLineManager::notify_catalog_changed() {
  orvex::ConfigurationGeneration::Bump();
  if (!catalog_listeners_) return;
  // Unlike the member callbacks, these run while the cell is held for reading, so a listener must
  // not register or unregister from inside its call, which asks for the write side.
  const auto cell = catalog_listeners_->read();
  for (const auto& [id, listener] : cell->listeners) {
    if (listener) listener();
  }
}

// --- Bridges ---

bool PartyLineManager::BridgePartyLine(std::uint32_t target, std::uint32_t source, bool inbound, bool outbound) {
  if (target == source) {
    LOG(WARNING) << "Trying to bridge party line " << target << " into itself";
    return false;
  }
  // A bridge with no direction is the same as none, so this request removes it, and returns false
  // if there was none.
  if (!inbound && !outbound) return UnbridgePartyLine(target, source);
  if (!find_party_line(target)) {
    LOG(WARNING) << "Trying to bridge into a party line that does not exist: " << target;
    return false;
  }
  {
    std::lock_guard hold(bridge_mutex_);
    // This check and the next keep bridges one level deep. With 5 bridged into 1, bridging 1 into
    // 2 fails here because 1 has bridges, and bridging 9 into 5 fails below because 5 is a source.
    // One source may still serve several targets.
    if (bridges_.contains(source)) {
      LOG(WARNING) << "Party line " << source << " has bridges of its own, so it cannot be bridged into " << target;
      return false;
    }
    for (const auto& [other, sources] : bridges_) {
      if (sources.contains(target)) {
        LOG(WARNING) << "Party line " << target << " is bridged into " << other
                     << ", so it cannot have bridges of its own";
        return false;
      }
    }
    // Bridging an existing pair again replaces its directions, and the reconciliation then adds or
    // removes only what differs.
    bridges_[target][source] = Bridge{source, inbound, outbound};
    LOG(INFO) << "Bridging party line " << source << " into " << target << (inbound ? " inbound" : "")
              << (outbound ? " outbound" : "");
    ReconcileLocked(target);
  }
  notify_catalog_changed();
  return true;
}

bool PartyLineManager::UnbridgePartyLine(std::uint32_t target, std::uint32_t source) {
  {
    std::lock_guard hold(bridge_mutex_);
    const auto it = bridges_.find(target);
    if (it == bridges_.end() || !it->second.contains(source)) return false;
    it->second.erase(source);
    // An empty entry must not stay: BridgePartyLine() takes the mere presence of a target in
    // bridges_ as having bridges, and would go on refusing this line as a source.
    if (it->second.empty()) bridges_.erase(it);
    LOG(INFO) << "Unbridging party line " << source << " from " << target;
    ReconcileLocked(target);
  }
  notify_catalog_changed();
  return true;
}

std::vector<PartyLineManager::Bridge> PartyLineManager::GetBridges(std::uint32_t target) const {
  std::lock_guard hold(bridge_mutex_);
  std::vector<Bridge> list;
  if (const auto it = bridges_.find(target); it != bridges_.end()) {
    for (const auto& [source, bridge] : it->second) list.push_back(bridge);
  }
  return list;
}

std::map<std::uint32_t, std::vector<PartyLineManager::Bridge>> PartyLineManager::GetAllBridges() const {
  std::lock_guard hold(bridge_mutex_);
  std::map<std::uint32_t, std::vector<Bridge>> all;
  for (const auto& [target, sources] : bridges_) {
    auto& list = all[target];
    for (const auto& [source, bridge] : sources) list.push_back(bridge);
  }
  return all;
}

void PartyLineManager::ReconcileBridgesTouching(std::uint32_t line_id) {
  std::lock_guard hold(bridge_mutex_);
  ReconcileTouchingLocked(line_id);
}

// Finds each target whose mirrored routes can depend on this line: the line itself, and those it
// is a source of. Needs bridge_mutex_ held.
void PartyLineManager::ReconcileTouchingLocked(std::uint32_t id) {
  if (bridges_.empty() && mirrored_.empty()) return;
  std::vector<std::uint32_t> targets;
  // mirrored_ is asked too, because a line just removed has lost its bridges but still has
  // installed routes to clean up.
  if (bridges_.contains(id) || mirrored_.contains(id)) targets.push_back(id);
  for (const auto& [target, sources] : bridges_) {
    if (target != id && sources.contains(id)) targets.push_back(target);
  }
  for (const auto target : targets) ReconcileLocked(target);
}

// Works out the routes a target's bridges should have, compares them with those recorded as
// installed, and sends only the differences. Running it again with nothing changed makes no calls,
// except for routes refused before.
void PartyLineManager::ReconcileLocked(std::uint32_t target) {
  const auto target_line = find_party_line(target);
  PartyLine::RouteMap wanted;
  // With the target gone or without bridges, wanted stays empty, and everything recorded for it is
  // removed below.
  if (const auto it = bridges_.find(target); target_line && it != bridges_.end()) {
    std::vector<BridgedMembership> bridged;
    for (const auto& [source, bridge] : it->second) {
      const auto source_line = find_party_line(source);
      // A source missing from the catalogue adds no members, but its bridge stays configured.
      if (!source_line) continue;
      bridged.push_back({source_line->get_membership(), bridge.inbound, bridge.outbound});
    }
    wanted = ComputeMirroredRoutes(target_line->get_membership(), bridged);
  }
  auto installed_it = mirrored_.find(target);
  // Returning here keeps the lookup below from creating an empty entry for a target that has
  // nothing to mirror.
  if (wanted.empty() && installed_it == mirrored_.end()) return;
  PartyLine::RouteMap& installed = installed_it != mirrored_.end() ? installed_it->second : mirrored_[target];
  if (wanted.empty() && installed.empty()) {
    mirrored_.erase(target);
    return;
  }
  for (auto it = installed.begin(); it != installed.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    // The bridge tag names the target line, whichever line the two members belong to, so it must
    // be built the same way for adding, adjusting and removing.
    outbound_->RemoveChannelFromOutboundStream(it->first.first, it->first.second,
                                               PartyLine::Activator(target, 0, true), true);
    it = installed.erase(it);
  }
  for (const auto& [pair, level] : wanted) {
    const auto it = installed.find(pair);
    if (it == installed.end()) {
      // A refused route is not recorded, so the next reconciliation tries it again.
      if (outbound_->AddChannelToOutboundStream(pair.first, pair.second, static_cast<float>(level),
                                                PartyLine::Activator(target, level, true), true)) {
        installed.emplace(pair, level);
      }
    } else if (it->second != level) {
      outbound_->AdjustLevelOfInboundChannelToOutboundAudioStream(pair.first, pair.second, static_cast<float>(level),
                                                                  PartyLine::Activator(target, level, true));
      it->second = level;
    }
  }
  if (installed.empty()) mirrored_.erase(target);
}

// Pairs talkers and listeners across the target and its sources. Inbound lets a source's talkers
// in, outbound lets its listeners hear. With one source inbound and another outbound, the first
// one's talkers therefore also reach the second one's listeners.
PartyLine::RouteMap PartyLineManager::ComputeMirroredRoutes(const PartyLine::Membership& target,
                                                            const std::vector<BridgedMembership>& bridged) {
  std::vector<std::pair<const PartyLine::Talker*, int>> talkers;
  std::vector<std::pair<const PartyLine::Listener*, int>> listeners;
  // The target's members form group 0 and the sources groups 1, 2 and so on. The pointers refer to
  // the arguments, which outlive them.
  for (const auto& t : target.talkers) talkers.emplace_back(&t, 0);
  for (const auto& l : target.listeners) listeners.emplace_back(&l, 0);
  int group = 0;
  for (const auto& source : bridged) {
    ++group;
    if (source.inbound) {
      for (const auto& t : source.membership.talkers) talkers.emplace_back(&t, group);
    }
    if (source.outbound) {
      for (const auto& l : source.membership.listeners) listeners.emplace_back(&l, group);
    }
  }
  PartyLine::RouteMap map;
  for (const auto& [t, talker_group] : talkers) {
    for (const auto& [l, listener_group] : listeners) {
      // Members of the same group share a line, which already routes them itself; mirroring them
      // too would add the pair a second time.
      if (talker_group == listener_group) continue;
      // Stricter than routes(): no two channels of one entity are linked across a bridge, even
      // when their channel indexes differ.
      if (t->key.key == l->key.key) continue;
      if (!PartyLine::routes(*t, *l)) continue;
      const int level = PartyLine::level(*t, *l);
      const auto [it, inserted] = map.emplace(std::make_pair(t->key, l->key), level);
      // A channel can be a member of several of these lines, so one pair may turn up more than
      // once. The louder level wins: -6 and then 0 gives 0, in either order.
      if (!inserted && level > it->second) it->second = level;
    }
  }
  return map;
}
