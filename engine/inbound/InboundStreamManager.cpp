#include "inbound/InboundStreamManager.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "common/ConfigurationGeneration.h"

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "config/ServiceUtils.h"
#include "config/SystemConfig.h"
#include "common/EntityKey.h"
#include "inbound/InboundChannelSet.h"
#include "inbound/InboundStream.h"
#include "logging/Log.h"
#include "config/HostResolution.h"
#include "config/HostResolver.h"
#include "net/ports/SocketManager.h"
#include "net/TrafficClass.h"

namespace {

constexpr std::int32_t kStreamEncryptionNone = 0;
constexpr std::int32_t kStreamEncryptionMlkem = 2;
constexpr std::int32_t kTrustSameAdmin = 0;
constexpr std::int32_t kPacketTimeCustom = 7;  // PACKETTIME_CUSTOM

bool Unresolved(const std::string& resolved) { return resolved == "ERROR" || resolved == "NOT FOUND"; }

// The address a source names, a name looked up through the process-wide
// resolver and waited for at most the connect bound: a caller that names a
// host whose lookup stalls gets its answer in time. "NOT FOUND" without one.
std::string AddressWithin(const std::string& source) {
  static const std::atomic<bool> never{false};
  const auto address = orvex::ResolveConnectTarget(source, orvex::kConnectLookupLimit, never);
  return address ? address->toString() : std::string("NOT FOUND");
}

}  // namespace

RemoteAddressConfig WithStreamEncryption(std::int32_t method, const std::string& key_exchange_endpoint,
                                         const RemoteAddressConfig& address) {
  RemoteAddressConfig copy = address;
  if ((method == kEncryptionMlkem || method == kEncryptionMlkemGroup) &&
      copy.security.method == kStreamEncryptionNone) {
    copy.security.method = kStreamEncryptionMlkem;
    copy.security.trust = kTrustSameAdmin;
    if (!key_exchange_endpoint.empty()) copy.security.key_exchange_endpoint = key_exchange_endpoint;
  }
  return copy;
}

InboundStreamManager::InboundStreamManager(orvex::EngineConfigs settings, std::shared_ptr<AutomationManager> automation,
                                           std::shared_ptr<AudioChannelManager> channels)
    : automation_(std::move(automation)), settings_(std::move(settings)), channel_pool_(std::move(channels)) {}

InboundStreamManager::~InboundStreamManager() { TeardownAllInboundStreams(); }

bool InboundStreamManager::enable(const std::string& interface_address, int multicast_ttl,
                                  unsigned int audio_drift_packets) {
  std::lock_guard hold(lock_);
  if (enabled_) return false;
  interface_address_ = interface_address;
  multicast_ttl_ = multicast_ttl;
  audio_drift_packets_ = audio_drift_packets;
  enabled_ = true;
  return true;
}

std::vector<AudioChannel*> InboundStreamManager::ClaimAudioChannels(unsigned int session_id,
                                                                    unsigned int channel_count,
                                                                    unsigned int sample_rate,
                                                                    unsigned long audio_format,
                                                                    unsigned long packet_time_code,
                                                                    unsigned int custom_packet_time_us) {
  std::vector<AudioChannel*> claimed;
  for (unsigned i = 0; i < channel_count; ++i) {
    AudioChannel* channel =
        channel_pool_ ? channel_pool_->ClaimChannel(MakeEntityKey(session_id, kEntityTypeInboundChannel),
                                                    static_cast<int>(i), sample_rate, audio_format, packet_time_code,
                                                    custom_packet_time_us)
                      : nullptr;
    if (!channel) {
      LOG(ERROR) << "InboundStreamManager: no free audio channel " << i << " of " << channel_count
                 << " for session_id " << session_id;
      for (AudioChannel* c : claimed) c->disable();
      return {};
    }
    claimed.push_back(channel);
  }
  return claimed;
}

