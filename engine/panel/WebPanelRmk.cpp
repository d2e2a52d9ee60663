// Turning talkers off on browser panels: the talk kill and its filters, the
// crosspoint unlatch the outbound stream service asks for, remote mic kills
// (the serving check, the kill here, the panel message with its rate, RMK
// keys, the API and automation, deliveries to and from other cores, the
// summed result), the key refresh that keeps open panels on their current
// roles and lines, and the clean-up when a browser closes.

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "audio/AudioChannel.h"
#include "partylines/KeyStateStore.h"
#include "mesh/MeshIdentity.h"
#include "mesh/peer_calls/MeshRmk.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "outbound/RouteSink.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/PanelKeyFrames.h"
#include "panel/PanelProtocol.h"
#include "panel/WebAudioService.h"
#include "web_users/WebUserService.h"
#include "logging/Log.h"
#include "web_user.pb.h"

namespace {

using Json = nlohmann::json;
using audio_worker::DeliverPeerRmkRequest;
using audio_worker::RemoteMicKillResponse;

constexpr const char* kResultType = "orvex.rmk_result";
// A longer requestId is cut to this length in handleRmkMessage, not refused, since it is only
// echoed back in the answer.
constexpr std::size_t kRequestIdChars = 64;
// Unlike the request id, a longer user id is refused: cut short, it could name another user.
constexpr std::size_t kUserIdChars = 512;
// The window starts at the first counted request and does not slide. With requests at 0, 0.8 and
// 0.9 s a fourth at 0.95 s is refused, while one at 1.0 s opens a new window with a count of one.
constexpr std::uint32_t kRequestsPerWindow = 3;
constexpr std::chrono::seconds kRateWindow{1};

// A null socket is ignored because rmkAllowed leaves it unset when the connection id is unknown,
// and its callers still come here with the error text.
void sendRmkError(const std::shared_ptr<BrowserSocket>& socket, const std::string& requestId,
                  const std::string& error) {
  if (!socket) return;
  Json frame{{"type", kResultType}, {"status", "error"}, {"error", error}};
  if (!requestId.empty()) frame["requestId"] = requestId;
  socket->send(frame.dump());
}

std::string FreshRequestId() { return WebAudioService::generateConnToken().substr(0, 16); }

// The remote flag is true only for a kill delivered by another core; kills asked for on this core
// pass false even when their counts include other cores' answers.
RmkEvent EventOf(const RmkScope& scope, const RmkOrigin& origin, std::uint32_t users, std::uint32_t keys,
                 bool remote) {
  return RmkEvent{scope.kind, scope.lines, scope.user, origin.userId, origin.name, origin.coreId, users, keys, remote};
}

// Adds another core's answer, or another scope's, to a total; each core left
// unreached is named once.
void AddAnswer(RemoteMicKillResponse& into, const RemoteMicKillResponse& answer) {
  // AddCounts sees to the users and keys; the unreachable cores are merged below, by name, so
  // adding two answers that both name core "B" leaves it listed once.
  MeshRmk::AddCounts(into, answer);
  for (const std::string& core : answer.unreachable_cores())
    if (std::find(into.unreachable_cores().begin(), into.unreachable_cores().end(), core) ==
        into.unreachable_cores().end())
      into.add_unreachable_cores(core);
}

// What a kill did on this core, as an answer: its users by id.
RemoteMicKillResponse LocalAnswer(const RmkResult& result) {
  // The user count is taken from the ids just added, so the two always agree. The ids matter as
  // much as the count: they are what lets answers of several scopes or cores be added without
  // counting a user twice.
  RemoteMicKillResponse answer;
  for (const std::string& user : result.users) answer.add_killed_user_ids(user);
  answer.set_killed_users(static_cast<std::uint32_t>(answer.killed_user_ids_size()));
  answer.set_killed_keys(result.killedKeys);
  return answer;
}

// Both ends have to match on one and the same route; a key that reaches the sink from another
// source does not count.
bool HasCrosspoint(const std::vector<KeyRoute>& routes, AudioChannelKey source, AudioChannelKey sink) {
  return std::any_of(routes.begin(), routes.end(), [&](const KeyRoute& route) {
    return route.kind == KeyRoute::Kind::Crosspoint && route.channel == source && SameRouteSink(route.sink, sink);
  });
}

}  // namespace

// ---- Talk kill ----

