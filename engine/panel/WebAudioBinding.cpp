// Binding browser connections to sign-in sessions, and keeping every binding
// current: role switches, logouts, revocations, renames and access changes.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "audio/AudioChannel.h"
#include "partylines/KeyStateStore.h"
#include "partylines/MemberGains.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/WebAudioService.h"
#include "web_users/WebUserService.h"
#include "logging/Log.h"

namespace {
constexpr std::int32_t kOlderProtocol = 3;
bool EveryKey(std::uint32_t) { return true; }
}  // namespace

int WebAudioService::bindConnection(const std::string& token, const std::string& user, std::uint32_t roleId,
                                    const Allowance& allowed, const std::string& sessionTag,
                                    const std::string& clientKind, const ClientCapabilities& capabilities) {
  if (token.empty()) return 1;
  std::uint32_t id = 0;
  {
    std::shared_lock hold(connectionsLock_);
    const AudioConnection* match = nullptr;
    for (const auto& [key, connection] : connections_)
      if (connection.token == token) {
        match = &connection;
        break;
      }
    if (!match) return 1;
    if (match->isMonitor) {
      LOG(WARNING) << "[WebAudioService] Refusing /connect for connection " << match->connectionId
                   << ": it is not a panel";
      return 1;
    }
    id = match->connectionId;
  }
  releaseKeys(id, EveryKey, true);
  const auto keySet = buildKeySet(user, roleId, allowed);
  const std::string signature =
      webUsers_ ? webUsers_->panelRolesSignatureOf(user, getPanelPartyLines(), partyLineNameOf()) : std::string();
  const auto hidden = panelHiddenLines();
  std::vector<DeferredLeave> leaves;
  Told told;
  std::size_t distinct = 0;
  {
    std::lock_guard keys(keyMutex_);
    LeftoverKeys leftover;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<KeyRoute>>> peerRoutes;
    {
      std::unique_lock hold(connectionsLock_);
      const auto found = connections_.find(id);
      if (found == connections_.end() || found->second.token != token) return 1;
      AudioConnection& connection = found->second;
      if (!connection.keyRuntime.empty()) leftover.push_back(releaseKeysLocked(connection, EveryKey));
      // Another user's browser now: the keys naming the user it had no
      // longer reach it (those naming the new user are routed below).
      if (connection.userName != user) peerRoutes = takePeerRoutesLocked(id);
      connection.userName = user;
      connection.roleId = roleId;
      connection.allPartyLines = !allowed.has_value();
      connection.allowedPartyLines.clear();
      if (allowed) connection.allowedPartyLines.insert(allowed->begin(), allowed->end());
      distinct = connection.allowedPartyLines.size();
      // The lines the connection joined under a binding before this one stay
      // only as far as the new binding may use them: bound again for another
      // user or role, it would otherwise go on talking and listening where
      // the new one may not, until some later change of access.
      pruneConnectionToAllowance(connection, connection.allPartyLines, connection.allowedPartyLines, leaves, hidden);
      connection.sessionTag = sessionTag;
      connection.clientKind = clientKind;
      connection.capabilities = capabilities;
      connection.keySet = keySet;
      pruneTalkToKeys(connection, leaves, told);
      connection.keyRestoreSent = false;
      connection.rolesSignature = signature;
      LOG(INFO) << "[WebAudioService] Peer (session " << id << ") bound to user '" << user << "' ("
                << (allowed ? std::to_string(distinct) + " party lines" : std::string("unrestricted"))
                << (capabilities.protocol <= kOlderProtocol
                        ? ", older client protocol " + std::to_string(capabilities.protocol) + ": limited features"
                        : std::string())
                << ")";
    }
    endLeftoverKeys(leftover);
    for (const auto& [owner, keyId, routes] : peerRoutes) executeRouteRemoves(owner, keyId, routes);
  }
  carryOut(leaves);
  sendTold(told);
  {
    std::shared_lock hold(connectionsLock_);
    if (const auto found = connections_.find(id); found != connections_.end() && found->second.socket) {
      found->second.socket->setMessageLimit(kBoundFrameLimit);
      found->second.socket->setBound(true);
    }
  }
  rebindMemberIdentities();
  applyPanelEncryption(id, false);
  routeKeysTargetingUser(id);
  maybeSendKeyRestore(id);
  reviewCalls();
  videoSourcesDirty_ = true;
  releaseHeldOffer(id);
  applyMediaProfile(id);
  return 0;
}

