// A browser connection's key panel: the key set built from the user's role
// (or one key per visible party line), its two rendered "orvex.keys" texts,
// and the small frames every key operation shares (keys, key state, errors).

#include <algorithm>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "mesh/MeshIdentity.h"
#include "mesh/MeshShares.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/PanelKeyFrames.h"
#include "panel/WebAudioService.h"
#include "web_users/WebUserService.h"
#include "config/WebPanelConfig.h"
#include "logging/Log.h"
#include "web_user.pb.h"

namespace {

using Json = nlohmann::json;
using PartyLines = std::map<std::uint32_t, std::shared_ptr<PartyLine>>;

bool MeshShared(const PartyLine& line, std::uint32_t id) {
  return !line.get_mesh_line_uuid().empty() || MeshShares::Instance().IsShared(kEntityTypePartyLine, id);
}

// What a build may use: the catalogue snapshot and which of its lines are
// visible to this connection.
struct BuildContext {
  const PartyLines& lines;
  std::optional<std::set<std::uint32_t>> allowed;
  const WebUserService* users = nullptr;

  const PartyLine* inCatalogue(std::uint32_t id) const {
    const auto found = lines.find(id);
    return found == lines.end() || !found->second ? nullptr : found->second.get();
  }
  const PartyLine* visible(std::uint32_t id) const {
    const PartyLine* line = inCatalogue(id);
    if (!line || line->is_panel_hidden()) return nullptr;
    if (allowed && !allowed->count(id)) return nullptr;
    return line;
  }
};

PanelKeyTarget LineTarget(const PartyLine& line, std::uint32_t id, const std::string& label) {
  PanelKeyTarget target;
  target.kind = PanelKeyTarget::Kind::partyLine;
  target.partyLineId = id;
  target.id = std::to_string(id);
  target.label = label.empty() ? line.get_label() : label;
  target.global = target.shared = MeshShared(line, id);
  return target;
}

std::optional<PanelKeyTarget> Resolve(const audio_worker::WebKeyTarget& source, bool rmkMode,
                                      const BuildContext& context) {
  switch (source.target_case()) {
    case audio_worker::WebKeyTarget::kPartyLineId: {
      const std::uint32_t id = source.party_line_id();
      const PartyLine* line = context.visible(id);
      if (!line && rmkMode) {
        line = context.inCatalogue(id);
        if (line && line->is_panel_hidden()) line = nullptr;
      }
      if (!line) return std::nullopt;
      return LineTarget(*line, id, source.label());
    }
    case audio_worker::WebKeyTarget::kWebUserId: {
      if (source.web_user_id().empty()) return std::nullopt;
      PanelKeyTarget target;
      target.kind = PanelKeyTarget::Kind::user;
      target.userId = target.id = source.web_user_id();
      target.label = source.label().empty() ? source.web_user_id() : source.label();
      target.global = context.users && context.users->isGlobalUser(source.web_user_id());
      return target;
    }
    case audio_worker::WebKeyTarget::kChannel: {
      if (rmkMode) return std::nullopt;
      const audio_worker::AudioChannel& channel = source.channel();
      PanelKeyTarget target;
      target.kind = PanelKeyTarget::Kind::channel;
      target.channel = {static_cast<std::int32_t>(channel.entity_type()), channel.session_id(),
                        channel.channel_index(), channel.core_id(), channel.label()};
      target.id = std::to_string(target.channel.entityType) + ":" + std::to_string(channel.session_id()) + ":" +
                  std::to_string(channel.channel_index()) + "@" + std::to_string(channel.core_id());
      target.label = !source.label().empty() ? source.label() : !channel.label().empty() ? channel.label() : "Channel";
      const std::int32_t self = MeshIdentity::Instance().CoreId();
      const bool local = channel.core_id() == 0 || channel.core_id() == self;
      target.shared = !local || MeshShares::Instance().IsShared(target.channel.entityType, channel.session_id());
      return target;
    }
    default:
      return std::nullopt;
  }
}

std::vector<PanelKeyTarget> ResolveAll(const google::protobuf::RepeatedPtrField<audio_worker::WebKeyTarget>& sources,
                                       bool rmkMode, const BuildContext& context) {
  std::vector<PanelKeyTarget> targets;
  for (const auto& source : sources)
    if (auto target = Resolve(source, rmkMode, context)) targets.push_back(std::move(*target));
  return targets;
}

void RoleKeys(PanelKeySet& set, const WebUserService::PanelRoleInfo& role, bool callSignals,
              const BuildContext& context) {
  set.roleKeys = true;
  std::vector<audio_worker::WebRolePage> pages = role.pages;
  std::stable_sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) {
    return std::pair(a.position(), a.page_id()) < std::pair(b.position(), b.page_id());
  });
  std::set<std::uint32_t> pageIds;
  for (const auto& page : pages) {
    set.pages.push_back({page.page_id(), page.name(), page.position()});
    pageIds.insert(page.page_id());
  }
  std::vector<audio_worker::WebRoleKey> keys = role.keys;
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return std::tuple(a.page_id(), a.position(), a.key_id()) < std::tuple(b.page_id(), b.position(), b.key_id());
  });
  std::set<std::uint32_t> missing;
  // A press, a volume, a text and a stored state name a key by its id: a
  // second key with an id already shown would press the first, so only the
  // first in display order is shown.
  std::set<std::uint32_t> keyIds;
  for (const auto& source : keys) {
    if (!keyIds.insert(source.key_id()).second) continue;
    PanelKeyDef key;
    key.id = source.key_id();
    key.label = source.label();
    key.pageId = source.page_id();
    key.position = source.position();
    key.tags.assign(source.tags().begin(), source.tags().end());
    key.allowCallSignal = callSignals && source.allow_call_signal();
    key.priority = source.priority() >= 1 && source.priority() <= 4 ? source.priority() : 2;
    const auto text = static_cast<std::int32_t>(source.text_messaging());
    key.textMessaging = text >= 1 && text <= 3 ? text : 0;
    if (source.rmk()) {
      key.rmk = true;
      key.allowCallSignal = false;
      key.textMessaging = 0;
      key.rmkTargets = ResolveAll(source.talk_targets(), true, context);
    } else {
      key.talk = ResolveAll(source.talk_targets(), false, context);
      key.listen = ResolveAll(source.listen_targets(), false, context);
    }
    if (!pageIds.count(key.pageId)) missing.insert(key.pageId);
    set.keys.push_back(std::move(key));
  }
  for (const std::uint32_t id : missing)
    set.pages.push_back({id, "Page " + std::to_string(id), static_cast<std::uint32_t>(set.pages.size())});
}