RmkResult WebAudioService::killTalk(const KillConnectionFilter& connectionFilter, const KillKeyFilter& keyFilter,
                                    const KillLineFilter& lineFilter, const RmkOrigin& origin, const RmkScope& scope,
                                    const std::string* scopeText) {
  // What one connection lost. It is gathered under the locks and holds its own copies of the
  // socket, mic key and routes, so that the route removals, the store and the messages can follow
  // without looking into connections_ again.
  struct Kill {
    std::uint32_t connectionId = 0;
    std::string userId;
    std::uint32_t roleId = 0;
    std::shared_ptr<BrowserSocket> socket;
    std::vector<std::pair<std::uint32_t, std::vector<KeyRoute>>> keys;  // ascending key id
    std::vector<std::uint32_t> lines;                                   // direct talk ended, ascending
    bool hasMic = false;
    AudioChannelKey micKey{};
    EntityKey listenEntity = 0;
  };
  std::vector<Kill> kills;
  {
    // The key mutex is taken before connectionsLock_, the order refreshConnectionKeys and
    // onConnectionClosing also follow; the reverse could deadlock. It stays held until the routes
    // are removed below, so no press can make new routes between the taking of the old ones and
    // their removal.
    std::lock_guard keys(keyMutex_);
    {
      std::unique_lock hold(connectionsLock_);
      for (auto& [id, connection] : connections_) {
        // Connections without a user have nobody to count or tell, and monitors are passed over.
        // The filters run with connectionsLock_ held exclusively, so they must not lock it
        // themselves.
        if (connection.isMonitor || connection.userName.empty() || !connectionFilter(id, connection)) continue;
        Kill kill;
        kill.connectionId = id;
        // Ids are collected first and the routes taken in a second pass, so takeRoutesLocked is
        // not handed the connection while its keyRuntime is being walked.
        std::vector<std::uint32_t> keyIds;
        for (const auto& [keyId, runtime] : connection.keyRuntime)
          if (runtime.talking && keyFilter(id, connection, keyId, runtime)) keyIds.push_back(keyId);
        std::sort(keyIds.begin(), keyIds.end());
        kill.userId = connection.userName;
        kill.roleId = connection.keySet ? connection.keySet->roleId : 0;
        kill.socket = connection.socket;
        for (const std::uint32_t keyId : keyIds) kill.keys.emplace_back(keyId, takeRoutesLocked(connection, keyId, true));
        // Lines that a key left talking still holds. A line in talkLines counts as direct talk
        // only when no key has it: with talkLines 3 and 5 and a surviving key routed to 5, only 3
        // is offered to the line filter, and 5 stays until its own key goes.
        std::set<std::uint32_t> held;
        for (const auto& [keyId, runtime] : connection.keyRuntime)
          for (const KeyRoute& route : runtime.talkRoutes)
            if (route.kind == KeyRoute::Kind::PartyLineTalk) held.insert(route.partyLineId);
        for (const std::uint32_t line : connection.talkLines)
          if (!held.count(line) && lineFilter(id, connection, line)) kill.lines.push_back(line);
        std::sort(kill.lines.begin(), kill.lines.end());
        // The bookkeeping is cleared here under the lock; the matching LeaveTalk calls come later,
        // once connectionsLock_ is released.
        for (const std::uint32_t line : kill.lines) {
          connection.talkLines.erase(line);
          connection.joinedTalkLines.erase(line);
        }
        // The channel key is copied now because the connection may change once the lock is gone.
        // Without a mic channel there is no source to take off a line, and hasMic keeps LeaveTalk
        // from being called with an empty key.
        if (connection.micChannel) {
          kill.hasMic = true;
          kill.micKey = connection.micChannel->channel_key();
          kill.listenEntity = MakeEntityKey(connection.listenStreamId, kEntityTypeWebRtcChannel);
        }
        // Connections that lost nothing are dropped, so an empty list further down means that the
        // kill found nothing to turn off.
        if (!kill.keys.empty() || !kill.lines.empty()) kills.push_back(std::move(kill));
      }
    }
    // Runs without connectionsLock_, so other threads can read the connections during the route
    // work, but still under the key mutex.
    for (const Kill& kill : kills) {
      for (const auto& [keyId, routes] : kill.keys) executeRouteRemoves(kill.connectionId, keyId, routes);
      if (kill.hasMic && partyLines_)
        for (const std::uint32_t line : kill.lines) partyLines_->LeaveTalk(line, kill.micKey, kill.listenEntity, -1);
    }
  }

  std::set<std::string> users;
  std::set<std::tuple<std::string, std::uint32_t, std::uint32_t>> triples;
  std::set<std::pair<std::string, std::uint32_t>> directTalks;
  std::map<std::pair<std::string, std::uint32_t>, std::set<std::uint32_t>> keysOfRole;
  std::set<std::uint32_t> directConnections;
  for (const Kill& kill : kills) {
    users.insert(kill.userId);
    for (const auto& [keyId, routes] : kill.keys) {
      triples.emplace(kill.userId, kill.roleId, keyId);
      keysOfRole[{kill.userId, kill.roleId}].insert(keyId);
    }
    for (const std::uint32_t line : kill.lines) directTalks.emplace(kill.userId, line);
    if (!kill.lines.empty()) directConnections.insert(kill.connectionId);
  }
  // The stored state is switched off along with the live one, since refreshed panels re-apply keys
  // from the store and would otherwise be handed the killed talk again.
  auto& store = key_states::Store::Instance();
  for (const auto& [user, role, key] : triples) store.Talk(user, role, key, false, key_states::Press::Latched);

  RmkResult result;
  result.killedUsers = static_cast<std::uint32_t>(users.size());
  result.killedKeys = static_cast<std::uint32_t>(triples.size() + directTalks.size());
  result.users.assign(users.begin(), users.end());
  // With nothing turned off the zero counts are returned, and no panel is told and nothing is
  // logged.
  if (kills.empty()) return result;

  // Frames are built under a shared lock and sent after it, so sending to a browser never happens
  // with the connections locked.
  std::vector<std::pair<std::shared_ptr<BrowserSocket>, std::string>> told;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
      if (connection.isMonitor || !users.count(connection.userName)) continue;
      // A user's other browsers on the same role are told as well, even if they were not talking,
      // as the stored state they share has changed. A browser on another role is looked up under
      // that role and finds no keys.
      const auto found = keysOfRole.find({connection.userName, connection.keySet ? connection.keySet->roleId : 0});
      std::vector<std::uint32_t> keyIds;
      if (found != keysOfRole.end()) keyIds.assign(found->second.begin(), found->second.end());
      // A connection that lost only direct talk is still told, with an empty keyIds list; its
      // user's other browsers, having lost nothing, are not.
      if (keyIds.empty() && !directConnections.count(id)) continue;
      if (connection.socket)
        told.emplace_back(connection.socket, rmkKilledFrame(keyIds, origin, scope, scopeText).dump());
    }
  }
  // The notice of who did the kill goes out before the new key states and the line leaves, so the
  // page has the reason when its keys go off.
  for (const auto& [socket, text] : told) socket->send(text);
  for (const Kill& kill : kills) {
    for (const auto& [keyId, routes] : kill.keys) sendKeyState(kill.connectionId, keyId);
    if (kill.socket)
      for (const std::uint32_t line : kill.lines)
        kill.socket->send(
            Json{{"type", "orvex.leave_party_line_talk"}, {"status", "success"}, {"id", line}}.dump());
  }
  // One sync per user, role and key, however many browsers had the key talking.
  for (const auto& [user, role, key] : triples) broadcastKeySync(0, user, role, key);
  LOG(INFO) << "[RMK] '" << (origin.name.empty() ? origin.userId : origin.name) << "' ("
            << (scopeText ? *scopeText : rmkScopeName(scope.kind)) << ") turned off " << result.killedKeys
            << " talk key(s) of " << result.killedUsers << " user(s)";
  return result;
}

// The caller may pass its own scope text, as the routing unlatch does, because its scope kind does
// not describe what happened. A name left empty falls back to the user id.
Json WebAudioService::rmkKilledFrame(const std::vector<std::uint32_t>& keyIds, const RmkOrigin& origin,
                                     const RmkScope& scope, const std::string* scopeText) {
  Json frame{{"type", "orvex.rmk_killed"},
             {"status", "success"},
             {"keyIds", Json(keyIds)},
             {"byUserId", origin.userId},
             {"byName", origin.name.empty() ? origin.userId : origin.name},
             {"scope", scopeText ? *scopeText : rmkScopeName(scope.kind)}};
  // lineId is there only when the scope has exactly one line. Lines {7} give lineId 7 and lineIds
  // [7], lines {7, 9} give lineIds alone, and a scope without lines gives neither.
  if (scope.lines.size() == 1) frame["lineId"] = scope.lines.front();
  if (!scope.lines.empty()) frame["lineIds"] = scope.lines;
  return frame;
}

