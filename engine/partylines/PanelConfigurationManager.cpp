/*
 * Builds, swaps and drops panels while audio routes may be open on their keys, and passes key
 * requests on to them. An add, replace or removal runs under changes_mutex_: the panel is found or
 * built, routes are handed over or released, the table is updated, and the hardware key records
 * follow last. mutex_ is taken inside that lock, in short scopes around panels_ or worker_,
 * because panels call back into the look-ups here. PartyLineAdded, SinkStarted and SourceStarted
 * skip changes_mutex_ and walk a copy of the table.
 */
#include "partylines/PanelConfigurationManager.h"

#include "common/ConfigurationGeneration.h"

#include <set>
#include <utility>

#include "partylines/KeyStateStore.h"
#include "partylines/PanelChangeNotifier.h"
#include "partylines/PanelConfiguration.h"
#include "logging/Log.h"

PanelConfigurationManager::PanelConfigurationManager(std::shared_ptr<AutomationManager> automation,
                                                     std::shared_ptr<PartyLineManager> party_lines,
                                                     std::shared_ptr<OutboundStreamManager> outbound)
    : automation_(std::move(automation)), party_lines_(std::move(party_lines)), outbound_(std::move(outbound)) {}

// Panels built earlier keep the worker they were given; MakePanel reads this one for each new
// panel.
void PanelConfigurationManager::SetAes67Worker(std::shared_ptr<AES67Worker> worker) {
  std::lock_guard hold(mutex_);
  worker_ = std::move(worker);
}

// Builds a panel without registering it; the caller puts it into panels_. Call it with mutex_
// free: it takes that lock itself, and a std::mutex cannot be taken twice by one thread.
std::shared_ptr<PanelConfiguration> PanelConfigurationManager::MakePanel(const PanelConfigurationConfig& record,
                                                                         EntityKey key, std::uint32_t talk_session_id,
                                                                         std::uint32_t listen_session_id,
                                                                         const std::vector<PanelEntity>& keys) {
  std::shared_ptr<PanelConfigurationManager> self = shared_from_this();  // throws std::bad_weak_ptr when unowned
  std::weak_ptr<AES67Worker> worker;
  {
    std::lock_guard hold(mutex_);
    worker = worker_;
  }
  auto panel = std::make_shared<PanelConfiguration>(record, key, talk_session_id, listen_session_id, party_lines_,
                                                    outbound_, std::move(self), std::move(worker), automation_);
  panel->add_keys_unannounced(keys);
  return panel;
}

bool PanelConfigurationManager::AddPanelConfiguration(const PanelConfigurationConfig& record, EntityKey key,
                                                      std::uint32_t talk_session_id, std::uint32_t listen_session_id,
                                                      const std::vector<PanelEntity>& keys) {
  // Declared before the lock guard, so it is destroyed after it: the generation moves once
  // changes_mutex_ is free again.
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard one_change(changes_mutex_);
  return AddLocked(record, key, talk_session_id, listen_session_id, keys);
}

bool PanelConfigurationManager::SetPanelConfiguration(const PanelConfigurationConfig& record, EntityKey key,
                                                      std::uint32_t talk_session_id, std::uint32_t listen_session_id,
                                                      const std::vector<PanelEntity>& keys, bool& added,
                                                      bool& new_streams) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard one_change(changes_mutex_);
  // The answer holds until the add or replace is done, since whatever inserts or erases panels
  // also needs changes_mutex_. On the add path new_streams is not written and keeps the caller's
  // value.
  added = !GetPanelConfiguration(key);
  return added ? AddLocked(record, key, talk_session_id, listen_session_id, keys)
               : ReplaceLocked(record, key, talk_session_id, listen_session_id, keys, new_streams);
}

bool PanelConfigurationManager::AddLocked(const PanelConfigurationConfig& record, EntityKey key,
                                          std::uint32_t talk_session_id, std::uint32_t listen_session_id,
                                          const std::vector<PanelEntity>& keys) {
  {
    // Checked before building, so a key already taken costs no panel construction.
    std::lock_guard hold(mutex_);
    if (panels_.contains(key)) return false;
  }
  auto panel = MakePanel(record, key, talk_session_id, listen_session_id, keys);
  {
    std::lock_guard hold(mutex_);
    // The guard's scope is inside the panel's, so a rejected panel is destroyed after mutex_ is
    // released and its destructor can use the look-ups.
    if (!panels_.emplace(key, panel).second) return false;  // taken meanwhile; the new panel goes below
  }
  // The empty set says that no position carries a pressed key over: a newly added panel starts
  // with nothing recorded for its id.
  key_states::Store::Instance().RetainHardware(static_cast<std::int32_t>(EntityKeySession(key)), {});
  return true;
}

