// Browser key presses and releases: the key messages' validation, talk and
// listen presses that join party lines or open crosspoints on the listen
// streams and outbound streams, the exact routes each key made so that a
// release takes away precisely what its press added, and bulk releases.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/AudioChannel.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/KeyStateStore.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/PanelKeyFrames.h"
#include "panel/PanelProtocol.h"
#include "panel/WebAudioService.h"
#include "audio/StreamActivator.h"
#include "logging/Log.h"

namespace {

using Json = nlohmann::json;

// Builds the sink of a connection's listen stream, channel 0, the same way for the presser and for
// a peer, so a route made from either side compares equal.
AudioChannelKey ListenKey(std::uint32_t listenStreamId) {
  return {MakeEntityKey(listenStreamId, kEntityTypeWebRtcChannel), 0};
}

// Names the connection and key behind a crosspoint. Adding and removing both build it here, so
// type, owner and index agree for the same key, while the time is taken anew at each call.
Orvex::StreamActivator KeyActivator(std::uint32_t connectionId, std::uint32_t keyId, std::int32_t levelDb) {
  Orvex::StreamActivator activator;
  activator.type = kEntityTypePanelKey;
  activator.db_level = levelDb;
  activator.activated_at_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  activator.owner = MakeEntityKey(connectionId, kEntityTypeWebRtcChannel);
  activator.index = static_cast<std::int32_t>(keyId);
  return activator;
}

// The name a page gives its device: at most 64 bytes, control characters
// dropped; anything else gives none.
std::string DeviceNameOf(const Json& message) {
  constexpr std::size_t kMaxDeviceNameBytes = 64;
  const auto field = message.find("device");
  if (field == message.end() || !field->is_string()) return {};
  std::string name;
  // The cast matters for UTF-8: bytes from 0x80 up are negative where char is signed and would be
  // dropped as control characters.
  for (const char c : field->get_ref<const std::string&>())
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  // Measured in bytes after the filter, so 70 bytes with 6 control characters still pass. A longer
  // name is dropped whole, since a cut could split a UTF-8 character.
  if (name.size() > kMaxDeviceNameBytes) return {};
  return name;
}

}  // namespace

// Checks fields in steps: two types leave before keyId is needed, set_key_volume leaves before
// active is, and the rest need both. A type that matches no branch ends in callSignal, so the
// caller must pass in key messages alone.
void WebAudioService::handleKeyMessage(std::uint32_t connectionId, const std::string& type, const Json& message) {
  if (type == "orvex.get_keys") {
    {
      std::unique_lock hold(connectionsLock_);
      const auto found = connections_.find(connectionId);
      if (found == connections_.end()) return;
      // Overwritten on each request, so a page that sends no usable name clears the earlier one.
      found->second.deviceName = DeviceNameOf(message);
    }
    sendKeys(connectionId, true);
    maybeSendKeyRestore(connectionId);
    return;
  }
  if (type == "orvex.set_member_volume") {
    setMemberVolume(connectionId, message);
    return;
  }
  std::shared_ptr<BrowserSocket> socket;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return;
    socket = found->second.socket;
  }
  const auto keyField = message.find("keyId");
  // Signed and unsigned JSON integers are checked apart so that the narrowing below can't wrap: -1
  // fails the signed test, and 4294967296 is refused and doesn't turn into key 0.
  const bool integer = keyField != message.end() && orvex::IsJsonInteger(*keyField) &&
                       (keyField->is_number_unsigned() ? keyField->get<std::uint64_t>() <= 0xFFFFFFFFull
                                                       : keyField->get<std::int64_t>() >= 0 &&
                                                             keyField->get<std::int64_t>() <= 0xFFFFFFFFll);
  if (!integer) {
    SendKeyError(socket, type, std::nullopt, "Web message '" + type + "' expected integer field 'keyId'");
    return;
  }
  const auto keyId = static_cast<std::uint32_t>(keyField->get<std::uint64_t>());
  if (type == "orvex.set_key_volume") {
    const auto volume = message.find("volume");
    // The comparisons are negated so that NaN, which fails every comparison, is refused too.
    if (volume == message.end() || !volume->is_number() || !(volume->get<double>() >= 0.0) ||
        !(volume->get<double>() <= 1.0)) {
      SendKeyError(socket, type, keyId, "Web message 'orvex.set_key_volume' expected number field 'volume' from 0 to 1");
      return;
    }
    setKeyVolume(connectionId, keyId, volume->get<double>());
    return;
  }
  const auto active = message.find("active");
  if (active == message.end() || !active->is_boolean()) {
    SendKeyError(socket, type, keyId, "Web message '" + type + "' expected boolean field 'active'");
    return;
  }
  if (type == "orvex.key_talk" || type == "orvex.key_listen") {
    keyActivate(connectionId, keyId, type == "orvex.key_talk", active->get<bool>(), key_states::PressOf(message));
    return;
  }
  callSignal(connectionId, keyId, active->get<bool>());
}

