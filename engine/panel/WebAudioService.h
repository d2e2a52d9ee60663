#pragma once

// The browser panel service: every browser's panel websocket becomes a
// connection with a token and one WebRTC peer on the shared panel UDP port;
// the browser's offer waits (at most 3 s) until "/connect" binds the token to
// a sign-in, role and allowance, which the service then keeps current through
// role switches, logouts, revocations, renames and access changes.
//
// Threads: each websocket's worker runs its handlers; the WebRTC layer's
// threads run the peer callbacks; the service owns the admission thread
// (held offers, every 250 ms) and the levels thread (level meters and the
// pushes of changed lists, 125 ms after the end of its previous tick). Lock order: keyMutex, then connectionsLock,
// then the web-user service's lock. No party-line, stream, socket or peer
// call runs with connectionsLock held exclusively.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/AudioChannelKey.h"
#include "common/EntityKey.h"
#include "partylines/PartyLineMembersSnapshot.h"
#include "panel/AudioConnection.h"
#include "panel/LineMembers.h"
#include "common/SourceBudget.h"
#include "common/SourceBudgets.h"
#include "web_users/AccessChange.h"
#include "web_users/PanelPartyLines.h"
#include "web_users/PanelSession.h"
#include "web_users/RoleLines.h"
#include "partylines/KeyStateStore.h"
#include "web_users/WebAudioHooks.h"
#include "config/EngineConfigs.h"

class AudioChannel;
class AudioChannelManager;
class BrowserSocket;
class OutboundStreamManager;
class PartyLine;
class PartyLineManager;
class WebUserService;

namespace audio_worker {
class DeliverPeerRmkRequest;
class DeliverPeerTextRequest;
class GetPanelKeyStatesResponse;
class RemoteMicKillResponse;
class PanelKeyStatesView;
class MeshLineMember;
class PartyLineTranscriptEvent;
}  // namespace audio_worker

namespace orvex::stt {
class PartyLineTranscriptionManager;
}  // namespace orvex::stt

// One party-line leave decided under the connection lock, made after it.
struct DeferredLeave {
  bool talk = false;
  std::uint32_t partyLineId = 0;
  AudioChannelKey channel{};
  EntityKey paired = 0;
};

// The "orvex.get_party_lines" frame for an allowance (absent: every line
// offered to panels), with each line's transcription from the test.
nlohmann::json BuildPartyLinesFrame(const std::shared_ptr<PartyLineManager>& partyLines,
                                    const std::optional<std::vector<std::uint32_t>>& allowed,
                                    const std::function<bool(std::uint32_t)>& transcribed);
// Builds that frame and sends it to the socket when it is still there.
void SendClientPartyLines(const std::weak_ptr<BrowserSocket>& socket, const std::shared_ptr<PartyLineManager>& partyLines,
                          const std::optional<std::vector<std::uint32_t>>& allowed,
                          const std::function<bool(std::uint32_t)>& transcribed);