bool PanelConfigurationManager::RemovePanelConfiguration(EntityKey key) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard one_change(changes_mutex_);
  std::shared_ptr<PanelConfiguration> panel = GetPanelConfiguration(key);
  if (!panel) return false;
  LOG(INFO) << "PanelConfigurationManager: removing panel " << EntityKeySession(key);
  // Released explicitly, because another holder of the shared reference could put off the
  // destructor, and the keys would go on talking until then.
  panel->deactivate_all_keys();
  {
    std::lock_guard hold(mutex_);
    // Erases the entry only if it is still the panel whose keys were just released.
    if (const auto it = panels_.find(key); it != panels_.end() && it->second == panel) panels_.erase(it);
  }
  key_states::Store::Instance().RetainHardware(static_cast<std::int32_t>(EntityKeySession(key)), {});
  return true;  // the panel goes with its last holder, outside the lock
}

bool PanelConfigurationManager::ReplacePanelConfiguration(const PanelConfigurationConfig& record, EntityKey key,
                                                          std::uint32_t talk_session_id,
                                                          std::uint32_t listen_session_id,
                                                          const std::vector<PanelEntity>& keys, bool& new_streams) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard one_change(changes_mutex_);
  return ReplaceLocked(record, key, talk_session_id, listen_session_id, keys, new_streams);
}

bool PanelConfigurationManager::ReplaceLocked(const PanelConfigurationConfig& record, EntityKey key,
                                              std::uint32_t talk_session_id, std::uint32_t listen_session_id,
                                              const std::vector<PanelEntity>& keys, bool& new_streams) {
  const std::shared_ptr<PanelConfiguration> old_panel = GetPanelConfiguration(key);
  if (!old_panel) return false;
  // Written only once a panel is found; after a false return the caller's value is unchanged.
  new_streams = !old_panel->same_streams_as(record);
  // With unchanged streams the session ids passed in are ignored. If the old panel talks on
  // session 12 and the caller passes 21, the new panel gets 12, so the routes kept below still
  // start from its channels.
  if (!new_streams) {
    talk_session_id = old_panel->talk_session_id();
    listen_session_id = old_panel->listen_session_id();
  }
  // Built before the old panel is touched: if construction throws, the old one stays registered
  // with its keys as they were.
  auto new_panel = MakePanel(record, key, talk_session_id, listen_session_id, keys);
  std::set<std::uint32_t> kept;
  if (!new_streams) {
    const auto new_keys = new_panel->keys();
    // keys() returns a copy, so forgetting states on the old panel does not disturb this loop.
    for (const auto& [position, old_key] : old_panel->keys()) {
      if (!(old_key.state & (PanelEntity::kTalk | PanelEntity::kListen))) continue;
      // A pressed key survives only at the same position with the same targets and sources. A new
      // label or level does not release it, and the level in use wins: a key talking at -6 dB
      // whose new configuration says 0 stays at -6.
      const auto it = new_keys.find(position);
      if (it == new_keys.end() || it->second.talk_targets != old_key.talk_targets ||
          it->second.listen_sources != old_key.listen_sources) {
        continue;
      }
      // The key's routes and memberships stay; the new panel releases them later.
      new_panel->adopt_key_state(position, old_key.state, old_key.level);
      // Without this, deactivate_all_keys below or the old panel's destructor would close the
      // routes the new panel has just adopted.
      old_panel->forget_key_state(position);
      kept.insert(position);
    }
  }
  // A released key that shared a line with a kept one takes the panel off
  // it: the kept key takes its place there again.
  const std::set<std::uint32_t> released_lines = kept.empty() ? std::set<std::uint32_t>() : old_panel->active_lines();
  old_panel->deactivate_all_keys();
  for (const std::uint32_t line : released_lines) new_panel->reopen_line(line);
  {
    std::lock_guard hold(mutex_);
    // old_panel still holds a reference, so overwriting the entry does not run the old panel's
    // destructor under mutex_.
    panels_[key] = new_panel;
  }
  // Records outside the kept positions are dropped; with new streams the set is empty and none
  // remain.
  key_states::Store::Instance().RetainHardware(static_cast<std::int32_t>(EntityKeySession(key)), kept);
  LOG(INFO) << "PanelConfigurationManager: replaced panel " << EntityKeySession(key) << ", "
            << (new_streams ? "new streams" : "same streams") << ", " << kept.size() << " active key(s) kept";
  return true;
}

