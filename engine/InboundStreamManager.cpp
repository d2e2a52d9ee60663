/*
 * Starts and stops inbound audio streams and shares local UDP ports among them. StartInboundStream
 * checks a config, claims audio channels or takes over the set of an existing leg of the session,
 * and then subscribes the stream to its port. Only after that are streams_, sessions_ and
 * subscriptions_ filled, under one StreamKey, and they are emptied together too. Subscribe and
 * Unsubscribe count the streams of each port and the users of each multicast group, so the first
 * use opens or joins and the last one closes or leaves. These two and SourceCount take no lock
 * themselves; their callers here hold lock_.
 */
#include "InboundStreamManager.h"

#include <arpa/inet.h>

#include "AudioChannel.h"
#include "AudioChannelManager.h"
#include "config/IpAddr.h"
#include "config/ServiceUtils.h"
#include "config/SystemConfig.h"
#include "EntityKey.h"
#include "InboundChannelSet.h"
#include "InboundStream.h"
#include "InboundTransport/UdpInboundTransport.h"
#include "logging/Log.h"
#include "net/HostResolution.h"

namespace {

constexpr std::int32_t kStreamEncryptionNone = 0;
constexpr std::int32_t kStreamEncryptionMlkem = 2;
constexpr std::int32_t kTrustSameAdmin = 0;

// These two texts stand in for an address when resolution fails, so a result must be tested here
// before it is used as one.
bool Unresolved(const std::string& resolved) { return resolved == "ERROR" || resolved == "NOT FOUND"; }

// The key of a resolved address text (an IPv4-mapped IPv6 address as IPv4) and
// whether the address is multicast.
StreamKey KeyOf(const std::string& resolved, int port, bool* multicast, bool* ipv6) {
  const auto address = orvex::IpAddr::parse(resolved);
  *multicast = false;
  *ipv6 = false;
  // Text that doesn't parse yields the key of the all-zero IPv4 address with both flags false, not
  // an error, so callers must check the resolution themselves.
  if (!address) return StreamKey::Ipv4(0, port);
  *multicast = address->isMulticast();
  // The key takes the address in network byte order: on a little-endian machine the value
  // 0x01020304 is passed on as 0x04030201.
  if (const auto v4 = address->asIpv4()) return StreamKey::Ipv4(htonl(v4->value()), port);
  *ipv6 = true;
  return StreamKey::Ipv6(address->bytes(), port);
}

}  // namespace

// Carries a stream-wide ML-KEM setting over to a copy of one address. A method the address already
// names wins, and with any other stream-wide method the copy comes back unchanged.
RemoteAddressConfig WithStreamEncryption(std::int32_t method, const std::string& key_exchange_endpoint,
                                         const RemoteAddressConfig& address) {
  RemoteAddressConfig copy = address;
  if ((method == kEncryptionMlkem || method == kEncryptionMlkemGroup) &&
      copy.security.method == kStreamEncryptionNone) {
    copy.security.method = kStreamEncryptionMlkem;
    copy.security.trust = kTrustSameAdmin;
    // An empty endpoint doesn't overwrite the one the address may bring along.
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
  // A second call changes nothing: the interface, TTL and drift of the first one stay in force.
  if (enabled_) return false;
  interface_address_ = interface_address;
  multicast_ttl_ = multicast_ttl;
  audio_drift_packets_ = audio_drift_packets;
  enabled_ = true;
  return true;
}

// All or nothing: if the second of two channels can't be had, the first is disabled again and the
// result is empty, which the caller notices because 0 is less than 2. Without a pool the first
// claim already fails.
std::vector<AudioChannel*> InboundStreamManager::ClaimAudioChannels(unsigned int session_id,
                                                                    unsigned char channel_count,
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
      LOG(ERROR) << "InboundStreamManager: no free audio channel " << i << " of " << unsigned{channel_count}
                 << " for session_id " << session_id;
      for (AudioChannel* c : claimed) c->disable();
      return {};
    }
    claimed.push_back(channel);
  }
  return claimed;
}