// A press is prepared without connectionsLock_, checked again and written under it, and its routes
// are opened after it is released. The outcome holds either an error, already sent to the page, or
// what recordKeyChange returned; it is empty when the connection is gone or closing, or when there
// was nothing to do.
KeyOutcome WebAudioService::keyActivate(std::uint32_t connectionId, std::uint32_t keyId, bool isTalk, bool active,
                                        key_states::Press press) {
  const std::string type = isTalk ? "orvex.key_talk" : "orvex.key_listen";
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return {};
    // This copy keeps the key definition alive after the unlock below, when pressRmkKey still
    // reads it.
    const std::shared_ptr<const PanelKeySet> set = found->second.keySet;
    const PanelKeyDef* key = set && !found->second.userName.empty() ? set->find(keyId) : nullptr;
    if (key && key->rmk) {
      const auto socket = found->second.socket;
      const bool announced = found->second.capabilities.features.count("rmk") > 0;
      hold.unlock();
      // Such a key holds no routes, so its release has nothing to undo.
      if (!active) return {};
      // A client that did not announce remote mic kill never saw the key.
      if (announced && isTalk) return pressRmkKey(connectionId, *key, true);
      const std::string error = !announced ? "This key is not on your role" : "This key can't listen";
      SendKeyError(socket, type, keyId, error);
      return {error, {}};
    }
  }

  // Held until the routes are executed. Otherwise a release on another thread could take a press's
  // routes out of the runtime and remove them before the press had opened them. The order is
  // keyMutex_ first, then connectionsLock_.
  std::lock_guard keys(keyMutex_);
  std::shared_ptr<BrowserSocket> socket;
  std::string userId;
  std::shared_ptr<const PanelKeySet> set;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return {};
    socket = found->second.socket;
    userId = found->second.userName;
    // Without a user the set stays null, and the lookup below answers as for a key that isn't on
    // the role.
    if (!userId.empty()) set = found->second.keySet;
  }
  const auto fail = [&](const std::string& error) {
    SendKeyError(socket, type, keyId, error);
    return KeyOutcome{error, {}};
  };
  const PanelKeyDef* key = set ? set->find(keyId) : nullptr;
  if (!key) return fail("This key is not on your role");

  if (!active) {
    std::vector<KeyRoute> removed;
    {
      std::unique_lock hold(connectionsLock_);
      const auto found = connections_.find(connectionId);
      if (found == connections_.end()) return {};
      AudioConnection& connection = found->second;
      const auto runtime = connection.keyRuntime.find(keyId);
      const bool sideActive = runtime != connection.keyRuntime.end() &&
                              (isTalk ? runtime->second.talking : runtime->second.listening);
      const bool sideLatched = runtime != connection.keyRuntime.end() &&
                               (isTalk ? runtime->second.talkLatched : runtime->second.listenLatched);
      // Letting go of a latched key doesn't end it. The page gets the real state back so that it
      // keeps showing the key as on, and nothing is recorded.
      if (press == key_states::Press::Momentary && sideActive && sideLatched) {
        hold.unlock();
        sendKeyState(connectionId, keyId);
        return {};
      }
      // A side that isn't active gives no routes. The release is still answered and recorded, so
      // repeating it does no harm.
      removed = takeRoutesLocked(connection, keyId, isTalk);
    }
    executeRouteRemoves(connectionId, keyId, removed);
    sendKeyState(connectionId, keyId);
    return {{}, recordKeyChange(connectionId, userId, set->roleId, keyId, isTalk, false, press)};
  }

  const std::vector<PanelKeyTarget>& targets = isTalk ? key->talk : key->listen;
  if (targets.empty()) return fail(isTalk ? "This key can't talk" : "This key can't listen");
  // The two sides treat a press that is neither Momentary nor Latched differently: listening
  // latches, talking doesn't, so a microphone stays open only on an explicit request.
  const bool latched = isTalk ? press == key_states::Press::Latched : press != key_states::Press::Momentary;

  // Hidden lines and channels are looked at without the connection lock.
  std::vector<bool> hidden(targets.size(), false);
  // Runs parallel to targets. An entry left empty is skipped when routes are built, so one channel
  // that can't be resolved doesn't stop the key's others.
  std::vector<std::optional<AudioChannelKey>> resolved(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const PanelKeyTarget& target = targets[i];
    if (target.kind == PanelKeyTarget::Kind::partyLine) {
      hidden[i] = partyLines_ && partyLines_->IsPanelHidden(target.partyLineId);
    } else if (target.kind == PanelKeyTarget::Kind::channel) {
      AudioChannelKey channelKey{};
      std::string reason;
      if (ResolveKeyChannel(target.channel, isTalk, true, &channelKey, &reason)) {
        resolved[i] = channelKey;
      } else {
        LOG(WARNING) << "[Keys] Connection " << connectionId << " key " << keyId << " skips channel " << target.id
                     << ": " << reason;
      }
    }
  }

  // The user's stored volume of the key: a key whose runtime this press
  // creates (a new browser, or a key the keys' refresh let go) listens at the
  // volume the user set, not at unity until the page sends it again.
  const key_states::StoredKeys stored = key_states::Store::Instance().Stored(userId, set->roleId);
  const auto storedKey = stored.find(keyId);
  const std::optional<double> storedVolume = storedKey != stored.end() ? storedKey->second.volume : std::nullopt;

  std::vector<KeyRoute> added;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end() || found->second.closing) return {};
    AudioConnection& connection = found->second;
    std::string error;
    // targets, hidden and resolved were worked out from the earlier set while the lock was free.
    // If the connection has another set by now, they no longer describe its keys, so the press is
    // refused. Talking needs the listen stream as well, because a party line talk route names it
    // as its pair.
    if (connection.keySet != set) {
      error = "Your keys changed; try again";
    } else if (connection.listenStreamId == 0 || (isTalk && !connection.micChannel)) {
      error = "No audio channel - connect audio first";
    }
    if (!error.empty()) {
      hold.unlock();
      return fail(error);
    }
    const auto [entry, created] = connection.keyRuntime.try_emplace(keyId);
    KeyRuntime& runtime = entry->second;
    // Only a runtime created here takes the stored volume; an existing one may already hold a
    // newer value.
    if (created && storedVolume) runtime.volume = *storedVolume;
    bool& sideActive = isTalk ? runtime.talking : runtime.listening;
    bool& sideLatched = isTalk ? runtime.talkLatched : runtime.listenLatched;
    // A press on an active side can add the latch but not take it away: latched then momentary
    // stays latched. On an idle side an old latch doesn't count.
    sideLatched = sideActive ? sideLatched || latched : latched;
    // The side's routes are already open, so a second press opens none. It is still recorded,
    // since it may have changed the latch.
    if (sideActive) {
      hold.unlock();
      sendKeyState(connectionId, keyId);
      return {{}, recordKeyChange(connectionId, userId, set->roleId, keyId, isTalk, true, press)};
    }
    const std::int32_t level = isTalk ? 0 : KeyListenLevelDb(runtime.volume);
    // An empty key can occur only on a listen press, where it isn't used; talking without a
    // microphone was refused above.
    const AudioChannelKey micKey = connection.micChannel ? connection.micChannel->channel_key() : AudioChannelKey{};
    const AudioChannelKey listenKey = ListenKey(connection.listenStreamId);
    // routes is everything this key holds and is kept for its release. added is the part that has
    // to be carried out now, which leaves out party lines the connection is already on.
    std::vector<KeyRoute> routes;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const PanelKeyTarget& target = targets[i];
      KeyRoute route;
      route.levelDb = level;
      if (target.kind == PanelKeyTarget::Kind::channel) {
        if (!resolved[i]) continue;
        route.kind = KeyRoute::Kind::Crosspoint;
        route.channel = isTalk ? micKey : *resolved[i];
        route.sink = isTalk ? *resolved[i] : listenKey;
        routes.push_back(route);
        added.push_back(route);
      } else if (target.kind == PanelKeyTarget::Kind::user) {
        // Reaches each open connection of the named user except the pressing one, so a key that
        // names the presser reaches their other devices.
        for (const auto& [otherId, other] : connections_) {
          if (otherId == connectionId || other.isMonitor || other.closing || other.userName != target.userId)
            continue;
          route.kind = KeyRoute::Kind::Crosspoint;
          // Marks whose connection the crosspoint depends on, so that takePeerRoutesLocked can
          // find it by that id.
          route.peerConnection = otherId;
          if (isTalk && other.listenStreamId != 0) {
            route.channel = micKey;
            route.sink = ListenKey(other.listenStreamId);
          } else if (!isTalk && other.micChannel) {
            route.channel = other.micChannel->channel_key();
            route.sink = listenKey;
          } else {
            // The peer has no stream or microphone for this side. routeKeysTargetingUser can add
            // the route later, while the key is still held.
            continue;
          }
          routes.push_back(route);
          added.push_back(route);
        }
      } else {
        const std::uint32_t line = target.partyLineId;
        // A hidden or disallowed line is left out without an error, and the key still becomes
        // active with its other targets.
        if (hidden[i] || !(connection.allPartyLines || connection.allowedPartyLines.count(line))) continue;
        route.kind = isTalk ? KeyRoute::Kind::PartyLineTalk : KeyRoute::Kind::PartyLineListen;
        route.partyLineId = line;
        route.channel = isTalk ? micKey : listenKey;
        // Stored in the route because leaving a line must pass the same pair as joining it, even
        // if the connection has changed in between.
        route.paired = isTalk ? listenKey.key : MakeEntityKey(connectionId, kEntityTypeWebRtcChannel);
        routes.push_back(route);
        if ((isTalk ? connection.talkLines : connection.listenLines).insert(line).second) added.push_back(route);
      }
    }
    (isTalk ? runtime.talkRoutes : runtime.listenRoutes) = std::move(routes);
    sideActive = true;
  }
  // Runs without connectionsLock_ but still under keyMutex_. A route that fails is logged, and the
  // key stays active.
  executeRouteAdds(connectionId, keyId, added);
  sendKeyState(connectionId, keyId);
  return {{}, recordKeyChange(connectionId, userId, set->roleId, keyId, isTalk, true, press)};
}