void WebAudioService::rebindSession(const std::string& sessionTag, const std::string& user, std::uint32_t roleId,
                                    const Allowance& allowed) {
  if (sessionTag.empty()) return;
  std::vector<std::uint32_t> ids;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_)
      if (!connection.isMonitor && connection.sessionTag == sessionTag && connection.userName == user) ids.push_back(id);
  }
  if (ids.empty()) return;
  for (const std::uint32_t id : ids) releaseKeys(id, EveryKey, true);
  const auto keySet = buildKeySet(user, roleId, allowed);
  const auto hidden = panelHiddenLines();
  std::unordered_set<std::uint32_t> allowedSet;
  if (allowed) allowedSet.insert(allowed->begin(), allowed->end());
  const nlohmann::json frame =
      BuildPartyLinesFrame(partyLines_, allowed, [this](std::uint32_t line) { return partyLineTranscribed(line); });
  const std::string frameText = frame.dump();
  std::vector<DeferredLeave> leaves;
  Told told;
  std::vector<std::tuple<std::uint32_t, std::shared_ptr<BrowserSocket>, std::string>> notes;
  {
    std::lock_guard keys(keyMutex_);
    // The new role's keys frame is noted as sent and queued in one step, as sendKeys does.
    std::lock_guard ordered(keysSendMutex_);
    LeftoverKeys leftover;
    {
      std::unique_lock hold(connectionsLock_);
      for (const std::uint32_t id : ids) {
        const auto found = connections_.find(id);
        if (found == connections_.end() || found->second.userName != user) continue;
        AudioConnection& connection = found->second;
        if (!connection.keyRuntime.empty()) leftover.push_back(releaseKeysLocked(connection, EveryKey));
        connection.roleId = roleId;
        pruneConnectionToAllowance(connection, !allowed.has_value(), allowedSet, leaves, hidden);
        connection.keySet = keySet;
        pruneTalkToKeys(connection, leaves, told);
        connection.lastKeysFrame =
            keySet ? (connection.capabilities.features.count("rmk") ? keySet->keysFrame : keySet->plainKeysFrame) : "";
        connection.keyRestoreSent = false;
        if (connection.socket)
          notes.emplace_back(id, connection.socket, connection.keysRequested ? connection.lastKeysFrame : std::string());
      }
    }
    endLeftoverKeys(leftover);
    // The new keys go out before keyMutex_ lets a press through: the page
    // forgets every key state at the keys of a new role, so a state sent
    // ahead of them would be lost while the engine holds the key.
    for (const auto& [id, socket, keys] : notes) {
      if (!keys.empty()) {
        socket->send(keys);
        countKeysFrameSent(id);
      }
      socket->send(frameText);
    }
  }
  for (const std::uint32_t id : ids) partyListSentElsewhere(id);
  carryOut(leaves);
  sendTold(told);
  LOG(INFO) << "[WebAudioService] Session of '" << user << "' switched " << ids.size() << " connection(s) to role "
            << roleId;
  for (const std::uint32_t id : ids) {
    applyPanelEncryption(id, false);
    maybeSendKeyRestore(id);
    applyMediaProfile(id);
  }
  reviewCalls();
  videoSourcesDirty_ = true;
}

void WebAudioService::revokeConnections(const std::string& user,
                                        const std::function<bool(const AudioConnection&)>& select, bool tellOthers) {
  std::vector<std::uint32_t> ids;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_)
      if (connection.userName == user && select(connection)) ids.push_back(id);
  }
  for (const std::uint32_t id : ids) releaseKeys(id, EveryKey, true, tellOthers);
  std::vector<DeferredLeave> leaves;
  std::size_t count = 0;
  {
    std::lock_guard keys(keyMutex_);
    LeftoverKeys leftover;
    {
      std::unique_lock hold(connectionsLock_);
      for (auto& [id, connection] : connections_) {
        if (connection.userName != user || !select(connection)) continue;
        if (!connection.keyRuntime.empty()) {
          leftover.push_back(releaseKeysLocked(connection, EveryKey));
          leftover.back().tellOthers = tellOthers;
        }
        pruneConnectionToAllowance(connection, false, {}, leaves, {});
        connection.userName.clear();
        if (connection.socket) connection.socket->setBound(false);
        connection.allPartyLines = false;
        connection.allowedPartyLines.clear();
        connection.roleId = 0;
        connection.keySet.reset();
        connection.lastKeysFrame.clear();
        ++count;
    }
    }
    endLeftoverKeys(leftover);
  }
  carryOut(leaves);
  if (count == 0) return;
  LOG(INFO) << "[WebAudioService] Revoked " << count << " peer(s) for user '" << user << "'";
  reviewCalls();
  videoSourcesDirty_ = true;
}