// The lock is held from the first check to the last map entry, so two starts can't both pass the
// duplicate tests. Nothing is claimed or opened until the checks are through; each refusal up to
// there leaves no trace.
bool InboundStreamManager::StartInboundStream(const InboundAudioStreamConfig& config) {
  std::lock_guard hold(lock_);
  const RemoteAddressConfig& address = config.remote_address;
  const std::string resolved = ServiceUtils::getIpAddress(address.ip_address);
  if (Unresolved(resolved)) {
    LOG(ERROR) << "Could not parse source_address_: " << address.ip_address << " got " << resolved;
    return false;
  }
  bool multicast = false;
  bool ipv6 = false;
  const StreamKey key = KeyOf(resolved, address.port, &multicast, &ipv6);
  // The key joins address and port, so the same source on another port counts as a different
  // stream.
  if (streams_.count(key)) {
    LOG(WARNING) << "Attempt to add an existing stream";
    return false;
  }
  if (!address.multicast_sender_ip.empty()) {
    std::uint32_t filter = 0;
    // The filter value itself isn't used here; the call serves to learn whether the text is a
    // valid IPv4 address.
    if (!address.get_multicast_sender_filter(&filter)) {
      LOG(ERROR) << "InboundStreamManager: multicast_sender_ip '" << address.multicast_sender_ip
                 << "' is not a valid IPv4 address";
      return false;
    }
    const auto sender = orvex::ResolveHost(address.multicast_sender_ip, orvex::SystemHostLookup);
    if (!sender || sender->isV6() != ipv6) {
      LOG(ERROR) << "InboundStreamManager: multicast_sender_ip '" << address.multicast_sender_ip
                 << "' doesn't resolve to an address of the same family as the group " << address.ip_address;
      return false;
    }
    // This only warns: the stream still starts, without the sender having any effect.
    if (!multicast || address.transport_protocol != kTransportUdp) {
      LOG(WARNING) << "InboundStreamManager: multicast_sender_ip " << address.multicast_sender_ip
                   << " ignored; it only applies to UDP multicast sources (source " << address.ip_address << ")";
    }
  }
  if (const std::string problem = config.validation_error(); !problem.empty()) {
    LOG(ERROR) << "refusing inbound stream " << config.session_id << ", " << problem;
    return false;
  }

  std::shared_ptr<InboundStream> existing;
  // The map leads from key to session, so finding a session means a search. Whichever leg turns up
  // first will do, since the legs of one session share their format and channel set.
  for (const auto& [other_key, session] : sessions_) {
    if (session != config.session_id) continue;
    existing = streams_.at(other_key);
    break;
  }
  if (existing && !config.redundant_leg) {
    LOG(ERROR) << "Attempted to add an inbound stream with session id " << config.session_id
               << ", which is already in use by the stream on port " << existing->port()
               << " (set redundant_leg to add another leg of it)";
    return false;
  }
  // Further legs feed the channels claimed for the first one, which were set up for its format. A
  // leg at 44100 Hz can't join a session at 48000 Hz, for example.
  if (existing && (existing->channel_count() != config.number_of_channels ||
                   existing->sample_rate() != config.sample_rate || existing->audio_format() != config.audio_format ||
                   existing->packet_time_code() != config.packet_time ||
                   existing->custom_packet_time_us() != config.packet_time_custom_microseconds)) {
    LOG(ERROR) << "Redundant leg of inbound session " << config.session_id
               << " doesn't match the format of its leg on port " << existing->port()
               << " (channels, sample rate, codec and packet time must be the same)";
    return false;
  }
  // A redundant leg claims no channels, so a full pool doesn't keep it out.
  if (!existing && channel_pool_ && channel_pool_->GetUnusedRemoteChannelCount() < config.number_of_channels) {
    LOG(WARNING) << "Attempt to add more channels than are available";
    return false;
  }
  // The count doesn't include the new stream yet: with a maximum of 8, a port with 7 streams takes
  // one more and a port with 8 refuses.
  if (SourceCount(address.port) > kMaxStreamsPerPort - 1) {
    LOG(WARNING) << "InboundStreamManager: Port " << address.port << " has reached maximum number of registered streams ("
                 << kMaxStreamsPerPort << ")";
    return false;
  }
  std::string interface = address.destination_interface_address;
  // Only multicast falls back on the system's audio interface. A unicast stream without an
  // interface keeps the empty text, which the next check lets through; a named interface that
  // can't be resolved is refused.
  if (interface.empty() && multicast) {
    interface = orvex::interfaceIpv4Text(settings_.system.read()->data.base.audio_interface_address);
  }
  const std::string interface_ipv4 = ServiceUtils::resolveDestinationInterfaceToIpv4(interface);
  if (!interface.empty() && interface_ipv4.empty()) {
    LOG(ERROR) << "InboundStreamManager: Failed to resolve destination interface '" << interface
               << "' to an IPv4 address";
    return false;
  }

  std::shared_ptr<InboundChannelSet> set;
  if (existing) {
    set = existing->channel_set();
  } else {
    auto claimed = ClaimAudioChannels(config.session_id, config.number_of_channels, config.sample_rate,
                                      config.audio_format, static_cast<unsigned long>(config.packet_time),
                                      config.packet_time_custom_microseconds);
    if (claimed.size() < config.number_of_channels) return false;
    set = std::make_shared<InboundChannelSet>(std::move(claimed));
  }
  auto stream = std::make_shared<InboundStream>(config, settings_.audioTuning, audio_drift_packets_, automation_);
  stream->attach_channels(set);
  // Gives up this function's own reference before packets can arrive, so the set's lifetime no
  // longer depends on this call.
  set.reset();

  // The stream-wide encryption is written into the address first, so that Subscribe sees it and
  // refuses such a stream instead of receiving it as plain audio. The group is passed only for
  // multicast; an empty one means there is nothing to join.
  auto subscription =
      Subscribe(WithStreamEncryption(config.encryption_method, config.key_exchange_endpoint, address), key, stream,
                multicast ? resolved : std::string(), interface_ipv4, multicast_ttl_, "InboundStreamManager");
  if (!subscription) return false;
  // The maps are filled only once the subscription stands, so a failed one leaves no entry for a
  // stream that receives nothing.
  sessions_[key] = config.session_id;
  streams_[key] = std::move(stream);
  subscriptions_[key] = std::move(*subscription);
  return true;
}