bool InboundStreamManager::StartInboundStream(const InboundAudioStreamConfig& config, bool infrastructure) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  const RemoteAddressConfig& address = config.source_address;
  // Everything a start judges by names (the source's, the sender's, the
  // interface's) is judged before the lock, and the source once: every
  // listing, start and stop of inbound streams (panels, the mesh, the SDP
  // worker, the API) would wait on a slow name server too, up to the lookup
  // bound a name, and a name looked up twice could give the stream another
  // address than the one it is registered and joined at.
  const std::string resolved = ServiceUtils::getIpAddress(address.ip_address);
  if (Unresolved(resolved)) {
    LOG(ERROR) << "refusing inbound stream " << config.session_id << ", source address '" << address.ip_address
               << "' " << orvex::NoAddressReason(address.ip_address);
    return false;
  }
  const StreamKey key = StreamKey::FromAddressText(resolved, address.port);
  const bool multicast = key.IsMulticast();
  const bool ipv6 = key.is_ipv6;
  std::optional<std::string> sender;
  if (!address.multicast_sender_ip.empty()) {
    if (const std::string problem = address.multicast_sender_error(ipv6); !problem.empty()) {
      LOG(ERROR) << "InboundStreamManager: " << problem;
      return false;
    }
    const auto looked_up = orvex::ResolveWithinLimit(address.multicast_sender_ip);
    sender = looked_up ? looked_up->toString() : std::string();
    if (!multicast || address.transport_protocol != kTransportUdp) {
      LOG(WARNING) << "InboundStreamManager: multicast_sender_ip " << address.multicast_sender_ip
                   << " ignored; it only applies to UDP multicast sources (source " << address.ip_address << ")";
    }
  }
  if (const std::string problem = config.validation_error(); !problem.empty()) {
    LOG(ERROR) << "refusing inbound stream " << config.session_id << ", " << problem;
    return false;
  }
  std::string interface_ipv4;
  if (const std::string problem = address.receive_interface_error(
          multicast, ipv6, orvex::interfaceIpv4Text(settings_.system.read()->data.base.audio_interface_address),
          &interface_ipv4);
      !problem.empty()) {
    LOG(ERROR) << "InboundStreamManager: refusing inbound stream " << config.session_id << ", " << problem;
    return false;
  }
  std::lock_guard hold(lock_);
  if (streams_.count(key)) {
    LOG(WARNING) << "refusing inbound stream " << config.session_id << ", an inbound stream already receives from "
                 << address.ip_address << ":" << address.port;
    return false;
  }

  // A session's legs may arrive in any order: a stored or applied
  // configuration lists them by session and source, not in the order they
  // were added. Legs marked redundant_leg wait for the one leg not so marked,
  // which joins them; a second unmarked leg is refused.
  std::shared_ptr<InboundStream> existing;
  bool unmarked_leg_running = false;
  for (const auto& [other_key, session] : sessions_) {
    if (session != config.session_id) continue;
    const std::shared_ptr<InboundStream>& leg = streams_.at(other_key);
    if (!existing) existing = leg;
    if (!leg->redundant_leg()) unmarked_leg_running = true;
  }
  if (existing && !config.redundant_leg && unmarked_leg_running) {
    LOG(ERROR) << "Attempted to add an inbound stream with session id " << config.session_id
               << ", which is already in use by the stream on port " << existing->port()
               << " (set redundant_leg to add another leg of it)";
    return false;
  }
  // The custom microseconds name the packet time only when it is custom: a
  // leg of 1 ms that also carries some (as the API takes and lists them)
  // has the format of one that carries none.
  const bool custom = config.packet_time == kPacketTimeCustom;
  if (existing && (existing->channel_count() != config.number_of_channels ||
                   existing->sample_rate() != config.sample_rate || existing->audio_format() != config.audio_format ||
                   existing->packet_time_code() != config.packet_time ||
                   (custom && existing->custom_packet_time_us() != config.packet_time_custom_microseconds))) {
    LOG(ERROR) << "Redundant leg of inbound session " << config.session_id
               << " doesn't match the format of its leg on port " << existing->port()
               << " (channels, sample rate, codec and packet time must be the same)";
    return false;
  }
  if (const std::size_t unused = channel_pool_ ? channel_pool_->GetUnusedRemoteChannelCount() : 0;
      !existing && channel_pool_ && unused < static_cast<std::size_t>(config.number_of_channels)) {
    LOG(WARNING) << "refusing inbound stream " << config.session_id << ", its " << config.number_of_channels
                 << " channels are more than the " << unused << " inbound channels left unused";
    return false;
  }
  if (orvex::SocketManager::Instance().SourceCount(address.port) > kMaxStreamsPerPort - 1) {
    LOG(WARNING) << "InboundStreamManager: Port " << address.port << " has reached maximum number of registered streams ("
                 << kMaxStreamsPerPort << ")";
    return false;
  }
  std::shared_ptr<InboundChannelSet> set;
  if (existing) {
    set = existing->channel_set();
  } else {
    auto claimed = ClaimAudioChannels(config.session_id, config.number_of_channels, config.sample_rate,
                                      config.audio_format, static_cast<unsigned long>(config.packet_time),
                                      config.packet_time_custom_microseconds);
    if (claimed.size() < static_cast<std::size_t>(config.number_of_channels)) return false;
    set = std::make_shared<InboundChannelSet>(std::move(claimed));
  }
  auto stream = std::make_shared<InboundStream>(config, settings_.audioTuning, audio_drift_packets_, automation_,
                                                resolved, sender);
  stream->infrastructure = infrastructure;
  stream->attach_channels(set);
  set.reset();

  auto subscription = orvex::SocketManager::Instance().Subscribe(
      WithStreamEncryption(config.encryption_method, config.key_exchange_endpoint, address), key, stream,
      multicast ? resolved : std::string(), interface_ipv4, multicast_ttl_, settings_.system, "InboundStreamManager",
      orvex::TrafficClass::Audio);
  if (!subscription) return false;
  if (subscription->leg_security) subscription->leg_security->set_session_id(config.session_id);
  sessions_[key] = config.session_id;
  streams_[key] = std::move(stream);
  subscriptions_[key] = std::move(*subscription);
  return true;
}