void WebAudioService::revokeUser(const std::string& user, const std::string& keepSessionTag) {
  revokeConnections(user, [&keepSessionTag](const AudioConnection& connection) {
    return keepSessionTag.empty() || connection.sessionTag != keepSessionTag;
  });
  if (keepSessionTag.empty()) key_states::Store::Instance().ForgetUser(user);
}

void WebAudioService::removeUser(const std::string& user) {
  std::vector<std::shared_ptr<BrowserSocket>> sockets;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_)
      if (!connection.isMonitor && connection.userName == user && connection.socket) sockets.push_back(connection.socket);
  }
  // Unbound first: no talk or listen outlives the account, whatever the socket does.
  revokeUser(user, "");
  for (const auto& socket : sockets) socket->close(1008, WebUserSessions::EndReason(WebUserSessions::EndCause::Removed));
  if (!sockets.empty())
    LOG(INFO) << "[WebAudioService] Closed " << sockets.size() << " panel socket(s) of removed user '" << user << "'";
  // Other users' keys to this one no longer show a mesh-wide user.
  AccessChange gone;
  gone.users.insert(user);
  reapplyBoundPeerAccess(gone);
}

void WebAudioService::closeSession(const std::string& sessionTag, const std::string& user, const std::string& reason) {
  if (sessionTag.empty() || user.empty()) return;
  const auto ofSession = [&sessionTag](const AudioConnection& connection) {
    return !connection.isMonitor && connection.sessionTag == sessionTag;
  };
  std::vector<std::shared_ptr<BrowserSocket>> sockets;
  // The keys the session's panels have talking or listening, by (role, key):
  // the user's other panels show whether a key is latched or talking elsewhere.
  std::set<std::pair<std::uint32_t, std::uint32_t>> active;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
      if (!ofSession(connection) || connection.userName != user) continue;
      if (connection.socket) sockets.push_back(connection.socket);
      if (!connection.keySet) continue;
      for (const auto& [key, runtime] : connection.keyRuntime)
        if (runtime.talking || runtime.listening) active.insert({connection.keySet->roleId, key});
    }
  }
  // Unbound first: no talk or listen outlives the session, whatever the socket does.
  // The other panels are told once the latches are released.
  revokeConnections(user, ofSession, false);
  releaseTalkLatches(user, std::move(active));
  for (const auto& socket : sockets) socket->close(1008, reason);
  if (!sockets.empty())
    LOG(INFO) << "[WebAudioService] Closed " << sockets.size() << " panel socket(s) of a session of '" << user
              << "': " << reason;
}

void WebAudioService::releaseTalkLatches(const std::string& user, std::set<std::pair<std::uint32_t, std::uint32_t>> keys) {
  std::lock_guard hold(keyMutex_);
  // A talk latched on one of the user's panels that are still signed in is
  // that panel's own and stays stored; every other stored talk latch was the
  // ended session's (or one of its panels that closed before it), and a panel
  // signing in later must not be given it back.
  std::vector<std::pair<std::uint32_t, std::unordered_map<std::uint32_t, KeyRuntime>>> held;
  {
    std::shared_lock connections(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
      if (connection.isMonitor || connection.userName != user || !connection.keySet) continue;
      std::unordered_map<std::uint32_t, KeyRuntime> states;
      for (const auto& [key, runtime] : connection.keyRuntime) {
        KeyRuntime kept;
        kept.talking = runtime.talking;
        kept.talkLatched = runtime.talkLatched;
        states.emplace(key, kept);
      }
      held.emplace_back(connection.keySet->roleId, std::move(states));
    }
  }
  for (const auto& cleared : key_states::Store::Instance().ForgetTalk(user, heldTalkLatches(held))) keys.insert(cleared);
  // Connection id 0 is none: every panel of the user on the key's role is told.
  for (const auto& [role, key] : keys) broadcastKeySync(0, user, role, key);
}

