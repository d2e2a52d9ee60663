// The panel websocket's reader: each text frame of one connection is parsed,
// sent to its handler by "type" and answered. Party-line joins, leaves and
// volumes, the monitor sign-in and the connection report are served here;
// signalling goes to the held-offer logic, the other families to their
// handlers.

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "audio/AudioChannel.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/PanelProtocol.h"
#include "panel/WebAudioService.h"
#include "web_users/WebUserService.h"
#include "config/Gain.h"
#include "config/ServiceUtils.h"
#include "logging/Log.h"
#include "webrtc/Description.h"
#include "webrtc/PeerConnection.h"

namespace {

using Json = nlohmann::json;

// A null or closed socket makes this do nothing, so the handlers below can answer without first
// checking that the browser is still there.
void Send(const std::shared_ptr<BrowserSocket>& socket, const Json& frame) {
  if (socket && socket->isOpen()) socket->send(frame.dump());
}

// The frame carries no "id". Refusals that must tell the page which line they mean build their own
// frame, as joinPartyLine does.
void sendError(const std::shared_ptr<BrowserSocket>& socket, const std::string& type, const std::string& text) {
  Send(socket, Json{{"error", text}, {"status", "error"}, {"type", type}});
}

// The "id" of a party-line message: an integer literal that names a 32-bit
// line. A larger one would wrap onto another line, so it fails the check.
std::optional<std::uint32_t> PartyLineIdOf(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto found = message.find("id");
  if (found == message.end()) return std::nullopt;
  // Tested first because is_number_integer() is true for unsigned values as well. The parser
  // stores a literal such as 7 as unsigned, so 4294967295 is accepted here and 4294967296 is not.
  // A literal written 7.0 is a float, matches neither branch and gives no id.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

// Only an absent key gives the fallback. A key that is present with null counts as another type
// and throws.
bool BoolMember(const Json& message, const char* key, bool fallback) {
  const auto found = message.find(key);
  if (found == message.end()) return fallback;
  return found->get<bool>();  // throws for another type: the frame is dropped
}

// A copy of the keys taken under connectionsLock_, so that the party-line calls can be made after
// the lock is released. The other fields mean something only when ready is true.
struct Readiness {
  bool ready = false;
  AudioChannelKey talker{};
  AudioChannelKey listener{};
  EntityKey micEntity = 0;
};

// The connection's keys on a line: its microphone talks, its listen stream
// listens. Ready once both exist.
Readiness ReadinessOf(const AudioConnection& connection) {
  // Reads the connection's fields without locking, so the caller holds connectionsLock_.
  Readiness ready;
  if (!connection.micChannel || connection.listenStreamId == 0) return ready;
  ready.ready = true;
  ready.talker = connection.micChannel->channel_key();
  // setPartyLineVolume builds its listener key in the same way. The two must stay alike, or a
  // volume would be set on a listener that never joined.
  ready.listener = {MakeEntityKey(connection.listenStreamId, kEntityTypeWebRtcChannel), 0};
  ready.micEntity = connection.micEntity;
  return ready;
}

}  // namespace

// Searches the routes of the connection's keys in one direction. The kind is compared as well as
// the number, so a route of another kind that carries the same partyLineId does not count.
// leavePartyLine uses the result to decide whether the party line may drop the member. The caller
// holds connectionsLock_.
bool WebAudioService::keyHolds(const AudioConnection& connection, bool talk, std::uint32_t line) {
  const KeyRoute::Kind kind = talk ? KeyRoute::Kind::PartyLineTalk : KeyRoute::Kind::PartyLineListen;
  for (const auto& [keyId, runtime] : connection.keyRuntime)
    for (const KeyRoute& route : talk ? runtime.talkRoutes : runtime.listenRoutes)
      if (route.kind == kind && route.partyLineId == line) return true;
  return false;
}

// Without a key set there is nothing to restrict, so talk is allowed. joinPartyLine asks this for
// talk joins only; a listen join is not limited by the keys.
bool WebAudioService::keysLetTalk(const AudioConnection& connection, std::uint32_t line) {
  return !connection.keySet || connection.keySet->canTalkOnPartyLine(line);
}

// ---- Families ----

bool WebAudioService::isPartyLineMessage(const std::string& type) {
  // Used for the refusal on monitor connections. The dispatch in webSocketOnStringMessage compares
  // these types one by one, so a new party-line type has to be added in both places.
  return type == "orvex.get_party_lines" || type == "orvex.join_party_line_talk" ||
         type == "orvex.leave_party_line_talk" || type == "orvex.set_party_line_volume" ||
         type == "orvex.join_party_line_listen" || type == "orvex.leave_party_line_listen" ||
         type == "orvex.get_party_line_members" || type == "orvex.party_line_levels";
}

// Decides both the refusal on monitor connections and the dispatch to handleKeyMessage, so a type
// added here gets both at once.
bool WebAudioService::isKeyMessage(const std::string& type) {
  return type == "orvex.get_keys" || type == "orvex.key_talk" || type == "orvex.key_listen" ||
         type == "orvex.call_signal" || type == "orvex.set_key_volume" || type == "orvex.set_member_volume";
}

// This family is not part of the monitor refusal, so handleVideoMessage is also reached from
// monitor connections.
bool WebAudioService::isVideoMessage(const std::string& type) {
  return type == "orvex.get_video_sources" || type == "orvex.video_subscribe" || type == "orvex.video_unsubscribe";
}

bool WebAudioService::isTextMessage(const std::string& type) {
  return type == "orvex.text_send" || type == "orvex.text_messages";
}

bool WebAudioService::isCryptoMessage(const std::string& type) { return type == "orvex.mlkem_hello"; }

bool WebAudioService::isRmkMessage(const std::string& type) { return type == "orvex.rmk"; }

// Asks the budget for one log line, so call it only where a line is about to be written, as the
// LOG_IF conditions do. The key is the same for every connection, which makes them share one
// allowance.
bool WebAudioService::messageLog() {
  const SourceBudget::Verdict verdict = messageLogs_.Take("", clock_());
  if (!verdict.allowed) return false;
  // The count of suppressed lines is written just ahead of the caller's own line, so the log shows
  // where something is absent.
  if (verdict.left_out > 0)
    LOG(WARNING) << "[WebAudioService] Left out " << verdict.left_out << " log line(s) about panel messages";
  return true;
}

// Like messageLog, but the budget is asked per remote, so the count reported here belongs to that
// remote alone.
bool WebAudioService::socketLog(const std::string& remote) {
  const SourceBudget::Verdict verdict = socketLogs_.Take(remote, clock_());
  if (!verdict.allowed) return false;
  if (verdict.left_out > 0)
    LOG(WARNING) << "[WebSocket] Left out the lines of " << verdict.left_out << " panel socket(s) from " << remote;
  return true;
}

// Takes connectionsLock_ itself, so it must not be called with that lock held. A connection that
// is gone counts as not logged.
bool WebAudioService::loggedOf(std::uint32_t id) const {
  std::shared_lock hold(connectionsLock_);
  const auto found = connections_.find(id);
  return found != connections_.end() && found->second.logged;
}

// ---- Entry ----

void WebAudioService::onMessage(std::uint32_t id, const std::string& text) {
  // The pointers are copied out and the lock is released before the message is handled, because
  // the handlers take connectionsLock_ again, some of them exclusively. Holding it across the call
  // would deadlock.
  std::weak_ptr<orvex::rtc::PeerConnection> peer;
  std::weak_ptr<BrowserSocket> socket;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    peer = found->second.peer;
    socket = found->second.socket;
  }
  webSocketOnStringMessage(text, peer, socket, id);
}