void AutomaticKeys(PanelKeySet& set, bool callSignals, const BuildContext& context) {
  // Each line's page is read once: the lines are the live ones, and one
  // renamed meanwhile would otherwise name a page the set does not have.
  struct Shown {
    std::uint32_t id;
    const PartyLine* line;
    std::string page;
  };
  std::vector<Shown> visible;
  std::set<std::string> pageNames;
  const auto take = [&](std::uint32_t id) {
    if (const PartyLine* shown = context.visible(id)) {
      visible.push_back({id, shown, shown->get_page()});
      pageNames.insert(visible.back().page);
    }
  };
  // A restricted panel's keys come from its allowed lines (ascending, as the
  // catalogue's), each looked up, not from a walk of the whole catalogue.
  if (context.allowed) {
    for (const std::uint32_t id : *context.allowed) take(id);
  } else {
    for (const auto& [id, line] : context.lines) take(id);
  }
  std::map<std::string, std::uint32_t> pageOf;
  for (const std::string& name : pageNames) {
    const auto n = static_cast<std::uint32_t>(pageOf.size());
    pageOf.emplace(name, n + 1);
    set.pages.push_back({n + 1, name, n});
  }
  std::map<std::uint32_t, std::uint32_t> nextPosition;
  for (const auto& [id, line, page] : visible) {
    PanelKeyDef key;
    key.id = id;
    key.label = line->get_label();
    key.pageId = pageOf.at(page);
    key.position = nextPosition[key.pageId]++;
    key.tags = line->get_categories();
    key.allowCallSignal = callSignals;
    const PanelKeyTarget target = LineTarget(*line, id, {});
    key.talk = {target};
    key.listen = {target};
    set.keys.push_back(std::move(key));
  }
}