bool InboundStreamManager::StopInboundStream(const std::string& source_address, unsigned int port) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::shared_ptr<InboundStream> stopped;  // ends after the lock
  // Looked up before the lock: every other caller of the manager (listings,
  // adds, the engine's stop) would wait on the lookup too.
  const std::string resolved = AddressWithin(source_address);
  std::lock_guard hold(lock_);
  const auto at_address = Unresolved(resolved)
                              ? streams_.end()
                              : streams_.find(StreamKey::FromAddressText(resolved, static_cast<int>(port)));
  // A source given by name is found by that name first: when the name
  // resolves elsewhere by now (perhaps to another stream's source) or not at
  // all, the stream started by the name still stops and its port and
  // channels are given back. A stream is found by its address when no stream
  // was started by that text.
  auto it = at_address;
  if (it == streams_.end() || it->second->source_address() != source_address) {
    const auto named = std::find_if(streams_.begin(), streams_.end(), [&](const auto& entry) {
      return entry.second->source_address() == source_address && entry.second->port() == port;
    });
    if (named != streams_.end()) it = named;
  }
  if (it == streams_.end()) return false;
  const StreamKey key = it->first;
  if (const auto sub = subscriptions_.find(key); sub != subscriptions_.end()) {
    orvex::SocketManager::Instance().Unsubscribe(sub->second);
    subscriptions_.erase(sub);
  }
  stopped = std::move(it->second);
  streams_.erase(it);
  sessions_.erase(key);
  return true;
}

std::map<StreamKey, std::shared_ptr<InboundStream>> InboundStreamManager::GetInboundStreams() {
  std::lock_guard hold(lock_);
  return streams_;
}

orvex::ConnectionLiveStatus InboundStreamManager::GetLiveStatus(const StreamKey& key) {
  std::lock_guard hold(lock_);
  orvex::ConnectionLiveStatus status;
  const auto sub = subscriptions_.find(key);
  if (sub != subscriptions_.end()) status = orvex::SocketManager::Instance().GetLiveStatus(sub->second);
  if (const auto it = streams_.find(key); it != streams_.end()) {
    status.packets_dropped += it->second->drop_counts().total();
    if (const auto ssrc = it->second->last_ssrc()) {
      status.ssrc = *ssrc;
      status.ssrc_known = true;
    }
  }
  return status;
}

bool InboundStreamManager::TeardownAllInboundStreams() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "InboundStreamManager::TeardownAllInboundStreams";
  std::map<StreamKey, std::shared_ptr<InboundStream>> stopped;
  std::lock_guard hold(lock_);
  std::vector<orvex::SocketManager::Subscription> ending;
  ending.reserve(subscriptions_.size());
  for (const auto& [key, subscription] : subscriptions_) ending.push_back(subscription);
  orvex::SocketManager::Instance().Unsubscribe(ending);
  subscriptions_.clear();
  stopped.swap(streams_);
  sessions_.clear();
  return true;
}