void WebAudioService::webSocketOnStringMessage(const std::string& text,
                                               const std::weak_ptr<orvex::rtc::PeerConnection>& weakPeer,
                                               const std::weak_ptr<BrowserSocket>& weakSocket, std::uint32_t id) {
  // The strong references keep the peer and the socket alive until the frame is done. If either is
  // already gone, the frame is dropped without an answer.
  const auto peer = weakPeer.lock();
  const auto socket = weakSocket.lock();
  if (!peer || !socket) return;
  // A frame that does not parse, has no string "type" or holds a member of the wrong type throws
  // somewhere below. The catch at the end logs it within the budget, sends nothing and leaves the
  // connection open.
  try {
    const Json message = orvex::ParsePanelMessage(text);
    const std::string type = message.at("type").get<std::string>();
    // Handled before the monitor flag is read, since this message is what sets the flag.
    if (type == "orvex.monitor_auth") {
      monitorAuth(message, socket, id);
      return;
    }
    // Copied out under a short lock because the handlers below lock for themselves.
    bool monitor = false;
    {
      std::shared_lock hold(connectionsLock_);
      const auto found = connections_.find(id);
      monitor = found != connections_.end() && found->second.isMonitor;
    }
    if (type == "orvex.monitor_stop" || type == "orvex.monitor_listen") {
      // Refused before any field is read, so an ordinary connection gets this answer however its
      // message is formed.
      if (!monitor) {
        sendError(socket, type, "Not a monitor connection");
        return;
      }
      Json reply{{"type", type}};
      if (type == "orvex.monitor_stop") {
        monitorStop(id);
        reply["status"] = "success";
        Send(socket, reply);
        return;
      }
      // Copied back as received, before they are checked, so that an error answer also shows which
      // request it belongs to.
      for (const char* key : {"entity_type", "session_id", "channel_index"})
        if (const auto found = message.find(key); found != message.end()) reply[key] = *found;
      const auto gain = message.find("gain");
      // An absent gain is reported as 0, which is the level applied further down.
      reply["gain"] = gain != message.end() ? *gain : Json(0);
      const auto entity = message.find("entity_type");
      const auto session = message.find("session_id");
      const auto channel = message.find("channel_index");
      // Each comparison with end() stands before the use of its iterator, and the short circuit
      // depends on that order. Accepted are a session_id from 0 to 4294967295, a channel_index
      // from 0 to 2147483647 and any integer entity_type. A channel_index past the 64-bit signed
      // range turns negative when read and fails the lower bound.
      const bool valid =
          entity != message.end() && entity->is_number_integer() && session != message.end() &&
          session->is_number_unsigned() && session->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max() &&
          channel != message.end() && channel->is_number_integer() &&
          channel->get<std::int64_t>() >= 0 && channel->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max() &&
          (gain == message.end() || (gain->is_number() && std::isfinite(gain->get<double>())));
      if (!valid) {
        reply["status"] = "error";
        reply["error"] =
            "orvex.monitor_listen expects integer entity_type, session_id and channel_index (0 or more), and a number "
            "gain in dB";
        Send(socket, reply);
        return;
      }
      // The number in the message is not used in the key as it stands; it is mapped to the
      // engine's entity type first.
      const std::uint32_t entityType = ServiceUtils::protoEntityTypeToEntityType(entity->get<std::int64_t>());
      // A session id past 32 bits would wrap onto another channel, so it fails the check above.
      const AudioChannelKey key{MakeEntityKey(static_cast<std::uint32_t>(session->get<std::uint64_t>()), entityType),
                                static_cast<std::int32_t>(channel->get<std::int64_t>())};
      // The gain is a route level like any other, limited to -72 to +18 dB by the one rule of
      // route levels before it is narrowed to a float: a gain past a float's range came out as
      // an infinite level, which the route took as silence while the answer said success.
      const float gainDb =
          gain == message.end()
              ? 0.0f
              : static_cast<float>(orvex::gain::clampDb(gain->get<double>(), "orvex.monitor_listen gain"));
      // An empty string means success. Any other text is passed to the page as the error.
      const std::string error = monitorListen(id, key, gainDb);
      reply["status"] = error.empty() ? "success" : "error";
      if (!error.empty()) reply["error"] = error;
      Send(socket, reply);
      return;
    }
    // Offers, candidates and connection reports are not in these families, so a monitor can still
    // negotiate its audio.
    if (monitor && (isPartyLineMessage(type) || isKeyMessage(type) || isTextMessage(type) || isCryptoMessage(type) ||
                    isRmkMessage(type))) {
      sendError(socket, type, "Not available on a monitor connection");
      return;
    }
    if (type == "offer") {
      // True from holdOffer means the offer was kept and releaseHeldOffer will apply it later. It
      // must not be applied here as well.
      if (!holdOffer(id, message)) applyOffer(orvex::ReadPanelOffer(message), peer, id);
    } else if (type == "candidate") {
      // Kept only while an offer is held, so that the peer gets the offer before the candidates
      // that belong to it.
      if (!holdCandidate(id, message)) {
        const orvex::PanelCandidate candidate = orvex::ReadPanelCandidate(message);
        peer->addRemoteCandidate(orvex::rtc::Candidate(candidate.candidate, candidate.mid));
      }
    } else if (type == "orvex.get_party_line_members") {
      const auto line = PartyLineIdOf(message);
      if (!line) {
        sendError(socket, type, "Web message 'orvex.get_party_line_members' expected integer field 'id'");
        return;
      }
      sendPartyLineMembers(id, *line);
    } else if (type == "orvex.connection_stats") {
      // Answered: the page's heartbeat, which tells it the engine and the way
      // to it are still there (the websocket's own pings are not visible to it).
      if (const auto path = orvex::ParseConnectionStats(message)) {
        setConnectionPath(id, *path);
        // With how long the engine holds the browser's microphone before its
        // readers, so that the page can say when its audio delay is raised.
        Json answer{{"status", "success"}, {"type", type}};
        // Left out of the answer when there is no value, so the page has to accept an answer
        // without receiveMs.
        if (const auto held = micHoldMs(id)) answer["receiveMs"] = *held;
        Send(socket, answer);
      } else {
        sendError(socket, type, "Web message 'orvex.connection_stats' is not a connection report");
      }
    } else if (type == "orvex.party_line_levels") {
      setPartyLineLevels(id, BoolMember(message, "enabled", true));
    } else if (type == "orvex.party_line_transcripts") {
      // Both members are read before the subscription is touched, so a wrong type in either one
      // leaves it as it was. Each defaults to true when absent.
      const bool enabled = BoolMember(message, "enabled", true);
      setTranscriptSubscription(id, enabled, BoolMember(message, "partials", true));
    } else if (type == "orvex.get_party_lines") {
      Allowance allowance = std::vector<std::uint32_t>{};
      {
        std::shared_lock hold(connectionsLock_);
        const auto found = connections_.find(id);
        if (found != connections_.end() && !found->second.userName.empty()) {
          if (found->second.allPartyLines)
            allowance.reset();
          else
            allowance->assign(found->second.allowedPartyLines.begin(), found->second.allowedPartyLines.end());
        }
      }
      // The callback holds the service weakly, so it does not prolong the service's life. Once the
      // service is gone it reports the line as not transcribed.
      const std::weak_ptr<WebAudioService> weakSelf = weak_from_this();
      SendClientPartyLines(socket, partyLines_, allowance, [weakSelf](std::uint32_t line) {
        const auto self = weakSelf.lock();
        return self && self->partyLineTranscribed(line);
      });
      partyListSentElsewhere(id);
    } else if (type == "orvex.join_party_line_listen" || type == "orvex.join_party_line_talk") {
      joinPartyLine(message, type, type == "orvex.join_party_line_talk", socket, id);
    } else if (type == "orvex.leave_party_line_listen" || type == "orvex.leave_party_line_talk") {
      leavePartyLine(message, type, type == "orvex.leave_party_line_talk", socket, id);
    } else if (type == "orvex.set_party_line_volume") {
      setPartyLineVolume(message, socket, id);
    } else if (isKeyMessage(type)) {
      handleKeyMessage(id, type, message);
    } else if (isVideoMessage(type)) {
      handleVideoMessage(id, type, message);
    } else if (isTextMessage(type)) {
      handleTextMessage(id, type, message);
    } else if (isCryptoMessage(type)) {
      handleCryptoMessage(id, type, message);
    } else if (isRmkMessage(type)) {
      handleRmkMessage(id, message);
    }
    // Any other type is ignored.
  } catch (const std::exception& error) {
    LOG_IF(ERROR, messageLog()) << "Error processing signaling message: " << error.what();
  }
}