std::set<std::pair<std::uint32_t, std::uint32_t>> WebAudioService::heldTalkLatches(
    const std::vector<std::pair<std::uint32_t, std::unordered_map<std::uint32_t, KeyRuntime>>>& held) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> latches;
  for (const auto& [role, keys] : held)
    for (const auto& [key, runtime] : keys)
      if (runtime.talking && runtime.talkLatched) latches.insert({role, key});
  return latches;
}

void WebAudioService::renameUsers(const std::map<std::string, std::string>& renames) {
  if (renames.empty()) return;
  key_states::Store::Instance().RenameUsers(renames);
  std::size_t moved = 0;
  std::vector<std::pair<std::weak_ptr<BrowserSocket>, std::string>> callFrames;
  {
    std::unique_lock hold(connectionsLock_);
    std::unordered_set<std::uint32_t> movedIds;
    for (auto& [id, connection] : connections_) {
      const auto found = renames.find(connection.userName);
      if (connection.userName.empty() || found == renames.end()) continue;
      connection.userName = found->second;
      connection.lastKeysFrame.clear();
      movedIds.insert(id);
      ++moved;
    }
    // A renamed caller is still signed in: its calls go on under the new
    // name, which the panels called are told, rather than being taken by the
    // next review for calls whose caller's browser went to someone else.
    // Moved together with the connections, so no review sees one without
    // the other.
    if (!movedIds.empty()) {
      std::lock_guard calls(callsMutex_);
      for (auto& [callId, call] : calls_) {
        const auto name = renames.find(call.fromUserId);
        if (name == renames.end() || movedIds.count(call.fromConnection) == 0) continue;
        call.fromUserId = name->second;
        for (CallRecipient& recipient : call.recipients) {
          recipient.frame["fromUserId"] = name->second;
          recipient.frame["fromName"] = name->second;
          callFrames.emplace_back(recipient.socket, recipient.frame.dump());
        }
      }
    }
  }
  for (const auto& [socket, frame] : callFrames)
    if (const auto open = socket.lock()) open->send(frame);
  if (moved == 0) return;
  LOG(INFO) << "[WebAudioService] Moved " << moved << " peer(s) to their user's new name";
  partyLinesDirty_ = true;
  rebindMemberIdentities();
}

void WebAudioService::pruneConnectionToAllowance(AudioConnection& connection, bool unrestricted,
                                                 const std::unordered_set<std::uint32_t>& allowed,
                                                 std::vector<DeferredLeave>& leaves,
                                                 const std::unordered_set<std::uint32_t>& hidden) {
  connection.allPartyLines = unrestricted;
  if (&allowed != &connection.allowedPartyLines) connection.allowedPartyLines = allowed;
  const auto allowedLine = [&](std::uint32_t line) {
    return unrestricted ? hidden.count(line) == 0 : connection.allowedPartyLines.count(line) != 0;
  };
  const EntityKey listener = MakeEntityKey(connection.listenStreamId, kEntityTypeWebRtcChannel);
  for (auto it = connection.talkLines.begin(); it != connection.talkLines.end();) {
    if (allowedLine(*it)) {
      ++it;
      continue;
    }
    if (connection.micChannel) leaves.push_back({true, *it, connection.micChannel->channel_key(), listener});
    connection.joinedTalkLines.erase(*it);
    it = connection.talkLines.erase(it);
  }
  for (auto it = connection.listenLines.begin(); it != connection.listenLines.end();) {
    if (allowedLine(*it)) {
      ++it;
      continue;
    }
    if (connection.listenStreamId != 0) leaves.push_back({false, *it, {listener, 0}, connection.micEntity});
    connection.joinedListenLines.erase(*it);
    it = connection.listenLines.erase(it);
  }
}

