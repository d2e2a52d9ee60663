// What lasts of browser keys beyond one connection: key volumes and member
// volumes, the sync of a user's other panels on the same role, the restore
// of stored keys once a connection asked for its keys and its audio is up,
// and the administrators' view of live and stored key states.

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "partylines/KeyStateFrames.h"
#include "partylines/KeyStateStore.h"
#include "partylines/MemberGains.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/PanelKeyFrames.h"
#include "panel/WebAudioService.h"
#include "web_users/WebUserService.h"
#include "audio/StreamActivator.h"
#include "logging/Log.h"
#include "web_user.pb.h"

namespace {

using Json = nlohmann::json;

}  // namespace

std::string KeySignature(const PanelKeyDef& key) {
  static constexpr const char* kKinds[] = {"partyLine", "user", "channel"};
  std::string text = key.rmk ? "rmk" : "";
  for (const auto* list : {&key.talk, &key.listen, &key.rmkTargets}) {
    text += "|";
    for (const PanelKeyTarget& target : *list)
      text += std::string(kKinds[static_cast<std::uint32_t>(target.kind)]) + ":" + target.id + ",";
  }
  return text;
}

KeyOutcome WebAudioService::setKeyVolume(std::uint32_t connectionId, std::uint32_t keyId, double volume) {
  std::lock_guard keys(keyMutex_);
  const std::int32_t level = KeyListenLevelDb(volume);
  std::shared_ptr<BrowserSocket> socket;
  std::string userId;
  std::uint32_t roleId = 0;
  std::vector<KeyRoute> routes;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return {};
    AudioConnection& connection = found->second;
    socket = connection.socket;
    if (connection.userName.empty() || !connection.keySet || !connection.keySet->find(keyId)) {
      hold.unlock();
      const std::string error = "This key is not on your role";
      SendKeyError(socket, "orvex.set_key_volume", keyId, error);
      return {error, {}};
    }
    userId = connection.userName;
    roleId = connection.keySet->roleId;
    KeyRuntime& runtime = connection.keyRuntime[keyId];
    runtime.volume = volume;
    for (KeyRoute& route : runtime.listenRoutes) route.levelDb = level;
    routes = runtime.listenRoutes;
  }
  const bool changed = key_states::Store::Instance().Volume(userId, roleId, keyId, volume);
  for (const KeyRoute& route : routes) {
    if (route.kind == KeyRoute::Kind::Crosspoint && outboundStreams_) {
      Orvex::StreamActivator activator;
      activator.type = kEntityTypePanelKey;
      activator.db_level = level;
      activator.activated_at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
      activator.owner = MakeEntityKey(connectionId, kEntityTypeWebRtcChannel);
      activator.index = static_cast<std::int32_t>(keyId);
      outboundStreams_->AdjustLevelOfInboundChannelToOutboundAudioStream(route.channel, route.sink,
                                                                         static_cast<float>(level), activator);
    } else if (route.kind == KeyRoute::Kind::PartyLineListen && partyLines_) {
      partyLines_->AdjustListenLevel(route.partyLineId, route.channel, level);
    }
  }
  if (socket)
    socket->send(Json{{"type", "orvex.set_key_volume"}, {"status", "success"}, {"keyId", keyId}, {"volume", volume}}
                     .dump());
  KeyOutcome outcome;
  if (changed) outcome.synced = broadcastKeySync(connectionId, userId, roleId, keyId);
  return outcome;
}

