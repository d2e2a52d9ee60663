#include "forwarding/PacketForwardingStreamManager.h"

#include "common/ConfigurationGeneration.h"

#include <arpa/inet.h>

#include "forwarding/PacketForwardingStream.h"
#include "common/TransportProtocol.h"
#include "config/ServiceUtils.h"
#include "config/StreamValidation.h"
#include "config/SystemConfig.h"
#include "logging/Log.h"
#include "net/DescriptorRoom.h"
#include "net/ports/PortProbe.h"
#include "packet_forwarding.pb.h"
#include "video/streams/VideoStreams.h"

namespace {

constexpr std::uint32_t kMinSampleRate = 8000;
constexpr std::uint32_t kMaxSampleRate = 384000;
// The span a retimed stream keeps at the longest buffer and the highest rate
// stays within the 2^31 ticks that 32-bit timestamps compare across.
static_assert(std::int64_t{4} * PacketForwardingStreamConfig::kMaxBufferMilliseconds * kMaxSampleRate / 1000 <
              (std::int64_t{1} << 31) / 100);
constexpr std::uint64_t kCustomPacketTime = 7;
constexpr std::uint8_t kLevelStates = 3;

bool Unresolved(const std::string& resolved) { return resolved == "NOT FOUND" || resolved == "ERROR"; }

}  // namespace

PacketForwardingStreamManager::PacketForwardingStreamManager(orvex::EngineConfigs configs,
                                                             std::shared_ptr<AutomationManager> automation)
    : automation_(std::move(automation)), configs_(std::move(configs)) {}

PacketForwardingStreamManager::~PacketForwardingStreamManager() {
  TeardownAllStreams();
  Disable();
}

StreamKey PacketForwardingStreamManager::KeyOf(const std::string& resolved_address, std::int32_t port) {
  return StreamKey::FromAddressText(resolved_address, port);
}

bool PacketForwardingStreamManager::Enable(const std::string& interface, std::int32_t multicast_ttl,
                                           std::uint32_t audio_drift_packets, std::uint32_t inbound_jitter_ms) {
  std::lock_guard hold(lock_);
  if (enabled_) {
    LOG(WARNING) << "PacketForwardingStreamManager: Enable called but already enabled";
    return false;
  }
  enabled_ = true;
  interface_ = interface;
  multicast_ttl_ = multicast_ttl;
  audio_drift_packets_ = audio_drift_packets;
  inbound_jitter_ms_ = inbound_jitter_ms;
  LOG(INFO) << "PacketForwardingStreamManager: Enabled interface=" << interface << " multicast_ttl=" << multicast_ttl
            << " audio_drift_packets=" << audio_drift_packets << " inbound_jitter_ms=" << inbound_jitter_ms;
  return true;
}

void PacketForwardingStreamManager::Disable() {
  LOG(INFO) << "PacketForwardingStreamManager: Disable called, tearing down all streams";
  enabled_ = false;
  TeardownAllStreams();
}

std::string PacketForwardingStreamManager::RecordProblem(const PacketForwardingStreamConfig& config) {
  const RemoteAddressConfig& source = config.source_address;
  if (!source.multicast_sender_ip.empty()) {
    std::uint32_t filter = 0;
    if (!source.get_multicast_sender_filter(&filter))
      return "multicast_sender_ip '" + source.multicast_sender_ip + "' is not a valid IPv4 address";
  }
  if (config.sample_rate == 0) return {};
  const auto rate = static_cast<std::uint32_t>(config.sample_rate);
  if (config.sample_rate < 0 || rate < kMinSampleRate || rate > kMaxSampleRate)
    return "sample rate " + std::to_string(config.sample_rate) + " Hz is outside 8000-384000 (0 = unknown)";
  if (!config.update_media_clock_on_send) return {};
  if (config.packet_time == 0) return "update_media_clock_on_send requires packet_time";
  if (config.packet_time != kCustomPacketTime) return {};
  if (config.packet_time_custom_microseconds == 0) return "PACKETTIME_CUSTOM requires packet_time_custom_microseconds";
  // 1 frame to 60 ms at the rate, judged as every stream's packet time is; it
  // was once 480 frames. The forwarded packets are kept as they arrive, so a
  // longer packet only makes fewer of them.
  if (!PacketFramesFit(rate, static_cast<std::int32_t>(kCustomPacketTime), config.packet_time_custom_microseconds))
    return "invalid frames_per_packet for custom packet time";
  return {};
}