// Lets go of the keys behind one crosspoint: panelKeys holds pairs of connection id and key id,
// lines the party lines the source may be talking on. It calls killTalk directly, so other cores
// are not asked and the listener hears nothing. Returns the number of keys and direct talks let
// go.
unsigned WebAudioService::unlatchCrosspoint(AudioChannelKey source, AudioChannelKey destination,
                                            const std::vector<std::pair<std::uint32_t, std::uint32_t>>& panelKeys,
                                            const std::vector<std::uint32_t>& lines) {
  if (panelKeys.empty() && lines.empty()) return 0;
  const RmkOrigin origin{"", "Routing", 0};
  RmkScope scope;
  scope.lines = lines;
  const std::set<std::pair<std::uint32_t, std::uint32_t>> keys(panelKeys.begin(), panelKeys.end());
  const std::set<std::uint32_t> lineSet(lines.begin(), lines.end());
  // Being on one of the lines is not enough: other users may talk on the same line, and only the
  // connection whose mic feeds this crosspoint is to lose its talk.
  const auto micIsSource = [&](const AudioConnection& connection) {
    return connection.micChannel && connection.micChannel->channel_key() == source;
  };
  const std::string text = "routing";
  // A named key must still have the crosspoint among its talk routes, so a key released or
  // re-routed since the caller looked is left alone. A key that matches goes off as a whole,
  // including its talk to other targets.
  const RmkResult killed = killTalk(
      [](std::uint32_t, const AudioConnection&) { return true; },
      [&](std::uint32_t id, const AudioConnection& connection, std::uint32_t keyId, const KeyRuntime& runtime) {
        if (keys.count({id, keyId}) && HasCrosspoint(runtime.talkRoutes, source, destination)) return true;
        return !lineSet.empty() && micIsSource(connection) &&
               std::any_of(runtime.talkRoutes.begin(), runtime.talkRoutes.end(), [&](const KeyRoute& route) {
                 return route.kind == KeyRoute::Kind::PartyLineTalk && lineSet.count(route.partyLineId);
               });
      },
      [&](std::uint32_t, const AudioConnection& connection, std::uint32_t line) {
        return lineSet.count(line) && micIsSource(connection);
      },
      origin, scope, &text);
  // killTalk looks only at talking keys, so keys that listen over the crosspoint are found
  // separately. They are collected under the shared lock and released through keyActivate after
  // it.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> listening;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, keyId] : keys) {
      const auto found = connections_.find(id);
      if (found == connections_.end()) continue;
      const auto runtime = found->second.keyRuntime.find(keyId);
      if (runtime != found->second.keyRuntime.end() && runtime->second.listening &&
          HasCrosspoint(runtime->second.listenRoutes, source, destination))
        listening.emplace_back(id, keyId);
    }
  }
  for (const auto& [id, keyId] : listening) keyActivate(id, keyId, false, false, key_states::Press::Latched);
  // A key that both talked and listened over this crosspoint can count once in each part.
  return static_cast<unsigned>(listening.size()) + killed.killedKeys;
}

// Compares the routes panel keys believe they hold towards outbound streams with the activators
// the streams really carry, and lets go of the keys whose route has vanished. Without it such a
// key would stay lit with nothing behind it.
void WebAudioService::unlatchGoneCrosspoints() {
  if (!outboundStreams_) return;
  struct Held {
    std::uint32_t connectionId = 0;
    std::uint32_t keyId = 0;
    AudioChannelKey source{};
    AudioChannelKey sink{};
  };
  // Takes connectionsLock_ itself, so it must be called without that lock; calling it under the
  // key mutex keeps to the usual order.
  const auto heldRoutes = [this] {
    std::vector<Held> held;
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_)
      for (const auto& [keyId, runtime] : connection.keyRuntime)
        for (const auto* routes : {&runtime.talkRoutes, &runtime.listenRoutes})
          for (const KeyRoute& route : *routes)
            // A user target's routes follow that user's connections themselves.
            if (route.kind == KeyRoute::Kind::Crosspoint && route.peerConnection == 0 &&
                RouteSinkKindOf(route.sink) == RouteSinkKind::kOutboundStream)
              held.push_back({id, keyId, route.channel, route.sink});
    return held;
  };
  // A tick without such keys takes no more than a look at the connections.
  if (heldRoutes().empty()) return;
  std::vector<Held> gone;
  {
    // Under the keys' mutex, as a press holds it from its key's routes to
    // their making: no route is found missing that a press is still making.
    std::lock_guard keys(keyMutex_);
    // The list is read again because the first look was made without the key mutex and may be out
    // of date; only this second one is compared with the streams.
    const std::vector<Held> held = heldRoutes();
    if (held.empty()) return;
    // Each stream is asked once, however many routes lead to it. If the stream no longer exists
    // its entry stays empty, so all routes to it are found gone.
    std::map<std::uint32_t, std::vector<Orvex::AudioData::Tags>> tagsOfStream;
    for (const Held& route : held) {
      const std::uint32_t stream = EntityKeySession(route.sink.key);
      auto [tags, fresh] = tagsOfStream.try_emplace(stream);
      if (fresh)
        if (const auto found = outboundStreams_->GetOutboundStream(stream)) tags->second = found->get_audio_activators();
      // The cast turns a negative index into a huge number, which is why the sign of the original
      // index is tested before the bound: -1 fails the first test and the route counts as gone.
      const auto channel = static_cast<std::size_t>(route.sink.channel_index);
      // The source being present on the channel is not enough, as another key or user may have
      // made the same crosspoint. An activator must be of the panel key type and carry this
      // connection's id and this key's id.
      bool present = false;
      if (route.sink.channel_index >= 0 && channel < tags->second.size())
        if (const auto source = tags->second[channel].find(route.source); source != tags->second[channel].end())
          present = std::any_of(source->second.begin(), source->second.end(), [&](const Orvex::StreamActivator& tag) {
            return tag.type == kEntityTypePanelKey && EntityKeySession(tag.owner) == route.connectionId &&
                   tag.index == static_cast<std::int32_t>(route.keyId);
          });
      if (!present) gone.push_back(route);
    }
  }
  // Done after the key mutex is released, because killTalk takes it itself. unlatchCrosspoint
  // checks the key's routes anew, so when one key lost two routes and the first pass already
  // turned it off, the second finds nothing to do.
  for (const Held& route : gone) {
    LOG(INFO) << "[Keys] Connection " << route.connectionId << " key " << route.keyId << ": its route from "
              << EntityKeySession(route.source.key) << ":" << route.source.channel_index << " to stream "
              << EntityKeySession(route.sink.key) << "/" << route.sink.channel_index << " is gone; letting go";
    unlatchCrosspoint(route.source, route.sink, {{route.connectionId, route.keyId}}, {});
  }
}

// ---- Remote mic kill here ----

std::string WebAudioService::rmkScopeProblem(const RmkScope& scope) const {
  // An empty string means no problem. Only the lines are checked, and the first unknown one in
  // scope order is named; a user who is not connected is no error, as the kill then just counts
  // zero.
  if (!scope.lineScoped()) return "";
  if (!partyLines_) return "This core has no party lines";
  const auto all = partyLines_->GetAllPartyLines();
  for (const std::uint32_t line : scope.lines)
    if (!all.count(line)) return "Party line " + std::to_string(line) + " does not exist on this core";
  return "";
}