Json TargetJson(const PanelKeyTarget& target) {
  static constexpr const char* kKinds[] = {"partyLine", "user", "channel"};
  return Json{{"kind", kKinds[static_cast<std::uint32_t>(target.kind)]},
              {"id", target.id},
              {"label", target.label},
              {"global", target.global},
              {"shared", target.shared}};
}

Json KeyJson(const PanelKeyDef& key) {
  static constexpr const char* kPriorities[] = {"normal", "low", "normal", "high", "critical"};
  static constexpr const char* kTexts[] = {"off", "send", "receive", "both"};
  Json talk = Json::array(), listen = Json::array();
  bool global = false;
  for (const PanelKeyTarget& target : key.rmk ? key.rmkTargets : key.talk) talk.push_back(TargetJson(target));
  for (const PanelKeyTarget& target : key.listen) listen.push_back(TargetJson(target));
  for (const auto* list : {&key.talk, &key.listen})
    for (const PanelKeyTarget& target : *list) global = global || target.global;
  Json out{{"id", key.id},
           {"label", key.label},
           {"pageId", key.pageId},
           {"position", key.position},
           {"tags", key.tags},
           {"allowCallSignal", key.allowCallSignal},
           {"priority", kPriorities[key.priority >= 1 && key.priority <= 4 ? key.priority : 0]},
           {"textMessaging", kTexts[key.textMessaging >= 1 && key.textMessaging <= 3 ? key.textMessaging : 0]},
           {"global", global},
           {"talk", std::move(talk)},
           {"listen", std::move(listen)}};
  if (key.rmk) out["rmk"] = true;
  return out;
}

}  // namespace

const PanelKeyDef* PanelKeySet::find(std::uint32_t keyId) const {
  for (const PanelKeyDef& key : keys)
    if (key.id == keyId) return &key;
  return nullptr;
}

bool PanelKeySet::canTalkOnPartyLine(std::uint32_t partyLineId) const {
  if (!roleKeys) return true;
  for (const PanelKeyDef& key : keys)
    for (const PanelKeyTarget& target : key.talk)
      if (target.kind == PanelKeyTarget::Kind::partyLine && target.partyLineId == partyLineId) return true;
  return false;
}

bool PanelKeySet::reachesPartyLine(std::uint32_t partyLineId) const {
  for (const PanelKeyDef& key : keys)
    for (const auto* list : {&key.talk, &key.listen})
      for (const PanelKeyTarget& target : *list)
        if (target.kind == PanelKeyTarget::Kind::partyLine && target.partyLineId == partyLineId) return true;
  return false;
}

bool WebAudioService::callSignalingEnabled() const {
  return settings_.webPanel.read()->data.call_signaling_enabled;
}

std::shared_ptr<const PanelKeySet> WebAudioService::buildKeySet(const std::string& user, std::uint32_t roleId,
                                                                const Allowance& allowed) const {
  if (!partyLines_) return buildKeySet(user, roleId, allowed, PartyLineCatalogue{});
  return buildKeySet(user, roleId, allowed, *partyLines_->CatalogueView());
}