// The counterpart of the user branch in keyActivate: it looks for keys already held on other
// connections that name this connection's user and opens the crosspoints that couldn't be made at
// the press. Calling it again after a microphone or stream appears adds just what is new.
void WebAudioService::routeKeysTargetingUser(std::uint32_t connectionId) {
  std::lock_guard keys(keyMutex_);
  std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, KeyRoute>> added;  // ((connection, key), route)
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return;
    const AudioConnection& target = found->second;
    if (target.isMonitor || target.closing || target.userName.empty()) return;
    for (auto& [otherId, other] : connections_) {
      if (otherId == connectionId || other.isMonitor || other.closing || !other.keySet || other.userName.empty())
        continue;
      for (auto& [keyId, runtime] : other.keyRuntime) {
        const PanelKeyDef* key = other.keySet->find(keyId);
        if (!key) continue;
        // Both sides are tried because one key can talk and listen at once, each with its own
        // targets and routes.
        for (const bool isTalk : {true, false}) {
          if (!(isTalk ? runtime.talking : runtime.listening)) continue;
          const bool names = std::any_of(
              (isTalk ? key->talk : key->listen).begin(), (isTalk ? key->talk : key->listen).end(),
              [&](const PanelKeyTarget& t) { return t.kind == PanelKeyTarget::Kind::user && t.userId == target.userName; });
          if (!names) continue;
          KeyRoute route;
          route.kind = KeyRoute::Kind::Crosspoint;
          route.peerConnection = connectionId;
          route.levelDb = isTalk ? 0 : KeyListenLevelDb(runtime.volume);
          if (isTalk && other.micChannel && target.listenStreamId != 0) {
            route.channel = other.micChannel->channel_key();
            route.sink = ListenKey(target.listenStreamId);
          } else if (!isTalk && target.micChannel && other.listenStreamId != 0) {
            route.channel = target.micChannel->channel_key();
            route.sink = ListenKey(other.listenStreamId);
          } else {
            continue;
          }
          std::vector<KeyRoute>& routes = isTalk ? runtime.talkRoutes : runtime.listenRoutes;
          // Compares microphone and stream besides the peer, so a repeated call adds nothing,
          // while a peer with a new microphone still gets its route.
          const bool present = std::any_of(routes.begin(), routes.end(), [&](const KeyRoute& r) {
            return r.kind == KeyRoute::Kind::Crosspoint && r.peerConnection == connectionId &&
                   r.channel == route.channel && r.sink == route.sink;
          });
          if (present) continue;
          // Stored with the key that is held, not with the arriving connection, so releasing that
          // key closes the crosspoint.
          routes.push_back(route);
          added.push_back({{otherId, keyId}, route});
        }
      }
    }
  }
  for (const auto& [owner, route] : added) executeRouteAdds(owner.first, owner.second, {route});
}