RmkResult WebAudioService::remoteMicKill(const RmkScope& scope, const RmkOrigin& origin) {
  // Acts on this core only; asking other cores is left to performRmk and completeRmk. A
  // user-on-line scope is both user and line scoped, so both restrictions apply to it.
  const bool byLine = scope.lineScoped(), byUser = scope.userScoped();
  // A scope that names nothing gives an empty result here, before any lock is taken and before the
  // store could be asked to forget the talk of an empty user id.
  if ((byUser && scope.user.empty()) || (byLine && scope.lines.empty())) return {};
  const std::set<std::uint32_t> lines(scope.lines.begin(), scope.lines.end());
  const std::string text = rmkScopeName(scope.kind);
  // The key filter runs under connectionsLock_, which killTalk holds.
  const RmkResult result = killTalk(
      [&](std::uint32_t, const AudioConnection& connection) {
        // Naming a user reaches that user even when it is the one asking. Otherwise the asker is
        // spared: when "ann" kills all, her own browsers keep talking, but a kill of user "ann"
        // turns them off. An origin without a user id spares nobody.
        if (byUser) return connection.userName == scope.user;
        return origin.userId.empty() || connection.userName != origin.userId;
      },
      [&](std::uint32_t, const AudioConnection& connection, std::uint32_t keyId, const KeyRuntime& runtime) {
        // Without lines in the scope any talking key of a chosen connection goes. With lines, a
        // key matches in one of three ways: it talks on the line, it talks to a user who listens
        // to the line, or its definition has the line as a talk target.
        if (!byLine) return true;
        for (const KeyRoute& route : runtime.talkRoutes) {
          if (route.kind == KeyRoute::Kind::PartyLineTalk && lines.count(route.partyLineId)) return true;
          // Only crosspoints to another browser are followed further; peerConnection 0 means that
          // the route does not lead to a user's connection, so there are no listen lines to look
          // at.
          if (route.kind != KeyRoute::Kind::Crosspoint || route.peerConnection == 0) continue;
          const auto peer = connections_.find(route.peerConnection);
          if (peer != connections_.end() && std::any_of(peer->second.listenLines.begin(), peer->second.listenLines.end(),
                                                        [&](std::uint32_t line) { return lines.count(line) > 0; }))
            return true;
        }
        // The definition is consulted too, so a key meant for the line is turned off even if its
        // route there is not among the current ones. A connection without a key set, or a key the
        // set no longer has, does not match this way.
        const PanelKeyDef* key = connection.keySet ? connection.keySet->find(keyId) : nullptr;
        return key && std::any_of(key->talk.begin(), key->talk.end(), [&](const PanelKeyTarget& target) {
                 return target.kind == PanelKeyTarget::Kind::partyLine && lines.count(target.partyLineId);
               });
      },
      [&](std::uint32_t, const AudioConnection&, std::uint32_t line) { return !byLine || lines.count(line) > 0; },
      origin, scope, &text);
  // killTalk reaches open connections only, so the stored talk is dropped as well, including that
  // of users with no browser open. Line scopes skip this step, since it forgets by user and not by
  // line.
  if (!byLine) {
    auto& store = key_states::Store::Instance();
    std::set<std::string> victims;
    if (byUser) {
      victims.insert(scope.user);
    } else {
      // UserRoles lists a user once per role; the set brings that down to one call per user. The
      // asker is spared by the same rule as in the connection filter.
      for (const auto& [user, role] : store.UserRoles())
        if (origin.userId.empty() || user != origin.userId) victims.insert(user);
    }
    for (const std::string& user : victims) store.ForgetTalk(user, {});
  }
  return result;
}

// ---- The ways in ----

bool WebAudioService::rmkAllowed(std::uint32_t connectionId, std::shared_ptr<BrowserSocket>* socket,
                                 std::string* userId, std::shared_ptr<const PanelKeySet>* keySet, std::string* error) {
  // The lock is exclusive although this looks like a check, because an allowed request also moves
  // the rate counters. The socket is handed out as soon as the connection is found, so later
  // refusals can be sent; userId and keySet are set only once the connection is complete.
  std::unique_lock hold(connectionsLock_);
  const auto found = connections_.find(connectionId);
  if (found == connections_.end()) {
    *error = "Not connected";
    return false;
  }
  AudioConnection& connection = found->second;
  *socket = connection.socket;
  if (connection.isMonitor || connection.userName.empty() || !connection.keySet) {
    *error = "Not connected; POST /connect first";
    return false;
  }
  *userId = connection.userName;
  *keySet = connection.keySet;
  const auto now = clock_();
  // A count of zero means that no window has begun, so the initial start time does not matter. A
  // refused request neither adds to the count nor extends the window. Panel messages and RMK keys
  // draw on the same count of their connection, including requests that later turn out malformed.
  if (now - connection.rmkWindowStart < kRateWindow && connection.rmkCount != 0) {
    if (connection.rmkCount >= kRequestsPerWindow) {
      *error = "Too many requests; wait a moment and try again";
      return false;
    }
    ++connection.rmkCount;
  } else {
    connection.rmkWindowStart = now;
    connection.rmkCount = 1;
  }
  return true;
}