bool InboundStreamManager::StopInboundStream(const std::string& source_address, unsigned int port) {
  std::shared_ptr<InboundStream> stopped;  // ends after the lock
  std::lock_guard hold(lock_);
  bool multicast = false;
  bool ipv6 = false;
  const std::string resolved = ServiceUtils::getIpAddress(source_address);
  // An unresolved address gives the all-zero key here. The test two lines on keeps that key from
  // stopping a stream that happens to be stored under it.
  const StreamKey key = KeyOf(Unresolved(resolved) ? std::string() : resolved, static_cast<int>(port), &multicast, &ipv6);
  const auto it = streams_.find(key);
  if (Unresolved(resolved) || it == streams_.end()) return false;
  if (const auto sub = subscriptions_.find(key); sub != subscriptions_.end()) {
    // The transport lets go of the key before the stream is released. The pointer declared ahead
    // of the lock is destroyed after it, so the stream's destructor doesn't run under lock_ on its
    // account.
    Unsubscribe(sub->second);
    subscriptions_.erase(sub);
  }
  stopped = std::move(it->second);
  streams_.erase(it);
  sessions_.erase(key);
  return true;
}

// Returns a copy of the map; its shared pointers keep the streams alive for the caller even if
// they are stopped meanwhile.
std::map<StreamKey, std::shared_ptr<InboundStream>> InboundStreamManager::GetInboundStreams() {
  std::lock_guard hold(lock_);
  return streams_;
}

// Joins two sources: the transport's figures for the key, and the stream's own drops added on top,
// so 3 dropped by the transport and 2 by the stream give 5. An unknown key yields a default
// status.
orvex::ConnectionLiveStatus InboundStreamManager::GetLiveStatus(const StreamKey& key) {
  std::lock_guard hold(lock_);
  orvex::ConnectionLiveStatus status;
  const auto sub = subscriptions_.find(key);
  if (sub != subscriptions_.end() && sub->second.transport) status = sub->second.transport->GetLiveStatus(key);
  if (const auto it = streams_.find(key); it != streams_.end()) {
    status.packets_dropped += it->second->drop_counts().total();
    // Zero is a possible SSRC in RTP, so a separate flag tells whether one was seen.
    if (const auto ssrc = it->second->last_ssrc()) {
      status.ssrc = *ssrc;
      status.ssrc_known = true;
    }
  }
  return status;
}

