// The browser panel service's lifecycle, its connections from accept to
// close, the peer callbacks and the signalling part of the panel protocol.

#include "panel/WebAudioService.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "partylines/MemberGains.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/video/PanelVideo.h"
#include "web_users/WebUserService.h"
#include "config/WebPanelConfig.h"
#include "logging/Log.h"
#include "net/IceAddresses.h"
#include "net/LocalInterfaces.h"
#include "system/OrvexCoreUtilities.h"
#include "webrtc/Description.h"
#include "webrtc/PeerConnection.h"
#include "webrtc/RtcContext.h"
#include "webrtc/Track.h"
#include "web_user.pb.h"

namespace {

using Json = nlohmann::json;

std::string Compact(const Json& frame) { return frame.dump(); }

// Joins items for log lines: "a" and "b" become "a, b", with no separator in front of the first.
std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

// ---- ConnectedEndpointsCell ----

ConnectedEndpointsCell::ConnectedEndpointsCell(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port), endpoints_(orvex::ConnectedEndpoints("", std::nullopt, host_, port_)) {}

// Returns a copy, since learnBrowser may replace the list from another thread as soon as the mutex
// is released.
std::vector<orvex::IceEndpoint> ConnectedEndpointsCell::get() const {
  std::lock_guard hold(mutex_);
  return endpoints_;
}

// Replaces the stored endpoints with ones that take the browser's address into account. The cell
// is shared with the peer's callbacks, which read it each time they fire, so descriptions and
// candidates produced after this call use the new list.
std::vector<orvex::IceEndpoint> ConnectedEndpointsCell::learnBrowser(const std::string& browserHost,
                                                                     std::optional<std::uint16_t> browserPort) {
  // Worked out before locking, so readers wait only for the assignment.
  auto endpoints = orvex::ConnectedEndpoints(browserHost, browserPort, host_, port_);
  std::lock_guard hold(mutex_);
  endpoints_ = endpoints;
  return endpoints;
}

// ---- Lifecycle ----

WebAudioService::WebAudioService(orvex::EngineConfigs settings, std::shared_ptr<OutboundStreamManager> outboundStreams,
                                 std::shared_ptr<AudioChannelManager> channels,
                                 std::shared_ptr<PartyLineManager> partyLines, std::shared_ptr<WebUserService> webUsers,
                                 Clock clock, std::chrono::milliseconds levelTick)
    : settings_(std::move(settings)),
      outboundStreams_(std::move(outboundStreams)),
      channels_(std::move(channels)),
      partyLines_(std::move(partyLines)),
      webUsers_(std::move(webUsers)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      levelTick_(levelTick) {
  // The listeners capture a plain pointer because no weak pointer to the object exists yet during
  // construction. This makes it essential that shutdown unregisters them before the object goes.
  if (channels_)
    releaseListenerId_ = channels_->RegisterReleaseListener([this](const AudioChannel& channel) { onChannelReleased(channel); });
  if (partyLines_) {
    // Only raises a flag; no list is built or sent on the thread that changed the catalogue, which
    // may be holding the manager's locks.
    catalogListenerId_ = partyLines_->RegisterCatalogListener([this] { partyLinesDirty_ = true; });
    membersListenerId_ =
        partyLines_->RegisterAllPartyLineMembersSubscriber([this](std::uint32_t line) { forgetRemovedLine(line); });
  }
  // The threads start last, when the members and listeners they may touch are in place.
  admissionThread_ = std::thread([this] { admissionThreadMain(); });
  levelThread_ = std::thread([this] { levels_thread_main(); });
}

WebAudioService::~WebAudioService() { shutdown(); }

// Stops the sources of new work first, then closes the sockets, empties the table, and finally
// undoes each connection's lines and streams. The owner may call it early; the destructor's call
// then returns at once.
void WebAudioService::shutdown() {
  if (shutDown_.exchange(true)) return;
  try {
    // Listener id 0 stands for never registered, as when the manager was absent at construction.
    if (channels_ && releaseListenerId_ != 0) channels_->UnregisterReleaseListener(releaseListenerId_);
    if (partyLines_ && catalogListenerId_ != 0) partyLines_->UnregisterCatalogListener(catalogListenerId_);
    if (partyLines_ && membersListenerId_ != 0) partyLines_->UnregisterAllPartyLineMembersSubscriber(membersListenerId_);
    // Raised before the table is read. acceptSocket tests it under the connections' lock before
    // adding, so a new socket is either in the table in time to be closed here or is turned away
    // there.
    shuttingDown_ = true;
    {
      // Setting the flag under the mutex keeps the wake-up from falling between the thread's look
      // at the flag and its going to sleep. The mutex is released before the join, as the thread
      // needs it to wake.
      std::lock_guard hold(admissionMutex_);
      admissionStop_ = true;
    }
    admissionWake_.notify_all();
    if (admissionThread_.joinable()) admissionThread_.join();
    {
      std::lock_guard hold(levelMutex_);
      levelStop_ = true;
    }
    levelWake_.notify_all();
    if (levelThread_.joinable()) levelThread_.join();
    setPartyLineTranscriptions(nullptr);
    // The sockets are copied out so that they are closed without the connections' lock, which
    // closedHandler takes exclusively.
    std::vector<std::shared_ptr<BrowserSocket>> sockets;
    {
      std::shared_lock hold(connectionsLock_);
      for (const auto& [id, connection] : connections_)
        if (connection.socket) sockets.push_back(connection.socket);
    }
    for (const auto& socket : sockets) {
      socket->detach();
      socket->close();
    }
    // Holds what is needed to undo one connection after it has left the table. The calls into the
    // party lines and streams can then be made with no connections' lock held.
    struct Cleanup {
      std::uint32_t listenStreamId = 0;
      AudioChannel* mic = nullptr;
      AudioChannelKey micKey{};
      AudioChannelKey listenerKey{};
      EntityKey micEntity = 0;
      EntityKey listenerEntity = 0;
      std::unordered_set<std::uint32_t> talkLines, listenLines;
    };
    std::vector<Cleanup> cleanups;
    std::vector<std::shared_ptr<orvex::rtc::PeerConnection>> peers;
    {
      std::unique_lock hold(connectionsLock_);
      for (auto& [id, connection] : connections_) {
        Cleanup cleanup;
        cleanup.listenStreamId = connection.listenStreamId;
        cleanup.mic = connection.micChannel;
        // The key is copied now because leaving a line needs it later, apart from the connection.
        if (cleanup.mic) cleanup.micKey = cleanup.mic->channel_key();
        if (connection.listenStreamId != 0)
          cleanup.listenerKey = {MakeEntityKey(connection.listenStreamId, kEntityTypeWebRtcChannel), 0};
        cleanup.micEntity = connection.micEntity;
        if (cleanup.mic) cleanup.listenerEntity = MakeEntityKey(connection.listenStreamId, kEntityTypeWebRtcChannel);
        cleanup.talkLines = connection.talkLines;
        cleanup.listenLines = connection.listenLines;
        cleanups.push_back(std::move(cleanup));
        if (connection.peer) peers.push_back(connection.peer);
        connection.listenStreamId = 0;
        connection.micChannel = nullptr;
        connection.audioTrack.reset();
        connection.talkLines.clear();
        connection.listenLines.clear();
        connection.joinedTalkLines.clear();
        connection.joinedListenLines.clear();
      }
      connections_.clear();
    }
    MemberGains::Instance().ReplaceUsers({});
    // Drops these references to the peers before their lines are left and their streams stopped.
    peers.clear();
    // The order matters: the lines are left first, then the stream is stopped, and the microphone
    // channel is disabled last, so no line still refers to a stream or channel that has been given
    // up.
    for (const Cleanup& cleanup : cleanups) {
      if (cleanup.mic && partyLines_)
        for (const std::uint32_t line : cleanup.talkLines)
          partyLines_->LeaveTalk(line, cleanup.micKey, cleanup.listenerEntity, -1);
      if (cleanup.listenStreamId != 0) {
        if (partyLines_)
          for (const std::uint32_t line : cleanup.listenLines)
            partyLines_->LeaveListen(line, cleanup.listenerKey, cleanup.micEntity, -1);
        if (outboundStreams_) outboundStreams_->StopOutboundStream(cleanup.listenStreamId);
      }
      if (cleanup.mic) cleanup.mic->disable();
    }
  } catch (const std::exception& error) {
    LOG(ERROR) << "[WebAudioService] Exception in destructor: " << error.what();
  } catch (...) {
    LOG(ERROR) << "[WebAudioService] Unknown exception in destructor";
  }
  {
    // Repeated for the case where an exception skipped the joins above: destroying a thread that
    // is still joinable ends the process. After a normal pass neither thread is joinable and this
    // does nothing.
    std::lock_guard hold(admissionMutex_);
    admissionStop_ = true;
  }
  admissionWake_.notify_all();
  if (admissionThread_.joinable()) admissionThread_.join();
  {
    std::lock_guard hold(levelMutex_);
    levelStop_ = true;
  }
  levelWake_.notify_all();
  if (levelThread_.joinable()) levelThread_.join();
}

// Wraps the service for callers that must not own it. Each hook tries to lock a weak pointer:
// while that succeeds the service stays alive for the length of the call, and afterwards the hook
// gives an empty or fixed answer, or does nothing.
WebAudioHooks WebAudioService::HooksFor(const std::shared_ptr<WebAudioService>& service) {
  const std::weak_ptr<WebAudioService> weak = service;
  WebAudioHooks hooks;
  hooks.acceptSocket = [weak](std::shared_ptr<BrowserSocket> socket) {
    const auto self = weak.lock();
    // False tells the caller that nobody took the socket. True means only that it was handed over;
    // acceptSocket may still have closed it.
    if (!self) return false;
    self->acceptSocket(std::move(socket));
    return true;
  };
  hooks.bindConnection = [weak](const std::string& token, const std::string& user, std::uint32_t roleId,
                                const Allowance& allowed, const std::string& tag, const std::string& kind,
                                const ClientCapabilities& capabilities) {
    const auto self = weak.lock();
    return self ? self->bindConnection(token, user, roleId, allowed, tag, kind, capabilities) : 1;
  };
  hooks.rebindSession = [weak](const std::string& tag, const std::string& user, std::uint32_t roleId,
                               const Allowance& allowed) {
    if (const auto self = weak.lock()) self->rebindSession(tag, user, roleId, allowed);
  };
  hooks.closeSession = [weak](const std::string& tag, const std::string& user, const std::string& reason) {
    if (const auto self = weak.lock()) self->closeSession(tag, user, reason);
  };
  hooks.revokeUser = [weak](const std::string& user, const std::string& keep) {
    if (const auto self = weak.lock()) self->revokeUser(user, keep);
  };
  hooks.removeUser = [weak](const std::string& user) {
    if (const auto self = weak.lock()) self->removeUser(user);
  };
  hooks.renameUsers = [weak](const std::map<std::string, std::string>& renames) {
    if (const auto self = weak.lock()) self->renameUsers(renames);
  };
  hooks.reapplyBoundPeerAccess = [weak] {
    if (const auto self = weak.lock()) self->reapplyBoundPeerAccess();
  };
  hooks.reapplyAccessOf = [weak](const AccessChange& change) {
    if (const auto self = weak.lock()) self->reapplyBoundPeerAccess(change);
  };
  hooks.panelPartyLines = [weak] {
    const auto self = weak.lock();
    return self ? self->getPanelPartyLines() : PanelPartyLines{};
  };
  hooks.partyLineNames = [weak] {
    const auto self = weak.lock();
    return self ? self->getPartyLineNames() : std::unordered_map<std::uint32_t, std::string>{};
  };
  hooks.refreshMediaProfiles = [weak] {
    if (const auto self = weak.lock()) self->refreshMediaProfiles();
  };
  hooks.closeAllBrowserConnections = [weak] {
    if (const auto self = weak.lock()) self->closeAllBrowserConnections();
  };
  // The one hook that needs no service, since the media ports belong to the process-wide context.
  // An empty result means the port could be had; otherwise the text is the reason.
  hooks.openMediaPort = [](std::uint16_t port) -> std::string {
    try {
      (void)orvex::rtc::RtcContext::Instance().port(port);
      return {};
    } catch (const std::exception& error) {
      return error.what();
    }
  };
  hooks.panelSessions = [weak] {
    const auto self = weak.lock();
    return self ? self->panelSessions() : std::vector<PanelSession>{};
  };
  hooks.connectionCounts = [weak] {
    const auto self = weak.lock();
    return self ? self->connectionCounts() : ConnectionCounts{};
  };
  hooks.panelKeyStates = [weak](const std::string& user, audio_worker::GetPanelKeyStatesResponse* response) {
    if (const auto self = weak.lock()) self->panelKeyStates(user, response);
  };
  // Any text is a problem, so a service that is gone answers with a message rather than an empty
  // string, which would read as consent.
  hooks.rmkScopeProblem = [weak](const RmkScope& scope) {
    const auto self = weak.lock();
    return self ? self->rmkScopeProblem(scope) : std::string("this core doesn't serve panels");
  };
  // If the service is gone the response is left exactly as the caller passed it.
  hooks.performRmk = [weak](const RmkScope& scope, const RmkOrigin& origin, bool localOnly,
                            audio_worker::RemoteMicKillResponse* response) {
    if (const auto self = weak.lock()) *response = self->performRmk(scope, origin, localOnly, true);
  };
  return hooks;
}

// Closes every socket but leaves the table alone; each entry is removed by closedHandler when its
// socket reports the close. New connections are still accepted, unlike during a reload.
void WebAudioService::closeAllBrowserConnections() {
  std::vector<std::shared_ptr<BrowserSocket>> sockets;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_)
      if (connection.socket) sockets.push_back(connection.socket);
  }
  if (sockets.empty()) return;
  LOG(INFO) << "[WebAudioService] Closing " << sockets.size() << " browser connection(s)";
  for (const auto& socket : sockets) socket->close();
}