// The checks run in order: rate, form of the message, the role's permission, then existence of the
// line. Nothing is turned off until all have passed, and each refusal is answered with one error
// frame.
void WebAudioService::handleRmkMessage(std::uint32_t connectionId, const Json& message) {
  // A requestId that is missing or not a string is treated as none and does not fail the request;
  // the answers then leave the field out.
  std::string requestId;
  if (const auto field = message.find("requestId"); field != message.end() && field->is_string())
    requestId = orvex::Utf8Prefix(field->get<std::string>(), kRequestIdChars);
  std::shared_ptr<BrowserSocket> socket;
  std::string userId;
  std::shared_ptr<const PanelKeySet> set;
  std::string error;
  if (!rmkAllowed(connectionId, &socket, &userId, &set, &error)) {
    sendRmkError(socket, requestId, error);
    return;
  }
  // Static, so the iterator found below stays valid and its key can serve as the scope text in the
  // log and in the reply.
  static const std::map<std::string, RmkScope::Kind> kKinds{{"all", RmkScope::Kind::all},
                                                            {"line", RmkScope::Kind::line},
                                                            {"user", RmkScope::Kind::user},
                                                            {"user_line", RmkScope::Kind::userLine}};
  const auto scopeField = message.find("scope");
  const auto kind = scopeField != message.end() && scopeField->is_string()
                        ? kKinds.find(scopeField->get<std::string>())
                        : kKinds.end();
  if (kind == kKinds.end()) {
    sendRmkError(socket, requestId, "Web message 'orvex.rmk' expected field 'scope' of all, line, user or user_line");
    return;
  }
  RmkScope scope;
  scope.kind = kind->second;
  if (scope.lineScoped()) {
    const auto line = message.find("lineId");
    // The JSON library keeps integers as signed or unsigned, and each is compared in its own type
    // so that no conversion wraps before the test. 0, -1 and 4294967296 are refused; 4294967295 is
    // the largest id that fits the 32-bit cast below.
    const bool valid = line != message.end() && orvex::IsJsonInteger(*line) &&
                       (line->is_number_unsigned() ? line->get<std::uint64_t>() >= 1 &&
                                                         line->get<std::uint64_t>() <= 0xFFFFFFFFull
                                                   : line->get<std::int64_t>() >= 1 &&
                                                         line->get<std::int64_t>() <= 0xFFFFFFFFll);
    if (!valid) {
      sendRmkError(socket, requestId, "Web message 'orvex.rmk' expected integer field 'lineId'");
      return;
    }
    scope.lines = {static_cast<std::uint32_t>(line->get<std::uint64_t>())};
  }
  if (scope.userScoped()) {
    const auto user = message.find("userId");
    // The type is tested before get_ref, which throws on anything but a string. The length counts
    // code points, not bytes, so a name in a non-Latin script has the same room as an ASCII one.
    if (user == message.end() || !user->is_string() || user->get_ref<const std::string&>().empty() ||
        orvex::Utf8CodePoints(user->get_ref<const std::string&>()) > kUserIdChars) {
      sendRmkError(socket, requestId, "Web message 'orvex.rmk' expected string field 'userId'");
      return;
    }
    scope.user = user->get<std::string>();
  }
  const std::string scopeText = kind->first;
  // The permission comes from the key set rmkAllowed handed out, so it is that of the role whose
  // keys the panel had at that moment.
  if (const std::string refusal = rmkRefusal(set->rmk, scope); !refusal.empty()) {
    LOG(INFO) << "[RMK] '" << userId << "' was refused a " << scopeText << " remote mic kill: " << refusal;
    sendRmkError(socket, requestId, refusal);
    return;
  }
  // Asked only after the permission, so a user whose role may not do this gets that answer and not
  // one about which lines exist.
  if (const std::string problem = rmkScopeProblem(scope); !problem.empty()) {
    sendRmkError(socket, requestId, problem);
    return;
  }
  // The core id lets other cores name where the kill came from; while it is 0, completeRmk asks no
  // other core.
  const RmkOrigin origin{userId, userId, MeshIdentity::Instance().CoreId()};
  const RmkResult result = remoteMicKill(scope, origin);
  Json frame{{"scope", scopeText}};
  if (!requestId.empty()) frame["requestId"] = requestId;
  completeRmk({{scope, result}}, origin, socket, std::move(frame));
}

// The kill happens on the press; the release does nothing and does not touch the rate count. A
// failure is both sent to the page as a key error and returned as the outcome, while success
// returns an empty one.
KeyOutcome WebAudioService::pressRmkKey(std::uint32_t connectionId, const PanelKeyDef& key, bool pressed) {
  if (!pressed) return {};
  std::shared_ptr<BrowserSocket> socket;
  std::string userId;
  std::shared_ptr<const PanelKeySet> set;
  std::string error;
  const auto fail = [&](const std::string& text) {
    SendKeyError(socket, "orvex.key_talk", key.id, text);
    return KeyOutcome{text, {}};
  };
  if (!rmkAllowed(connectionId, &socket, &userId, &set, &error)) return fail(error);
  std::vector<RmkScope> scopes;
  RmkScope lines;
  lines.kind = RmkScope::Kind::line;
  for (const PanelKeyTarget& target : key.rmkTargets)
    if (target.kind == PanelKeyTarget::Kind::partyLine &&
        std::find(lines.lines.begin(), lines.lines.end(), target.partyLineId) == lines.lines.end())
      lines.lines.push_back(target.partyLineId);
  if (!lines.lines.empty()) scopes.push_back(std::move(lines));
  for (const PanelKeyTarget& target : key.rmkTargets)
    if (target.kind == PanelKeyTarget::Kind::user && !target.userId.empty()) {
      RmkScope user;
      user.kind = RmkScope::Kind::user;
      user.user = target.userId;
      scopes.push_back(std::move(user));
    }
  if (scopes.empty()) return fail("This RMK key has no party lines or users to turn off");
  // All scopes are checked before the first is carried out, so a key with one target its role may
  // not kill does nothing instead of half its work.
  for (const RmkScope& scope : scopes)
    if (const std::string refusal = rmkRefusal(set->rmk, scope); !refusal.empty()) return fail(refusal);
  const RmkOrigin origin{userId, userId, MeshIdentity::Instance().CoreId()};
  std::vector<std::pair<RmkScope, RmkResult>> results;
  // All the kills on this core are done before completeRmk asks the others, so a slow core cannot
  // delay the silence here.
  for (const RmkScope& scope : scopes) results.emplace_back(scope, remoteMicKill(scope, origin));
  completeRmk(results, origin, socket, Json{{"keyId", key.id}});
  return {};
}

RemoteMicKillResponse WebAudioService::performRmk(const RmkScope& scope, const RmkOrigin& asked, bool localOnly,
                                                  bool notify) {
  // Runs to the end on the caller's thread, including the wait for other cores, because the summed
  // answer is its return value. The role's permission and the request rate belong to the panel
  // ways in and play no part here.
  RmkOrigin origin = asked;
  if (origin.coreId == 0) origin.coreId = MeshIdentity::Instance().CoreId();
  RemoteMicKillResponse response = LocalAnswer(remoteMicKill(scope, origin));
  PeerRmkFanOut fanOut;
  RmkListener listener;
  {
    // The hooks are copied under their mutex and called after it, so a slow fan-out or listener
    // does not block the setters, and a hook may itself call a setter without deadlocking.
    std::lock_guard hold(rmkHookMutex_);
    fanOut = peerRmkFanOut_;
    listener = rmkListener_;
  }
  // peerRmkRequest gives nothing when no line of the scope is shared with the mesh; the answer is
  // then this core's alone.
  if (!localOnly && fanOut && origin.coreId != 0)
    if (const auto request = peerRmkRequest(scope, origin, FreshRequestId(), meshSharedLines()))
      AddAnswer(response, fanOut(*request));
  // The listener gets the total over all cores that answered, in a single event.
  if (notify && listener) listener(EventOf(scope, origin, response.killed_users(), response.killed_keys(), false));
  return response;
}