// ---- Monitor sign-in ----

void WebAudioService::monitorAuth(const Json& message, const std::shared_ptr<BrowserSocket>& socket,
                                  std::uint32_t id) {
  // A token that is absent or not a string stays empty and goes through the same check and refusal
  // as a wrong one. Without webUsers_ there is no label, so the sign-in is refused too.
  std::string token;
  if (const auto found = message.find("token"); found != message.end() && found->is_string())
    token = found->get<std::string>();
  // Spent before the connection is looked at: a refused sign-in uses it up.
  const std::optional<std::string> label = webUsers_ ? webUsers_->consumeMonitorToken(token) : std::nullopt;
  std::string reason;
  if (!label) {
    reason = "Invalid or expired monitor token";
  } else {
    // The test and the change share one exclusive lock, so no user sign-in or media setup can come
    // between them and leave a connection that is both a user's and a monitor's.
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) {
      reason = "Connection closed";
    } else {
      AudioConnection& connection = found->second;
      // Any of these shows that the connection is already in use: a monitor, a signed-in user, an
      // audio track or a listen stream.
      if (connection.isMonitor || !connection.userName.empty() || connection.audioTrack ||
          connection.listenStreamId != 0) {
        reason = "orvex.monitor_auth must be the first message";
      } else {
        connection.isMonitor = true;
        connection.monitorLabel = *label;
      }
    }
  }
  // An empty reason implies that the token gave a label, so reading *label here is valid.
  if (reason.empty()) {
    LOG(INFO) << "[Monitor] Connection " << id << " is a monitor for '" << *label << "'";
    Send(socket, Json{{"status", "success"}, {"type", "orvex.monitor_auth"}});
    return;
  }
  LOG_IF(WARNING, messageLog()) << "[Monitor] Refused orvex.monitor_auth on connection " << id << ": " << reason;
  // The error frame goes out before the close, since Send does nothing on a closed socket. A
  // failure of either is caught here so that the log names the connection.
  try {
    sendError(socket, "orvex.monitor_auth", reason);
    socket->close();
  } catch (const std::exception& error) {
    LOG(ERROR) << "[Monitor] Failed refusing connection " << id << ": " << error.what();
  }
}