void WebAudioService::beginReload() {
  // A second call during a reload does nothing. The flag goes up before the table is read, so a
  // socket being accepted at the same time is either found here or refused by the check under the
  // lock.
  if (reloading_.exchange(true)) return;
  std::vector<std::shared_ptr<BrowserSocket>> sockets;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_)
      if (connection.socket) sockets.push_back(connection.socket);
  }
  LOG(INFO) << "[WebAudioService] Reloading: closing " << sockets.size() << " browser connection(s)";
  for (const auto& socket : sockets) {
    // The notice goes before the close, so that the page can tell a reload from a lost connection.
    socket->send(reloadingFrame());
    socket->close();
  }
}

void WebAudioService::endReload() {
  // Without a reload in progress there is nothing to end, and the party lines are not marked as
  // changed.
  if (!reloading_.exchange(false)) return;
  LOG(INFO) << "[WebAudioService] Reload finished; browsers may connect again";
  partyLinesDirty_ = true;
}

std::string WebAudioService::reloadingFrame() {
  return Compact(Json{{"status", "success"}, {"type", "orvex.system_reloading"}});
}

// Makes 32 random bytes into 64 lower-case hex digits, high half first: the byte 0xA7 becomes
// "a7". An empty string means the random source failed, and acceptSocket then sends the page no
// token.
std::string WebAudioService::generateConnToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static const char* const kHex = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 15]);
  }
  return token;
}