// Takes the crosspoints that depend on this connection out of everyone else's keys, without
// changing whether those keys are active. Needs connectionsLock_ held exclusively. The caller
// passes each result to executeRouteRemoves under the returned connection and key, because the
// activator is built from those two.
std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<KeyRoute>>> WebAudioService::takePeerRoutesLocked(
    std::uint32_t connectionId) {
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<KeyRoute>>> removals;
  for (auto& [id, connection] : connections_) {
    if (id == connectionId) continue;
    for (auto& [keyId, runtime] : connection.keyRuntime) {
      std::vector<KeyRoute> taken;
      for (auto* list : {&runtime.talkRoutes, &runtime.listenRoutes}) {
        // The predicate keeps what stays in front, in its old order; the tail from gone onward is
        // what is taken.
        const auto gone = std::stable_partition(list->begin(), list->end(), [&](const KeyRoute& route) {
          return route.kind != KeyRoute::Kind::Crosspoint || route.peerConnection != connectionId;
        });
        taken.insert(taken.end(), gone, list->end());
        list->erase(gone, list->end());
      }
      if (!taken.empty()) removals.emplace_back(id, keyId, std::move(taken));
    }
  }
  return removals;
}

// Every press and release that changes or repeats a key's state goes through here, after its
// routes are done. The store is written before the broadcast, so other panels are told after the
// new state is in it.
std::vector<std::uint32_t> WebAudioService::recordKeyChange(std::uint32_t connectionId, const std::string& userId,
                                                            std::uint32_t roleId, std::uint32_t keyId, bool isTalk,
                                                            bool active, key_states::Press press) {
  auto& store = key_states::Store::Instance();
  if (isTalk) {
    store.Talk(userId, roleId, keyId, active, press);
  } else {
    store.Listen(userId, roleId, keyId, active, press);
  }
  // What the user's other panels show changes with every press, also one
  // the store does not keep or already held: which devices talk (held talks
  // included) and whether another device listens.
  return broadcastKeySync(connectionId, userId, roleId, keyId);
}