// ---- Party-line actions ----

std::optional<std::uint32_t> WebAudioService::lineIdOrError(const Json& message, const std::string& type,
                                                           const std::shared_ptr<BrowserSocket>& socket) {
  // Returns the id, or has already logged and answered the error. A caller that gets nothing
  // simply returns; a second answer would be one too many.
  const auto line = PartyLineIdOf(message);
  if (line) return line;
  const std::string text = "Web message '" + type + "' expected integer field 'id'";
  LOG_IF(ERROR, messageLog()) << text;
  sendError(socket, type, text);
  return std::nullopt;
}

// Checks access and audio under connectionsLock_, joins with the lock released, then takes it
// again to check access once more and record the line. If access or the connection has gone in
// between, the join is undone. Each way out sends one answer.
void WebAudioService::joinPartyLine(const Json& message, const std::string& type, bool talk,
                                    const std::shared_ptr<BrowserSocket>& socket, std::uint32_t id) {
  const char* tag = talk ? "[JoinTalk]" : "[JoinListen]";
  const auto line = lineIdOrError(message, type, socket);
  if (!line) return;
  // Judged again once the line is joined: a role switch or a key change
  // meanwhile may have taken the line, or its talk, away.
  const auto permittedNow = [&](const AudioConnection& connection, bool hidden) {
    // The hidden flag is passed in because it comes from the party-line manager, which is asked
    // before connectionsLock_ is taken. A connection without a signed-in user is refused whatever
    // its lists say.
    if (hidden || connection.userName.empty()) return false;
    if (talk && !keysLetTalk(connection, *line)) return false;
    return connection.allPartyLines || connection.allowedPartyLines.count(*line) != 0;
  };
  bool permitted = false;
  bool held = false;
  Readiness ready;
  {
    const bool hidden = partyLines_ && partyLines_->IsPanelHidden(*line);
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found != connections_.end()) {
      const AudioConnection& connection = found->second;
      permitted = permittedNow(connection, hidden);
      // The keys are copied here and used for both the join and its undoing, so the two name the
      // same member even if the connection's microphone changes meanwhile.
      ready = ReadinessOf(connection);
      held = (talk ? connection.talkLines : connection.listenLines).count(*line) != 0;
    }
  }
  // Access is judged before readiness, so a user without permission is told so even when no audio
  // is connected yet.
  if (!permitted) {
    LOG_IF(WARNING, messageLog()) << tag << " DENIED: peer " << id << " not permitted on party line " << *line;
    Send(socket, Json{{"error", "Not permitted to join this party line"}, {"id", *line}, {"status", "error"},
                      {"type", type}});
    return;
  }
  if (!ready.ready) {
    LOG_IF(ERROR, messageLog()) << tag << " ERROR: connection not ready for party line " << *line;
    Send(socket, Json{{"status", "error"}, {"type", type}});
    return;
  }
  // A line that a key (or an earlier join) already holds is this join's too:
  // the party line has the member, and the join only marks it as the panel's.
  if (held) {
    // The earlier look was under a lock since released, so the line is looked up again under the
    // exclusive one. If it was left in the meantime, kept stays false and the code goes on to a
    // real join.
    bool kept = false;
    {
      const bool hidden = partyLines_ && partyLines_->IsPanelHidden(*line);
      std::unique_lock hold(connectionsLock_);
      const auto found = connections_.find(id);
      if (found != connections_.end() && permittedNow(found->second, hidden) &&
          (talk ? found->second.talkLines : found->second.listenLines).count(*line) != 0) {
        kept = true;
        (talk ? found->second.joinedTalkLines : found->second.joinedListenLines).insert(*line);
      }
    }
    if (kept) {
      LOG(INFO) << tag << " SUCCESS for party line " << *line;
      Send(socket, Json{{"id", *line}, {"status", "success"}, {"type", type}});
      return;
    }
  }
  // Called without connectionsLock_. A null manager gives false and takes the error way out, which
  // is why partyLines_ is used unchecked after this point.
  const bool joined =
      partyLines_ && (talk ? partyLines_->JoinTalk(*line, ready.talker, ready.listener.key, -1, {})
                           : partyLines_->JoinListen(*line, ready.listener, ready.micEntity, 0, -1, false, {}));
  if (!joined) {
    LOG_IF(ERROR, messageLog()) << tag << " ERROR: PartyLineManager::" << (talk ? "JoinTalk" : "JoinListen")
                                << " returned false for party line " << *line;
    Send(socket, Json{{"status", "error"}, {"type", type}});
    return;
  }
  // Access may have been taken away while the line was joined.
  bool kept = false;
  {
    const bool hidden = partyLines_->IsPanelHidden(*line);
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    // A connection that closed during the join is not found, so kept stays false and the member is
    // taken off the line again.
    if (found != connections_.end() && permittedNow(found->second, hidden)) {
      // Two records are made: the line is held in this direction, and the panel itself asked for
      // it. Leaving clears the second first and the first only when no key needs the line.
      kept = true;
      (talk ? found->second.talkLines : found->second.listenLines).insert(*line);
      (talk ? found->second.joinedTalkLines : found->second.joinedListenLines).insert(*line);
    }
  }
  if (!kept) {
    if (talk)
      partyLines_->LeaveTalk(*line, ready.talker, ready.listener.key, -1);
    else
      partyLines_->LeaveListen(*line, ready.listener, ready.micEntity, -1);
    LOG(WARNING) << tag << " DENIED (revoked mid-join): peer " << id << " party line " << *line;
    Send(socket, Json{{"error", "Not permitted to join this party line"}, {"id", *line}, {"status", "error"},
                      {"type", type}});
    return;
  }
  LOG(INFO) << tag << " SUCCESS for party line " << *line;
  Send(socket, Json{{"id", *line}, {"status", "success"}, {"type", type}});
}