bool PanelConfigurationManager::ChangePanelKeyActivation(EntityKey key, std::uint32_t position, std::uint32_t request,
                                                         bool momentary) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard one_change(changes_mutex_);
  const auto panel = GetPanelConfiguration(key);
  // A refused request returns before the store is touched, so the records hold only what the panel
  // applied.
  if (!panel || !panel->change_key_state(position, request)) return false;
  // In the order the panel applies them: a talk and its release together leave no latch.
  auto& store = key_states::Store::Instance();
  const auto panel_id = static_cast<std::int32_t>(EntityKeySession(key));
  // The first flag selects the talk side (true) or the listen side (false), the second whether it
  // goes on or off. A request with kTalk and kTalkReleased writes on, then off, and ends off.
  if (request & PanelEntity::kTalk) store.HardwareActivation(panel_id, position, true, true, momentary);
  if (request & PanelEntity::kTalkReleased) store.HardwareActivation(panel_id, position, true, false, momentary);
  if (request & PanelEntity::kListen) store.HardwareActivation(panel_id, position, false, true, momentary);
  if (request & PanelEntity::kListenReleased) store.HardwareActivation(panel_id, position, false, false, momentary);
  return true;
}

bool PanelConfigurationManager::ChangePanelKeyLevel(EntityKey key, std::uint32_t position, std::int32_t level) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard one_change(changes_mutex_);
  const auto panel = GetPanelConfiguration(key);
  if (!panel || !panel->change_key_level(position, level)) return false;
  key_states::Store::Instance().HardwareLevel(static_cast<std::int32_t>(EntityKeySession(key)), position, level);
  return true;
}

bool PanelConfigurationManager::TeardownAllPanels() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard one_change(changes_mutex_);
  LOG(INFO) << "PanelConfigurationManager::TeardownAllPanels";
  std::map<EntityKey, std::shared_ptr<PanelConfiguration>> panels;
  {
    std::lock_guard hold(mutex_);
    // Emptying the table by swap lets the panels be destroyed below with mutex_ free, and drops
    // the registry's references, which ends the cycle between registry and panels.
    panels.swap(panels_);
  }
  panels.clear();  // panels nobody else holds release their keys now
  key_states::Store::Instance().ForgetHardware();
  // The connected panels wait for their panel again: their streams went with
  // the audio system, and a panel made anew has new session ids.
  PanelChangeNotifier::Instance().PanelsGone();
  return true;
}

// The copied map keeps each panel alive during the walk, even one removed meanwhile, and mutex_ is
// free while panels reopen routes and look each other up.
void PanelConfigurationManager::PartyLineAdded(std::uint32_t line) {
  for (const auto& [key, panel] : GetPanelConfigurations())
    if (panel) panel->reopen_line(line);
}

void PanelConfigurationManager::SinkStarted(EntityKey sink) {
  for (const auto& [key, panel] : GetPanelConfigurations())
    if (panel) panel->reopen_talk_into(sink);
}

// Call it once the source runs again. Each panel is asked, as keys on several panels may listen to
// one source.
void PanelConfigurationManager::SourceStarted(EntityKey source) {
  for (const auto& [key, panel] : GetPanelConfigurations())
    if (panel) panel->reopen_listen_from(source);
}

std::map<EntityKey, std::shared_ptr<PanelConfiguration>> PanelConfigurationManager::GetPanelConfigurations() const {
  std::lock_guard hold(mutex_);
  return panels_;
}

std::shared_ptr<PanelConfiguration> PanelConfigurationManager::GetPanelConfiguration(EntityKey key) const {
  std::lock_guard hold(mutex_);
  const auto it = panels_.find(key);
  return it == panels_.end() ? nullptr : it->second;
}

// A linear search in key order: if two panels share a name, the one with the lowest key is
// returned. The name is const in the panel, so its mutex is not needed, and entries are never null
// because MakePanel creates them all.
std::shared_ptr<PanelConfiguration> PanelConfigurationManager::GetPanelConfigurationByName(
    const std::string& name) const {
  std::lock_guard hold(mutex_);
  for (const auto& [key, panel] : panels_) {
    if (panel->panel_name() == name) return panel;
  }
  return nullptr;
}