// Ends one side of a key and returns the routes the caller must really remove, after it lets go of
// connectionsLock_, which has to be held exclusively here. Party lines still in use by something
// else are left out of the result.
std::vector<KeyRoute> WebAudioService::takeRoutesLocked(AudioConnection& connection, std::uint32_t keyId,
                                                        bool isTalk) {
  const auto runtime = connection.keyRuntime.find(keyId);
  if (runtime == connection.keyRuntime.end()) return {};
  // Moved out before the search below; otherwise the key would find its own routes there and hold
  // its lines forever.
  std::vector<KeyRoute> routes = std::move(isTalk ? runtime->second.talkRoutes : runtime->second.listenRoutes);
  (isTalk ? runtime->second.talkRoutes : runtime->second.listenRoutes).clear();
  (isTalk ? runtime->second.talking : runtime->second.listening) = false;
  (isTalk ? runtime->second.talkLatched : runtime->second.listenLatched) = false;
  std::vector<KeyRoute> removed;
  for (const KeyRoute& route : routes) {
    // A crosspoint is opened under its own key's activator, so it is removed without asking
    // whether another key has the same one.
    if (route.kind == KeyRoute::Kind::Crosspoint) {
      removed.push_back(route);
      continue;
    }
    bool held = false;
    for (const auto& [id, other] : connection.keyRuntime)
      for (const auto* list : {&other.talkRoutes, &other.listenRoutes})
        for (const KeyRoute& kept : *list)
          held = held || (kept.kind == route.kind && kept.partyLineId == route.partyLineId);
    const bool talk = route.kind == KeyRoute::Kind::PartyLineTalk;
    // A line in the connection's joined set also stays when no key uses it any more.
    held = held || (talk ? connection.joinedTalkLines : connection.joinedListenLines).count(route.partyLineId) != 0;
    if (held) continue;
    auto& lines = talk ? connection.talkLines : connection.listenLines;
    // Erasing gives 0 for a line already taken, so a key that lists the same line twice leaves it
    // once.
    if (lines.erase(route.partyLineId) > 0) removed.push_back(route);
  }
  return removed;
}