// ---- Connections ----

void WebAudioService::acceptSocket(std::shared_ptr<BrowserSocket> socket) {
  if (!socket) return;
  // These two early looks only save work. They can be out of date by the time the connection is
  // added, so both flags are tested again under the lock.
  if (shuttingDown_) {
    socket->close();
    return;
  }
  if (reloading_) {
    socket->send(reloadingFrame());
    socket->close();
    return;
  }
  if (acceptCheckedForTests_) acceptCheckedForTests_();
  try {
    // A copy, so that the limits, addresses and ports used for this connection all come from one
    // state of the settings, even if they are changed meanwhile.
    const orvex::WebPanelConfigData web = settings_.webPanel.read()->data;
    // Connections nobody has signed in for yet are capped, in all and per
    // address: each will claim a channel and a stream once its offer is
    // answered, so an open "/ws" must not drain the pool.
    // When all are taken, the oldest waiting one from another address gives
    // way, so that sockets held open from a few addresses cannot keep every
    // other browser out; a bound connection no longer counts.
    // Counted again when the connection is added: sockets opened at once
    // all pass the first count before any of them is in the table.
    struct Waiting {
      // The oldest entry is tracked only among open sockets from other addresses, while the two
      // counts include every waiting connection. The socket is kept as a shared pointer so it can
      // be closed after the lock is released.
      std::size_t unbound = 0;
      std::size_t fromAddress = 0;
      std::uint32_t oldestId = 0;
      std::shared_ptr<BrowserSocket> oldest;
    };
    // The caller must hold the connections' lock. An id passed in is left out of every count, as
    // if that connection had already gone.
    const auto countWaiting = [&](std::optional<std::uint32_t> gaveWay) {
      Waiting waiting;
      // Starts at the latest possible time so that the first candidate is always older.
      std::chrono::steady_clock::time_point oldestSince = std::chrono::steady_clock::time_point::max();
      for (const auto& [key, connection] : connections_) {
        if (!connection.userName.empty() || connection.isMonitor || (gaveWay && key == *gaveWay)) continue;
        // A socket closed already (one that gave way, say) stays in the table
        // until its peer answers the close, for seconds when it never does:
        // it waits for nothing and cannot give way again. It counts only
        // while it still holds, or is about to hold, a channel and a stream.
        const bool open = connection.socket && connection.socket->isOpen();
        if (!open && !connection.micChannel && connection.listenStreamId == 0 && !connection.heldOffer) continue;
        ++waiting.unbound;
        const bool sameAddress = connection.socket && connection.socket->remoteAddress() == socket->remoteAddress();
        if (sameAddress) ++waiting.fromAddress;
        if (!sameAddress && open && connection.createdAt < oldestSince) {
          oldestSince = connection.createdAt;
          waiting.oldestId = key;
          waiting.oldest = connection.socket;
        }
      }
      return waiting;
    };
    const auto turnAway = [&](const Waiting& waiting) {
      LOG_EVERY_N_SEC(WARNING, 10) << "[WebAudioService] Turning away a browser connection from "
                                   << socket->remoteAddress() << ": " << waiting.unbound
                                   << " connection(s) wait for a sign-in (" << waiting.fromAddress
                                   << " from this address)";
      socket->close(1013, "Too many connections waiting for a sign-in");
    };
    std::optional<std::uint32_t> gaveWay;
    {
      std::shared_lock hold(connectionsLock_);
      const Waiting waiting = countWaiting(std::nullopt);
      hold.unlock();
      const bool full = waiting.unbound >= web.max_unbound_connections;
      // With a total limit of 8 and 2 per address, a third socket from one address is refused even
      // if places are free. With all 8 taken, a newcomer from a fresh address gets in if one of
      // the others is open and can give way, and is refused if none is.
      if (waiting.fromAddress >= web.max_unbound_per_address || (full && !waiting.oldest)) {
        turnAway(waiting);
        return;
      }
      if (full) {
        LOG_EVERY_N_SEC(WARNING, 10) << "[WebAudioService] " << waiting.unbound
                                     << " connection(s) wait for a sign-in: the oldest, from "
                                     << waiting.oldest->remoteAddress() << ", gives way to one from "
                                     << socket->remoteAddress();
        // Closed after the lock is released, because the close leads to closedHandler, which needs
        // that lock exclusively.
        waiting.oldest->close(1013, "Too many connections waiting for a sign-in");
        gaveWay = waiting.oldestId;
      }
    }
    // The lock is held only for each test, so another socket could still take the same id before
    // this one is added. The insertion below therefore checks again.
    const std::uint32_t id = GenerateUniqueSessionId([this](std::uint32_t candidate) {
      std::shared_lock hold(connectionsLock_);
      return connections_.count(candidate) != 0;
    });
    // Whether this socket's own lines are written: a budget of sockets per
    // remote address, so that a flood of sockets is not a flood of lines.
    const bool logged = socketLog(socket->remoteAddress());
    const std::vector<std::string> advertised = orvex::AdvertisedWebRtcAddresses(web);
    // What the page's "/config" gives its peer connection, for telling it
    // when no media path can exist.
    std::vector<std::string> iceServerUrls;
    for (const orvex::IceServerEntry& entry : orvex::BrowserIceServers(web, settings_.system.read()->data.turn))
      iceServerUrls.push_back(entry.url);
    const bool keepLocal = web.advertise_local_addresses;
    if (!advertised.empty() && logged)
      LOG(INFO) << "[WebRTC] Advertising " << Joined(advertised)
                << (keepLocal ? " beside the local addresses" : " instead of the local addresses");
    orvex::rtc::Configuration config;
    for (const std::string& url : orvex::StunServers(web)) {
      // A server address that cannot be parsed costs only that server; the connection goes on with
      // the rest.
      try {
        config.iceServers.emplace_back(url);
      } catch (const std::exception& error) {
        LOG(WARNING) << "[WebRTC] Ignoring STUN server '" << url << "': " << error.what();
      }
    }
    // All browser connections share the one configured UDP port, which is why the range begins and
    // ends at the same number and multiplexing has to be on.
    config.enableIceUdpMux = true;
    config.portRangeBegin = config.portRangeEnd = web.webrtc_udp_port;

    // Set before the message callback is installed, so no frame from a page that hasn't signed in
    // is handled under a larger limit.
    socket->setMessageLimit(kUnboundFrameLimit);
    AudioConnection record;
    record.connectionId = id;
    record.logged = logged;
    record.token = generateConnToken();
    record.socket = socket;
    // The time countWaiting compares to find the connection that has waited longest.
    record.createdAt = clock_();
    record.peer = std::make_shared<orvex::rtc::PeerConnection>(config);
    {
      const std::weak_ptr<WebAudioService> weakSelf = weak_from_this();
      // The video object belongs to the connection, which belongs to the service. A strong pointer
      // here would close that circle and keep the service alive for ever.
      record.video = std::make_shared<orvex::PanelVideo>(id, [weakSelf] {
        if (const auto self = weakSelf.lock()) self->videoSourcesDirty_ = true;
      });
      record.video->setMediaCrypto(record.mediaCrypto);
    }
    if (web.advertise_connected_address)
      record.connectedEndpoints = std::make_shared<ConnectedEndpointsCell>(socket->localAddress(), web.webrtc_udp_port);
    // Copied out because the record is moved into the table below and may be removed by another
    // thread at any time after that.
    const std::string token = record.token;
    const auto peer = record.peer;
    const auto cell = record.connectedEndpoints;
    {
      std::unique_lock hold(connectionsLock_);
      // A reload or the shutdown that began since the looks above has taken
      // the sockets of the table already and would leave this one open: it
      // is turned away as they would have turned it away. Judged under the
      // lock, which both take after raising their flag.
      if (shuttingDown_ || reloading_) {
        // The lock is given up before the socket is touched, here and in the refusals below, so no
        // send or close runs under it.
        hold.unlock();
        if (!shuttingDown_) socket->send(reloadingFrame());
        socket->close();
        return;
      }
      // The one that gave way for this socket may not have left the table yet.
      if (const Waiting waiting = countWaiting(gaveWay); waiting.fromAddress >= web.max_unbound_per_address ||
                                                         waiting.unbound >= web.max_unbound_connections) {
        hold.unlock();
        turnAway(waiting);
        return;
      }
      if (!connections_.emplace(id, std::move(record)).second) {
        hold.unlock();
        // The browser gets no first frame from this socket and would wait
        // for ever: closed, it reconnects and gets a new id.
        LOG(ERROR) << "[WebAudioService] Session ID collision for " << id << "; closing the new socket so the browser "
                   << "reconnects with a new one";
        socket->close(1013, "Please reconnect");
        return;
      }
    }
    if (token.empty())
      LOG(ERROR) << "[WebAudioService] Failed to mint connection token for session " << id
                 << " so this peer cannot be authenticated";
    const std::weak_ptr<WebAudioService> weakSelf = weak_from_this();
    // Installed after the entry is in the table, so that closedHandler and onMessage can find it
    // by id.
    socket->onClosed([weakSelf, id] {
      if (const auto self = weakSelf.lock()) self->closedHandler(id);
    });
    socket->onMessage([weakSelf, id](const std::string& text) {
      if (const auto self = weakSelf.lock()) self->onMessage(id, text);
    });
    const std::weak_ptr<BrowserSocket> weakSocket = socket;
    // The peer's callbacks are in place before the token is sent, so whatever the page answers
    // with finds them ready.
    setupPeerCallbacks(id, peer, weakSocket, advertised, keepLocal, cell, iceServerUrls, logged);
    if (!token.empty()) {
      try {
        if (const auto open = weakSocket.lock(); open && open->isOpen())
          open->send(Compact(Json{{"token", token}, {"type", "connection"}}));
      } catch (const std::exception& error) {
        LOG(ERROR) << "[WebAudioService] Failed to send hello to user " << id << ": " << error.what();
      }
    }
  } catch (const std::exception& error) {
    // The entry may already be in the table when something throws. Closing the socket is then also
    // what gets it removed, through the closed callback once that is installed.
    LOG(ERROR) << "[WebAudioService] Exception during client connection setup: " << error.what()
               << "; closing socket so the browser can reconnect";
    socket->close();
  } catch (...) {
    LOG(ERROR) << "[WebAudioService] Unknown exception during client connection setup; closing socket so the browser "
                  "can reconnect";
    socket->close();
  }
}