void WebAudioService::setMemberVolume(std::uint32_t connectionId, const Json& message) {
  static const std::string kType = "orvex.set_member_volume";
  std::shared_ptr<BrowserSocket> socket;
  std::string userId;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return;
    socket = found->second.socket;
    if (!found->second.isMonitor) userId = found->second.userName;
  }
  const auto member = message.find("memberKey");
  if (member == message.end() || !member->is_string() || !key_states::ValidMemberKey(member->get_ref<const std::string&>())) {
    SendKeyError(socket, kType, std::nullopt, "Web message 'orvex.set_member_volume' expected string field 'memberKey'");
    return;
  }
  const auto volumeField = message.find("volume");
  if (volumeField == message.end() || !volumeField->is_number() || !std::isfinite(volumeField->get<double>()) ||
      volumeField->get<double>() < 0.0 || volumeField->get<double>() > 1.0) {
    SendKeyError(socket, kType, std::nullopt,
                 "Web message 'orvex.set_member_volume' expected number field 'volume' from 0 to 1");
    return;
  }
  if (userId.empty()) {
    SendKeyError(socket, kType, std::nullopt, "Not connected; POST /connect first");
    return;
  }
  const std::string& memberKey = member->get_ref<const std::string&>();
  const double volume = volumeField->get<double>();
  auto& store = key_states::Store::Instance();
  const key_states::MemberChange change = store.MemberVolume(userId, memberKey, volume);
  if (change == key_states::MemberChange::Refused) {
    SendKeyError(socket, kType, std::nullopt,
                 "At most " + std::to_string(key_states::kMaxMemberVolumesPerUser) +
                     " member volumes per user; set one back to unity first");
    return;
  }
  const bool changed = change == key_states::MemberChange::Changed;
  if (changed) {
    if (partyLines_) partyLines_->RefreshListeners(userId);
  }
  if (socket)
    socket->send(
        Json{{"type", "orvex.member_volume"}, {"status", "success"}, {"memberKey", memberKey}, {"volume", volume}}.dump());
  if (changed) broadcastMemberVolume(connectionId, userId, memberKey, volume);
  LOG(INFO) << "[Keys] '" << userId << "' set member " << memberKey << " to " << volume << " ("
            << member_gains::VolumeToTrimDb(volume) << " dB)";
}

std::vector<std::uint32_t> WebAudioService::broadcastMemberVolume(std::uint32_t connectionId,
                                                                  const std::string& userId,
                                                                  const std::string& memberKey, double volume) {
  if (userId.empty()) return {};
  const std::string frame =
      Json{{"type", "orvex.member_volume"}, {"status", "success"}, {"memberKey", memberKey}, {"volume", volume}}.dump();
  std::vector<std::pair<std::uint32_t, std::shared_ptr<BrowserSocket>>> told;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_)
      if (id != connectionId && !connection.isMonitor && connection.userName == userId)
        told.emplace_back(id, connection.socket);
  }
  std::vector<std::uint32_t> ids;
  for (const auto& [id, socket] : told) {
    if (socket) socket->send(frame);
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::uint32_t> WebAudioService::broadcastKeySync(std::uint32_t connectionId, const std::string& userId,
                                                             std::uint32_t roleId, std::uint32_t keyId) {
  if (userId.empty()) return {};
  const key_states::StoredKeys stored = key_states::Store::Instance().Stored(userId, roleId);
  const auto entry = stored.find(keyId);
  const key_states::StoredKey key = entry == stored.end() ? key_states::StoredKey{} : entry->second;
  std::vector<std::tuple<std::uint32_t, std::shared_ptr<BrowserSocket>, std::string>> told;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
      if (id == connectionId || connection.isMonitor || connection.userName != userId || !connection.keySet ||
          connection.keySet->roleId != roleId || !connection.keysRequested)
        continue;
      const PanelKeyDef* def = connection.keySet->find(keyId);
      if (!def) continue;
      if (auto frame = key_states::SyncFrame(roleId, keyId, key, !def->talk.empty(), !def->listen.empty())) {
        markElsewhereLocked(*frame, id, userId, roleId, keyId);
        told.emplace_back(id, connection.socket, frame->dump());
      }
    }
  }
  std::vector<std::uint32_t> ids;
  for (const auto& [id, socket, text] : told) {
    if (socket) socket->send(text);
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  if (!ids.empty())
    LOG(INFO) << "[Keys] Key " << keyId << " of '" << userId << "' changed; synced " << ids.size()
              << " other connection(s)";
  return ids;
}

void WebAudioService::markElsewhereLocked(Json& frame, std::uint32_t recipient, const std::string& userId,
                                          std::uint32_t roleId, std::uint32_t keyId) const {
  bool latched = false, listening = false;
  std::vector<std::pair<std::uint32_t, std::string>> talking;
  for (const auto& [id, connection] : connections_) {
    if (id == recipient || connection.isMonitor || connection.userName != userId || !connection.keySet ||
        connection.keySet->roleId != roleId)
      continue;
    const auto runtime = connection.keyRuntime.find(keyId);
    if (runtime == connection.keyRuntime.end()) continue;
    latched = latched || (runtime->second.talking && runtime->second.talkLatched);
    listening = listening || runtime->second.listening;
    if (runtime->second.talking) talking.emplace_back(id, connection.deviceName);
  }
  std::sort(talking.begin(), talking.end());
  Json names = Json::array();
  for (const auto& [id, name] : talking) names.push_back(name);
  frame["talkLatchedElsewhere"] = latched;
  frame["listeningElsewhere"] = listening;
  frame["talkingOn"] = std::move(names);
}