std::shared_ptr<const PanelKeySet> WebAudioService::buildKeySet(const std::string& user, std::uint32_t roleId,
                                                                const Allowance& allowed,
                                                                const PartyLineCatalogue& lines) const {
  auto set = std::make_shared<PanelKeySet>();
  BuildContext context{lines, std::nullopt, nullptr};
  if (allowed) context.allowed.emplace(allowed->begin(), allowed->end());
  context.users = webUsers_.get();
  const bool callSignals = callSignalingEnabled();
  std::optional<WebUserService::PanelRoleInfo> role;
  if (webUsers_ && !user.empty()) role = webUsers_->getPanelRole(user, roleId);
  if (role) {
    set->roleId = role->roleId;
    set->roleName = role->name;
    set->roleGlobal = role->global;
    set->rmk = panelRmkOf(role->rmk);
  }
  if (role && role->hasKeys) {
    RoleKeys(*set, *role, callSignals, context);
  } else {
    AutomaticKeys(*set, callSignals, context);
  }
  renderKeyFrames(*set);
  return set;
}

void WebAudioService::renderKeyFrames(PanelKeySet& keySet) {
  Json pages = Json::array();
  for (const PanelPage& page : keySet.pages)
    pages.push_back(Json{{"id", page.id}, {"name", page.name}, {"position", page.position}});
  Json keys = Json::array(), plainKeys = Json::array();
  bool anyRmk = false;
  for (const PanelKeyDef& key : keySet.keys) {
    Json entry = KeyJson(key);
    if (key.rmk) {
      anyRmk = true;
    } else {
      plainKeys.push_back(entry);
    }
    keys.push_back(std::move(entry));
  }
  Json frame{{"type", "orvex.keys"},        {"status", "success"},         {"roleId", keySet.roleId},
             {"roleName", keySet.roleName}, {"roleGlobal", keySet.roleGlobal}, {"rmk", rmkJson(keySet.rmk)},
             {"pages", pages},              {"keys", std::move(keys)}};
  keySet.keysFrame = frame.dump();
  if (anyRmk || keySet.rmk.permission != 0) {
    frame.erase("rmk");
    frame["keys"] = std::move(plainKeys);
    keySet.plainKeysFrame = frame.dump();
  } else {
    keySet.plainKeysFrame = keySet.keysFrame;
  }
}

void WebAudioService::sendKeys(std::uint32_t connectionId, bool force) {
  // A page asking for its keys while a refresh installs new ones would
  // otherwise be able to queue the frame of the set that went after the
  // frame of the set that replaced it, and keep showing the old keys.
  std::lock_guard ordered(keysSendMutex_);
  std::shared_ptr<BrowserSocket> socket;
  std::string text;
  bool bound = false;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return;
    AudioConnection& connection = found->second;
    socket = connection.socket;
    if (force) connection.keysRequested = true;
    if (!connection.userName.empty() && connection.keySet) {
      bound = true;
      text = connection.capabilities.features.count("rmk") ? connection.keySet->keysFrame
                                                             : connection.keySet->plainKeysFrame;
      if (!force && text == connection.lastKeysFrame) return;
      connection.lastKeysFrame = text;
    }
  }
  if (!bound) {
    SendKeyError(socket, "orvex.get_keys", std::nullopt, "Not connected; POST /connect first");
  } else if (socket) {
    socket->send(text);
    countKeysFrameSent(connectionId);
  }
}

void WebAudioService::countKeysFrameSent(std::uint32_t connectionId) {
  std::unique_lock hold(connectionsLock_);
  if (const auto found = connections_.find(connectionId); found != connections_.end())
    ++found->second.keysFramesSent;
}

void WebAudioService::sendKeyState(std::uint32_t connectionId, std::uint32_t keyId) {
  std::shared_ptr<BrowserSocket> socket;
  KeyRuntime state;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return;
    socket = found->second.socket;
    if (const auto runtime = found->second.keyRuntime.find(keyId); runtime != found->second.keyRuntime.end()) {
      state.talking = runtime->second.talking;
      state.listening = runtime->second.listening;
      state.talkLatched = runtime->second.talkLatched;
      state.listenLatched = runtime->second.listenLatched;
    }
  }
  if (!socket) return;
  socket->send(Json{{"type", "orvex.key_state"},
                    {"status", "success"},
                    {"keyId", keyId},
                    {"talking", state.talking},
                    {"listening", state.listening},
                    {"talkLatched", state.talking && state.talkLatched},
                    {"listenLatched", state.listening && state.listenLatched}}
                   .dump());
}