// Asks the other cores about kills already done here, tells the listener and answers the panel.
// The frame arrives with the caller's own fields, such as scope or keyId, and gets type, status
// and totals at the end.
void WebAudioService::completeRmk(const std::vector<std::pair<RmkScope, RmkResult>>& results, const RmkOrigin& origin,
                                  const std::weak_ptr<BrowserSocket>& socket, Json frame) {
  PeerRmkFanOut fanOut;
  RmkListener listener;
  {
    std::lock_guard hold(rmkHookMutex_);
    fanOut = peerRmkFanOut_;
    listener = rmkListener_;
  }
  // Kept in step with results by index; an empty entry marks a scope that concerns no other core.
  std::vector<std::optional<DeliverPeerRmkRequest>> requests(results.size());
  bool anyRequest = false;
  if (fanOut && origin.coreId != 0) {
    const auto uuids = meshSharedLines();
    for (std::size_t i = 0; i < results.size(); ++i) {
      requests[i] = peerRmkRequest(results[i].first, origin, FreshRequestId(), uuids);
      anyRequest = anyRequest || requests[i].has_value();
    }
  }
  // The closure holds copies and not the service, since it may run on a detached thread. The
  // socket is weak, so a slow core does not keep a closed browser's socket alive.
  auto complete = [results, origin, socket, frame = std::move(frame), requests = std::move(requests), fanOut,
                   listener]() mutable {
    // The scopes of one key may each reach the same user (a line the user
    // talks on, and the user by name), here or on another core: each user
    // named by the answers counts once.
    RemoteMicKillResponse totals;
    for (std::size_t i = 0; i < results.size(); ++i) {
      RemoteMicKillResponse counts = LocalAnswer(results[i].second);
      if (requests[i]) AddAnswer(counts, fanOut(*requests[i]));
      // One event per scope with that scope's own counts, whereas the panel gets a single frame
      // with the totals of all scopes.
      if (listener)
        listener(EventOf(results[i].first, origin, counts.killed_users(), counts.killed_keys(), false));
      AddAnswer(totals, counts);
    }
    frame["type"] = kResultType;
    frame["status"] = "success";
    frame["killedUsers"] = totals.killed_users();
    frame["killedKeys"] = totals.killed_keys();
    if (totals.unreachable_cores_size() > 0)
      frame["unreachableCores"] =
          std::vector<std::string>(totals.unreachable_cores().begin(), totals.unreachable_cores().end());
    // If the browser has closed meanwhile the result frame is dropped; the kills stand and the
    // listener has already been told.
    if (const auto open = socket.lock(); open && open->isOpen()) open->send(frame.dump());
  };
  // A thread is started only if some core has to be asked, so the caller does not wait on the
  // network. Otherwise the answer is sent before this method returns.
  if (anyRequest) {
    std::thread(std::move(complete)).detach();
  } else {
    complete();
  }
}

std::optional<DeliverPeerRmkRequest> WebAudioService::peerRmkRequest(
    const RmkScope& scope, const RmkOrigin& origin, const std::string& requestId,
    const SharedLines& lineUuids) {
  DeliverPeerRmkRequest request;
  request.set_scope(rmkScopeKind(scope.kind));
  if (scope.lineScoped()) {
    for (const std::uint32_t line : scope.lines) {
      const auto uuid = lineUuids.find(line);
      if (uuid == lineUuids.end() || uuid->second.empty()) continue;
      if (std::find(request.line_uuids().begin(), request.line_uuids().end(), uuid->second) ==
          request.line_uuids().end())
        request.add_line_uuids(uuid->second);
    }
    // If none of the lines is shared there is nothing another core could match, so no request is
    // made.
    if (request.line_uuids().empty()) return std::nullopt;
  }
  if (scope.userScoped()) {
    if (scope.user.empty()) return std::nullopt;
    request.set_web_user_id(scope.user);
  }
  request.set_by_user_id(origin.userId);
  request.set_by_name(origin.name);
  request.set_by_core_id(origin.coreId);
  request.set_request_id(requestId);
  return request;
}

// The inverse of peerRmkRequest. No value means that the request has nothing to act on here, be it
// an unknown kind, lines this core does not have or a missing user.
std::optional<RmkScope> WebAudioService::peerRmkScope(
    const DeliverPeerRmkRequest& request,
    const std::function<std::vector<std::uint32_t>(const std::string&)>& linesOfUuid) {
  RmkScope scope;
  switch (request.scope()) {
    // The scope as constructed already means all, so an unknown kind must not fall through to the
    // end: it would turn off everyone instead of nobody.
    case audio_worker::RMK_SCOPE_KIND_ALL:
      return scope;
    case audio_worker::RMK_SCOPE_KIND_USER:
      scope.kind = RmkScope::Kind::user;
      break;
    case audio_worker::RMK_SCOPE_KIND_PARTY_LINE:
      scope.kind = RmkScope::Kind::line;
      break;
    case audio_worker::RMK_SCOPE_KIND_USER_ON_PARTY_LINE:
      scope.kind = RmkScope::Kind::userLine;
      break;
    default:
      return std::nullopt;
  }
  if (scope.lineScoped()) {
    // Each uuid names a mesh line, which may be several lines of this core.
    for (const std::string& uuid : request.line_uuids())
      for (const std::uint32_t line : linesOfUuid(uuid))
        if (std::find(scope.lines.begin(), scope.lines.end(), line) == scope.lines.end()) scope.lines.push_back(line);
    // None of the named lines exists on this core. For the asking core that is an ordinary answer
    // with zero counts.
    if (scope.lines.empty()) return std::nullopt;
  }
  if (scope.userScoped()) {
    if (request.web_user_id().empty()) return std::nullopt;
    scope.user = request.web_user_id();
  }
  return scope;
}

// Carries out another core's kill here and goes no further: it never uses the fan-out, so a
// request cannot circle between cores.
RemoteMicKillResponse WebAudioService::deliverPeerRmk(const DeliverPeerRmkRequest& request) {
  RemoteMicKillResponse response;
  const auto scope = peerRmkScope(request, &WebAudioService::localLinesOf);
  if (!scope) return response;
  // The asker's user id comes along, so that user's browsers on this core are spared too when the
  // scope is all or a line.
  const RmkOrigin origin{request.by_user_id(), request.by_name(), request.by_core_id()};
  const RmkResult result = remoteMicKill(*scope, origin);
  // The ids let the asking core count a user silenced on several cores once.
  response = LocalAnswer(result);
  RmkListener listener;
  {
    std::lock_guard hold(rmkHookMutex_);
    listener = rmkListener_;
  }
  if (listener) listener(EventOf(*scope, origin, result.killedUsers, result.killedKeys, true));
  LOG(INFO) << "[RMK] Request " << request.request_id() << " from core " << request.by_core_id() << " turned off "
            << result.killedKeys << " talk key(s) of " << result.killedUsers << " user(s) here";
  return response;
}

// Takes effect for kills that copy the hooks after this; one already under way finishes with the
// hook it copied.
void WebAudioService::setPeerRmkFanOut(PeerRmkFanOut fanOut) {
  std::lock_guard hold(rmkHookMutex_);
  peerRmkFanOut_ = std::move(fanOut);
}