bool PacketForwardingStreamManager::AddPacketForwardingStream(const PacketForwardingStreamConfig& config) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  // Judged here, where every path ends (the API, a configuration applied whole
  // or as changes, the stored one at start), for audio and video alike: the
  // socket layer holds 16 bits of port and would take 70000 as 4464.
  if (const std::string problem = PacketForwardingStream::EndpointProblem(config); !problem.empty()) {
    LOG(ERROR) << "PacketForwardingStreamManager: refusing stream " << config.session_id << ", " << problem;
    return false;
  }
  // Video transcodes belong to the video registry. An id names one forwarder
  // in either registry: a second one under it would be listed, saved and
  // removed in its place.
  if (const audio_worker::PacketForwardingStream* transcode = config.video_transcode()) {
    {
      std::lock_guard hold(lock_);
      if (streams_.contains(config.session_id)) {
        LOG(WARNING) << "PacketForwardingStreamManager: session_id " << config.session_id
                     << " already exists, current streams=" << streams_.size();
        return false;
      }
    }
    std::string error;
    const bool started = orvex::video::VideoStreams::Instance().StartForwarding(*transcode, error);
    if (!started)
      LOG(ERROR) << "PacketForwardingStreamManager: video transcoding " << config.session_id
                 << " did not start: " << error;
    return started;
  }
  // A leg whose security settings give no cipher would be listed and never
  // sent or received (a transcode's legs are judged by the video registry).
  if (const std::string problem = PacketForwardingStream::SecurityProblem(config); !problem.empty()) {
    LOG(ERROR) << "PacketForwardingStreamManager: refusing stream " << config.session_id << ", " << problem;
    return false;
  }
  // A destination that listens for its receiver needs its port free of
  // other programs; a stored forwarding restored at start comes only this way.
  const auto claims = orvex::HoldPortClaims();  // the ports probed stay free until the start binds them
  if (const std::string taken = orvex::OutboundListenPortsInUse(config.destination_addresses); !taken.empty()) {
    LOG(ERROR) << "PacketForwardingStreamManager: refusing stream " << config.session_id << ", " << taken;
    return false;
  }
  const std::uint32_t id = config.session_id;
  const RemoteAddressConfig& source = config.source_address;
  const std::string source_interface = ServiceUtils::resolveDestinationInterfaceToIpv4(source.destination_interface_address);

  std::shared_ptr<PacketForwardingStream> stream;  // a refused one ends after the lock
  std::lock_guard hold(lock_);
  if (!enabled_) {
    LOG(ERROR) << "PacketForwardingStreamManager: AddPacketForwardingStream rejected (not enabled)";
    return false;
  }
  if (streams_.contains(id) || orvex::video::VideoStreams::Instance().IsForwarding(id)) {
    LOG(WARNING) << "PacketForwardingStreamManager: session_id " << id
                 << " already exists, current streams=" << streams_.size();
    return false;
  }
  // Each destination sends from a socket of its own, opened under this lock:
  // judged as an outbound stream's are, so that thousands of them cannot take
  // the engine's last open files while the stream is answered as started.
  if (const std::string problem = orvex::DescriptorRoom::Problem(config.destination_addresses.size());
      !problem.empty()) {
    LOG(ERROR) << "PacketForwardingStreamManager: refusing stream " << id << ", its "
               << config.destination_addresses.size() << " destination(s) send from a socket each: " << problem;
    return false;
  }
  const std::string resolved = ServiceUtils::getIpAddress(source.ip_address);
  if (Unresolved(resolved)) {
    LOG(ERROR) << "PacketForwardingStreamManager: invalid source_address " << source.ip_address
               << " (resolved=" << resolved << ")";
    return false;
  }
  const StreamKey key = KeyOf(resolved, source.port);
  const bool multicast = key.IsMulticast();
  if (const std::string problem = RecordProblem(config); !problem.empty()) {
    LOG(ERROR) << "PacketForwardingStreamManager: " << problem;
    return false;
  }
  if (!source.multicast_sender_ip.empty()) {
    if (source.transport_protocol != kTransportUdp || !multicast)
      LOG(WARNING) << "PacketForwardingStreamManager: multicast_sender_ip " << source.multicast_sender_ip
                   << " ignored; it only applies to UDP multicast sources (source " << resolved << ")";
  }
  LOG(INFO) << "PacketForwardingStreamManager: Adding stream session_id=" << id << " source=" << source.ip_address
            << " -> " << resolved << " port=" << source.port << " protocol=" << source.transport_protocol
            << " destinations=" << config.destination_addresses.size();

  // Judged as an inbound stream's source is: a group on an interface this
  // host lacks would never be joined while the stream was listed as ready.
  std::string join_interface;
  if (const std::string problem = source.receive_interface_error(
          multicast, key.is_ipv6,
          orvex::interfaceIpv4Text(configs_.system.read()->data.base.audio_interface_address), &join_interface);
      !problem.empty()) {
    LOG(ERROR) << "PacketForwardingStreamManager: refusing stream " << id << ", " << problem;
    return false;
  }

  // The stream runs on the resolved address; the record keeps what the client sent.
  PacketForwardingStreamConfig running = config;
  running.source_address.ip_address = resolved;
  running.source_address.destination_interface_address = source_interface;
  // A source given by name is judged as the address it resolved to.
  if (const std::string problem = PacketForwardingStream::RelayProblem(running); !problem.empty()) {
    LOG(ERROR) << "PacketForwardingStreamManager: refusing stream " << id << ", " << problem;
    return false;
  }
  stream = std::make_shared<PacketForwardingStream>(running, configs_, static_cast<int>(inbound_jitter_ms_),
                                                    audio_drift_packets_, automation_);
  stream->SetConfiguredSource(source);
  // An IPv6 group is joined on the interface as it is named (the socket layer
  // takes the name); no interface named anywhere joins on the system's choice.
  const std::string group = multicast ? resolved : std::string();
  auto subscription =
      orvex::SocketManager::Instance().Subscribe(source, key, stream, group, join_interface, multicast_ttl_,
                                                 configs_.system, "PacketForwardingStreamManager",
                                                 orvex::TrafficClass::Audio);
  if (!subscription) return false;
  streams_[id] = std::move(stream);
  subscriptions_[id] = std::move(*subscription);
  LOG(INFO) << "PacketForwardingStreamManager: Added stream session_id=" << id << " key(ip=" << ntohl(key.ipv4_address)
            << ", port=" << key.port << ") total_streams=" << streams_.size();
  return true;
}

