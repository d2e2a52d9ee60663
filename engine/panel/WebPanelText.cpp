// Texts on panel keys: a panel turns reception on, sends a short text on a
// key that sends, and every other panel whose user has a receiving key that
// matches it (the same party line, or each key naming the other user) gets
// it with the ids of those keys. Connections that made the ML-KEM exchange
// under a protecting role send and receive their texts sealed.
//
// When a relay to the other cores is installed and this engine is a core of a
// mesh, an accepted text is also handed to it on a thread of its own; the
// sender learns the full count from a later "orvex.text_delivered", unless the
// relay finds no other core in the mesh. A text relayed from another core is
// delivered here by the same rules.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "mesh/MeshIdentity.h"
#include "mesh/relays/MeshPartyLines.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/crypto/PanelFrameCrypto.h"
#include "panel/PanelProtocol.h"
#include "panel/WebAudioService.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "web_user.pb.h"

namespace {

using Json = nlohmann::json;
namespace pc = orvex::panel_crypto;

// A panel's message id is echoed back as at most this many bytes.
constexpr std::size_t kClientMsgIdBytes = 64;
// Text ids start at the run's start in milliseconds, capped to 43 bits, times
// 1024: ids of a later run lie above those of an earlier one.
constexpr std::int64_t kTextIdMaxMs = (std::int64_t{1} << 43) - 1;
// At the 43-bit cap the first id is (2^43 - 1) * 1024 = 2^53 - 1024, so even the highest start
// stays below 2^53.
constexpr std::uint64_t kTextIdsPerMs = 1024;
// One nanosecond short of a second, because the window is compared with a strict greater-than: a
// gap of 999,999,999 ns still counts in the old window, a gap of exactly one second opens a new
// one.
constexpr std::chrono::nanoseconds kTextRateWindow{999'999'999};

// Bits of textMessaging, tested with a mask: a key with the value 3 both sends and receives.
constexpr std::int32_t kSends = 1;
constexpr std::int32_t kReceives = 2;

bool Sends(const PanelKeyDef& key) { return (key.textMessaging & kSends) != 0; }
bool Receives(const PanelKeyDef& key) { return (key.textMessaging & kReceives) != 0; }

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Concurrent first callers wait in call_once until the seed is stored, so none of them can draw an
// id counted up from the initial 0. After that the atomic add alone keeps ids distinct and rising.
std::string NextTextId() {
  static std::once_flag started;
  static std::atomic<std::uint64_t> next{0};
  std::call_once(started, [] { next.store(WebAudioService::firstTextId(NowMs())); });
  return std::to_string(next.fetch_add(1));
}

// True for an empty text as well, since the search then finds nothing. Only these four ASCII
// characters count as blank.
bool Blank(std::string_view text) { return text.find_first_not_of(" \t\n\r") == std::string_view::npos; }

// The first bytes of a UTF-8 text, never ending inside a character.
std::string CutAtCharacter(const std::string& text, std::size_t bytes) {
  return text.substr(0, Utf8CutPoint(text, bytes));
}

// Accepts integers that fit in 32 bits and gives nullopt for everything else: 4294967295 passes,
// while 4294967296, -1, 5.0 and "5" do not.
std::optional<std::uint32_t> KeyIdOf(const Json& message) {
  const auto found = message.find("keyId");
  if (found == message.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(value);
  } else if (found->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so this branch sees negative numbers
    // and signed values built in code; the range check must come before the cast, or -1 would turn
    // into a huge key id.
    const auto value = found->get<std::int64_t>();
    if (value >= 0 && value <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

// The pointer leads into the message itself and is good only as long as that message lives. A
// missing member and one of another type both give nullptr.
const std::string* StringMember(const Json& message, const char* name) {
  const auto found = message.find(name);
  return found != message.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Looks at talk targets only: a user the key merely listens to is not someone it sends to.
bool TalksToUser(const PanelKeyDef& key, const std::string& userId) {
  return std::any_of(key.talk.begin(), key.talk.end(), [&](const PanelKeyTarget& target) {
    return target.kind == PanelKeyTarget::Kind::user && target.userId == userId;
  });
}

bool TalksToLine(const PanelKeyDef& key, std::uint32_t partyLineId) {
  return std::any_of(key.talk.begin(), key.talk.end(), [&](const PanelKeyTarget& target) {
    return target.kind == PanelKeyTarget::Kind::partyLine && target.partyLineId == partyLineId;
  });
}

void sendTextReply(const std::shared_ptr<BrowserSocket>& socket, const std::string& type,
                   const std::string& clientMsgId, const std::string& error) {
  if (!socket) return;
  Json reply{{"error", error}, {"status", "error"}, {"type", type}};
  if (!clientMsgId.empty()) reply["clientMsgId"] = clientMsgId;
  socket->send(reply.dump());
}

}  // namespace

WebAudioService::SharedLines WebAudioService::meshSharedLines() { return MeshPartyLines::Instance().SharedLines(); }

std::vector<std::uint32_t> WebAudioService::localLinesOf(const std::string& meshId) {
  return MeshPartyLines::Instance().LinesWithUuid(meshId);
}

// Returns an empty string for an acceptable text, otherwise the reason shown to the sender. Local
// and relayed texts both pass through here, so one limit holds for both. The limit is in code
// points, so a four-byte character counts once.
std::string WebAudioService::textProblem(std::string_view text) {
  // What goes into a panel frame must be UTF-8: a JSON writer refuses anything else.
  if (!pc::ValidUtf8(text)) return "The message is not UTF-8";
  if (Blank(text)) return "The message is empty";
  if (orvex::Utf8CodePoints(text) > kTextMaxCodePoints)
    return "Messages are at most " + std::to_string(kTextMaxCodePoints) + " characters";
  return {};
}

// A clock at or before the epoch yields 1, so ids never start at 0. Otherwise the time is capped
// before it is multiplied: 1000 ms gives 1,024,000.
std::uint64_t WebAudioService::firstTextId(std::int64_t milliseconds) {
  if (milliseconds <= 0) return 1;
  return static_cast<std::uint64_t>(std::min(milliseconds, kTextIdMaxMs)) * kTextIdsPerMs;
}

std::vector<std::uint32_t> WebAudioService::textRecipientKeys(const PanelKeyDef& sendingKey,
                                                              const std::string& senderUserId,
                                                              const PanelKeySet& recipientKeys,
                                                              const std::string& recipientUserId) {
  std::vector<std::uint32_t> ids;
  if (!Sends(sendingKey)) return ids;
  const bool namesRecipient = TalksToUser(sendingKey, recipientUserId);
  const auto matches = [&](const PanelKeyTarget& target) {
    switch (target.kind) {
      case PanelKeyTarget::Kind::user:
        return namesRecipient && target.userId == senderUserId;
      case PanelKeyTarget::Kind::partyLine:
        return TalksToLine(sendingKey, target.partyLineId);
      default:
        return false;
    }
  };
  // A key id is reported once even if the set holds several matching keys with that id.
  std::set<std::uint32_t> taken;
  for (const PanelKeyDef& key : recipientKeys.keys) {
    if (!Receives(key) || taken.count(key.id)) continue;
    // The recipient's side may name the line or user under talk or listen, whereas the sending key
    // counts by its talk targets alone.
    if (std::any_of(key.talk.begin(), key.talk.end(), matches) ||
        std::any_of(key.listen.begin(), key.listen.end(), matches)) {
      taken.insert(key.id);
      ids.push_back(key.id);
    }
  }
  return ids;
}

// Returns the number of panels whose socket took the frame. Frames are built under the shared lock
// and sent after it is released, so a slow send does not hold up changes to the connections.
std::uint32_t WebAudioService::deliverText(const PanelKeyDef& sendingKey, const std::string& senderUserId,
                                           const std::string& text, const std::string& msgId, std::int64_t sentAtMs,
                                           std::int32_t senderCoreId, std::optional<std::uint32_t> excludedConnection) {
  std::vector<std::pair<std::weak_ptr<BrowserSocket>, std::string>> frames;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
      // The exclusion is by connection, not by user: another panel of the same user is judged like
      // any other and can receive the text through a shared line.
      if ((excludedConnection && id == *excludedConnection) || connection.isMonitor || connection.userName.empty() ||
          !connection.keySet || !connection.textMessagesEnabled)
        continue;
      auto keyIds = textRecipientKeys(sendingKey, senderUserId, *connection.keySet, connection.userName);
      if (keyIds.empty()) continue;
      // "direct" tells whether the sending key names this user, even when the recipient's key
      // matched through a party line instead.
      Json frame{{"direct", TalksToUser(sendingKey, connection.userName)},
                 {"fromCoreId", senderCoreId},
                 {"fromName", senderUserId},
                 {"fromUserId", senderUserId},
                 {"keyIds", std::move(keyIds)},
                 {"msgId", msgId},
                 {"sentAt", sentAtMs},
                 {"status", "success"},
                 {"type", "orvex.text_message"}};
      if (connection.textCryptoOn && connection.cryptoKeys) {
        // Sealing is done per connection because each has its own text key. If it fails, this
        // panel is skipped and not counted; the text is not put into the frame in the clear.
        auto sealed = pc::Seal(connection.cryptoKeys->text_key, pc::kTextToBrowser, text);
        if (!sealed) continue;
        frame["sealed"] = std::move(*sealed);
      } else {
        frame["text"] = text;
      }
      frames.emplace_back(connection.socket, frame.dump());
    }
  }
  std::uint32_t sent = 0;
  // Only weak pointers were kept, so a panel that has gone since the frames were built is passed
  // over and left out of the count.
  for (const auto& [weakSocket, frame] : frames)
    if (const auto socket = weakSocket.lock(); socket && socket->send(frame)) ++sent;
  return sent;
}

bool WebAudioService::peerTextRequest(const PanelKeyDef& sendingKey, const SharedLines& sharedLines,
                                      audio_worker::DeliverPeerTextRequest& request) {
  // Several local lines may share one uuid, so a value already in the list is not added again.
  const auto add = [](auto* list, const std::string& value) {
    if (std::find(list->begin(), list->end(), value) == list->end()) list->Add(std::string(value));
  };
  for (const PanelKeyTarget& target : sendingKey.talk) {
    if (target.kind == PanelKeyTarget::Kind::user && !target.userId.empty()) {
      add(request.mutable_user_ids(), target.userId);
    } else if (target.kind == PanelKeyTarget::Kind::partyLine) {
      const auto shared = sharedLines.find(target.partyLineId);
      if (shared != sharedLines.end() && !shared->second.empty()) add(request.mutable_line_uuids(), shared->second);
    }
  }
  return !request.line_uuids().empty() || !request.user_ids().empty();
}

PanelKeyDef WebAudioService::peerSenderKey(const audio_worker::DeliverPeerTextRequest& request,
                                           const MeshLineLookup& lines) {
  PanelKeyDef key;
  key.id = 0;
  // Without the send bit textRecipientKeys would return no keys at all.
  key.textMessaging = kSends;
  // Each uuid names a mesh line, which may be several lines of this core:
  // the text reaches the keys of every one of them.
  std::set<std::uint32_t> taken;
  for (const std::string& uuid : request.line_uuids()) {
    // With no lookup the lines are dropped, but the named users below are still added.
    if (!lines) break;
    for (const std::uint32_t line : lines(uuid)) {
      // Two uuids may lead to the same local line, which then becomes a single target.
      if (!taken.insert(line).second) continue;
      PanelKeyTarget target;
      target.kind = PanelKeyTarget::Kind::partyLine;
      target.partyLineId = line;
      target.id = target.label = std::to_string(line);
      key.talk.push_back(std::move(target));
    }
  }
  for (const std::string& user : request.user_ids()) {
    if (user.empty()) continue;
    PanelKeyTarget target;
    target.kind = PanelKeyTarget::Kind::user;
    target.userId = target.id = target.label = user;
    key.talk.push_back(std::move(target));
  }
  return key;
}

// Returns 0 both for a refused request and for a text that reached nobody. The message id and the
// sending time are those of the originating core, so panels on all cores see the same ones.
std::uint32_t WebAudioService::deliverPeerText(const audio_worker::DeliverPeerTextRequest& request) {
  // The names go into a panel frame too, which must be UTF-8.
  if (request.from_user_id().empty() || request.msg_id().empty() || !textProblem(request.text()).empty() ||
      !pc::ValidUtf8(request.from_user_id()) || !pc::ValidUtf8(request.msg_id()))
    return 0;
  const PanelKeyDef key = peerSenderKey(request, &WebAudioService::localLinesOf);
  if (key.talk.empty()) return 0;
  // No connection is excluded: the sender's connection is on another core, and its number would
  // mean nothing here.
  const std::uint32_t count = deliverText(key, request.from_user_id(), request.text(), request.msg_id(),
                                          request.sent_at(), request.from_core_id(), std::nullopt);
  LOG(INFO) << "[Text] '" << request.from_user_id() << "' on core " << request.from_core_id() << " reached " << count
            << " panel(s) here";
  return count;
}

// Senders copy the function under the same mutex, so a replacement applies to later texts while a
// relay already running keeps the old one. An empty function turns relaying off.
void WebAudioService::setPeerTextFanOut(PeerTextFanOut fanOut) {
  std::lock_guard hold(textFanOutMutex_);
  textFanOut_ = std::move(fanOut);
}

// Handles the switch for receiving texts and treats any other type as a send. A send copies the
// connection's state, checks the request, counts it against the rate, delivers here, answers the
// sender and only then starts the relay.
void WebAudioService::handleTextMessage(std::uint32_t id, const std::string& type, const Json& message) {
  if (type == "orvex.text_messages") {
    const auto enabled = message.find("enabled");
    const bool valid = enabled != message.end() && enabled->is_boolean();
    std::shared_ptr<BrowserSocket> socket;
    {
      // Exclusive, since the flag that deliverText reads under the shared lock is written here. A
      // value that is not boolean leaves the flag as it was.
      std::unique_lock hold(connectionsLock_);
      const auto found = connections_.find(id);
      if (found == connections_.end()) return;
      socket = found->second.socket;
      if (valid) found->second.textMessagesEnabled = enabled->get<bool>();
    }
    if (!valid)
      sendTextReply(socket, type, "", "Web message 'orvex.text_messages' expected boolean field 'enabled'");
    else if (socket)
      socket->send(Json{{"enabled", enabled->get<bool>()}, {"status", "success"}, {"type", type}}.dump());
    return;
  }

  std::shared_ptr<BrowserSocket> socket;
  std::string user;
  // Holding the shared pointer keeps the key set alive to the end of this method, so the key
  // pointer found in it below stays good even if the connection goes away or gets another set.
  std::shared_ptr<const PanelKeySet> keySet;
  std::optional<pc::PanelCryptoKeys> keys;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    const AudioConnection& connection = found->second;
    socket = connection.socket;
    user = connection.userName;
    keySet = connection.keySet;
    if (connection.textCryptoOn) keys = connection.cryptoKeys;
  }
  // A missing or non-string id is no error; the replies then simply carry none.
  const std::string* givenId = StringMember(message, "clientMsgId");
  const std::string clientMsgId = givenId ? CutAtCharacter(*givenId, kClientMsgIdBytes) : std::string();
  const auto refuse = [&](const std::string& error) { sendTextReply(socket, type, clientMsgId, error); };

  if (user.empty() || !keySet) return refuse("Not connected; POST /connect first");
  const auto keyId = KeyIdOf(message);
  if (!keyId) return refuse("Web message 'orvex.text_send' expected integer field 'keyId'");
  std::string text;
  // Once keys are in use, a plain "text" member is not accepted in place of "sealed".
  if (keys) {
    const std::string* sealed = StringMember(message, "sealed");
    if (!sealed) return refuse("This connection is ML-KEM protected; send the text in 'sealed'");
    auto opened = pc::Open(keys->text_key, pc::kTextFromBrowser, *sealed);
    if (!opened) return refuse("The sealed message could not be opened");
    text = std::move(*opened);
  } else {
    const std::string* plain = StringMember(message, "text");
    if (!plain) return refuse("Web message 'orvex.text_send' expected string field 'text'");
    text = *plain;
  }
  // Checked after opening, so the limits apply to the text itself and not to its sealed form.
  if (const std::string problem = textProblem(text); !problem.empty()) return refuse(problem);
  const PanelKeyDef* key = keySet->find(*keyId);
  if (!key) return refuse("This key is not on your role");
  if (!Sends(*key)) return refuse("This key does not send text messages");
  {
    // The lock was released in between, so the connection has to be looked up again and may be
    // gone. Counting comes after all other checks, so a refused request uses up none of the
    // allowance.
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    AudioConnection& connection = found->second;
    const auto now = clock_();
    // A fixed window for each connection, opened by the first text after the last one ran out.
    // Once kTextsPerSecond texts are counted, further ones are refused until a full second has
    // passed since the window began.
    if (now - connection.textRateWindowStart > kTextRateWindow) {
      connection.textRateWindowStart = now;
      connection.textRateCount = 0;
    }
    if (connection.textRateCount >= kTextsPerSecond) {
      // Released first so that the reply is not sent while the connections are locked.
      hold.unlock();
      return refuse("Too many messages; wait a moment and send again");
    }
    ++connection.textRateCount;
  }

  const std::string msgId = NextTextId();
  const std::int64_t sentAt = NowMs();
  const std::int32_t coreId = MeshIdentity::Instance().CoreId();
  // The sender's own connection is left out, so a panel does not get back what it sent.
  const std::uint32_t delivered = deliverText(*key, user, text, msgId, sentAt, coreId, id);
  LOG(INFO) << "[Text] '" << user << "' sent a message on key " << *keyId << " to " << delivered << " panel(s)";
  // This count covers the panels of this core only.
  Json reply{{"delivered", delivered}, {"keyId", *keyId}, {"msgId", msgId},
             {"sentAt", sentAt},       {"status", "success"}, {"type", type}};
  if (!clientMsgId.empty()) reply["clientMsgId"] = clientMsgId;
  if (socket) socket->send(reply.dump());

  // Copied so that the relay runs without the mutex and cannot block setPeerTextFanOut.
  PeerTextFanOut fanOut;
  {
    std::lock_guard hold(textFanOutMutex_);
    fanOut = textFanOut_;
  }
  // Core id 0 means this engine is not a core of a mesh.
  if (!fanOut || coreId == 0) return;
  audio_worker::DeliverPeerTextRequest request;
  if (!peerTextRequest(*key, meshSharedLines(), request)) return;
  request.set_msg_id(msgId);
  request.set_sent_at(sentAt);
  request.set_from_core_id(coreId);
  request.set_from_user_id(user);
  // The opened text is passed on, because each core seals it anew with the keys of its own panels.
  request.set_text(text);
  // The thread outlives this call, so it takes everything by value. The weak pointer lets the
  // socket of a closed panel go while the relay is still waiting.
  std::thread([fanOut = std::move(fanOut), request = std::move(request), weakSocket = std::weak_ptr(socket),
               delivered] {
    // Starts at 0, so after a failed relay the sender still gets a final count, equal to the local
    // one. An empty value is kept for the case where no other core exists.
    std::optional<std::uint32_t> reached = 0;
    // An exception leaving the thread's function would end the whole process.
    try {
      reached = fanOut(request);
    } catch (const std::exception& error) {
      LOG(ERROR) << "[Text] message " << request.msg_id() << " could not be relayed: " << error.what();
    }
    if (!reached) {
      LOG(INFO) << "[Text] message " << request.msg_id() << ": no other core in the mesh, so no count follows";
      return;
    }
    LOG(INFO) << "[Text] message " << request.msg_id() << " reached " << *reached << " panel(s) on other cores";
    // The two counts add up without wrapping, as the relay sums its cores'.
    const auto total = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{delivered} + *reached, std::numeric_limits<std::uint32_t>::max()));
    // The total replaces the earlier count and is not added to it: 2 panels here and 3 elsewhere
    // are reported first as 2, then as 5.
    if (const auto socket = weakSocket.lock())
      socket->send(Json{{"delivered", total}, {"msgId", request.msg_id()}, {"type", "orvex.text_delivered"}}.dump());
  }).detach();
}