// Access is not checked, so a user who has lost the right to a line can still leave it. Audio must
// still be connected, because the member is named by its keys.
void WebAudioService::leavePartyLine(const Json& message, const std::string& type, bool talk,
                                     const std::shared_ptr<BrowserSocket>& socket, std::uint32_t id) {
  const char* tag = talk ? "[LeaveTalk]" : "[LeaveListen]";
  const auto line = lineIdOrError(message, type, socket);
  if (!line) return;
  Readiness ready;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found != connections_.end()) ready = ReadinessOf(found->second);
  }
  if (!ready.ready) {
    LOG_IF(ERROR, messageLog()) << tag << " ERROR: connection not ready for party line " << *line;
    Send(socket, Json{{"status", "error"}, {"type", type}});
    return;
  }
  // The panel lets go of its own join; a key that still holds the line keeps it.
  bool keyHeld = false;
  {
    // The panel's mark is removed and the keys are consulted under one lock, so the answer fits
    // the connection as it is at that moment.
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found != connections_.end()) {
      (talk ? found->second.joinedTalkLines : found->second.joinedListenLines).erase(*line);
      keyHeld = keyHolds(found->second, talk, *line);
    }
  }
  if (keyHeld) {
    LOG(INFO) << tag << " SUCCESS for party line " << *line << "; a key still holds it";
    Send(socket, Json{{"id", *line}, {"status", "success"}, {"type", type}});
    return;
  }
  const bool left = partyLines_ && (talk ? partyLines_->LeaveTalk(*line, ready.talker, ready.listener.key, -1)
                                         : partyLines_->LeaveListen(*line, ready.listener, ready.micEntity, -1));
  if (!left) {
    LOG_IF(ERROR, messageLog()) << tag << " ERROR: PartyLineManager::" << (talk ? "LeaveTalk" : "LeaveListen")
                                << " returned false for party line " << *line;
    Send(socket, Json{{"status", "error"}, {"type", type}});
    return;
  }
  {
    // The held record is erased only after the manager has let the member go. After a failed leave
    // the line therefore still counts as held.
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found != connections_.end()) (talk ? found->second.talkLines : found->second.listenLines).erase(*line);
  }
  LOG(INFO) << tag << " SUCCESS for party line " << *line;
  Send(socket, Json{{"id", *line}, {"status", "success"}, {"type", type}});
}