bool PacketForwardingStreamManager::RemovePacketForwardingStream(std::uint32_t session_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  if (orvex::video::VideoStreams::Instance().StopForwarding(session_id)) return true;
  std::shared_ptr<PacketForwardingStream> removed;  // stops after the lock
  std::lock_guard hold(lock_);
  const auto it = streams_.find(session_id);
  if (it == streams_.end()) {
    LOG(WARNING) << "PacketForwardingStreamManager: RemovePacketForwardingStream session_id=" << session_id
                 << " not found";
    return false;
  }
  removed = std::move(it->second);
  streams_.erase(it);
  if (const auto sub = subscriptions_.find(session_id); sub != subscriptions_.end()) {
    orvex::SocketManager::Instance().Unsubscribe(sub->second);
    subscriptions_.erase(sub);
  }
  LOG(INFO) << "PacketForwardingStreamManager: Removed stream session_id=" << session_id;
  return true;
}

std::shared_ptr<PacketForwardingStream> PacketForwardingStreamManager::GetPacketForwardingStream(
    std::uint32_t session_id) const {
  std::lock_guard hold(lock_);
  const auto it = streams_.find(session_id);
  return it == streams_.end() ? nullptr : it->second;
}

std::map<std::uint32_t, std::shared_ptr<PacketForwardingStream>> PacketForwardingStreamManager::GetPacketForwardingStreams()
    const {
  std::lock_guard hold(lock_);
  return streams_;
}

orvex::ConnectionLiveStatus PacketForwardingStreamManager::GetSourceLiveStatus(std::uint32_t session_id) const {
  std::lock_guard hold(lock_);
  const auto it = streams_.find(session_id);
  if (it == streams_.end()) return orvex::ConnectionLiveStatus{};
  if (const auto sub = subscriptions_.find(session_id); sub != subscriptions_.end())
    return orvex::SocketManager::Instance().GetLiveStatus(sub->second);
  const RemoteAddressConfig& source = it->second->config().source_address;
  return orvex::SocketManager::Instance().GetLiveStatus(source.port, KeyOf(source.ip_address, source.port));
}

std::vector<Orvex::StreamLevels> PacketForwardingStreamManager::GetLevels() const {
  std::lock_guard hold(lock_);
  std::vector<Orvex::StreamLevels> levels;
  levels.reserve(streams_.size());
  for (const auto& [id, stream] : streams_) {
    const auto reading = stream->GetLevels();
    if (!reading) continue;
    Orvex::StreamLevels entry;
    entry.session_id = id;
    entry.channel_count = static_cast<std::uint32_t>(reading->levels_db.size());
    entry.levels = reading->levels_db;
    if (reading->state >= 0 && reading->state < kLevelStates) entry.activity = static_cast<std::uint8_t>(reading->state);
    levels.push_back(std::move(entry));
  }
  return levels;
}

bool PacketForwardingStreamManager::TeardownAllStreams() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  for (const auto& transcode : orvex::video::VideoStreams::Instance().Forwarding(false))
    orvex::video::VideoStreams::Instance().StopForwarding(transcode.session_id());
  std::map<std::uint32_t, std::shared_ptr<PacketForwardingStream>> stopped;  // stop after the lock
  std::lock_guard hold(lock_);
  LOG(INFO) << "PacketForwardingStreamManager: TeardownAllStreams streams=" << streams_.size();
  std::vector<orvex::SocketManager::Subscription> ending;
  ending.reserve(subscriptions_.size());
  for (const auto& [id, subscription] : subscriptions_) ending.push_back(subscription);
  orvex::SocketManager::Instance().Unsubscribe(ending);  // their emptied ports stop together
  subscriptions_.clear();
  stopped.swap(streams_);
  LOG(INFO) << "PacketForwardingStreamManager: TeardownAllStreams complete";
  return true;
}