bool InboundStreamManager::TeardownAllInboundStreams() {
  LOG(INFO) << "InboundStreamManager::TeardownAllInboundStreams";
  // Declared before the lock so that the streams swapped into it are destroyed after the lock is
  // released. A second call finds empty maps and also returns true.
  std::map<StreamKey, std::shared_ptr<InboundStream>> stopped;
  std::lock_guard hold(lock_);
  for (const auto& [key, subscription] : subscriptions_) Unsubscribe(subscription);
  subscriptions_.clear();
  stopped.swap(streams_);
  sessions_.clear();
  return true;
}

// ------------------------------------------------- receiving on local ports

std::optional<InboundStreamManager::Subscription> InboundStreamManager::Subscribe(
    const RemoteAddressConfig& address, StreamKey key, std::shared_ptr<IReceiveStream> stream,
    const std::string& group, const std::string& interface, int multicast_ttl, const char* owner) {
  // Protocol 0 is accepted as UDP too.
  if (address.transport_protocol != kTransportUdp && address.transport_protocol != 0) {
    LOG(ERROR) << owner << ": transport protocol " << address.transport_protocol
               << " can't be received yet; only UDP streams are";
    return std::nullopt;
  }
  if (address.security.method != kStreamEncryptionNone) {
    // Sealed packets are opened by the port registry's decrypting stage; never
    // hand them to a stream as plain audio.
    LOG(ERROR) << owner << ": stream " << key.ToString() << " is encrypted and encrypted legs can't be received yet";
    return std::nullopt;
  }
  // The lookup creates an entry for a new port, so the failure paths below have to erase it again
  // when no stream uses it.
  PortReceiver& receiver = receivers_[address.port];
  // Only the first stream on a port opens the socket, so its interface and TTL are the ones given
  // to StartListening; later streams reuse the transport.
  if (!receiver.transport) {
    auto transport = std::make_shared<UdpInboundTransport>();
    if (!transport->StartListening(address.port, interface, multicast_ttl)) {
      LOG(ERROR) << owner << ": could not listen on UDP port " << address.port << ": " << transport->GetLastError();
      receivers_.erase(address.port);
      return std::nullopt;
    }
    receiver.transport = std::move(transport);
  }
  // Registered before the join, so the first packets of the group already find their stream; a
  // failed join takes this back.
  receiver.transport->RegisterStream(key, stream);
  if (!group.empty()) {
    // Counts the streams per group and interface. Two streams of one group on one interface join
    // once and bring the count to 2, and only the second Unsubscribe leaves the group.
    int& uses = receiver.groups[group + "%" + interface];
    if (uses == 0 && !receiver.transport->JoinMulticast(group, interface)) {
      LOG(ERROR) << owner << ": could not join " << group << " on port " << address.port << ": "
                 << receiver.transport->GetLastError();
      receiver.groups.erase(group + "%" + interface);
      receiver.transport->UnregisterStream(key);
      // The new stream isn't counted yet, so zero means that this call opened the port and nobody
      // else needs it.
      if (receiver.streams == 0) {
        receiver.transport->StopListening();
        receivers_.erase(address.port);
      }
      return std::nullopt;
    }
    ++uses;
  }
  ++receiver.streams;
  // The subscription shares ownership of the transport, which lets GetLiveStatus ask it without
  // going through receivers_.
  return Subscription{key, address.port, group, interface, receiver.transport, nullptr};
}

// Undoes Subscribe in order: the stream first, then the group, then the port. It must run once per
// subscription, or the counts would close a port that others still use.
void InboundStreamManager::Unsubscribe(const Subscription& subscription) {
  const auto it = receivers_.find(subscription.port);
  if (it == receivers_.end()) return;
  PortReceiver& receiver = it->second;
  receiver.transport->UnregisterStream(subscription.key);
  if (!subscription.group.empty()) {
    const std::string name = subscription.group + "%" + subscription.interface;
    // The decrement is part of the condition, so it happens even when other users remain and the
    // group is kept.
    if (auto g = receiver.groups.find(name); g != receiver.groups.end() && --g->second == 0) {
      receiver.transport->LeaveMulticast(subscription.group, subscription.interface);
      receiver.groups.erase(g);
    }
  }
  if (--receiver.streams == 0) {
    receiver.transport->StopListening();
    // This destroys the entry that receiver refers to, so it has to come last.
    receivers_.erase(it);
  }
}

std::uint64_t InboundStreamManager::SourceCount(int port) {
  // Uses find because indexing would create an empty receiver for a port that was merely asked
  // about.
  const auto it = receivers_.find(port);
  return it == receivers_.end() ? 0 : it->second.streams;
}