void WebAudioService::setPartyLineVolume(const Json& message, const std::shared_ptr<BrowserSocket>& socket,
                                         std::uint32_t id) {
  const std::string type = "orvex.set_party_line_volume";
  // Read directly instead of through lineIdOrError, so that a single error text covers both
  // fields.
  const auto line = PartyLineIdOf(message);
  const auto volume = message.find("volume");
  if (!line || volume == message.end() || !volume->is_number()) {
    const std::string text = "Web message 'orvex.set_party_line_volume' expected integer field 'id' and number field "
                             "'volume'";
    LOG_IF(ERROR, messageLog()) << text;
    sendError(socket, type, text);
    return;
  }
  const double value = volume->get<double>();
  // Written as a negated range so that NaN fails too, since every comparison with it is false.
  // Both ends are valid: 0.0 and 1.0 pass, 1.01 does not.
  if (!(value >= 0.0 && value <= 1.0)) {
    sendError(socket, type, "Volume must be between 0.0 and 1.0");
    return;
  }
  AudioChannelKey listener{};
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    // The same condition as in ReadinessOf: without a microphone channel and a listen stream there
    // is no listener whose level could be set.
    if (found == connections_.end() || !found->second.micChannel || found->second.listenStreamId == 0) {
      // Released by hand so that the answer is not sent while connectionsLock_ is held.
      hold.unlock();
      sendError(socket, type, "No audio channel - connect audio first");
      return;
    }
    listener = {MakeEntityKey(found->second.listenStreamId, kEntityTypeWebRtcChannel), 0};
  }
  // The panel's 0 to 1 value is converted to dB here. Only this listener's level on the line is
  // adjusted; the records of held and joined lines stay as they are.
  if (partyLines_) partyLines_->AdjustListenLevel(*line, listener, orvex::PartyLineVolumeDb(value));
  Send(socket, Json{{"status", "success"}, {"type", type}});
}