std::vector<Json> WebAudioService::keyChangeSyncs(const PanelKeySet& oldSet, const PanelKeySet& newSet,
                                                  const key_states::StoredKeys& storedKeys) {
  std::vector<Json> frames;
  if (oldSet.roleId != newSet.roleId || oldSet.keys.empty() || newSet.keys.empty()) return frames;
  for (const PanelKeyDef& before : oldSet.keys) {
    const PanelKeyDef* after = newSet.find(before.id);
    if (!after || KeySignature(before) == KeySignature(*after)) continue;
    const auto stored = storedKeys.find(before.id);
    if (stored == storedKeys.end()) continue;
    const bool hasTalk = !after->talk.empty(), hasListen = !after->listen.empty();
    const key_states::StoredKey& key = stored->second;
    if ((key.talkLatched && hasTalk) || (key.listening && hasListen) || (key.volume && hasListen))
      if (auto frame = key_states::SyncFrame(newSet.roleId, before.id, key, hasTalk, hasListen))
        frames.push_back(std::move(*frame));
  }
  return frames;
}

void WebAudioService::sendRolesChanged(std::uint32_t connectionId) {
  std::shared_ptr<BrowserSocket> socket;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return;
    socket = found->second.socket;
  }
  if (socket) socket->send(Json{{"type", "orvex.roles_changed"}, {"status", "success"}}.dump());
}

void WebAudioService::markAudioReady(std::uint32_t connectionId) {
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return;
    found->second.audioReady = true;
  }
  routeKeysTargetingUser(connectionId);
  maybeSendKeyRestore(connectionId);
}

void WebAudioService::maybeSendKeyRestore(std::uint32_t connectionId) {
  std::shared_ptr<BrowserSocket> socket;
  std::shared_ptr<const PanelKeySet> set;
  std::string userId;
  std::unordered_set<std::uint32_t> latchedElsewhere;
  std::set<std::uint32_t> talkingElsewhere;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return;
    AudioConnection& connection = found->second;
    if (connection.isMonitor || connection.userName.empty() || !connection.keySet || !connection.keysRequested ||
        !connection.audioReady || connection.keyRestoreSent || !connection.socket)
      return;
    connection.keyRestoreSent = true;
    socket = connection.socket;
    set = connection.keySet;
    userId = connection.userName;
    // A talk latched on another of the user's live panels is that device's
    // microphone: this one is not given it to press.
    for (const auto& [id, other] : connections_) {
      if (id == connectionId || other.isMonitor || other.userName != userId || !other.keySet ||
          other.keySet->roleId != set->roleId)
        continue;
      for (const auto& [keyId, runtime] : other.keyRuntime) {
        if (runtime.talking && runtime.talkLatched) latchedElsewhere.insert(keyId);
        if (runtime.talking) talkingElsewhere.insert(keyId);
      }
    }
  }
  auto& store = key_states::Store::Instance();
  const Json frame = key_states::RestoreFrame(
      set->roleId, store.Stored(userId, set->roleId),
      [&set, &latchedElsewhere](std::uint32_t keyId) {
        const PanelKeyDef* key = set->find(keyId);
        return key ? std::pair(!key->talk.empty() && !latchedElsewhere.count(keyId), !key->listen.empty())
                   : std::pair(false, false);
      },
      store.MemberVolumesOf(userId));
  if (socket->send(frame.dump())) {
    LOG(INFO) << "[Keys] Connection " << connectionId << " of '" << userId << "' gets " << frame.at("keys").size()
              << " stored key state(s) for role " << set->roleId;
    sendTalkingElsewhere(connectionId, socket, userId, *set, talkingElsewhere);
    return;
  }
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found != connections_.end() && found->second.socket == socket && found->second.keySet == set)
      found->second.keyRestoreSent = false;
  }
  LOG(WARNING) << "[Keys] Connection " << connectionId << " of '" << userId << "' could not be sent its stored key states";
}

void WebAudioService::sendTalkingElsewhere(std::uint32_t connectionId, const std::shared_ptr<BrowserSocket>& socket,
                                           const std::string& userId, const PanelKeySet& set,
                                           const std::set<std::uint32_t>& keyIds) {
  if (keyIds.empty()) return;
  const key_states::StoredKeys stored = key_states::Store::Instance().Stored(userId, set.roleId);
  std::vector<std::string> frames;
  {
    std::shared_lock hold(connectionsLock_);
    for (const std::uint32_t keyId : keyIds) {
      const PanelKeyDef* key = set.find(keyId);
      if (!key) continue;
      const auto entry = stored.find(keyId);
      auto frame = key_states::SyncFrame(set.roleId, keyId, entry == stored.end() ? key_states::StoredKey{} : entry->second,
                                         !key->talk.empty(), !key->listen.empty());
      if (!frame) continue;
      markElsewhereLocked(*frame, connectionId, userId, set.roleId, keyId);
      frames.push_back(frame->dump());
    }
  }
  for (const std::string& text : frames) socket->send(text);
}