void WebAudioService::setRmkListener(RmkListener listener) {
  std::lock_guard hold(rmkHookMutex_);
  rmkListener_ = std::move(listener);
}

// ---- Key refresh ----

void WebAudioService::refreshPanelKeys(const PanelPartyLines& panelLines) { refreshPanelKeys(panelLines, nullptr); }

// A null set means all connections, which is not the same as an empty set, which means none. For
// each connection the roles notice, the encryption and the keys are brought up to date, in that
// order.
void WebAudioService::refreshPanelKeys(const PanelPartyLines& panelLines, const std::set<std::uint32_t>* only) {
  // A copy of what each connection was bound to when the refresh began. The keys are built without
  // the lock, so refreshConnectionKeys compares this copy with the connection before installing
  // them.
  struct Bound {
    std::uint32_t connectionId = 0;
    std::string userId;
    std::uint32_t roleId = 0;
    std::shared_ptr<const PanelKeySet> keySet;
  };
  std::vector<Bound> bound;
  {
    std::shared_lock hold(connectionsLock_);
    const auto take = [&](std::uint32_t id, const AudioConnection& connection) {
      if (!connection.isMonitor && !connection.userName.empty())
        bound.push_back({id, connection.userName, connection.roleId, connection.keySet});
    };
    if (only) {
      for (const std::uint32_t id : *only)
        if (const auto found = connections_.find(id); found != connections_.end()) take(id, found->second);
    } else {
      for (const auto& [id, connection] : connections_) take(id, connection);
    }
  }
  // The allowances and the catalogue once for every connection.
  std::vector<WebUserService::Binding> bindings;
  // Bindings, allowances and bound share one index, so a binding may not be left out or moved
  // without moving the others.
  bindings.reserve(bound.size());
  for (const Bound& entry : bound) bindings.emplace_back(entry.userId, entry.roleId);
  const std::vector<Allowance> allowances =
      webUsers_ ? webUsers_->getAllowedPartyLineIds(bindings, panelLines) : std::vector<Allowance>(bound.size());
  const auto catalogue = partyLines_ ? partyLines_->CatalogueView() : std::make_shared<const PartyLineCatalogue>();
  // What the panels' role choices list of the lines: a line's panel access or
  // name changed tells the panels of the roles concerned, as a role change does.
  const PartyLineNameOf names = partyLineNameOf();
  for (std::size_t index = 0; index < bound.size(); ++index) {
    Bound entry = bound[index];
    Allowance allowance = allowances[index];
    const std::uint32_t id = entry.connectionId;
    if (webUsers_) {
      // The signature is worked out before the lock is taken and stored only if the connection
      // still belongs to the same user, as it may have been bound anew in between.
      const std::string signature = webUsers_->panelRolesSignatureOf(entry.userId, panelLines, names);
      bool changed = false;
      {
        std::unique_lock hold(connectionsLock_);
        const auto found = connections_.find(id);
        if (found != connections_.end() && found->second.userName == entry.userId &&
            found->second.rolesSignature != signature) {
          // The first signature is only recorded: the panel is told of a change when an earlier
          // one was there to differ from.
          changed = !found->second.rolesSignature.empty();
          found->second.rolesSignature = signature;
        }
      }
      if (changed) sendRolesChanged(id);
    }
    applyPanelEncryption(id, false);
    // A role switch or a binding can install the keys of another role while
    // this connection's are built: the keys are then built again for the
    // role the connection is on now, never installed for the role that went.
    for (int attempt = 0; attempt < kRefreshAttempts; ++attempt) {
      if (refreshConnectionKeys(entry.connectionId, entry.userId, entry.roleId, entry.keySet,
                                buildKeySet(entry.userId, entry.roleId, allowance, *catalogue)))
        break;
      {
        // Role and key set are read again for the next attempt, and the allowance is asked for
        // anew because it depends on the role. If the connection has gone or changed its user
        // there is nothing left to build.
        std::shared_lock hold(connectionsLock_);
        const auto found = connections_.find(id);
        if (found == connections_.end() || found->second.userName != entry.userId) break;
        entry.roleId = found->second.roleId;
        entry.keySet = found->second.keySet;
      }
      allowance = webUsers_ ? webUsers_->getAllowedPartyLineIds(entry.userId, entry.roleId, panelLines)
                            : Allowance{};
    }
  }
  // A refresh for given connections, none of which is open any more, changed nothing, so calls and
  // video sources need no second look.
  if (only && bound.empty()) return;
  reviewCalls();
  videoSourcesDirty_ = true;
  // The pruning covers the stored states of all users, so it belongs to the full refresh and not
  // to one for a few connections.
  if (webUsers_ && !only) pruneStoredKeyStates();
}

// True means that nothing is left to do, also when the connection has gone; false means that
// another set or role went in meanwhile and the caller has to build again. Null for seen stands
// for a connection that had no keys yet.
bool WebAudioService::refreshConnectionKeys(std::uint32_t id, const std::string& userId, std::uint32_t roleId,
                                            const std::shared_ptr<const PanelKeySet>& seen,
                                            const std::shared_ptr<const PanelKeySet>& fresh) {
  const PanelKeySet* old = seen.get();
  // A first key set is handled like a role change: the page gets the stored state as a whole
  // instead of single key syncs.
  bool roleChanged = !old;
  std::set<std::uint32_t> changedKeys;
  std::vector<Json> syncs;
  if (old) {
    if (fresh->keysFrame == old->keysFrame) return true;
    // Changed keys are those gone or with another signature. With old keys 1, 2, 3 and new keys 1,
    // a different 2, and 4, they are 2 and 3; key 4 is not among them, as nothing can be held
    // under a key that did not exist.
    for (const PanelKeyDef& key : old->keys) {
      const PanelKeyDef* now = fresh->find(key.id);
      if (!now || KeySignature(*now) != KeySignature(key)) changedKeys.insert(key.id);
    }
    roleChanged = old->roleId != fresh->roleId;
    // Syncs for single keys make sense only within one role; after a role change the restore
    // further down covers the stored state.
    if (!roleChanged && !changedKeys.empty())
      syncs = keyChangeSyncs(*old, *fresh, key_states::Store::Instance().Stored(userId, fresh->roleId));
  }
  // The keys whose meaning changed are let go as the new set is installed,
  // with the key lock held from before: a press between the two would make
  // its routes under the key that went, which the new set may not have to
  // release them by.
  std::lock_guard keys(keyMutex_);
  bool requested = false;
  std::shared_ptr<BrowserSocket> socket;
  LeftoverKeys leftover;
  std::vector<DeferredLeave> leaves;
  Told told;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end() || found->second.userName != userId) return true;
    AudioConnection& connection = found->second;
    // Another set went in since these keys were compared: built again.
    if (connection.keySet != seen || connection.roleId != roleId) return false;
    // Released while the connection still has its old key set, before the new one replaces it. A
    // changed role lets go of all keys, since the same id may mean something else there.
    if (old && !connection.keyRuntime.empty() && (roleChanged || !changedKeys.empty()))
      leftover.push_back(releaseKeysLocked(
          connection, [&](std::uint32_t key) { return roleChanged || changedKeys.count(key) > 0; }));
    connection.keySet = fresh;
    pruneTalkToKeys(connection, leaves, told);
    // Cleared so that maybeSendKeyRestore can send the stored state again, this time for the new
    // role.
    if (roleChanged) connection.keyRestoreSent = false;
    requested = connection.keysRequested;
    socket = connection.socket;
    for (Json& frame : syncs)
      markElsewhereLocked(frame, id, userId, fresh->roleId, frame.at("keyId").get<std::uint32_t>());
  }
  // The released keys' states, then the new keys, before a press can send
  // a state the page would forget at them.
  endLeftoverKeys(leftover);
  carryOut(leaves);
  sendTold(told);
  // A page that has not asked for its keys gets none now; the new set is installed all the same
  // and is there when it asks.
  if (!requested) return true;
  sendKeys(id, false);
  if (roleChanged) {
    maybeSendKeyRestore(id);
    return true;
  }
  if (socket)
    for (const Json& frame : syncs) socket->send(frame.dump());
  if (!syncs.empty())
    LOG(INFO) << "[Keys] Connection " << id << " of '" << userId << "' re-applies " << syncs.size()
              << " changed key(s) from their stored state";
  return true;
}