// Connects one peer to its page. The callbacks hold copies and weak pointers only, so the peer
// keeps neither the socket nor the service alive, and one that fires late finds nothing to lock
// and returns.
void WebAudioService::setupPeerCallbacks(std::uint32_t id, const std::shared_ptr<orvex::rtc::PeerConnection>& peer,
                                         const std::weak_ptr<BrowserSocket>& weakSocket,
                                         const std::vector<std::string>& advertised, bool keepLocal,
                                         const std::shared_ptr<ConnectedEndpointsCell>& cell,
                                         const std::vector<std::string>& iceServerUrls, bool logged) {
  const std::weak_ptr<WebAudioService> weakSelf = weak_from_this();
  peer->onLocalDescription([id, weakSocket, advertised, keepLocal, cell, iceServerUrls,
                            logged](orvex::rtc::Description description) {
    const bool log = logged;
    LOG_IF(INFO, log) << "[SDP] onLocalDescription fired for user " << id << ", type: " << description.typeString();
    try {
      const auto socket = weakSocket.lock();
      if (!socket || !socket->isOpen()) return;
      const std::vector<orvex::IceEndpoint> endpoints = cell ? cell->get() : std::vector<orvex::IceEndpoint>{};
      const std::string text = orvex::ExpandSdpCandidates(description, advertised, keepLocal, endpoints);
      std::size_t lines = 0;
      // Counts media sections for the log. A description starts with its version line, so each
      // "m=" line has a line break before it and none is missed.
      for (std::size_t at = text.find("\nm="); at != std::string::npos; at = text.find("\nm=", at + 1)) ++lines;
      // Also only for the log, and taken in this fixed order rather than by position: a
      // description with one sendonly and one sendrecv section is logged as sendrecv.
      const char* direction = text.find("a=sendrecv") != std::string::npos   ? "sendrecv"
                              : text.find("a=sendonly") != std::string::npos ? "sendonly"
                              : text.find("a=recvonly") != std::string::npos ? "recvonly"
                              : text.find("a=inactive") != std::string::npos ? "inactive"
                                                                             : "unknown";
      // The description goes before its candidates, since a browser cannot add a candidate while
      // it has no remote description.
      socket->send(Compact(Json{{"sdp", text}, {"type", description.typeString()}}));
      LOG_IF(INFO, log) << "[SDP] Sent " << description.typeString() << " with " << lines
                        << " m-line(s), direction: " << direction;
      for (const std::string& line : orvex::ConnectedCandidates(endpoints))
        socket->send(Compact(Json{{"candidate", line}, {"sdpMid", description.bundleMid()}, {"type", "candidate"}}));
      // The page would say "Connecting…" for ever: it is told why instead.
      const std::string why = noMediaPathReason(text, endpoints, iceServerUrls, orvex::ListLocalInterfaces().empty());
      if (!why.empty()) {
        socket->send(Compact(Json{{"reason", why}, {"status", "none"}, {"type", "orvex.media_path"}}));
        LOG_EVERY_N_SEC(WARNING, 10) << "[WebRTC] User " << id << " was told that no media path can exist: " << why;
      }
    } catch (const std::exception& error) {
      LOG(ERROR) << "[SDP] Failed to send local description for user " << id << ": " << error.what();
    }
  });
  peer->onLocalCandidate([weakSocket, advertised, keepLocal, cell](orvex::rtc::Candidate candidate) {
    try {
      const auto socket = weakSocket.lock();
      if (!socket || !socket->isOpen()) return;
      const std::vector<orvex::IceEndpoint> endpoints = cell ? cell->get() : std::vector<orvex::IceEndpoint>{};
      // One local candidate may become several lines, or none, depending on the advertised
      // addresses and whether local ones are kept.
      for (const std::string& line : orvex::ExpandCandidate(candidate, advertised, keepLocal, endpoints))
        socket->send(Compact(Json{{"candidate", line}, {"sdpMid", candidate.mid()}, {"type", "candidate"}}));
    } catch (const std::exception& error) {
      LOG(ERROR) << "Error sending candidate: " << error.what();
    }
  });
  peer->onStateChange([id, weakSocket, logged](orvex::rtc::PeerConnection::State state) {
    const bool log = logged;
    LOG_IF(INFO, log) << "[PeerConnection] User " << id << " state changed to: " << static_cast<int>(state);
    // Only a failed state is final. A disconnected peer can recover by itself, so it is left
    // alone.
    if (state != orvex::rtc::PeerConnection::State::Failed) return;
    if (const auto socket = weakSocket.lock()) {
      LOG_IF(WARNING, log) << "[PeerConnection] User " << id << " stopped answering; closing its WebSocket to release it";
      // Nothing is released here: closing the socket sets off closedHandler, which is the single
      // place where a connection's lines, stream and channel are given up.
      socket->close();
    }
  });
  peer->onGatheringStateChange([id, logged](orvex::rtc::PeerConnection::GatheringState state) {
    LOG_IF(INFO, logged) << "[PeerConnection] User " << id << " ICE gathering state: " << static_cast<int>(state);
  });
  peer->onTrack([id, weakSelf](std::shared_ptr<orvex::rtc::Track> track) {
    // The strong pointer lasts for this call, so the service cannot be destroyed while the track
    // is being taken up.
    const auto self = weakSelf.lock();
    if (!self || !track) return;
    self->onTrackCallback(id, track);
  });
}

