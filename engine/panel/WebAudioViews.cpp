// Read-only views of the browser connections for administrators and other
// services (how each browser reaches the core, the counts, the signed-in
// sessions, display names by session id), and the monitor connections that
// listen to any engine channel in their own listen stream.

#include <algorithm>

#include "audio/AudioChannel.h"
#include "common/PanelMediaProfiles.h"
#include "outbound/OutboundStreamManager.h"
#include "panel/DecoderContext.h"
#include "events/SystemEventManager.h"
#include "panel/WebAudioService.h"
#include "panel/WebRtcAudioReceiver.h"
#include "audio/StreamActivator.h"
#include "config/ServiceUtils.h"
#include "logging/Log.h"
#include "webrtc/PeerConnection.h"

namespace {

// The core's own stack sees the browser's checks arrive through a relay.
bool coreSeesRelay(const AudioConnection& connection) {
  if (!connection.peer || connection.peer->state() != orvex::rtc::PeerConnection::State::Connected) return false;
  return connection.peer->remoteIsRelayed();
}

bool Relayed(const AudioConnection& connection) {
  return connection.path.known ? connection.path.relayed : coreSeesRelay(connection);
}

std::int64_t SteadyNs(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

void WebAudioService::setConnectionPath(std::uint32_t connectionId, const orvex::PanelConnectionPath& path) {
  std::unique_lock hold(connectionsLock_);
  const auto found = connections_.find(connectionId);
  if (found == connections_.end()) return;
  AudioConnection& connection = found->second;
  const bool before = connection.path.known && connection.path.relayed;
  connection.path = path;
  if (path.relayed == before) return;
  LOG(INFO) << "[WebAudioService] Panel connection " << connectionId << " ("
            << (connection.userName.empty() ? std::string("not signed in") : connection.userName) << ") is "
            << (path.relayed ? "relayed through TURN" + (path.protocol.empty() ? std::string() : " over " + path.protocol)
                             : std::string("direct"));
}

ConnectionCounts WebAudioService::connectionCounts() const {
  ConnectionCounts counts;
  std::shared_lock hold(connectionsLock_);
  counts.browserConnections = connections_.size();
  for (const auto& [id, connection] : connections_) {
    if (!connection.userName.empty()) ++counts.authenticatedConnections;
    if (connection.isMonitor) ++counts.monitorConnections;
    if (!connection.isMonitor && connection.userName.empty()) ++counts.pendingConnections;
    if (!connection.isMonitor && Relayed(connection)) ++counts.relayedConnections;
  }
  return counts;
}

std::vector<PanelSession> WebAudioService::panelSessions() const {
  std::vector<PanelSession> sessions = panelSessionRows();
  // The video codec the connection really uses: encryption or an encoder
  // that cannot make the asked codec forces VP8. Asked outside the table's
  // lock, as it reads the connection's role.
  for (PanelSession& session : sessions)
    if (session.media) session.media->video.codec = videoCodecFor(session.connectionId, *session.media);
  return sessions;
}

std::vector<PanelSession> WebAudioService::panelSessionRows() const {
  std::vector<PanelSession> sessions;
  std::shared_lock hold(connectionsLock_);
  for (const auto& [id, connection] : connections_) {
    if (connection.isMonitor || connection.userName.empty()) continue;
    PanelSession& session = sessions.emplace_back();
    session.user = connection.userName;
    session.connectionId = connection.connectionId;
    session.talkSessionId = connection.micChannel ? EntityKeySession(connection.micEntity) : 0;
    session.listenSessionId = connection.listenStreamId;
    session.roleId = connection.roleId;
    session.relayed = Relayed(connection);
    if (session.relayed) session.relayProtocol = connection.path.protocol;
    session.roundTripMs = connection.path.rttMs;
    session.path = connection.path;
    if (connection.decoder) {
      std::lock_guard decoding(connection.decoder->lock);
      const auto& receiver = connection.decoder->receiver;
      if (receiver && receiver->placedPackets.load(std::memory_order_relaxed) != 0)
        session.coreReceiveMs = receiver->marginFrames.load(std::memory_order_relaxed) / 48.0;
    }
    session.media = connection.mediaProfile;
    // The codec and packet time agreed with the browser's audio track hold
    // for the track's life (a later profile changes the Opus settings only),
    // and an offer without the profile's G.711 codec was agreed in Opus: the
    // row says what the connection runs, not what its profile asks for.
    if (session.media && connection.audioTrack) {
      session.media->audio.codec = static_cast<orvex::panel_media::AudioCodec>(connection.sendCodec);
      session.media->audio.packet_time_ms = connection.sendPtimeMs;
    }
  }
  return sessions;
}

std::optional<double> WebAudioService::micHoldMs(std::uint32_t connectionId) const {
  std::shared_ptr<DecoderContext> decoder;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return std::nullopt;
    decoder = found->second.decoder;
  }
  if (!decoder) return std::nullopt;
  std::lock_guard decoding(decoder->lock);
  const auto& receiver = decoder->receiver;
  if (!receiver || receiver->placedPackets.load(std::memory_order_relaxed) == 0) return std::nullopt;
  return std::max(0, receiver->leadFrames.load(std::memory_order_relaxed)) / 48.0;
}

std::unordered_map<std::uint32_t, std::string> WebAudioService::sessionUsers() const {
  std::unordered_map<std::uint32_t, std::string> users;
  std::shared_lock hold(connectionsLock_);
  for (const auto& [id, connection] : connections_) {
    const std::string name = connection.isMonitor ? (connection.monitorLabel.empty()
                                                         ? std::string("Admin monitor")
                                                         : "Admin monitor (" + connection.monitorLabel + ")")
                                                  : connection.userName;
    if (name.empty()) continue;
    users.emplace(connection.connectionId, name);
    if (connection.listenStreamId != 0) users.emplace(connection.listenStreamId, name);
  }
  return users;
}

std::string WebAudioService::monitorListen(std::uint32_t connectionId, AudioChannelKey source, float gainDb) {
  AudioChannelKey sink{};
  AudioChannelKey oldSource{};
  bool wasListening = false;
  std::string label;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return "Connection closed";
    const AudioConnection& connection = found->second;
    if (connection.listenStreamId == 0) return "Connection not ready";
    sink = {MakeEntityKey(connection.listenStreamId, kEntityTypeWebRtcChannel), 0};
    oldSource = connection.monitorSource;
    wasListening = connection.monitorListening;
    label = connection.monitorLabel;
  }
  const auto activator = Orvex::StreamActivator::System(gainDb, SteadyNs(clock_()));
  if (wasListening && outboundStreams_) outboundStreams_->RemoveChannelFromOutboundStream(oldSource, sink, activator, false);
  const bool listening = outboundStreams_ && outboundStreams_->AddChannelToOutboundStream(source, sink, gainDb, activator, false);
  {
    std::unique_lock hold(connectionsLock_);
    if (const auto found = connections_.find(connectionId); found != connections_.end()) {
      if (listening) found->second.monitorSource = source;
      found->second.monitorListening = listening;
    }
  }
  const std::uint32_t type = EntityKeyType(source.key);
  const std::uint32_t session = EntityKeySession(source.key);
  LOG(INFO) << "[Monitor] '" << label << "' (connection " << connectionId << ") "
            << (listening ? "listens to " : "could not listen to ") << "entity type " << type << " session " << session
            << " channel " << source.channel_index << " at " << gainDb << " dB";
  if (!listening) return "No such audio channel";
  SystemEventManager::Instance().Note(SystemEventManager::Severity::kInfo, SystemEventManager::Category::kBrowser,
                                      "Admin monitor listening",
                                      "'" + label + "' listens to session " + std::to_string(session) + " channel " +
                                          std::to_string(source.channel_index),
                                      static_cast<int>(ServiceUtils::protoEntityTypeToEntityType(type)), session);
  return {};
}

void WebAudioService::monitorStop(std::uint32_t connectionId) {
  AudioChannelKey source{};
  std::uint32_t listenStreamId = 0;
  bool wasListening = false;
  std::string label;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end() || found->second.listenStreamId == 0) return;
    AudioConnection& connection = found->second;
    source = connection.monitorSource;
    wasListening = connection.monitorListening;
    label = connection.monitorLabel;
    listenStreamId = connection.listenStreamId;
    connection.monitorListening = false;
  }
  if (!wasListening) return;
  removeMonitorRoute(source, listenStreamId);
  LOG(INFO) << "[Monitor] '" << label << "' (connection " << connectionId << ") stopped listening";
}

void WebAudioService::removeMonitorRoute(AudioChannelKey source, std::uint32_t listenStreamId) {
  if (outboundStreams_)
    outboundStreams_->RemoveChannelFromOutboundStream(source, {MakeEntityKey(listenStreamId, kEntityTypeWebRtcChannel), 0},
                                                      Orvex::StreamActivator::System(0, SteadyNs(clock_())), false);
}