// ---- Call signals between panels ----

namespace {

constexpr const char* kCallType = "orvex.call_signal";

// Outbound (8), inbound (9) and duplex stream (19) channels, as the API
// numbers them, are one kind of channel to a call.
std::int32_t CallChannelKind(std::int32_t entityType) {
  return entityType == 9 || entityType == 19 ? 8 : entityType;
}

bool SameCallChannel(const KeyChannel& a, const KeyChannel& b) {
  return a.sessionId == b.sessionId && a.channelIndex == b.channelIndex && a.coreId == b.coreId &&
         CallChannelKind(a.entityType) == CallChannelKind(b.entityType);
}

void SendCallFrame(const std::weak_ptr<BrowserSocket>& socket, const Json& frame) {
  if (const auto open = socket.lock()) open->send(frame.dump());
}

}  // namespace

std::vector<std::uint32_t> WebAudioService::callRecipientKeys(const PanelKeyDef& callerKey,
                                                              const std::string& callerUserId,
                                                              const PanelKeySet& recipientKeySet,
                                                              const std::string& recipientUserId, bool* direct) {
  const auto answers = [&](const PanelKeyTarget& target) {
    if (target.kind == PanelKeyTarget::Kind::user) return target.userId == callerUserId;
    for (const PanelKeyTarget& talk : callerKey.talk) {
      if (talk.kind != target.kind) continue;
      if (target.kind == PanelKeyTarget::Kind::partyLine && talk.partyLineId == target.partyLineId) return true;
      if (target.kind == PanelKeyTarget::Kind::channel && SameCallChannel(talk.channel, target.channel)) return true;
    }
    return false;
  };
  std::vector<std::uint32_t> keys;
  for (const PanelKeyDef& key : recipientKeySet.keys)
    if (!key.listen.empty() && std::any_of(key.listen.begin(), key.listen.end(), answers)) keys.push_back(key.id);
  if (direct)
    *direct = std::any_of(callerKey.talk.begin(), callerKey.talk.end(), [&](const PanelKeyTarget& target) {
      return target.kind == PanelKeyTarget::Kind::user && target.userId == recipientUserId;
    });
  return keys;
}

