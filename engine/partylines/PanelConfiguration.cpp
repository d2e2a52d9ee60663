/*
 * Holds a panel's keys and turns their talk and listen states into audio routes. A state change
 * updates the key under mutex_, then joins or leaves party lines, or adds and removes crosspoints
 * on the outbound streams for panels and plain channels. Keys that share a party line share one
 * membership, so leaving and levels are decided by scanning keys_, which must already hold the new
 * state. Changes are collected under the lock and announced once it is released. The reopen
 * methods rebuild routes from the stored states and announce nothing.
 */
#include "partylines/PanelConfiguration.h"
#include "automation/AutomationManager.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "config/Gain.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PanelChangeNotifier.h"
#include "partylines/PanelConfigurationManager.h"
#include "partylines/PartyLineManager.h"
#include "logging/Log.h"

namespace {
// Monotonic time, so a step of the system clock cannot reorder activations; the value has no
// meaning as a date.
std::int64_t PanelSteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Copies the record and keeps the two stream sessions; no route is opened here. The worker is held
// weakly, so a panel does not keep it alive.
PanelConfiguration::PanelConfiguration(const PanelConfigurationConfig& record, EntityKey panel_key,
                                       std::uint32_t talk_session_id, std::uint32_t listen_session_id,
                                       std::shared_ptr<PartyLineManager> party_lines,
                                       std::shared_ptr<OutboundStreamManager> outbound,
                                       std::shared_ptr<PanelConfigurationManager> registry,
                                       std::weak_ptr<AES67Worker> worker,
                                       std::shared_ptr<AutomationManager> automation)
    : panel_key_(panel_key),
      panel_name_(record.panel_name),
      listen_session_id_(listen_session_id),
      talk_session_id_(talk_session_id),
      record_(record),
      party_lines_(std::move(party_lines)),
      registry_(std::move(registry)),
      outbound_(std::move(outbound)),
      worker_(std::move(worker)),
      automation_(std::move(automation)) {
  LOG(INFO) << "---- CREATING PANEL ----";
  LOG(INFO) << "panel_id: " << EntityKeySession(panel_key_);
  LOG(INFO) << "panel_name: " << panel_name_;
  LOG(INFO) << "talk_session_id: " << talk_session_id_;
  LOG(INFO) << "talk_channel_count: " << record_.talk_channel_count;
  LOG(INFO) << "talk_audio_format: " << record_.talk_codec;
  LOG(INFO) << "talk_sample_rate: " << record_.talk_sample_rate;
  LOG(INFO) << "talk_packet_time: " << record_.talk_packet_time;
  LOG(INFO) << "listen_session_id: " << listen_session_id_;
  LOG(INFO) << "listen_channel_count: " << record_.listen_channel_count;
  LOG(INFO) << "listen_audio_format: " << record_.listen_codec;
  LOG(INFO) << "listen_sample_rate: " << record_.listen_sample_rate;
  LOG(INFO) << "listen_packet_time: " << record_.listen_packet_time;
  LOG(INFO) << "---- END CREATING PANEL ----";
}

// Closes the routes still open. The shared managers are members, so they are still held while this
// body runs.
PanelConfiguration::~PanelConfiguration() { deactivate_all_keys(); }

AudioChannelKey PanelConfiguration::talk_channel(std::uint32_t i) const {
  return {MakeEntityKey(talk_session_id_, kEntityTypeInboundChannel), static_cast<std::int32_t>(i)};
}

AudioChannelKey PanelConfiguration::listen_channel(std::uint32_t j) const {
  return {MakeEntityKey(listen_session_id_, kEntityTypeOutboundChannel), static_cast<std::int32_t>(j)};
}

std::shared_ptr<PanelConfiguration> PanelConfiguration::find_panel(const AudioChannelKey& target) const {
  auto panel = registry_ ? registry_->GetPanelConfiguration(target.key) : nullptr;
  if (!panel) LOG(ERROR) << "Could not find the associated panel";
  return panel;
}

// Names the panel and key behind a route. A fresh tag is made for each operation, so the one at
// release differs from the one at press in its time and perhaps its level, while owner and index
// stay the same.
Orvex::StreamActivator PanelConfiguration::activator(std::uint32_t position, std::int32_t level) const {
  Orvex::StreamActivator tag;
  tag.type = kEntityTypePanelKey;
  tag.db_level = level;
  tag.activated_at_ns = PanelSteadyNowNs();
  tag.owner = panel_key_;
  tag.index = static_cast<std::int32_t>(position);
  return tag;
}

// Fails on a position already taken and leaves the existing key as it was. The level argument is
// unused; a level arrives through change_key_level or adopt_key_state.
bool PanelConfiguration::add_key(std::uint32_t position, const std::string& label,
                                 const std::vector<AudioChannelKey>& talk_targets,
                                 const std::vector<AudioChannelKey>& listen_sources, std::int32_t /*level*/,
                                 std::uint32_t activation) {
  {
    std::lock_guard hold(mutex_);
    if (keys_.contains(position)) return false;
    keys_[position] = PanelEntity{position, label, talk_targets, listen_sources, 0, activation, 0};
  }
  PanelChangeNotifier::Instance().PanelChanged(panel_id(), worker_.lock());
  return true;
}

// Adds many keys under one lock with no PanelChanged call. A taken position is skipped, also when
// an earlier entry of the same list filled it. Only position, label, targets, sources and
// activation are taken from an entry.
void PanelConfiguration::add_keys_unannounced(const std::vector<PanelEntity>& keys) {
  std::lock_guard hold(mutex_);
  for (const auto& entry : keys) {
    if (keys_.contains(entry.key_position)) continue;
    keys_[entry.key_position] = PanelEntity{entry.key_position, entry.label, entry.talk_targets, entry.listen_sources,
                                            0, entry.activation, 0};
  }
}

bool PanelConfiguration::add_listen_source(std::uint32_t position, const AudioChannelKey& source) {
  {
    std::lock_guard hold(mutex_);
    const auto it = keys_.find(position);
    if (it == keys_.end()) return false;
    PanelEntity& key = it->second;
    // A source already on the key counts as success but opens and announces nothing, so a repeated
    // call changes nothing.
    if (std::find(key.listen_sources.begin(), key.listen_sources.end(), source) != key.listen_sources.end())
      return true;
    // Listed before it is opened: listen_level_on_line scans the stored sources, so the key must
    // already name the line to be counted.
    key.listen_sources.push_back(source);
    if (key.state & PanelEntity::kListen) open_listen(key, source, activator(position, key.level));
  }
  PanelChangeNotifier::Instance().PanelChanged(panel_id(), worker_.lock());
  return true;
}

bool PanelConfiguration::remove_listen_source(std::uint32_t position, const AudioChannelKey& source) {
  {
    std::lock_guard hold(mutex_);
    const auto it = keys_.find(position);
    if (it == keys_.end()) return false;
    PanelEntity& key = it->second;
    const auto found = std::find(key.listen_sources.begin(), key.listen_sources.end(), source);
    if (found == key.listen_sources.end()) return false;
    // Erased before the routes close, so that for a party line the scan in stop_listen no longer
    // counts this key through this entry.
    key.listen_sources.erase(found);
    if (key.state & PanelEntity::kListen) {
      // Its crosspoints alone, as the key's other sources go on being heard.
      PanelEntity alone = key;
      alone.listen_sources = {source};
      stop_listen(alone, activator(position, key.level));
    }
  }
  PanelChangeNotifier::Instance().PanelChanged(panel_id(), worker_.lock());
  return true;
}

// Must be called without mutex_ held. Each change gives one KeyChanged and then one PanelChanged,
// in the order collected; the worker passed on is null if it is already gone.
void PanelConfiguration::notify(const std::vector<KeyChange>& changes) const {
  if (changes.empty()) return;
  const auto& notifier = PanelChangeNotifier::Instance();
  const auto worker = worker_.lock();
  for (const auto& change : changes) {
    notifier.KeyChanged(panel_id(), change.position, change.state, change.level);
    notifier.PanelChanged(panel_id(), worker);
  }
}

// Opens each talk channel to each target: a line is joined, a panel is reached through all its
// listen channels, and any other target is taken as one outbound channel. Two talk channels into a
// panel with two listen channels make four crosspoints.
void PanelConfiguration::start_talk(const PanelEntity& key, const Orvex::StreamActivator& tag) {
  const std::uint32_t talk_count = record_.talk_channel_count;
  for (const auto& target : key.talk_targets) {
    switch (EntityKeyType(target.key)) {
      case kEntityTypePartyLine:
        for (std::uint32_t i = 0; i < talk_count; ++i) {
          if (party_lines_) {
            party_lines_->JoinTalk(EntityKeySession(target.key), talk_channel(i),
                                   MakeEntityKey(listen_session_id_, kEntityTypeOutboundChannel), -1, {});
          }
        }
        break;
      case kEntityTypePanel:
        for (std::uint32_t i = 0; i < talk_count; ++i) {
          const auto other = find_panel(target);
          if (!other || !outbound_) continue;
          for (std::uint32_t j = 0; j < other->listen_channel_count(); ++j) {
            // The gain is 0.0f whatever the key's level is, as that level governs what the panel
            // hears; the tag still carries it.
            outbound_->AddChannelToOutboundStream(talk_channel(i), other->listen_channel(j), 0.0f, tag, true);
          }
        }
        break;
      default:
        for (std::uint32_t i = 0; i < talk_count; ++i) {
          if (outbound_) outbound_->AddChannelToOutboundStream(talk_channel(i), target, 0.0f, tag, true);
        }
    }
  }
}

// Mirrors start_talk and must name the same channels and streams. The key's kTalk bit must be
// cleared first, or talks_to_line finds the key itself and the panel stays on the line.
void PanelConfiguration::stop_talk(const PanelEntity& key, const Orvex::StreamActivator& tag) {
  const std::uint32_t talk_count = record_.talk_channel_count;
  for (const auto& target : key.talk_targets) {
    switch (EntityKeyType(target.key)) {
      case kEntityTypePartyLine:
        // Another key still talking to the line keeps the panel on it.
        if (talks_to_line(target.key)) break;
        for (std::uint32_t i = 0; i < talk_count; ++i) {
          if (party_lines_) {
            party_lines_->LeaveTalk(EntityKeySession(target.key), talk_channel(i),
                                    MakeEntityKey(listen_session_id_, kEntityTypeOutboundChannel), -1);
          }
        }
        break;
      case kEntityTypePanel:
        for (std::uint32_t i = 0; i < talk_count; ++i) {
          const auto other = find_panel(target);
          if (!other || !outbound_) continue;
          for (std::uint32_t j = 0; j < other->listen_channel_count(); ++j) {
            outbound_->RemoveChannelFromOutboundStream(talk_channel(i), other->listen_channel(j), tag, true);
          }
        }
        break;
      default:
        for (std::uint32_t i = 0; i < talk_count; ++i) {
          if (outbound_) outbound_->RemoveChannelFromOutboundStream(talk_channel(i), target, tag, true);
        }
    }
  }
}

void PanelConfiguration::start_listen(const PanelEntity& key, const Orvex::StreamActivator& tag) {
  for (const auto& source : key.listen_sources) open_listen(key, source, tag);
}

// Opens one source for a key; needs mutex_ held and, for a line, the key's kListen bit already set
// so that the scans count it.
void PanelConfiguration::open_listen(const PanelEntity& key, const AudioChannelKey& source,
                                     const Orvex::StreamActivator& tag) {
  const std::uint32_t listen_count = record_.listen_channel_count;
  const auto level = static_cast<float>(key.level);
  switch (EntityKeyType(source.key)) {
    case kEntityTypePartyLine: {
      // The line hears one listener per channel, at the highest level among
      // the panel's keys listening to it (this one included).
      const std::int32_t line_level = listen_level_on_line(source.key).value_or(key.level);
      // With keys at -20 and -6 on one line, line_level is -6. If JoinListen returns false and
      // another key listens too, that level is applied through AdjustListenLevel instead; for a
      // lone key a false is left as it is.
      const bool shared = listening_keys_on_line(source.key) > 1;
      for (std::uint32_t j = 0; j < listen_count; ++j) {
        if (!party_lines_) continue;
        const std::uint32_t line = EntityKeySession(source.key);
        if (!party_lines_->JoinListen(line, listen_channel(j),
                                      MakeEntityKey(talk_session_id_, kEntityTypeInboundChannel), line_level, -1,
                                      false, {}) &&
            shared) {
          party_lines_->AdjustListenLevel(line, listen_channel(j), line_level);
        }
      }
      break;
    }
    case kEntityTypePanel:
      for (std::uint32_t j = 0; j < listen_count; ++j) {
        const auto other = find_panel(source);
        if (!other || !outbound_) continue;
        for (std::uint32_t i = 0; i < other->talk_channel_count(); ++i) {
          outbound_->AddChannelToOutboundStream(other->talk_channel(i), listen_channel(j), level, tag, true);
        }
      }
      break;
    default:
      for (std::uint32_t j = 0; j < listen_count; ++j) {
        if (outbound_) outbound_->AddChannelToOutboundStream(source, listen_channel(j), level, tag, true);
      }
  }
}

// Takes what to close from the key passed in, but who still listens from keys_, which lets
// remove_listen_source pass a copy with a single source. The stored key must already have lost
// kListen or that source.
void PanelConfiguration::stop_listen(const PanelEntity& key, const Orvex::StreamActivator& tag) {
  const std::uint32_t listen_count = record_.listen_channel_count;
  for (const auto& source : key.listen_sources) {
    switch (EntityKeyType(source.key)) {
      case kEntityTypePartyLine: {
        // Another key still listening to the line keeps the panel on it, at
        // the highest level among those keys.
        const auto remaining = listen_level_on_line(source.key);
        for (std::uint32_t j = 0; j < listen_count; ++j) {
          if (!party_lines_) continue;
          // Releasing a key at -6 while one at -20 still listens brings the line down to -20;
          // LeaveListen comes only with the last key.
          if (remaining) {
            party_lines_->AdjustListenLevel(EntityKeySession(source.key), listen_channel(j), *remaining);
          } else {
            party_lines_->LeaveListen(EntityKeySession(source.key), listen_channel(j),
                                      MakeEntityKey(talk_session_id_, kEntityTypeInboundChannel), -1);
          }
        }
        break;
      }
      case kEntityTypePanel:
        for (std::uint32_t j = 0; j < listen_count; ++j) {
          const auto other = find_panel(source);
          if (!other || !outbound_) continue;
          for (std::uint32_t i = 0; i < other->talk_channel_count(); ++i) {
            outbound_->RemoveChannelFromOutboundStream(other->talk_channel(i), listen_channel(j), tag, true);
          }
        }
        break;
      default:
        for (std::uint32_t j = 0; j < listen_count; ++j) {
          if (outbound_) outbound_->RemoveChannelFromOutboundStream(source, listen_channel(j), tag, true);
        }
    }
  }
}

// An unknown position or a refused request gives false, with nothing changed and nothing
// announced.
bool PanelConfiguration::change_key_state(std::uint32_t position, std::uint32_t request) {
  std::vector<KeyChange> changes;
  {
    std::lock_guard hold(mutex_);
    if (!change_key_state_locked(position, request, changes)) return false;
  }
  notify(changes);
  return true;
}

// Needs mutex_ held. Talk and listen each have a pair of opposite bits, on and released, and a
// request names the bits to turn on. One call may change both directions and adds a single change
// with the final state.
bool PanelConfiguration::change_key_state_locked(std::uint32_t position, std::uint32_t request,
                                                 std::vector<KeyChange>& changes) {
  const auto it = keys_.find(position);
  if (it == keys_.end()) return false;
  PanelEntity& key = it->second;
  // Refused whole if any requested bit is already set: a key in kTalk asked for kTalk|kListen
  // keeps its state and does not start listening. A request of 0 passes this test and just reports
  // the key again.
  if ((request & key.state) != 0) {
    LOG(INFO) << "Request to change state to " << request << " but we are already in state " << key.state;
    return false;
  }
  const Orvex::StreamActivator tag = activator(position, key.level);
  // Automation hears a key that becomes active (talk or listen on) or inactive.
  const bool was_active = (key.state & (PanelEntity::kTalk | PanelEntity::kListen)) != 0;
  if ((request & PanelEntity::kTalk) && !(key.state & PanelEntity::kTalk)) {
    // State first, route second: the start and stop methods scan keys_ and must see this key as it
    // will be.
    key.state = (key.state & ~PanelEntity::kTalkReleased) | PanelEntity::kTalk;
    start_talk(key, tag);
  }
  if ((request & PanelEntity::kTalkReleased) && !(key.state & PanelEntity::kTalkReleased)) {
    key.state = (key.state & ~PanelEntity::kTalk) | PanelEntity::kTalkReleased;
    stop_talk(key, tag);
  }
  if ((request & PanelEntity::kListen) && !(key.state & PanelEntity::kListen)) {
    key.state = (key.state & ~PanelEntity::kListenReleased) | PanelEntity::kListen;
    start_listen(key, tag);
  }
  if ((request & PanelEntity::kListenReleased) && !(key.state & PanelEntity::kListenReleased)) {
    key.state = (key.state & ~PanelEntity::kListen) | PanelEntity::kListenReleased;
    stop_listen(key, tag);
  }
  const bool active = (key.state & (PanelEntity::kTalk | PanelEntity::kListen)) != 0;
  // Reports only the edge between idle and active. A key that talks and then also listens stays
  // active, and nothing more is sent until both are off.
  if (automation_ && active != was_active) {
    if (active) {
      automation_->PanelKeyPressed(panel_id(), position);
    } else {
      automation_->PanelKeyReleased(panel_id(), position);
    }
  }
  changes.push_back({position, key.state, key.level});
  return true;
}

bool PanelConfiguration::change_key_level(std::uint32_t position, std::int32_t level) {
  std::vector<KeyChange> changes;
  {
    std::lock_guard hold(mutex_);
    if (!change_key_level_locked(position, level)) return false;
    // Read back after bounding, so a request for 30 is announced as the 18 the key keeps.
    const PanelEntity& key = keys_.at(position);
    changes.push_back({position, key.state, key.level});
  }
  notify(changes);
  return true;
}

// Needs mutex_ held. The level is stored even when the key is not listening and is used at its
// next listen; open routes are adjusted in place rather than closed and reopened.
bool PanelConfiguration::change_key_level_locked(std::uint32_t position, std::int32_t level) {
  const auto it = keys_.find(position);
  if (it == keys_.end()) return false;
  PanelEntity& key = it->second;
  // Bounded as a party line bounds a listen level, so that a key plays, keeps
  // and reports the same level whether its source is a line or a channel.
  level = orvex::gain::clampDb<std::int32_t>(level, "db_gain");
  // Stored before the lines are adjusted, so listen_level_on_line weighs the new value: lowering
  // one key from -3 to -20 beside another at -10 puts the line at -10.
  key.level = level;
  if (key.state & PanelEntity::kListen) {
    const Orvex::StreamActivator tag = activator(position, level);
    for (const auto& source : key.listen_sources) {
      for (std::uint32_t j = 0; j < record_.listen_channel_count; ++j) {
        const AudioChannelKey destination = listen_channel(j);
        switch (EntityKeyType(source.key)) {
          case kEntityTypePanel: {
            const auto other = find_panel(source);
            if (!other || !outbound_) break;
            for (std::uint32_t i = 0; i < other->talk_channel_count(); ++i) {
              outbound_->AdjustLevelOfInboundChannelToOutboundAudioStream(other->talk_channel(i), destination,
                                                                          static_cast<float>(level), tag);
            }
            break;
          }
          case kEntityTypePartyLine:
            if (party_lines_) {
              party_lines_->AdjustListenLevel(EntityKeySession(source.key), destination,
                                              listen_level_on_line(source.key).value_or(level));
            }
            break;
          default:
            if (outbound_) {
              outbound_->AdjustLevelOfInboundChannelToOutboundAudioStream(source, destination,
                                                                          static_cast<float>(level), tag);
            }
        }
      }
    }
  }
  return true;
}

// Takes over a state as data only: no route opens, and no hook or automation is called. The reopen
// methods can then open routes from the adopted bits. An unknown position is ignored.
void PanelConfiguration::adopt_key_state(std::uint32_t position, std::uint32_t state, std::int32_t level) {
  std::lock_guard hold(mutex_);
  if (const auto it = keys_.find(position); it != keys_.end()) {
    it->second.state = state;
    it->second.level = orvex::gain::clampDb<std::int32_t>(level, "db_gain");
  }
}

// Marks the key released without closing a route or telling anyone, and keeps its level. A later
// release request is refused, as both released bits are already set.
void PanelConfiguration::forget_key_state(std::uint32_t position) {
  std::lock_guard hold(mutex_);
  if (const auto it = keys_.find(position); it != keys_.end()) {
    it->second.state = PanelEntity::kTalkReleased | PanelEntity::kListenReleased;
  }
}

// A key that both talks and listens yields two changes: the first with talk released and listen
// still on, the second with both off. Automation hears one release, at the second.
void PanelConfiguration::deactivate_all_keys() {
  std::vector<KeyChange> changes;
  {
    std::lock_guard hold(mutex_);
    for (auto& [position, key] : keys_) {
      // Two requests rather than one: a key in kTalk|kListenReleased would refuse
      // kTalkReleased|kListenReleased, as they share kListenReleased. The calls change the key's
      // fields but not the map, so the loop stays valid.
      if (key.state & PanelEntity::kTalk) change_key_state_locked(position, PanelEntity::kTalkReleased, changes);
      if (key.state & PanelEntity::kListen) change_key_state_locked(position, PanelEntity::kListenReleased, changes);
    }
  }
  notify(changes);
}

// Runs start_talk again for the talking keys, party lines included, whereas reopen_listen leaves
// lines out.
void PanelConfiguration::reopen_talk() {
  std::lock_guard hold(mutex_);
  for (const auto& [position, key] : keys_)
    if (key.state & PanelEntity::kTalk) start_talk(key, activator(position, key.level));
}

void PanelConfiguration::reopen_listen() {
  std::lock_guard hold(mutex_);
  for (const auto& [position, key] : keys_) {
    if (!(key.state & PanelEntity::kListen)) continue;
    const Orvex::StreamActivator tag = activator(position, key.level);
    // A line keeps its listener across the stream's stop and routes into
    // the stream again itself.
    for (const auto& source : key.listen_sources)
      if (EntityKeyType(source.key) != kEntityTypePartyLine) open_listen(key, source, tag);
  }
}

// Compares whole entity keys, type included, so a panel source matches only the panel's own key
// and not the key of its talk stream. The channel index plays no part: every matching source of a
// listening key is opened.
void PanelConfiguration::reopen_listen_from(EntityKey started) {
  // A line's talkers are the line's own business: it never names a line.
  if (EntityKeyType(started) == kEntityTypePartyLine) return;
  std::lock_guard hold(mutex_);
  for (const auto& [position, key] : keys_) {
    if (!(key.state & PanelEntity::kListen)) continue;
    const Orvex::StreamActivator tag = activator(position, key.level);
    for (const auto& source : key.listen_sources)
      if (source.key == started) open_listen(key, source, tag);
  }
}

// Joins the line again for every key that is on it. Two listening keys repeat the same calls with
// the same level, because line_level is the highest over all of them.
void PanelConfiguration::reopen_line(std::uint32_t line) {
  const AudioChannelKey wanted{MakeEntityKey(line, kEntityTypePartyLine), 0};
  const auto names_line = [&](const std::vector<AudioChannelKey>& channels) {
    for (const auto& channel : channels)
      if (channel.key == wanted.key) return true;
    return false;
  };
  std::lock_guard hold(mutex_);
  if (!party_lines_) return;
  for (const auto& [position, key] : keys_) {
    if ((key.state & PanelEntity::kTalk) && names_line(key.talk_targets)) {
      for (std::uint32_t i = 0; i < record_.talk_channel_count; ++i)
        party_lines_->JoinTalk(line, talk_channel(i), MakeEntityKey(listen_session_id_, kEntityTypeOutboundChannel),
                               -1, {});
    }
    if ((key.state & PanelEntity::kListen) && names_line(key.listen_sources)) {
      const std::int32_t line_level = listen_level_on_line(wanted.key).value_or(key.level);
      for (std::uint32_t j = 0; j < record_.listen_channel_count; ++j)
        party_lines_->JoinListen(line, listen_channel(j), MakeEntityKey(talk_session_id_, kEntityTypeInboundChannel),
                                 line_level, -1, false, {});
    }
  }
}

// Opens talk again only into the outbound stream named by sink. A panel target does not carry that
// key, so the panel is looked up and its listen stream's key is compared.
void PanelConfiguration::reopen_talk_into(EntityKey sink) {
  std::lock_guard hold(mutex_);
  if (!outbound_) return;
  for (const auto& [position, key] : keys_) {
    if (!(key.state & PanelEntity::kTalk)) continue;
    const Orvex::StreamActivator tag = activator(position, key.level);
    for (const auto& target : key.talk_targets) {
      switch (EntityKeyType(target.key)) {
        case kEntityTypePartyLine:
          // A line keeps its listeners across a stop and routes into the sink again itself.
          break;
        case kEntityTypePanel: {
          // Asked directly and not through find_panel, so a target panel that is gone is passed
          // over with no error in the log.
          const auto other = registry_ ? registry_->GetPanelConfiguration(target.key) : nullptr;
          if (!other || MakeEntityKey(other->listen_session_id(), kEntityTypeOutboundChannel) != sink) break;
          for (std::uint32_t i = 0; i < record_.talk_channel_count; ++i)
            for (std::uint32_t j = 0; j < other->listen_channel_count(); ++j)
              outbound_->AddChannelToOutboundStream(talk_channel(i), other->listen_channel(j), 0.0f, tag, true);
          break;
        }
        default:
          if (target.key != sink) break;
          for (std::uint32_t i = 0; i < record_.talk_channel_count; ++i)
            outbound_->AddChannelToOutboundStream(talk_channel(i), target, 0.0f, tag, true);
      }
    }
  }
}

std::set<std::uint32_t> PanelConfiguration::active_lines() const {
  std::set<std::uint32_t> lines;
  std::lock_guard hold(mutex_);
  for (const auto& [position, key] : keys_) {
    if (key.state & PanelEntity::kTalk)
      for (const auto& target : key.talk_targets)
        if (EntityKeyType(target.key) == kEntityTypePartyLine) lines.insert(EntityKeySession(target.key));
    if (key.state & PanelEntity::kListen)
      for (const auto& source : key.listen_sources)
        if (EntityKeyType(source.key) == kEntityTypePartyLine) lines.insert(EntityKeySession(source.key));
  }
  return lines;
}

// This scan and the two below read keys_ without locking, so the caller must hold mutex_. They go
// by the stored bits, which is why those are updated before a route is touched.
bool PanelConfiguration::talks_to_line(EntityKey line) const {
  for (const auto& [position, key] : keys_) {
    if (!(key.state & PanelEntity::kTalk)) continue;
    for (const auto& target : key.talk_targets)
      if (target.key == line) return true;
  }
  return false;
}

int PanelConfiguration::listening_keys_on_line(EntityKey line) const {
  int count = 0;
  for (const auto& [position, key] : keys_) {
    if (!(key.state & PanelEntity::kListen)) continue;
    for (const auto& source : key.listen_sources) {
      if (source.key == line) {
        ++count;
        // Counts keys, not entries: a key naming the line twice counts once.
        break;
      }
    }
  }
  return count;
}

// Empty when no listening key names the line, which stop_listen takes as the sign to leave. Two
// keys at -20 and -6 give -6.
std::optional<std::int32_t> PanelConfiguration::listen_level_on_line(EntityKey line) const {
  std::optional<std::int32_t> highest;
  for (const auto& [position, key] : keys_) {
    if (!(key.state & PanelEntity::kListen)) continue;
    for (const auto& source : key.listen_sources) {
      if (source.key == line) {
        if (!highest || key.level > *highest) highest = key.level;
        break;
      }
    }
  }
  return highest;
}

// Compares only the settings that shape the two streams. A record that differs in its panel name
// alone still counts as the same.
bool PanelConfiguration::same_streams_as(const PanelConfigurationConfig& r) const {
  return record_.talk_channel_count == r.talk_channel_count && record_.talk_codec == r.talk_codec &&
         record_.talk_sample_rate == r.talk_sample_rate && record_.talk_packet_time == r.talk_packet_time &&
         record_.talk_packet_time_custom_microseconds == r.talk_packet_time_custom_microseconds &&
         record_.talk_port == r.talk_port && record_.listen_channel_count == r.listen_channel_count &&
         record_.listen_codec == r.listen_codec && record_.listen_sample_rate == r.listen_sample_rate &&
         record_.listen_packet_time == r.listen_packet_time &&
         record_.listen_packet_time_custom_microseconds == r.listen_packet_time_custom_microseconds &&
         record_.listen_port == r.listen_port;
}

// Returns a copy, so the caller can walk it without the lock while keys go on changing; it does
// not follow later changes.
std::map<std::uint32_t, PanelEntity> PanelConfiguration::keys() const {
  std::lock_guard hold(mutex_);
  return keys_;
}