// Takes the connection out of the table in one locked step and undoes its resources afterwards
// without the lock. If the id is no longer there, the locals keep their empty values and each
// release step below is skipped.
void WebAudioService::closedHandler(std::uint32_t id) {
  // Asked first, while the connection is still in the table to answer for.
  const bool log = loggedOf(id);
  LOG_IF(INFO, log) << "[WebSocket] WebSocket closed for user " << id;
  // Runs while the entry still exists, so the work done there can look the connection up by its
  // id.
  onConnectionClosing(id);
  std::uint32_t listenStreamId = 0;
  AudioChannel* mic = nullptr;
  AudioChannelKey micKey{};
  EntityKey micEntity = 0;
  std::unordered_set<std::uint32_t> talkLines, listenLines;
  std::shared_ptr<BrowserSocket> socket;
  std::shared_ptr<orvex::rtc::PeerConnection> peer;
  std::shared_ptr<orvex::PanelVideo> video;
  bool monitorListening = false;
  AudioChannelKey monitorSource{};
  std::string monitorLabel;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found != connections_.end()) {
      AudioConnection& connection = found->second;
      video = std::move(connection.video);
      monitorListening = connection.isMonitor && connection.monitorListening;
      monitorSource = connection.monitorSource;
      monitorLabel = connection.monitorLabel;
      listenStreamId = connection.listenStreamId;
      mic = connection.micChannel;
      if (mic) micKey = mic->channel_key();
      micEntity = connection.micEntity;
      talkLines = connection.talkLines;
      listenLines = connection.listenLines;
      // The socket, peer and video are moved out rather than destroyed with the entry, so that
      // their destructors cannot run under the connections' lock.
      socket = std::move(connection.socket);
      peer = std::move(connection.peer);
      connections_.erase(found);
    }
  }
  if (connectionLeftForTests_) connectionLeftForTests_(id);
  // Called after the entry is erased, so that the connection that left is no longer counted among
  // the members' identities.
  rebindMemberIdentities();
  const AudioChannelKey listenerKey{MakeEntityKey(listenStreamId, kEntityTypeWebRtcChannel), 0};
  // A connection may have a microphone without a listening stream, or the reverse, so talking and
  // listening are undone separately. Lines are left before the stream stops and the channel is
  // disabled.
  if (mic && partyLines_)
    for (const std::uint32_t line : talkLines) partyLines_->LeaveTalk(line, micKey, listenerKey.key, -1);
  if (listenStreamId != 0) {
    if (partyLines_)
      for (const std::uint32_t line : listenLines) partyLines_->LeaveListen(line, listenerKey, micEntity, -1);
    // A monitor's route goes before its stream, so that nothing is left routed to a stream that is gone.
    if (monitorListening) {
      removeMonitorRoute(monitorSource, listenStreamId);
      LOG(INFO) << "[Monitor] '" << monitorLabel << "' (connection " << id << ") closed; stopped listening";
    }
    if (outboundStreams_) outboundStreams_->StopOutboundStream(listenStreamId);
  }
  if (mic) mic->disable();
  if (video) {
    // Asked before StopAll, which ends the publishing. The source list is marked as changed only
    // if this connection was in fact a source.
    const bool wasPublishing = video->publishing();
    video->StopAll();
    if (wasPublishing) videoSourcesDirty_ = true;
    video.reset();
  }
  // Closed explicitly, because another holder of the shared pointer could otherwise keep the peer
  // running after its connection is gone.
  if (peer) peer->close();
  peer.reset();
  LOG_IF(INFO, log) << "[WebSocket] Cleanup complete for user " << id;
}

// ---- Views ----

std::size_t WebAudioService::connectionCount() const {
  std::shared_lock hold(connectionsLock_);
  return connections_.size();
}

// Returns a copy as it stood under the lock. Its plain fields may be out of date at once and
// changing them has no effect on the table, but its shared pointers lead to the live socket, peer
// and video.
std::optional<AudioConnection> WebAudioService::connection(std::uint32_t connectionId) const {
  std::shared_lock hold(connectionsLock_);
  const auto found = connections_.find(connectionId);
  if (found == connections_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::uint32_t> WebAudioService::connectionIdOfToken(const std::string& token) const {
  std::shared_lock hold(connectionsLock_);
  for (const auto& [id, connection] : connections_)
    if (connection.token == token) return id;
  return std::nullopt;
}

// Adds a prepared record without a socket's usual setup. Returns false and leaves the existing
// entry as it is if the id is taken.
bool WebAudioService::insertConnectionForTests(AudioConnection record) {
  std::unique_lock hold(connectionsLock_);
  // Read out first because the record is moved in the same call that needs its id.
  const std::uint32_t id = record.connectionId;
  return connections_.emplace(id, std::move(record)).second;
}