void WebAudioService::pruneStoredKeyStates() {
  if (!webUsers_) return;
  key_states::Store& store = key_states::Store::Instance();
  pruneStoredKeyStates(store.UserRoles());
}

// Narrows the pruning to the pairs a change can concern. With user "ann" and role 5 changed, ann's
// stored roles 5 and 8 are both checked, but ben, stored on 5 and 6, only for 5; ann is not added
// a second time through the role.
void WebAudioService::pruneStoredKeyStates(const AccessChange& change) {
  if (change.everything) {
    pruneStoredKeyStates();
    return;
  }
  if (!webUsers_ || change.empty()) return;
  key_states::Store& store = key_states::Store::Instance();
  std::vector<std::pair<std::string, std::uint32_t>> pairs;
  for (const std::string& user : change.users)
    for (const auto& [role, keys] : store.StoredRoles(user)) pairs.emplace_back(user, role);
  if (!change.roles.empty())
    for (auto& [user, role] : store.UserRoles())
      if (change.roles.contains(role) && !change.users.contains(user)) pairs.emplace_back(std::move(user), role);
  pruneStoredKeyStates(pairs);
}

void WebAudioService::pruneStoredKeyStates(const std::vector<std::pair<std::string, std::uint32_t>>& pairs) {
  key_states::PruneRoles(
      key_states::Store::Instance(), pairs,
      [this](const std::string& userId, std::uint32_t roleId) -> std::optional<key_states::RoleShape> {
        // Role 0 has no role to look up and gets an empty shape at once. An empty optional is a
        // different answer: the role asked for was not found, or the lookup returned another role
        // in its place.
        if (roleId == 0) return key_states::RoleShape{};
        const auto role = webUsers_->getPanelRole(userId, roleId);
        if (!role || role->roleId != roleId) return std::nullopt;
        key_states::RoleShape shape;
        shape.roleKeys = role->hasKeys;
        // An RMK key has neither talk nor listen state to keep, whatever targets it carries, so
        // both flags are false for it.
        for (const audio_worker::WebRoleKey& key : role->keys)
          shape.keys[key.key_id()] = {!key.rmk() && key.talk_targets_size() > 0,
                                      !key.rmk() && key.listen_targets_size() > 0};
        return shape;
      });
}

// ---- Connection close ----

void WebAudioService::onConnectionClosing(std::uint32_t connectionId) {
  // The keys the closing browser had talking (latched or held) or listening: the user's other
  // browsers on the role are told that it no longer has them.
  std::string userId;
  std::uint32_t roleId = 0;
  std::vector<std::uint32_t> held;
  {
    // Held across both the taking and the removal of the routes, in the same lock order as
    // killTalk, so no press can add a route towards this browser in between.
    std::lock_guard keys(keyMutex_);
    // Each entry carries its own connection id, because the peer routes belong to other browsers'
    // keys that lead to this one, not to the closing connection.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<KeyRoute>>> removals;
    {
      std::unique_lock hold(connectionsLock_);
      removals = takePeerRoutesLocked(connectionId);
      if (const auto closing = connections_.find(connectionId); closing != connections_.end()) {
        for (auto& [keyId, runtime] : closing->second.keyRuntime) {
          std::vector<KeyRoute> taken;
          for (const auto* list : {&runtime.talkRoutes, &runtime.listenRoutes})
            for (const KeyRoute& route : *list)
              if (route.kind == KeyRoute::Kind::Crosspoint) taken.push_back(route);
          if (!taken.empty()) removals.emplace_back(connectionId, keyId, std::move(taken));
        }
        // The held keys are noted before keyRuntime is cleared below; afterwards nothing would
        // tell which ones the user's other browsers must hear about.
        const AudioConnection& connection = closing->second;
        if (!connection.isMonitor && connection.keySet) {
          userId = connection.userName;
          roleId = connection.keySet->roleId;
          for (const auto& [keyId, runtime] : connection.keyRuntime)
            if (runtime.talking || runtime.listening) held.push_back(keyId);
        }
        // Clearing the keys and marking the connection as closing happen under one lock, so no
        // reader sees a closing connection that still holds keys.
        closing->second.keyRuntime.clear();
        closing->second.closing = true;
      }
    }
    for (const auto& [id, keyId, routes] : removals) executeRouteRemoves(id, keyId, routes);
  }
  // The syncs go out after both locks are released, in ascending key order.
  std::sort(held.begin(), held.end());
  for (const std::uint32_t keyId : held) broadcastKeySync(connectionId, userId, roleId, keyId);
  std::vector<std::string> ending;
  {
    // A call this browser started is ended; from other calls only its place among the recipients
    // is removed, and the call itself stays. The ids are collected first, so endCall runs neither
    // under callsMutex_ nor while calls_ is being walked.
    std::lock_guard hold(callsMutex_);
    for (auto& [callId, call] : calls_) {
      if (call.fromConnection == connectionId) {
        ending.push_back(callId);
        continue;
      }
      std::erase_if(call.recipients,
                    [connectionId](const CallRecipient& recipient) { return recipient.connectionId == connectionId; });
    }
  }
  for (const std::string& callId : ending) endCall(callId, {});
}