void WebAudioService::callSignal(std::uint32_t connectionId, std::uint32_t keyId, bool active) {
  std::shared_ptr<BrowserSocket> socket;
  std::string userId;
  std::shared_ptr<const PanelKeySet> set;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end() || found->second.closing) return;
    socket = found->second.socket;
    userId = found->second.userName;
    if (!userId.empty()) set = found->second.keySet;
  }
  std::vector<std::string> previous;
  {
    std::lock_guard hold(callsMutex_);
    for (const auto& [id, call] : calls_)
      if (call.fromConnection == connectionId && call.keyId == keyId) previous.push_back(id);
  }
  for (const std::string& id : previous) endCall(id, {});
  if (!active) return;

  const PanelKeyDef* key = set ? set->find(keyId) : nullptr;
  const char* refusal = !callSignalingEnabled()   ? "Call signaling is disabled on this core"
                        : !key                    ? "This key is not on your role"
                        : !key->allowCallSignal ? "This key does not allow call signals"
                                                  : nullptr;
  if (!refusal) {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end() || found->second.closing) return;
    AudioConnection& connection = found->second;
    const auto now = clock_();
    if (now - connection.callRateWindowStart >= std::chrono::seconds(1)) {
      connection.callRateWindowStart = now;
      connection.callRateCount = 0;
    }
    if (connection.callRateCount >= kCallsPerSecond)
      refusal = "Too many calls; wait a moment and call again";
    else
      ++connection.callRateCount;
  }
  if (refusal) {
    SendKeyError(socket, kCallType, keyId, refusal);
    return;
  }
  ActiveCall call;
  call.callId = generateConnToken().substr(0, 32);
  if (call.callId.empty()) call.callId = std::to_string(connectionId) + "-" + std::to_string(keyId);
  call.fromConnection = connectionId;
  call.keyId = keyId;
  call.fromUserId = userId;
  call.callerSocket = socket;
  call.expiresAt = clock_() + kCallLifetime;
  // The key set each recipient was reached by.
  std::unordered_map<std::uint32_t, std::shared_ptr<const PanelKeySet>> recipientKeys;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, other] : connections_) {
      if (id == connectionId || other.isMonitor || other.closing || other.userName.empty() || !other.keySet ||
          !other.keysRequested)
        continue;
      bool direct = false;
      const std::vector<std::uint32_t> keys = callRecipientKeys(*key, userId, *other.keySet, other.userName, &direct);
      if (keys.empty() && !direct) continue;
      recipientKeys.emplace(id, other.keySet);
      call.recipients.push_back({id, other.socket,
                                 Json{{"type", kCallType},
                                      {"status", "success"},
                                      {"callId", call.callId},
                                      {"fromUserId", userId},
                                      {"fromName", userId},
                                      {"keyIds", keys},
                                      {"direct", direct},
                                      {"active", true}}});
    }
  }
  for (const CallRecipient& recipient : call.recipients) SendCallFrame(recipient.socket, recipient.frame);
  LOG(INFO) << "[CallSignal] '" << userId << "' calls on key " << keyId << " (" << call.recipients.size()
            << " live recipient(s))";
  const std::string id = call.callId;
  std::vector<std::uint32_t> recipients;
  for (const CallRecipient& recipient : call.recipients) recipients.push_back(recipient.connectionId);
  {
    std::lock_guard hold(callsMutex_);
    calls_[id] = std::move(call);
  }
  // A socket that closed meanwhile had its calls let go before this one was
  // listed: a closed caller's call ends here instead of ringing until it
  // expires, and a closed recipient leaves it. Likewise a review that ran
  // meanwhile did not see this call: when the caller's binding or keys, or a
  // recipient's keys, changed since they were read, the calls are reviewed
  // again.
  bool callerGone = false;
  bool keysChanged = false;
  std::unordered_set<std::uint32_t> gone;
  {
    std::shared_lock hold(connectionsLock_);
    const auto isGone = [&](std::uint32_t connection) {
      const auto found = connections_.find(connection);
      return found == connections_.end() || found->second.closing;
    };
    callerGone = isGone(connectionId);
    if (!callerGone) {
      const AudioConnection& caller = connections_.find(connectionId)->second;
      keysChanged = caller.userName != userId || caller.keySet != set;
    }
    for (const std::uint32_t recipient : recipients) {
      if (isGone(recipient)) {
        gone.insert(recipient);
      } else if (connections_.find(recipient)->second.keySet != recipientKeys[recipient]) {
        keysChanged = true;
      }
    }
  }
  if (callerGone) {
    endCall(id, {});
    return;
  }
  if (!gone.empty()) {
    std::lock_guard hold(callsMutex_);
    if (const auto found = calls_.find(id); found != calls_.end())
      std::erase_if(found->second.recipients,
                    [&](const CallRecipient& recipient) { return gone.count(recipient.connectionId) > 0; });
  }
  if (keysChanged) reviewCalls();
}