// Carries out routes already written into the key. One that fails is logged and the rest go on; it
// stays in the key, so the release asks for its removal too. A missing manager counts as a
// failure.
void WebAudioService::executeRouteAdds(std::uint32_t connectionId, std::uint32_t keyId,
                                       const std::vector<KeyRoute>& routes) {
  for (const KeyRoute& route : routes) {
    bool ok = false;
    switch (route.kind) {
      case KeyRoute::Kind::Crosspoint:
        ok = outboundStreams_ &&
             outboundStreams_->AddChannelToOutboundStream(route.channel, route.sink, static_cast<float>(route.levelDb),
                                                          KeyActivator(connectionId, keyId, route.levelDb), false);
        break;
      case KeyRoute::Kind::PartyLineListen:
        ok = partyLines_ &&
             partyLines_->JoinListen(route.partyLineId, route.channel, route.paired, route.levelDb, -1, false, {});
        break;
      case KeyRoute::Kind::PartyLineTalk:
        ok = partyLines_ && partyLines_->JoinTalk(route.partyLineId, route.channel, route.paired, -1, {});
        break;
    }
    if (!ok)
      LOG(WARNING) << "[Keys] Connection " << connectionId << " key " << keyId << " could not route "
                   << (route.kind == KeyRoute::Kind::Crosspoint ? std::string("a channel")
                                                                : "party line " + std::to_string(route.partyLineId));
  }
}