class WebAudioService : public std::enable_shared_from_this<WebAudioService> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Allowance = std::optional<std::vector<std::uint32_t>>;
  static constexpr std::chrono::nanoseconds kHoldTime{3'000'000'000};
  // The candidates kept with a held offer: a browser gathers a few dozen at
  // most, and a socket nobody signed in for must not fill the engine's memory
  // with them for the 3 s of the hold. Those past it are dropped.
  static constexpr std::size_t kMaxHeldCandidates = 64;
  static constexpr std::chrono::milliseconds kAdmissionTick{250};
  // A connection nobody binds (signs in for, or opens as a monitor) within
  // this time is closed: pings it answers do not keep it.
  static constexpr std::chrono::seconds kBindDeadline{30};
  // The largest frame a socket may send before it is bound (its offer, the
  // ML-KEM hello, a monitor sign-in), and once bound (an SDP offer with video
  // and every candidate fits well within it).
  static constexpr std::size_t kUnboundFrameLimit = 16 * 1024;
  static constexpr std::size_t kBoundFrameLimit = 64 * 1024;
  static constexpr std::chrono::milliseconds kLevelTick{125};
  using PanelSession = ::PanelSession;
  using MeshMembers = std::vector<audio_worker::MeshLineMember>;
  using RemoteMembers = std::function<MeshMembers(std::uint32_t)>;
  using KeyLevelFrames = std::vector<std::pair<std::weak_ptr<BrowserSocket>, std::string>>;

  WebAudioService(orvex::EngineConfigs settings, std::shared_ptr<OutboundStreamManager> outboundStreams,
                  std::shared_ptr<AudioChannelManager> channels, std::shared_ptr<PartyLineManager> partyLines,
                  std::shared_ptr<WebUserService> webUsers, Clock clock = {},
                  std::chrono::milliseconds levelTick = kLevelTick);
  ~WebAudioService();
  WebAudioService(const WebAudioService&) = delete;
  WebAudioService& operator=(const WebAudioService&) = delete;

  // The callbacks the web-user service reaches this service through.
  static WebAudioHooks HooksFor(const std::shared_ptr<WebAudioService>& service);

  // Lifecycle.
  // Ends every connection (its party lines, listen stream, microphone and
  // peer) and the service's threads; once, on the owner's thread, before it
  // lets go. A callback of a packet, track or socket thread holds the
  // service only for the call, and the last of those must never be the one
  // that runs this: a listen stream's sending thread would wait for itself.
  // The destructor calls it when the owner did not.
  void shutdown();
  void closeAllBrowserConnections();
  void beginReload();
  void endReload();
  static std::string reloadingFrame();
  static std::string generateConnToken();

  // Connections.
  void acceptSocket(std::shared_ptr<BrowserSocket> socket);
  void onMessage(std::uint32_t connectionId, const std::string& text);

  // The panel protocol's message families.
  static bool isPartyLineMessage(const std::string& type);
  static bool isKeyMessage(const std::string& type);
  static bool isVideoMessage(const std::string& type);
  static bool isTextMessage(const std::string& type);
  static bool isCryptoMessage(const std::string& type);
  static bool isRmkMessage(const std::string& type);

  // The name of an entity whose channel carries no label (a tone's), for
  // member lists and speakers; empty when it has none. Set by the engine.
  using EntityNames = std::function<std::string(AudioChannelKey)>;
  void setEntityNames(EntityNames names);

  // Connection views and monitor connections.
  void setConnectionPath(std::uint32_t connectionId, const orvex::PanelConnectionPath& path);
  ConnectionCounts connectionCounts() const;
  std::vector<PanelSession> panelSessions() const;
  std::unordered_map<std::uint32_t, std::string> sessionUsers() const;
  // Empty on success, else why not.
  std::string monitorListen(std::uint32_t connectionId, AudioChannelKey source, float gainDb);
  void monitorStop(std::uint32_t connectionId);

  // Party-line list, levels and transcripts.
  void broadcastPartyLines();
  bool partyLineTranscribed(std::uint32_t partyLineId) const;
  void setPartyLineLevels(std::uint32_t connectionId, bool enabled);
  void setPartyLineTranscriptions(std::shared_ptr<orvex::stt::PartyLineTranscriptionManager> manager);
  void onTranscriptEvent(const audio_worker::PartyLineTranscriptEvent& event);
  void setTranscriptSubscription(std::uint32_t connectionId, bool enabled, bool partials);
  // One tick of the levels thread (also run by tests).
  void levelsTick();

  // Party-line member lists.
  void sendPartyLineMembers(std::uint32_t connectionId, std::uint32_t partyLineId);
  LineMemberContext lineMemberContext(std::uint32_t connectionId, std::uint32_t partyLineId,
                                      std::map<std::string, orvex::PanelAudioHealth>* health,
                                      std::weak_ptr<BrowserSocket>* socket, bool* permitted) const;
  static std::vector<LineMemberRow> lineMemberRows(const PartyLineMembersSnapshot& snapshot,
                                                   const LineMemberContext& context);
  static void mergeRemoteMembers(std::vector<LineMemberRow>& rows, const MeshMembers& members);
  MeshMembers meshLineMembers(std::uint32_t partyLineId) const;
  void setRemoteLineMembers(RemoteMembers provider);
  std::string speakerName(AudioChannelKey key) const;

  // Held offers.
  bool holdOffer(std::uint32_t connectionId, const nlohmann::json& offer);
  // Closes the unbound connections older than kBindDeadline (the admission thread's tick).
  void closeUnboundPastDeadline(std::chrono::steady_clock::time_point now);
  bool holdCandidate(std::uint32_t connectionId, const nlohmann::json& candidate);
  void releaseHeldOffer(std::uint32_t connectionId);
  // One pass of the admission thread at this time.
  void admitHeldOffers(std::chrono::steady_clock::time_point now);
  // Why no media path to this core can exist for a browser given this answer
  // (its SDP with the candidates, and the connected endpoints trickled after
  // it) and these ICE servers, or empty when one may: the host has no
  // interface but loopback, every address the answer names is a loopback one
  // (which browsers do not call), and the browser is given no TURN relay.
  static std::string noMediaPathReason(const std::string& answerSdp,
                                       const std::vector<orvex::IceEndpoint>& connected,
                                       const std::vector<std::string>& iceServerUrls, bool onlyLoopbackInterfaces);

  // Binding.
  int bindConnection(const std::string& token, const std::string& user, std::uint32_t roleId, const Allowance& allowed,
                     const std::string& sessionTag, const std::string& clientKind,
                     const ClientCapabilities& capabilities);
  void rebindSession(const std::string& sessionTag, const std::string& user, std::uint32_t roleId,
                     const Allowance& allowed);
  // The sign-in session ended (however it ended: logout, expiry, a password
  // change, the account's revocation or removal, its end on another core):
  // its connections are unbound, the user's stored talk latches that no other
  // panel of hers holds are released, her other panels are told of each key
  // that changed, then the session's sockets are closed (1008 with the
  // reason), so that no panel keeps listening or talking on a sign-in that is
  // over, shows a latch that is gone, or is given it back at the next sign-in.
  void closeSession(const std::string& sessionTag, const std::string& user, const std::string& reason);
  // The user's stored talk latches except those her bound panels hold are
  // cleared; each such key and each of keys (role id, key id) is synced to her
  // panels on its role. Takes keyMutex_.
  void releaseTalkLatches(const std::string& user, std::set<std::pair<std::uint32_t, std::uint32_t>> keys);
  void revokeUser(const std::string& user, const std::string& keepSessionTag);
  // The account was deleted or reset: revokeUser, then each of its sockets is
  // closed (1008 with the removal's sign-out reason), so that the page signs in anew.
  void removeUser(const std::string& user);
  // Unbinds the user's connections that select picks. tellOthers false: the
  // caller tells the user's other panels of the released keys itself, once
  // it has changed the stored latches (closeSession).
  void revokeConnections(const std::string& user, const std::function<bool(const AudioConnection&)>& select,
                         bool tellOthers = true);
  static std::set<std::pair<std::uint32_t, std::uint32_t>> heldTalkLatches(
      const std::vector<std::pair<std::uint32_t, std::unordered_map<std::uint32_t, KeyRuntime>>>& held);
  void renameUsers(const std::map<std::string, std::string>& renames);
  // Every bound connection's access worked out again; its list is pushed on the next tick.
  void reapplyBoundPeerAccess();
  // The same for the connections the change reaches only: those of the users
  // it names and of the users holding the roles it names (every bound one
  // when it says everything). The stored key states of those users and roles
  // are pruned on the next tick, after their connections' keys.
  void reapplyBoundPeerAccess(const AccessChange& change);
  // The bound, non-monitor connections the change reaches.
  std::set<std::uint32_t> connectionsReachedBy(const AccessChange& change) const;
  // Whether the connection's keys talk or listen to one of the users.
  static bool keysNameAUser(const AudioConnection& connection, const std::set<std::string>& users);
  void pruneBoundPeersToAccess();
  void rebindMemberIdentities();
  void onChannelReleased(const AudioChannel& channel);

  // Party-line views and media profiles.
  PanelPartyLines getPanelPartyLines() const;
  std::unordered_map<std::uint32_t, std::string> getPartyLineNames() const;
  // After a party-line list went to the connection other than by a push.
  void partyListSentElsewhere(std::uint32_t connectionId);
  // A line's name looked up when asked, over the catalogue as it is now.
  PartyLineNameOf partyLineNameOf() const;
  orvex::panel_media::Resolved mediaProfileFor(std::uint32_t connectionId) const;
  orvex::panel_media::VideoCodec videoCodecFor(std::uint32_t connectionId,
                                               const orvex::panel_media::Resolved& resolved) const;
  void applyMediaProfile(std::uint32_t connectionId);
  void refreshMediaProfiles();

  // Panel keys: the key set of a binding, its frames, presses and releases
  // with their routes, volumes and the sync of a user's other panels, the
  // restore of stored keys and the administrators' view.
  std::shared_ptr<const PanelKeySet> buildKeySet(const std::string& user, std::uint32_t roleId,
                                                 const Allowance& allowed) const;
  // The same over a copy of the catalogue the caller took (one for many connections).
  using PartyLineCatalogue = std::map<std::uint32_t, std::shared_ptr<PartyLine>>;
  std::shared_ptr<const PanelKeySet> buildKeySet(const std::string& user, std::uint32_t roleId,
                                                 const Allowance& allowed, const PartyLineCatalogue& lines) const;
  static void renderKeyFrames(PanelKeySet& keySet);
  void sendKeys(std::uint32_t connectionId, bool force);
  // Counts a keys frame handed to the connection's socket (see
  // AudioConnection::keysFramesSent); takes connectionsLock_.
  void countKeysFrameSent(std::uint32_t connectionId);
  void sendKeyState(std::uint32_t connectionId, std::uint32_t keyId);
  void handleKeyMessage(std::uint32_t connectionId, const std::string& type, const nlohmann::json& message);
  KeyOutcome keyActivate(std::uint32_t connectionId, std::uint32_t keyId, bool isTalk, bool active,
                         key_states::Press press);
  void executeRouteAdds(std::uint32_t connectionId, std::uint32_t keyId, const std::vector<KeyRoute>& routes);
  // The other browsers' keys that are talking to or listening to this
  // connection's user are routed to this connection too, once it is bound and
  // its audio is up: a key names a user, not the browsers the user had open
  // when it was pressed. Adds only what is not routed already.
  void routeKeysTargetingUser(std::uint32_t connectionId);
  // Takes out of the other connections' keys the crosspoints made to or from
  // this connection for a key naming its user (its user is about to change);
  // the routes, by (connection, key), are for executeRouteRemoves. The keys
  // mutex and the connections' exclusive lock are held.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<KeyRoute>>> takePeerRoutesLocked(
      std::uint32_t connectionId);
  void executeRouteRemoves(std::uint32_t connectionId, std::uint32_t keyId, const std::vector<KeyRoute>& routes);
  // Lets go of the selected keys of the connection (endReleasedKeys).
  void releaseKeys(std::uint32_t connectionId, const std::function<bool(std::uint32_t)>& select, bool sendStates,
                   bool tellOthers = true);
  KeyOutcome setKeyVolume(std::uint32_t connectionId, std::uint32_t keyId, double volume);
  void setMemberVolume(std::uint32_t connectionId, const nlohmann::json& message);
  std::vector<std::uint32_t> broadcastMemberVolume(std::uint32_t connectionId, const std::string& userId,
                                                   const std::string& memberKey, double volume);
  std::vector<std::uint32_t> broadcastKeySync(std::uint32_t connectionId, const std::string& userId,
                                              std::uint32_t roleId, std::uint32_t keyId);
  static std::vector<nlohmann::json> keyChangeSyncs(const PanelKeySet& oldSet, const PanelKeySet& newSet,
                                                    const key_states::StoredKeys& storedKeys);
  // Adds to a key sync frame for the recipient whether another of the user's
  // live panels on the role has the key latched ("talkLatchedElsewhere") or
  // listening ("listeningElsewhere"), and the devices whose panels talk on it
  // now, latched or held ("talkingOn", their names): the stored state alone
  // says nothing of another device. Called with connectionsLock_ held.
  void markElsewhereLocked(nlohmann::json& frame, std::uint32_t recipient, const std::string& userId,
                           std::uint32_t roleId, std::uint32_t keyId) const;
  void sendRolesChanged(std::uint32_t connectionId);
  void maybeSendKeyRestore(std::uint32_t connectionId);
  // Tells a connection just given its stored keys which of them talk on the
  // user's other panels now (one "orvex.key_sync" each, with "talkingOn").
  void sendTalkingElsewhere(std::uint32_t connectionId, const std::shared_ptr<BrowserSocket>& socket,
                            const std::string& userId, const PanelKeySet& set, const std::set<std::uint32_t>& keyIds);
  void panelKeyStates(const std::string& userId, audio_worker::GetPanelKeyStatesResponse* response) const;
  static void fillKeyStatesView(const PanelKeySet& keySet,
                                const std::unordered_map<std::uint32_t, KeyRuntime>* runtimeStates,
                                const key_states::StoredKeys* storedKeys, audio_worker::PanelKeyStatesView* view);
  KeyLevelFrames buildKeyLevelFrames(const std::map<std::uint32_t, float>& partyLineLevels);
  void clearKeyLevelCache();
  bool callSignalingEnabled() const;

  // Panel encryption: the ML-KEM-768 hello and the role's protection; false
  // when the connection is gone or was refused.
  bool applyPanelEncryption(std::uint32_t connectionId, bool decisionDue);
  void handleCryptoMessage(std::uint32_t connectionId, const std::string& type, const nlohmann::json& message);
  static std::string requiredMessageFor(const std::string& clientKind);

  // Texts on panel keys: reception, texts sent on a key (plain or sealed),
  // their delivery to this core's panels, and the relay to and from the
  // other cores of the mesh.
  // What the other cores delivered; none when there is no other core, and
  // then no "orvex.text_delivered" follows.
  using PeerTextFanOut = std::function<std::optional<std::uint32_t>(const audio_worker::DeliverPeerTextRequest&)>;
  // Local party line id to its mesh id.
  using SharedLines = std::map<std::uint32_t, std::string>;
  // A mesh line id to the local party lines that carry it.
  using MeshLineLookup = std::function<std::vector<std::uint32_t>(const std::string&)>;
  // The party lines this core shares with the mesh.
  static SharedLines meshSharedLines();
  // Every local party line that carries a mesh id (one mesh line may be several here).
  static std::vector<std::uint32_t> localLinesOf(const std::string& meshId);
  static constexpr std::size_t kTextMaxCodePoints = 1000;
  static constexpr std::uint32_t kTextsPerSecond = 5;
  // Why a text may not reach the panels, empty when it may: one judgement for
  // a text a panel sends and for one another core relays here.
  static std::string textProblem(std::string_view text);
  void handleTextMessage(std::uint32_t connectionId, const std::string& type, const nlohmann::json& message);
  static std::vector<std::uint32_t> textRecipientKeys(const PanelKeyDef& sendingKey, const std::string& senderUserId,
                                                      const PanelKeySet& recipientKeys,
                                                      const std::string& recipientUserId);
  // The count of panels the text was sent to; the excluded connection gets nothing.
  std::uint32_t deliverText(const PanelKeyDef& sendingKey, const std::string& senderUserId, const std::string& text,
                            const std::string& msgId, std::int64_t sentAtMs, std::int32_t senderCoreId,
                            std::optional<std::uint32_t> excludedConnection);
  static bool peerTextRequest(const PanelKeyDef& sendingKey, const SharedLines& sharedLines,
                              audio_worker::DeliverPeerTextRequest& request);
  static PanelKeyDef peerSenderKey(const audio_worker::DeliverPeerTextRequest& request, const MeshLineLookup& lines);
  std::uint32_t deliverPeerText(const audio_worker::DeliverPeerTextRequest& request);
  void setPeerTextFanOut(PeerTextFanOut fanOut);
  static std::uint64_t firstTextId(std::int64_t milliseconds);

  // ---- Call signals, talk kill, remote mic kill, key refresh and close ----
  // A call light from a key to the browsers whose keys listen to what it
  // talks to (or whose user it names); no audio, no routes. Live until the
  // caller lets go or presses again, the caller's browser closes, 30 s pass
  // or a review finds that it no longer holds.
  struct CallRecipient {
    std::uint32_t connectionId = 0;
    std::weak_ptr<BrowserSocket> socket;
    // The last "orvex.call_signal" object sent to it.
    nlohmann::json frame;
  };
  struct ActiveCall {
    std::string callId;
    std::uint32_t fromConnection = 0;
    std::uint32_t keyId = 0;
    std::string fromUserId;
    std::weak_ptr<BrowserSocket> callerSocket;
    std::vector<CallRecipient> recipients;
    std::chrono::steady_clock::time_point expiresAt{};
  };
  struct CallView {
    std::string callId;
    std::uint32_t fromConnection = 0;
    std::uint32_t keyId = 0;
    std::vector<std::uint32_t> recipientConnections;  // ascending
  };
  static constexpr std::chrono::seconds kCallLifetime{30};
  // Calls one connection may start in a second: each reaches every
  // recipient's panel, so a pressing loop would otherwise flood them until
  // their sockets are closed for reading too slowly.
  static constexpr std::uint32_t kCallsPerSecond = 10;
  void callSignal(std::uint32_t connectionId, std::uint32_t keyId, bool active);
  // The recipient's keys (in set order) that answer a call from the key;
  // direct, when given, says whether the call names the recipient's user.
  static std::vector<std::uint32_t> callRecipientKeys(const PanelKeyDef& callerKey, const std::string& callerUserId,
                                                      const PanelKeySet& recipientKeySet,
                                                      const std::string& recipientUserId, bool* direct);
  void reviewCalls();
  // An empty reason ends the call without one.
  void endCall(const std::string& callId, const std::string& reason);
  void expireCalls();
  std::vector<CallView> liveCalls() const;

  // Talk kill: turns off the talk keys and direct party-line talk the filters
  // select, undoes their routes and stored latches and tells the browsers.
  using KillConnectionFilter = std::function<bool(std::uint32_t, const AudioConnection&)>;
  using KillKeyFilter = std::function<bool(std::uint32_t, const AudioConnection&, std::uint32_t, const KeyRuntime&)>;
  using KillLineFilter = std::function<bool(std::uint32_t, const AudioConnection&, std::uint32_t)>;
  RmkResult killTalk(const KillConnectionFilter& connectionFilter, const KillKeyFilter& keyFilter,
                     const KillLineFilter& lineFilter, const RmkOrigin& origin, const RmkScope& scope,
                     const std::string* scopeText);
  static nlohmann::json rmkKilledFrame(const std::vector<std::uint32_t>& keyIds, const RmkOrigin& origin,
                                       const RmkScope& scope, const std::string* scopeText);
  // The outbound stream service removed source from destination, which these
  // keys and party lines held: the keys let go of it. Returns how many.
  unsigned unlatchCrosspoint(AudioChannelKey source, AudioChannelKey destination,
                             const std::vector<std::pair<std::uint32_t, std::uint32_t>>& panelKeys,
                             const std::vector<std::uint32_t>& lines);
  // Remote mic kill: why this engine cannot serve the scope (empty when it
  // can), the kill here, and its ways in (the panel message, RMK keys, the
  // API and automation, other cores) with the summed answers.
  std::string rmkScopeProblem(const RmkScope& scope) const;
  RmkResult remoteMicKill(const RmkScope& scope, const RmkOrigin& origin);
  void handleRmkMessage(std::uint32_t connectionId, const nlohmann::json& message);
  KeyOutcome pressRmkKey(std::uint32_t connectionId, const PanelKeyDef& key, bool pressed);
  bool rmkAllowed(std::uint32_t connectionId, std::shared_ptr<BrowserSocket>* socket, std::string* userId,
                  std::shared_ptr<const PanelKeySet>* keySet, std::string* error);
  audio_worker::RemoteMicKillResponse performRmk(const RmkScope& scope, const RmkOrigin& origin, bool localOnly,
                                                 bool notify);
  void completeRmk(const std::vector<std::pair<RmkScope, RmkResult>>& results, const RmkOrigin& origin,
                   const std::weak_ptr<BrowserSocket>& socket, nlohmann::json frame);
  static std::optional<audio_worker::DeliverPeerRmkRequest> peerRmkRequest(
      const RmkScope& scope, const RmkOrigin& origin, const std::string& requestId,
      const SharedLines& lineUuids);
  static std::optional<RmkScope> peerRmkScope(
      const audio_worker::DeliverPeerRmkRequest& request,
      const std::function<std::vector<std::uint32_t>(const std::string&)>& linesOfUuid);
  audio_worker::RemoteMicKillResponse deliverPeerRmk(const audio_worker::DeliverPeerRmkRequest& request);
  using PeerRmkFanOut =
      std::function<audio_worker::RemoteMicKillResponse(const audio_worker::DeliverPeerRmkRequest&)>;
  using RmkListener = std::function<void(const RmkEvent&)>;
  // An empty callable removes the hook.
  void setPeerRmkFanOut(PeerRmkFanOut fanOut);
  void setRmkListener(RmkListener listener);
  // Every connection onto the key set its role gives now, keeping what its
  // unchanged keys hold; then the calls are reviewed and stored key states
  // pruned to the roles as they are.
  void refreshPanelKeys(const PanelPartyLines& panelLines);
  void pruneStoredKeyStates();
  // Those of the users and roles the change names only.
  void pruneStoredKeyStates(const AccessChange& change);
  void pruneStoredKeyStates(const std::vector<std::pair<std::string, std::uint32_t>>& userRoles);
  // First of a closing websocket's clean-up: the crosspoints keys made to or
  // from it, its key states and its calls.
  void onConnectionClosing(std::uint32_t connectionId);

  // ---- Video (windows, cameras and who may see what) ----
  // One entry of a connection's video source list.
  struct PanelVideoSource {
    std::string sourceId;  // the channel name
    std::string label;
    std::string kind;    // "inbound", "file", "webcam", "source" or "camera"
    std::string userId;  // cameras only
    bool operator==(const PanelVideoSource&) const = default;
  };
  // What the source list needs of one connection.
  struct PeerAccess {
    bool monitor = false;
    std::string userId;
    std::uint32_t roleId = 0;
    bool allPartyLines = false;
    std::unordered_set<std::uint32_t> partyLines;
  };
  struct VideoClose {
    std::string mid, sourceId, reason;
    bool operator==(const VideoClose&) const = default;
  };
  struct VideoAccessPlan {
    std::vector<VideoClose> closes;
    bool stopCamera = false;
    std::string cameraReason;
  };
  // The three video requests of the browser, answered on its socket.
  void handleVideoMessage(std::uint32_t connectionId, const std::string& type, const nlohmann::json& message);
  // Enforces the access, then sends each connection that asked its changed source list.
  void broadcastVideoSources();
  std::vector<PanelVideoSource> videoSourcesFor(std::uint32_t connectionId) const;
  bool mayShareCamera(std::uint32_t connectionId) const;
  static VideoAccessPlan planVideoAccess(const std::vector<std::pair<std::string, std::string>>& subscriptions,
                                         const std::vector<PanelVideoSource>& allowed, bool hasAccess, bool publishing,
                                         bool mayShare, const std::function<bool(const std::string&)>& isLiveCamera,
                                         const std::function<bool(const std::string&)>& channelExists);
  // Whether a connection with access `viewer` lists the camera of one with `sharer`.
  static bool seesCamera(const PeerAccess& viewer, const PeerAccess& sharer);
  void enforceVideoAccess();
  // Every connection's windows follow their sources' sizes (each levels tick).
  void followVideoFormats();

 private:
  // The video channel registry's generation the levels thread last saw: a
  // channel that starts or stops changes what panels may list and view.
  std::atomic<std::uint64_t> seenVideoChannels_{~std::uint64_t{0}};
  // The mesh shares' generation the party-line lists last followed.
  std::atomic<std::uint64_t> seenMeshShares_{0};

 public:
  // ---- end of video ----

  // Audio tracks: the answer, the microphone and the listen stream of one
  // connection (WebRTC threads), each RTP packet the browser sends (its
  // packet thread), each encoded packet of its listen stream (the stream's
  // sending thread).
  void onTrackCallback(std::uint32_t connectionId, const std::shared_ptr<orvex::rtc::Track>& track);
  void onInboundRtpPacket(std::uint32_t connectionId, const std::uint8_t* data, std::size_t length);
  // One packet of the connection's listen stream, stamped streamTimestamp on the media clock.
  void sendAudioToUser(std::uint32_t connectionId, std::span<const std::uint8_t> packet, std::uint32_t streamTimestamp);
  void markAudioReady(std::uint32_t connectionId);

  // Views for tests and diagnostics.
  std::uint64_t malformedPackets() const { return malformedPackets_.load(); }
  std::uint64_t unknownPayloadPackets() const { return unknownPayloadPackets_.load(); }
  std::size_t connectionCount() const;
  std::optional<AudioConnection> connection(std::uint32_t connectionId) const;
  std::optional<std::uint32_t> connectionIdOfToken(const std::string& token) const;
  bool partyLinesDirty() const { return partyLinesDirty_.load(); }
  bool videoSourcesDirty() const { return videoSourcesDirty_.load(); }
  // Inserts a record as acceptSocket would (tests with fake sockets).
  bool insertConnectionForTests(AudioConnection record);

 private:
  friend struct WebAudioServiceAccess;
  EntityNames entityNames() const;
  mutable std::mutex entityNamesMutex_;
  EntityNames entityNames_;
  // The rows of panelSessions with the profiles as resolved, under the table's lock.
  std::vector<PanelSession> panelSessionRows() const;
  // How far ahead of its readers the engine holds the connection's microphone now, in ms; none before it placed any.
  std::optional<double> micHoldMs(std::uint32_t connectionId) const;
  // Takes a monitor's source off its listen stream.
  void removeMonitorRoute(AudioChannelKey source, std::uint32_t listenStreamId);
  void admissionThreadMain();
  void levels_thread_main();
  void webSocketOnStringMessage(const std::string& text, const std::weak_ptr<orvex::rtc::PeerConnection>& weakPeer,
                                const std::weak_ptr<BrowserSocket>& weakSocket, std::uint32_t connectionId);
  void monitorAuth(const nlohmann::json& message, const std::shared_ptr<BrowserSocket>& socket, std::uint32_t id);
  void joinPartyLine(const nlohmann::json& message, const std::string& type, bool talk,
                     const std::shared_ptr<BrowserSocket>& socket, std::uint32_t id);
  void leavePartyLine(const nlohmann::json& message, const std::string& type, bool talk,
                      const std::shared_ptr<BrowserSocket>& socket, std::uint32_t id);
  void setPartyLineVolume(const nlohmann::json& message, const std::shared_ptr<BrowserSocket>& socket, std::uint32_t id);
  void partyLineLevelsStep();
  // Lets go of the panel keys whose crosspoint into an outbound stream is no
  // longer there: the route went another way than the outbound stream
  // service's removal (its source channel released, its stream gone).
  void unlatchGoneCrosspoints();
  // The message's party-line id; without one the error is logged and sent.
  std::optional<std::uint32_t> lineIdOrError(const nlohmann::json& message, const std::string& type,
                                             const std::shared_ptr<BrowserSocket>& socket);
  // False while the lines that panels' messages cause are over budget.
  bool messageLog();
  // Whether a new socket from this remote address has its own lines written
  // (opened, closed, its peer connection and its offers): false while that
  // address's sockets are over budget.
  bool socketLog(const std::string& remote);
  // Whether a connection's lines are written; false once it is gone.
  bool loggedOf(std::uint32_t connectionId) const;
  void onTrackOpen(std::uint32_t connectionId);
  void closedHandler(std::uint32_t connectionId);
  void setupPeerCallbacks(std::uint32_t connectionId, const std::shared_ptr<orvex::rtc::PeerConnection>& peer,
                          const std::weak_ptr<BrowserSocket>& socket, const std::vector<std::string>& advertised,
                          bool keepLocal, const std::shared_ptr<ConnectedEndpointsCell>& cell,
                          const std::vector<std::string>& iceServerUrls, bool logged);
  void applyOffer(const orvex::PanelOffer& offer, const std::shared_ptr<orvex::rtc::PeerConnection>& peer,
                  std::uint32_t connectionId);
  void carryOut(const std::vector<DeferredLeave>& leaves);
  // The access re-check, the list push and the key refresh of every bound
  // connection, or of those named only.
  void pruneBoundPeersToAccess(const std::set<std::uint32_t>* only);
  void pushPartyLines(const std::set<std::uint32_t>* only);
  void refreshPanelKeys(const PanelPartyLines& panelLines, const std::set<std::uint32_t>* only);
  // One connection's step of the key refresh: its keys as seen (the set
  // compared against, bound to roleId) replaced by fresh ones. False, with
  // nothing changed, when another set went in meanwhile.
  bool refreshConnectionKeys(std::uint32_t id, const std::string& userId, std::uint32_t roleId,
                             const std::shared_ptr<const PanelKeySet>& seen,
                             const std::shared_ptr<const PanelKeySet>& fresh);
  // How often a refresh builds a connection's keys again when other sets keep
  // going in as it builds them; past that the last set to go in stays.
  static constexpr int kRefreshAttempts = 3;
  void pruneConnectionToAllowance(AudioConnection& connection, bool unrestricted,
                                  const std::unordered_set<std::uint32_t>& allowed, std::vector<DeferredLeave>& leaves,
                                  const std::unordered_set<std::uint32_t>& hidden);
  std::unordered_set<std::uint32_t> panelHiddenLines() const;
  // Whether a key of the connection talks or listens on the line.
  static bool keyHolds(const AudioConnection& connection, bool talk, std::uint32_t line);
  // Whether the connection's keys let it talk on the line with a join of its
  // own: a role with keys talks only where one of its keys talks. A join is
  // judged by it, and so is every talk joined before its key set changed.
  static bool keysLetTalk(const AudioConnection& connection, std::uint32_t line);
  // Frames to send once connectionsLock_ is released.
  using Told = std::vector<std::pair<std::shared_ptr<BrowserSocket>, std::string>>;
  // Under connectionsLock_ held exclusively, once the connection's key set is
  // in place: the talks of the panel's own joins that the keys no longer let
  // it make are left, and the panel, whose list still shows those lines, is
  // told it left them, as when it asks to leave.
  void pruneTalkToKeys(AudioConnection& connection, std::vector<DeferredLeave>& leaves, Told& told);
  static void sendTold(const Told& told);
  // A party line that is gone took its members with it: it leaves every
  // connection's talk and listen sets, so that a line made again under the
  // same id is joined, not taken as already held.
  void forgetRemovedLine(std::uint32_t line);
  // Detaches one side of a key (under connectionsLock_ held exclusively) and
  // returns the routes to remove.
  std::vector<KeyRoute> takeRoutesLocked(AudioConnection& connection, std::uint32_t keyId, bool isTalk);
  // What releaseKeysLocked took from one connection: the binding the keys
  // went under (its user and its key set's role, read before the binding
  // changes) and, by key, the routes to remove and whether the key was
  // talking or listening.
  struct ReleasedKeys {
    std::uint32_t connectionId = 0;
    std::string userId;
    std::uint32_t roleId = 0;
    std::vector<std::pair<std::uint32_t, std::pair<std::vector<KeyRoute>, bool>>> keys;
    // False when the caller tells the user's other panels itself.
    bool tellOthers = true;
  };
  // The part of releaseKeys under the locks.
  ReleasedKeys releaseKeysLocked(AudioConnection& connection, const std::function<bool(std::uint32_t)>& select);
  // Ends what releaseKeysLocked took (keyMutex_ held): removes the routes,
  // sends the browser the state of each key that was talking or listening
  // (sendStates), and tells the user's other panels on the role that this
  // one no longer has it (tellOthers), as a press's release would: they show
  // a key latched, talking or listening on another device until told.
  void endReleasedKeys(const ReleasedKeys& released, bool sendStates);
  // A change of a connection's binding (bind, role switch, revocation)
  // releases its keys, then installs what follows with the table lock: a key
  // pressed in between made its routes under the binding that goes. The
  // change takes them as it installs (holding keyMutex_, so that no press is
  // half done), and this ends them (endReleasedKeys), keyMutex_ still held.
  using LeftoverKeys = std::vector<ReleasedKeys>;
  void endLeftoverKeys(const LeftoverKeys& leftover);
  // Stores a press or release and tells the user's other panels.
  std::vector<std::uint32_t> recordKeyChange(std::uint32_t connectionId, const std::string& userId,
                                             std::uint32_t roleId, std::uint32_t keyId, bool isTalk, bool active,
                                             key_states::Press press);

  orvex::EngineConfigs settings_;
  std::shared_ptr<OutboundStreamManager> outboundStreams_;
  std::shared_ptr<AudioChannelManager> channels_;
  std::shared_ptr<PartyLineManager> partyLines_;
  std::shared_ptr<WebUserService> webUsers_;
  Clock clock_;

  std::uint64_t releaseListenerId_ = 0;
  std::uint64_t catalogListenerId_ = 0;
  std::uint64_t membersListenerId_ = 0;
  std::atomic<bool> partyLinesDirty_{false};
  // The lists owed to some connections only, and the change that reached
  // them (for the stored key states), until the next tick pushes them.
  std::mutex pushMutex_;
  bool pushPending_ = false;
  std::set<std::uint32_t> pushFor_;
  AccessChange pushChange_;
  std::atomic<bool> videoSourcesDirty_{false};
  std::atomic<bool> reloading_{false};
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> shutDown_{false};
  std::atomic<std::uint64_t> malformedPackets_{0};
  std::atomic<std::uint64_t> unknownPayloadPackets_{0};
  std::mutex keyMutex_;
  // Held by sendKeys from reading a connection's keys frame to queuing it, so
  // that frames reach each page in the order their key sets were installed.
  // Taken after keyMutex_ and before connectionsLock_.
  std::mutex keysSendMutex_;

  mutable std::shared_mutex connectionsLock_;
  std::unordered_map<std::uint32_t, AudioConnection> connections_;

  std::mutex admissionMutex_;
  std::condition_variable admissionWake_;
  bool admissionStop_ = false;
  std::thread admissionThread_;

  SourceBudget messageLogs_{budgets::kPanelMessageLines};
  SourceBudget socketLogs_{budgets::kPanelSocketLines};

  mutable std::mutex transcriptionsMutex_;
  std::shared_ptr<orvex::stt::PartyLineTranscriptionManager> transcriptions_;
  std::uint64_t transcriptListenerId_ = 0;
  // The lines the panels' party-line lists last marked transcribed, under
  // transcriptionsMutex_: a line switched on or off pushes the lists again.
  std::set<std::uint32_t> listedTranscribed_;

  mutable std::mutex remoteMembersMutex_;
  RemoteMembers remoteLineMembers_;

  // Texts on panel keys: the installed relay to the other cores.
  std::mutex textFanOutMutex_;
  PeerTextFanOut textFanOut_;

  const std::chrono::milliseconds levelTick_;
  std::atomic<std::int32_t> lastCallSignaling_{-1};
  // The live calls by id; never held with connectionsLock_ or keyMutex_.
  mutable std::mutex callsMutex_;
  std::map<std::string, ActiveCall> calls_;
  // The remote-mic-kill hooks, copied under their lock and called outside it.
  std::mutex rmkHookMutex_;
  PeerRmkFanOut peerRmkFanOut_;
  RmkListener rmkListener_;
  // Tests: runs on the hello's thread once its keys are stored and before
  // "orvex.mlkem_key" goes out. Set before the connection's hello.
  std::function<void(std::uint32_t)> keysStoredForTests_;
  // Held from building a connection's video source list to sending it, by
  // its request and by the periodic push alike: the list a page has last is
  // then the one built last, never an older one that overtook it. Taken
  // before connectionsLock_, never while holding it.
  std::mutex videoSourcesSendMutex_;
  // Held by a connection's media profile application from resolving the
  // profile to sending its frame: of two at once (a settings change and a
  // role change), the one that resolved last stores and sends last, so the
  // page and the listen stream's encoder never keep the older profile.
  // Taken before connectionsLock_, never while holding it.
  std::mutex mediaProfileMutex_;
  // Tests: runs on the thread that applies a connection's media profile once
  // it is resolved, before it is stored and sent.
  std::function<void(std::uint32_t)> mediaProfileResolvedForTests_;
  // Held by a subscription from the check of its source to the window's
  // subscribing, by a video track's adding from the check of the camera
  // right on, and by the enforcement while it stops cameras and closes
  // windows: an enforcement never runs in between, where it would miss a
  // window or camera that an access just ended is about to open. Taken
  // before connectionsLock_.
  std::mutex videoAccessMutex_;
  // Tests: runs on the thread of a connection's "orvex.get_video_sources"
  // once its list is built, before it is kept and sent.
  std::function<void(std::uint32_t)> videoSourcesBuiltForTests_;
  // Tests: runs on the thread of a connection's "orvex.video_subscribe" once
  // its source is found allowed, before the window subscribes.
  std::function<void(std::uint32_t)> videoSubscribeAllowedForTests_;
  // Tests: runs on the thread that opens a video track once the connection's
  // right to share its camera is read, before the track is added.
  std::function<void(std::uint32_t)> cameraShareCheckedForTests_;
  // Tests: runs on a closing connection's thread once it has left the table
  // and before its lines, streams and camera are released.
  std::function<void(std::uint32_t)> connectionLeftForTests_;
  // Tests: runs on an accepting socket's thread once it has passed the looks
  // at the reload and the shutdown, before its record is made.
  std::function<void()> acceptCheckedForTests_;
  // Held by a tick for its whole run; the last levels frame sent to each
  // subscriber lives under it.
  std::mutex tickMutex_;
  std::unordered_map<std::uint32_t, std::string> lastLevelFrames_;
  // The last "orvex.key_levels" text sent to each connection, the key set it
  // was built for and the connection's count of keys frames then (levels
  // thread). A page forgets its meters with every keys frame, so a new key
  // set, or a keys frame sent since (which may have gone out just after the
  // levels built for its set), is sent its levels even when their text is
  // the same as the last.
  struct SentKeyLevels {
    std::shared_ptr<const PanelKeySet> set;
    std::uint64_t keysFramesSent = 0;
    std::string text;
  };
  std::unordered_map<std::uint32_t, SentKeyLevels> lastKeyLevelFrames_;
  std::mutex levelMutex_;
  std::condition_variable levelWake_;
  bool levelStop_ = false;
  std::thread levelThread_;
};