void WebAudioService::reviewCalls() {
  struct Peer {
    std::string userId;
    std::shared_ptr<const PanelKeySet> keySet;
    bool eligible = false;
  };
  std::unordered_map<std::uint32_t, Peer> peers;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
      Peer peer{connection.userName, connection.userName.empty() ? nullptr : connection.keySet, false};
      peer.eligible = !connection.isMonitor && !peer.userId.empty() && peer.keySet && connection.keysRequested;
      peers.emplace(id, std::move(peer));
    }
  }
  const bool enabled = callSignalingEnabled();
  std::vector<std::pair<std::weak_ptr<BrowserSocket>, Json>> frames;
  std::vector<std::pair<std::string, std::string>> ending;
  std::size_t dropped = 0;
  {
    std::lock_guard hold(callsMutex_);
    for (auto& [callId, call] : calls_) {
      const auto caller = peers.find(call.fromConnection);
      const Peer* from = caller == peers.end() ? nullptr : &caller->second;
      const PanelKeyDef* key = from && from->keySet ? from->keySet->find(call.keyId) : nullptr;
      // A caller's browser bound since to another user's sign-in no longer
      // holds the caller: its call would go on naming them, and reach the
      // keys that listen to the new user.
      const char* reason = !enabled ? "Call signaling was turned off on this core"
                           : !from || from->userId.empty() || from->userId != call.fromUserId
                               ? "The caller is no longer signed in"
                           : !key                             ? "The calling key is no longer on the caller's role"
                           : !key->allowCallSignal            ? "The calling key no longer allows call signals"
                                                              : nullptr;
      if (reason) {
        ending.emplace_back(callId, reason);
        continue;
      }
      std::vector<CallRecipient> kept;
      for (CallRecipient& recipient : call.recipients) {
        const auto found = peers.find(recipient.connectionId);
        bool direct = false;
        std::vector<std::uint32_t> keys;
        if (found != peers.end() && found->second.eligible)
          keys = callRecipientKeys(*key, from->userId, *found->second.keySet, found->second.userId, &direct);
        if (keys.empty() && !direct) {
          Json gone = recipient.frame;
          gone["active"] = false;
          gone["reason"] = "You no longer receive this call";
          frames.emplace_back(recipient.socket, std::move(gone));
          ++dropped;
          continue;
        }
        const Json keyIds = keys;
        if (recipient.frame.value("keyIds", Json::array()) != keyIds || recipient.frame.value("direct", false) != direct) {
          recipient.frame["keyIds"] = keyIds;
          recipient.frame["direct"] = direct;
          frames.emplace_back(recipient.socket, recipient.frame);
        }
        kept.push_back(std::move(recipient));
      }
      call.recipients = std::move(kept);
    }
  }
  for (const auto& [socket, frame] : frames) SendCallFrame(socket, frame);
  if (dropped != 0) LOG(INFO) << "[CallSignal] " << dropped << " recipient(s) no longer receive their call";
  for (const auto& [callId, reason] : ending) endCall(callId, reason);
}

void WebAudioService::endCall(const std::string& callId, const std::string& reason) {
  ActiveCall call;
  {
    std::lock_guard hold(callsMutex_);
    const auto found = calls_.find(callId);
    if (found == calls_.end()) return;
    call = std::move(found->second);
    calls_.erase(found);
  }
  for (CallRecipient& recipient : call.recipients) {
    recipient.frame["active"] = false;
    if (!reason.empty()) recipient.frame["reason"] = reason;
    SendCallFrame(recipient.socket, recipient.frame);
  }
  if (!reason.empty())
    SendCallFrame(call.callerSocket, Json{{"type", kCallType},
                                          {"status", "success"},
                                          {"callId", call.callId},
                                          {"keyId", call.keyId},
                                          {"outgoing", true},
                                          {"active", false},
                                          {"reason", reason}});
  LOG(INFO) << "[CallSignal] Call " << call.callId << " from '" << call.fromUserId << "' ended"
            << (reason.empty() ? std::string() : ": " + reason);
}

void WebAudioService::expireCalls() {
  std::vector<std::string> expired;
  {
    const auto now = clock_();
    std::lock_guard hold(callsMutex_);
    for (const auto& [id, call] : calls_)
      if (call.expiresAt <= now) expired.push_back(id);
  }
  for (const std::string& id : expired) endCall(id, {});
}

std::vector<WebAudioService::CallView> WebAudioService::liveCalls() const {
  std::vector<CallView> views;
  std::lock_guard hold(callsMutex_);
  for (const auto& [id, call] : calls_) {
    CallView view{id, call.fromConnection, call.keyId, {}};
    for (const CallRecipient& recipient : call.recipients) view.recipientConnections.push_back(recipient.connectionId);
    std::sort(view.recipientConnections.begin(), view.recipientConnections.end());
    views.push_back(std::move(view));
  }
  return views;
}