// Mirrors executeRouteAdds and uses the fields stored in the route, not the connection's present
// ones, so it also works when the connection is gone or has a new stream. A missing manager is
// skipped.
void WebAudioService::executeRouteRemoves(std::uint32_t connectionId, std::uint32_t keyId,
                                          const std::vector<KeyRoute>& routes) {
  for (const KeyRoute& route : routes) {
    switch (route.kind) {
      case KeyRoute::Kind::Crosspoint:
        if (outboundStreams_)
          outboundStreams_->RemoveChannelFromOutboundStream(route.channel, route.sink,
                                                            KeyActivator(connectionId, keyId, route.levelDb), false);
        break;
      case KeyRoute::Kind::PartyLineListen:
        if (partyLines_) partyLines_->LeaveListen(route.partyLineId, route.channel, route.paired, -1);
        break;
      case KeyRoute::Kind::PartyLineTalk:
        if (partyLines_) partyLines_->LeaveTalk(route.partyLineId, route.channel, route.paired, -1);
        break;
    }
  }
}

// Empties the selected keys' runtime under connectionsLock_ and returns what is left to do without
// it; endReleasedKeys then does that. Both steps belong under one hold of keyMutex_, as
// releaseKeys shows.
WebAudioService::ReleasedKeys WebAudioService::releaseKeysLocked(AudioConnection& connection,
                                                                const std::function<bool(std::uint32_t)>& select) {
  // Ids are gathered first because the loop below erases from keyRuntime, which must not happen
  // while iterating over it. Sorting gives a fixed order of release.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, runtime] : connection.keyRuntime)
    if (select(id)) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ReleasedKeys released;
  released.connectionId = connection.connectionId;
  if (!connection.isMonitor) released.userId = connection.userName;
  released.roleId = connection.keySet ? connection.keySet->roleId : 0;
  for (const std::uint32_t id : ids) {
    const KeyRuntime& runtime = connection.keyRuntime.at(id);
    // Read before takeRoutesLocked clears both flags. It decides later whether anyone is told
    // about this key.
    const bool wasActive = runtime.talking || runtime.listening;
    std::vector<KeyRoute> routes = takeRoutesLocked(connection, id, true);
    std::vector<KeyRoute> listen = takeRoutesLocked(connection, id, false);
    routes.insert(routes.end(), listen.begin(), listen.end());
    // This also forgets the key's volume and latches. The next press creates the runtime again and
    // takes the volume from the store.
    connection.keyRuntime.erase(id);
    released.keys.emplace_back(id, std::pair(std::move(routes), wasActive));
  }
  return released;
}

// All routes are removed before the first message goes out, so no panel hears of a release while
// its audio still runs. Neither store.Talk nor store.Listen is called here, unlike in a single
// release. Keys that were not active cause no messages.
void WebAudioService::endReleasedKeys(const ReleasedKeys& released, bool sendStates) {
  for (const auto& [id, routes] : released.keys) executeRouteRemoves(released.connectionId, id, routes.first);
  if (sendStates)
    for (const auto& [id, routes] : released.keys)
      if (routes.second) sendKeyState(released.connectionId, id);
  if (!released.tellOthers) return;
  for (const auto& [id, routes] : released.keys)
    if (routes.second) broadcastKeySync(released.connectionId, released.userId, released.roleId, id);
}

// Each entry keeps its own tellOthers, while the states go to the connection itself in every case.
void WebAudioService::endLeftoverKeys(const LeftoverKeys& leftover) {
  for (const ReleasedKeys& released : leftover) endReleasedKeys(released, true);
}

// keyMutex_ spans taking and removing, so no press can open a route in between. select runs while
// connectionsLock_ is held exclusively, so it must not take that lock itself. An unknown
// connection, or one without key runtime, ends the call with no message.
void WebAudioService::releaseKeys(std::uint32_t connectionId, const std::function<bool(std::uint32_t)>& select,
                                  bool sendStates, bool tellOthers) {
  std::lock_guard keys(keyMutex_);
  ReleasedKeys released;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end() || found->second.keyRuntime.empty()) return;
    released = releaseKeysLocked(found->second, select);
  }
  released.tellOthers = tellOthers;
  endReleasedKeys(released, sendStates);
}