void WebAudioService::pruneTalkToKeys(AudioConnection& connection, std::vector<DeferredLeave>& leaves, Told& told) {
  const EntityKey listener = MakeEntityKey(connection.listenStreamId, kEntityTypeWebRtcChannel);
  for (auto it = connection.joinedTalkLines.begin(); it != connection.joinedTalkLines.end();) {
    const std::uint32_t line = *it;
    if (keysLetTalk(connection, line)) {
      ++it;
      continue;
    }
    it = connection.joinedTalkLines.erase(it);
    if (connection.socket)
      told.emplace_back(connection.socket,
                        nlohmann::json{{"id", line}, {"status", "success"}, {"type", "orvex.leave_party_line_talk"}}
                            .dump());
    // A key of the new set that talks there holds the line on its own.
    if (keyHolds(connection, true, line) || connection.talkLines.erase(line) == 0) continue;
    if (connection.micChannel) leaves.push_back({true, line, connection.micChannel->channel_key(), listener});
  }
}

void WebAudioService::sendTold(const Told& told) {
  for (const auto& [socket, frame] : told)
    if (socket->isOpen()) socket->send(frame);
}

void WebAudioService::forgetRemovedLine(std::uint32_t line) {
  // Told of every membership change; only a line no longer in the catalogue
  // is forgotten. Line 0 is the teardown of every line at once.
  if (!partyLines_ || (line != 0 && partyLines_->FindPartyLine(line))) return;
  const auto gone = [&](std::uint32_t id) { return (line == 0 || id == line) && !partyLines_->FindPartyLine(id); };
  // The panel shows the lines it joined as talked and listened on until it
  // is told otherwise, and a line made again under the same id (a
  // configuration that replaces it) stays in its list: each such join is
  // answered as left, as a leave the panel asked for would be.
  std::vector<std::pair<std::shared_ptr<BrowserSocket>, std::string>> left;
  {
    std::unique_lock hold(connectionsLock_);
    // Judged again under the lock, which a join holds to add a line to these
    // sets once the manager has it: a line made again meanwhile and joined
    // stays. The catalogue's own lock is taken inside this one only here, and
    // the manager calls no one while it holds it.
    for (auto& [id, connection] : connections_) {
      for (const bool talk : {true, false}) {
        auto& joined = talk ? connection.joinedTalkLines : connection.joinedListenLines;
        for (auto it = joined.begin(); it != joined.end();) {
          if (!gone(*it)) {
            ++it;
            continue;
          }
          if (connection.socket)
            left.emplace_back(connection.socket,
                              nlohmann::json{{"id", *it},
                                             {"status", "success"},
                                             {"type", talk ? "orvex.leave_party_line_talk" : "orvex.leave_party_line_listen"}}
                                  .dump());
          it = joined.erase(it);
        }
      }
      std::erase_if(connection.talkLines, gone);
      std::erase_if(connection.listenLines, gone);
    }
  }
  for (const auto& [socket, frame] : left)
    if (socket->isOpen()) socket->send(frame);
}

void WebAudioService::carryOut(const std::vector<DeferredLeave>& leaves) {
  if (!partyLines_) return;
  for (const DeferredLeave& leave : leaves) {
    if (leave.talk) {
      partyLines_->LeaveTalk(leave.partyLineId, leave.channel, leave.paired, -1);
    } else {
      partyLines_->LeaveListen(leave.partyLineId, leave.channel, leave.paired, -1);
    }
  }
}

std::unordered_set<std::uint32_t> WebAudioService::panelHiddenLines() const {
  if (!partyLines_) return {};
  return partyLines_->PanelView()->hidden;
}

void WebAudioService::pruneBoundPeersToAccess() { pruneBoundPeersToAccess(nullptr); }