void WebAudioService::fillKeyStatesView(const PanelKeySet& keySet,
                                        const std::unordered_map<std::uint32_t, KeyRuntime>* runtimeStates,
                                        const key_states::StoredKeys* storedKeys,
                                        audio_worker::PanelKeyStatesView* view) {
  view->set_role_id(keySet.roleId);
  view->set_role_name(keySet.roleName);
  view->set_role_global(keySet.roleGlobal);
  for (const PanelPage& page : keySet.pages) {
    auto* out = view->add_pages();
    out->set_page_id(page.id);
    out->set_name(page.name);
    out->set_position(page.position);
  }
  for (const PanelKeyDef& key : keySet.keys) {
    auto* out = view->add_keys();
    out->set_key_id(key.id);
    out->set_label(key.label);
    out->set_page_id(key.pageId);
    out->set_position(key.position);
    out->set_priority(key.priority);
    out->set_has_talk(!key.talk.empty());
    out->set_has_listen(!key.listen.empty());
    bool global = false;
    for (const auto* list : {&key.talk, &key.listen})
      for (const PanelKeyTarget& target : *list) global = global || target.global;
    out->set_global(global);
    out->set_listen_volume(1.0);
    if (runtimeStates) {
      if (const auto runtime = runtimeStates->find(key.id); runtime != runtimeStates->end()) {
        const KeyRuntime& state = runtime->second;
        out->set_talk_latched(state.talking && state.talkLatched);
        out->set_talk_pressed(state.talking && !state.talkLatched);
        out->set_listening(state.listening);
        out->set_listen_latched(state.listening && state.listenLatched);
        out->set_listen_volume(state.volume);
      }
    } else if (storedKeys) {
      if (const auto stored = storedKeys->find(key.id); stored != storedKeys->end()) {
        out->set_talk_latched(stored->second.talkLatched && out->has_talk());
        out->set_listening(stored->second.listening && out->has_listen());
        out->set_listen_latched(out->listening());
        out->set_listen_volume(stored->second.volume.value_or(1.0));
      }
    }
  }
}

void WebAudioService::panelKeyStates(const std::string& userId,
                                     audio_worker::GetPanelKeyStatesResponse* response) const {
  response->set_web_user_id(userId);
  struct Live {
    std::uint32_t id = 0;
    std::string client;
    std::shared_ptr<const PanelKeySet> set;
    std::unordered_map<std::uint32_t, KeyRuntime> states;
  };
  std::vector<Live> live;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
      if (connection.isMonitor || connection.userName != userId || !connection.keySet) continue;
      Live entry{id, connection.clientKind.empty() ? "browser" : connection.clientKind, connection.keySet, {}};
      for (const auto& [keyId, runtime] : connection.keyRuntime) {
        KeyRuntime flags;
        flags.talking = runtime.talking;
        flags.listening = runtime.listening;
        flags.talkLatched = runtime.talkLatched;
        flags.listenLatched = runtime.listenLatched;
        flags.volume = runtime.volume;
        entry.states.emplace(keyId, flags);
      }
      live.push_back(std::move(entry));
    }
  }
  std::sort(live.begin(), live.end(), [](const Live& a, const Live& b) { return a.id < b.id; });
  for (const Live& entry : live) {
    auto* view = response->add_panels();
    view->set_connection_id(entry.id);
    view->set_client(entry.client);
    view->set_live(true);
    fillKeyStatesView(*entry.set, &entry.states, nullptr, view);
  }
  const PanelPartyLines panelLines = getPanelPartyLines();
  for (const auto& [roleId, stored] : key_states::Store::Instance().StoredRoles(userId)) {
    const Allowance allowed = webUsers_ ? webUsers_->getAllowedPartyLineIds(userId, roleId, panelLines) : Allowance{};
    const auto set = buildKeySet(userId, roleId, allowed);
    auto* view = response->add_panels();
    view->set_live(false);
    fillKeyStatesView(*set, nullptr, &stored, view);
    view->set_role_id(roleId);
  }
}