void WebAudioService::pruneBoundPeersToAccess(const std::set<std::uint32_t>* only) {
  if (only && only->empty()) return;
  {
    // Without a signed-in panel there is nothing to prune.
    std::shared_lock hold(connectionsLock_);
    if (std::none_of(connections_.begin(), connections_.end(),
                     [](const auto& entry) { return !entry.second.userName.empty(); }))
      return;
  }
  if (!webUsers_) return;
  const PanelPartyLines panelLines = getPanelPartyLines();
  const auto hidden = panelHiddenLines();
  std::vector<DeferredLeave> leaves;
  {
    std::unique_lock hold(connectionsLock_);
    std::vector<AudioConnection*> bound;
    std::vector<WebUserService::Binding> bindings;
    const auto take = [&](AudioConnection& connection) {
      if (connection.userName.empty()) return;
      bound.push_back(&connection);
      bindings.emplace_back(connection.userName, connection.roleId);
    };
    if (only) {
      for (const std::uint32_t id : *only)
        if (const auto found = connections_.find(id); found != connections_.end()) take(found->second);
    } else {
      for (auto& [id, connection] : connections_) take(connection);
    }
    const std::vector<Allowance> allowances = webUsers_->getAllowedPartyLineIds(bindings, panelLines);
    for (std::size_t i = 0; i < bound.size(); ++i) {
      std::unordered_set<std::uint32_t> allowed;
      if (allowances[i]) allowed.insert(allowances[i]->begin(), allowances[i]->end());
      pruneConnectionToAllowance(*bound[i], !allowances[i].has_value(), allowed, leaves, hidden);
    }
  }
  carryOut(leaves);
}

void WebAudioService::reapplyBoundPeerAccess() {
  pruneBoundPeersToAccess();
  partyLinesDirty_ = true;
  refreshMediaProfiles();
}

// A key to another user shows whether that user is mesh-wide; the panel's keys
// are rebuilt when the user changes (or is gone), not only the user's own.
bool WebAudioService::keysNameAUser(const AudioConnection& connection, const std::set<std::string>& users) {
  if (users.empty() || !connection.keySet) return false;
  for (const PanelKeyDef& key : connection.keySet->keys)
    for (const auto* list : {&key.talk, &key.listen, &key.rmkTargets})
      for (const PanelKeyTarget& target : *list)
        if (target.kind == PanelKeyTarget::Kind::user && users.contains(target.userId)) return true;
  return false;
}

std::set<std::uint32_t> WebAudioService::connectionsReachedBy(const AccessChange& change) const {
  std::set<std::uint32_t> reached;
  // The connections of users the change does not name, by user: whether
  // their user holds a changed role is asked once for all of them.
  std::map<std::string, std::vector<std::uint32_t>> others;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
      if (connection.isMonitor || connection.userName.empty()) continue;
      if (change.everything || change.users.contains(connection.userName) || change.roles.contains(connection.roleId) ||
          keysNameAUser(connection, change.users))
        reached.insert(id);
      else if (!change.roles.empty())
        others[connection.userName].push_back(id);
    }
  }
  if (others.empty() || !webUsers_) return reached;
  std::set<std::string> users;
  for (const auto& [user, ids] : others) users.insert(user);
  for (const std::string& user : webUsers_->holdersAmong(users, change.roles))
    reached.insert(others[user].begin(), others[user].end());
  return reached;
}

void WebAudioService::reapplyBoundPeerAccess(const AccessChange& change) {
  if (change.everything) {
    reapplyBoundPeerAccess();
    return;
  }
  if (change.empty()) return;
  const std::set<std::uint32_t> reached = connectionsReachedBy(change);
  pruneBoundPeersToAccess(&reached);
  {
    std::lock_guard hold(pushMutex_);
    pushPending_ = true;
    pushFor_.insert(reached.begin(), reached.end());
    pushChange_.merge(change);
  }
  for (const std::uint32_t id : reached) applyMediaProfile(id);
}

void WebAudioService::rebindMemberIdentities() {
  std::map<EntityKey, std::string> users;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
      if (connection.isMonitor || connection.userName.empty()) continue;
      users[MakeEntityKey(connection.connectionId, kEntityTypeWebRtcChannel)] = connection.userName;
      if (connection.listenStreamId != 0)
        users[MakeEntityKey(connection.listenStreamId, kEntityTypeWebRtcChannel)] = connection.userName;
    }
  }
  if (MemberGains::Instance().ReplaceUsers(std::move(users)) && partyLines_) partyLines_->RefreshAll();
}

void WebAudioService::onChannelReleased(const AudioChannel& channel) {
  std::unique_lock hold(connectionsLock_);
  for (auto& [id, connection] : connections_) {
    if (connection.micChannel != &channel) continue;
    LOG(INFO) << "[WebAudioService] Connection " << id << " lost its microphone channel to a reload";
    connection.micChannel = nullptr;
    connection.decoder.reset();
    connection.talkLines.clear();
    connection.joinedTalkLines.clear();
  }
}
