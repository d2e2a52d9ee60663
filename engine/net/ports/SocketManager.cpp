/*
 * Receives media for many streams over shared local ports: a port has one transport, and each
 * stream key on it has a Fanout that hands packets to the streams subscribed under that key.
 * Subscribe prepares the slow parts first (leg key, name and interface lookups), then under the
 * registry's mutex opens or joins the port, counts the multicast membership, adds the stream to
 * its Fanout and registers that with the transport. Unsubscribe undoes those steps from the
 * Subscription it is given and stops a transport whose last key has gone. AVB streams bypass the
 * ports and are kept by key in a table of their own. The registry's mutex guards ports and AVB
 * entries, while each Fanout has its own lock, so packet delivery does not wait for the registry.
 */
#include "net/ports/SocketManager.h"

#include <algorithm>

#include "avb/AvbFormats.h"
#include "InboundTransport/AvbInboundTransport.h"
#include "InboundTransport/DtlsInboundTransport.h"
#include "InboundTransport/SecureReceiveStream.h"
#include "InboundTransport/SrtInboundTransport.h"
#include "InboundTransport/TcpInboundTransport.h"
#include "InboundTransport/TlsInboundTransport.h"
#include "InboundTransport/TurnInboundTransport.h"
#include "InboundTransport/UdpInboundTransport.h"
#include "config/InterfaceLookup.h"
#include "config/IpAddr.h"
#include "config/ServiceUtils.h"
#include "logging/Log.h"
#include "net/SrtSettings.h"

namespace orvex {

namespace {

// A protocol without a case gives null, which OpenPort reports as unsupported. SRT alone takes the
// configuration and the marking at construction; the other transports get what they need from
// OpenPort before they start listening.
std::shared_ptr<IInboundTransport> DefaultReceiver(const RemoteAddressConfig& config,
                                                   const ArcRwLock<SystemConfig>& settings, std::uint8_t dscp) {
  const std::int32_t protocol = config.transport_protocol;
  switch (protocol) {
    case kTransportUdp:
      return std::make_shared<UdpInboundTransport>();
    case kTransportTcp:
      return std::make_shared<TcpInboundTransport>();
    case kTransportTls:
      return std::make_shared<TlsInboundTransport>(settings);
    case kTransportDtls:
      return std::make_shared<DtlsInboundTransport>(settings);
    case kTransportSrt:
      return srt_transport::CreateSrtInboundTransport(config, settings, dscp);
    case kTransportTurn:
      return std::make_shared<TurnInboundTransport>(settings);
    default:
      return nullptr;
  }
}

// A per-thread copy of the packet for each stream when several share it.
std::vector<std::uint8_t>& Scratch() {
  // One buffer per receiving thread, so two transports delivering at once do not overwrite each
  // other's copy and no packet needs its own allocation.
  thread_local std::vector<std::uint8_t> scratch;
  return scratch;
}

// The result is good only until the next call on the same thread, so a stream that keeps the data
// must copy it. The buffer grows and never shrinks: after a 1500-byte packet a 200-byte one reuses
// it, and bytes past size are left over from earlier packets.
std::uint8_t* CopyToScratch(const std::uint8_t* data, std::uint32_t size) {
  auto& scratch = Scratch();
  if (scratch.size() < size) scratch.resize(size);
  std::copy(data, data + size, scratch.begin());
  return scratch.data();
}

}  // namespace

// ---- Fanout ----

void SocketManager::Fanout::Add(std::shared_ptr<IReceiveStream> stream, const Sender& sender) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  Entry entry{std::move(stream), nullptr, sender};
  // A plain pointer into the object that entry.stream owns, found once here so that no packet pays
  // for the cast. It is null for a clear stream, and secured_ must equal the number of entries
  // where it is set, because ProcessPacket picks its path by that count.
  entry.secure = dynamic_cast<SecureReceiveStream*>(entry.stream.get());
  if (entry.secure) ++secured_;
  entries_.push_back(std::move(entry));
}

// Takes out every entry of the stream, so one added twice goes in a single call; a stream that is
// not held changes nothing.
void SocketManager::Fanout::Remove(const std::shared_ptr<IReceiveStream>& stream) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->stream == stream) {
      if (it->secure) --secured_;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// Compares the object, not its contents. For an encrypted leg that object is the wrapper Subscribe
// made, not the stream the caller passed in.
bool SocketManager::Fanout::Holds(const std::shared_ptr<IReceiveStream>& stream) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.stream == stream; });
}

bool SocketManager::Fanout::Empty() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return entries_.empty();
}

// The shared lock is held for the whole delivery. Remove therefore waits for a packet in progress,
// and once it returns this Fanout hands the stream nothing more. For the same reason a stream must
// not add to or remove from its own Fanout while it handles a packet: that would wait on itself.
void SocketManager::Fanout::ProcessPacket(std::uint8_t* data, std::uint32_t size) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (entries_.empty()) return;
  if (entries_.size() == 1) {
    entries_[0].stream->ProcessPacket(data, size);  // the common case: no copy
    return;
  }
  // All clear or all sealed (0 of 3, or 3 of 3): each stream gets the packet. The copy is made
  // anew for each one because a stream receives writable bytes and may change them in place.
  if (secured_ == 0 || secured_ == entries_.size()) {
    for (const auto& entry : entries_) entry.stream->ProcessPacket(CopyToScratch(data, size), size);
    return;
  }
  // Sealed and clear streams under one key: the secured ones try first, each
  // on its own copy; only a packet none of them opened goes to the others.
  bool opened = false;
  // Deliver stands to the left of the ||, so it runs for each secured entry even after one has
  // opened the packet. With the operands swapped, the first success would starve the secured
  // streams behind it.
  for (const auto& entry : entries_)
    if (entry.secure) opened = entry.secure->Deliver(CopyToScratch(data, size), size) || opened;
  // A packet that was opened was a sealed one, and to a clear stream it would be noise.
  if (opened) return;
  for (const auto& entry : entries_)
    if (!entry.secure) entry.stream->ProcessPacket(CopyToScratch(data, size), size);
}

// Unlike ProcessPacket, this makes no difference between sealed and clear streams and copies even
// for a single entry.
void SocketManager::Fanout::ProcessPtpIDPacket(std::uint8_t* data, std::uint32_t size) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  for (const auto& entry : entries_) entry.stream->ProcessPtpIDPacket(CopyToScratch(data, size), size);
}

// The one filter all entries agree on, from the values stored by Add, so nothing is looked up
// here. Filters 5 and 5 give 5; 5 and 7 give 0, as does an empty Fanout.
std::uint32_t SocketManager::Fanout::GetMulticastSenderFilter() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (entries_.empty()) return 0;
  const std::uint32_t first = entries_[0].sender.filter;
  for (const auto& entry : entries_)
    if (entry.sender.filter != first) return 0;
  return first;
}

// The longest-held stream answers for all. When it is removed, the next in order of subscription
// takes over.
ReceiveFormatHint SocketManager::Fanout::GetReceiveFormatHint() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return entries_.empty() ? ReceiveFormatHint{} : entries_[0].stream->GetReceiveFormatHint();
}

// Same rule as the filter: the common address, or empty when the entries differ. One stream that
// names no sender is enough to make the result empty beside others that do.
std::string SocketManager::Fanout::GetMulticastSenderAddress() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (entries_.empty()) return {};
  const std::string& first = entries_[0].sender.address;
  for (const auto& entry : entries_)
    if (entry.sender.address != first) return {};
  return first;
}

// ---- SocketManager ----

std::pair<std::string, std::string> SocketManager::MulticastJoinIdentity(const std::string& group,
                                                                         const std::string& interface) {
  // Makes different spellings of one membership equal, so they share one count in Port::joins. Two
  // interface texts whose lookup gives index 2 both become "#2". Without a record or an index the
  // text itself is the identity, and a group that does not parse is kept as written.
  const auto address = IpAddr::parse(group);
  std::string interface_identity = interface;
  if (const auto record = InterfaceAddressesFor(interface); record && record->index != 0)
    interface_identity = "#" + std::to_string(record->index);
  return {address ? address->toString() : group, std::move(interface_identity)};
}

SocketManager& SocketManager::Instance() {
  static SocketManager* manager = new SocketManager();  // never destroyed before process exit
  return *manager;
}

// With an empty factory, OpenPort builds the transports through DefaultReceiver.
SocketManager::SocketManager(ReceiverFactory factory) : factory_(std::move(factory)) {}

namespace {

// The target a connect-role TCP receiver connects to for an address.
std::string TcpConnectTarget(const RemoteAddressConfig& config) {
  std::string target = ServiceUtils::getIpAddress(config.ip_address);
  return target.empty() ? std::string("0.0.0.0") : target;
}

// Any other role value counts as a listener in the checks below.
constexpr std::int32_t kTcpRoleConnect = 1;

}  // namespace

// Listeners can always share a port with each other, and a listener never shares with a connecting
// stream. Two connecting streams share only when their targets resolve to the same address, so a
// host name and the address it stands for are compatible. The reason is written only on refusal.
bool SocketManager::CanShareTcpPort(const RemoteAddressConfig& opener, const RemoteAddressConfig& joiner,
                                    std::string& reason) {
  const std::string port = std::to_string(joiner.port);
  const bool opener_connects = opener.tcp_role == kTcpRoleConnect;
  const bool joiner_connects = joiner.tcp_role == kTcpRoleConnect;
  if (opener_connects != joiner_connects) {
    reason = opener_connects ? "port " + port + " already connects out for TCP; a stream that needs a TCP listener "
                                                "must use a different port"
                             : "port " + port + " is already a TCP listener; a stream that connects out must use a "
                                                "different port";
    return false;
  }
  if (opener_connects && TcpConnectTarget(opener) != TcpConnectTarget(joiner)) {
    reason = "port " + port + " already connects out to " + opener.ip_address + " for TCP; it cannot also connect to " +
             joiner.ip_address + ". Use a different port for each TCP sender this core connects to";
    return false;
  }
  return true;
}

// An empty result means the joiner may share the port. A warning can come with that permission, so
// callers check the two separately. Beyond the matching protocol, only SRT and TCP have conditions
// of their own.
std::string SocketManager::JoinRefusal(const RemoteAddressConfig& opener, const RemoteAddressConfig& joiner,
                                       std::string& warning) {
  const std::int32_t protocol = joiner.transport_protocol;
  if (opener.transport_protocol != protocol)
    return "port " + std::to_string(joiner.port) + " already receives transport protocol " +
           std::to_string(opener.transport_protocol) + " in this core; one port can only have one transport type";
  std::string reason;
  if (protocol == kTransportSrt && !srt_transport::CanShareSrtInboundTransport(opener, joiner, reason, warning))
    return reason;
  if (protocol == kTransportTcp && !CanShareTcpPort(opener, joiner, reason)) return reason;
  return {};
}

std::string SocketManager::ShareRefusal(const Port& port, const RemoteAddressConfig& config, std::string& warning) {
  // The port's protocol is its opener's.
  return JoinRefusal(port.configuration, config, warning);
}

// Has three answers: no value when the port is not open here, an empty text when it is open and
// can be shared, and otherwise the refusal. InboundPortInUse depends on the first two being
// distinct: for an open, shareable port it returns at once instead of trying a bind that this
// engine's own socket would make fail.
std::optional<std::string> SocketManager::ShareRefusal(const RemoteAddressConfig& config) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = ports_.find(config.port);
  if (found == ports_.end()) return std::nullopt;
  std::string warning;
  return ShareRefusal(found->second, config, warning);
}

// Call with mutex_ held; the result points into ports_ and must not be used after the lock is
// released. Null means nothing was added to ports_, since a new port is recorded only after its
// transport has started.
SocketManager::Port* SocketManager::OpenPort(const RemoteAddressConfig& config, int multicast_ttl,
                                             const ArcRwLock<SystemConfig>& settings, const char* owner,
                                             TrafficClass traffic) {
  const std::int32_t protocol = config.transport_protocol;
  if (auto found = ports_.find(config.port); found != ports_.end()) {
    // A port that is already open keeps the marking, connection limit and multicast TTL of whoever
    // opened it; the joiner's values are not applied.
    Port& port = found->second;
    std::string warning;
    if (const std::string refused = ShareRefusal(port, config, warning); !refused.empty()) {
      LOG(ERROR) << owner << ": " << refused;
      return nullptr;
    }
    if (!warning.empty()) LOG(WARNING) << owner << ": " << warning;
    return &port;
  }
  std::uint8_t dscp = 46;
  std::size_t connection_limit = ConnectionCap::kDefaultLimit;
  {
    // Scoped so that the settings are let go before the transport is built and started.
    auto system = settings.read();
    dscp = traffic == TrafficClass::Video ? system->data.video_dscp : system->data.audio_dscp;
    connection_limit = system->data.stream_listener_max_connections;
  }
  std::shared_ptr<IInboundTransport> transport;
  // The range is checked before the factory is asked, so a protocol outside it ends as unsupported
  // with a custom factory too.
  if (protocol >= kTransportUdp && protocol <= kTransportSrt)
    transport = factory_ ? factory_(protocol) : DefaultReceiver(config, settings, static_cast<std::uint8_t>(dscp & 0x3F));
  if (!transport) {
    LOG(ERROR) << owner << ": unsupported transport protocol " << protocol << " on port " << config.port;
    return nullptr;
  }
  if (auto* tcp = dynamic_cast<TcpInboundTransport*>(transport.get()); tcp && config.tcp_role == kTcpRoleConnect) {
    // The address's TCP role connect: this engine connects out to the sender,
    // looking its name up anew at every attempt; the streams of the port are
    // registered under the address the name had now.
    const std::string key_address = TcpConnectTarget(config);
    tcp->SetConnectTarget(config.ip_address.empty() ? key_address : config.ip_address, config.port, key_address);
  }
  // Limits and marking are set before StartListening so that they already hold for the first
  // connection.
  if (auto* tcp = dynamic_cast<TcpInboundTransport*>(transport.get())) tcp->SetConnectionLimit(connection_limit);
  if (auto* tls = dynamic_cast<TlsInboundTransport*>(transport.get())) tls->SetConnectionLimit(connection_limit);
  if (auto* srt = dynamic_cast<SrtInboundTransport*>(transport.get())) srt->SetConnectionLimit(connection_limit);
  // DSCP is a six-bit value, so the mask drops anything above: 46 stays 46, and 174 becomes 46.
  transport->dscp = static_cast<std::uint8_t>(dscp & 0x3F);
  if (!transport->StartListening(config.port, std::string(), multicast_ttl)) {
    LOG(ERROR) << owner << ": failed to start receiving on port " << config.port << ": " << transport->GetLastError();
    return nullptr;
  }
  LOG(INFO) << "SocketManager: started " << transport->GetDescription() << " on port " << config.port << " for "
            << owner;
  // The configuration stored here is what later joiners are compared with, even after the stream
  // that opened the port has left.
  Port& port = ports_[config.port];
  port.protocol = protocol;
  port.transport = std::move(transport);
  port.configuration = config;
  return &port;
}

std::optional<SocketManager::Subscription> SocketManager::Subscribe(
    const RemoteAddressConfig& config, StreamKey key, std::shared_ptr<IReceiveStream> stream,
    const std::string& multicast_group, const std::string& ipv4_interface, int multicast_ttl,
    const ArcRwLock<SystemConfig>& settings, const char* owner, TrafficClass traffic) {
  // An IPv6 group is joined on the interface as the stream names it (its name,
  // or an address of it, IPv6 included): the IPv4 text the callers resolve is
  // empty for an interface without IPv4, which would join on the system's choice.
  const std::string multicast_interface =
      key.is_ipv6 && !multicast_group.empty() && !config.destination_interface_address.empty()
          ? config.destination_interface_address
          : ipv4_interface;
  // AVB goes its own way before any of the port, multicast or leg security work below.
  if (config.media_transport == 1) return SubscribeAvb(config, key, std::move(stream), settings, owner);
  if (!stream) return std::nullopt;

  // The leg security touches nothing of the registry, and a passphrase key
  // takes 600000 PBKDF2 rounds: made before the registry's mutex is taken, so
  // other streams' subscriptions and status queries do not wait for it.
  std::shared_ptr<LegSecurity> leg;
  if (config.security.method != 0) {
    std::string error;
    leg = LegSecurity::Create(config, LegSecurity::Direction::Inbound,
                              std::string(owner) + " " + config.ip_address + ":" + std::to_string(config.port),
                              &error, 0);
    // A leg whose security cannot be set up is refused altogether and never falls back to
    // receiving in the clear.
    if (!leg) {
      LOG(ERROR) << owner << ": can't receive encrypted from port " << config.port << ": " << error;
      return std::nullopt;
    }
    // From here on stream is the wrapper. The same object goes into the Fanout and the returned
    // Subscription, and Unsubscribe finds the entry by that identity.
    stream = SecureReceiver(std::move(stream), leg);
  }

  // Read before the registry's lock: it reads the host's interfaces.
  const auto join_identity =
      multicast_group.empty() ? std::pair<std::string, std::string>{}
                              : MulticastJoinIdentity(multicast_group, multicast_interface);

  // The stream's sender, which may be a host name, is looked up once, here:
  // a lookup takes up to its 2 s bound, and under the registry's lock it
  // would hold every other stream's subscription and live status.
  Fanout::Sender sender;
  sender.address = stream->GetMulticastSenderAddress();
  // The filter is a 32-bit value and is asked for only with an IPv4 multicast key.
  if (key.IsMulticast() && !key.is_ipv6) sender.filter = stream->GetMulticastSenderFilter();

  std::lock_guard<std::mutex> lock(mutex_);

  // Must be read before OpenPort, which adds the entry; the cleanup after a failed join needs to
  // know whether this call opened the port.
  const bool was_open = ports_.count(config.port) != 0;
  Port* port = OpenPort(config, multicast_ttl, settings, owner, traffic);
  if (!port) return std::nullopt;

  if (!multicast_group.empty()) {
    // A new entry starts with count 0, which means the group is not joined yet. With two streams
    // on the same group and interface, the first joins and makes it 1, the second only makes it 2;
    // the membership is left when both have gone.
    auto& join = port->joins[join_identity];
    const std::string interface_text = multicast_interface.empty() ? "default" : multicast_interface;
    if (join.count == 0) {
      if (!port->transport->JoinMulticast(multicast_group, multicast_interface)) {
        LOG(ERROR) << owner << ": failed to join multicast " << multicast_group << " on interface " << interface_text;
        // Without this the unjoined record would stay behind. The port itself is closed only if
        // this call opened it, so streams already on it keep receiving.
        port->joins.erase(join_identity);
        if (!was_open && port->fanouts.empty()) {
          port->transport->StopListening();
          ports_.erase(config.port);
        }
        return std::nullopt;
      }
      LOG(INFO) << "SocketManager: joined multicast " << multicast_group << " on interface " << interface_text
                << " for " << owner;
      // The first joiner's spelling is kept, since a later subscriber may name the same group or
      // interface differently and the leave has to use the texts of the join.
      join.group = multicast_group;
      join.interface = multicast_interface;
    }
    ++join.count;
  }

  auto& fanout = port->fanouts[key];
  // The map creates a null pointer for a key it has not seen, which marks the first stream of that
  // key.
  const bool fresh = !fanout;
  std::string combined_before;
  if (fresh)
    fanout = std::make_shared<Fanout>();
  else
    combined_before = fanout->GetMulticastSenderAddress();
  fanout->Add(stream, sender);
  const std::string combined_after = fanout->GetMulticastSenderAddress();
  // Registered after Add, so the transport never gets an empty Fanout. An existing one is
  // registered again only when its combined sender changes: if a stream for sender A is joined by
  // one for B, the combination goes from A to empty and the transport is told; a second stream for
  // A changes nothing.
  if (fresh || combined_after != combined_before) port->transport->RegisterStream(key, fanout);
  // The combined address is either common to all or empty, so this is true exactly when the
  // newcomer names a sender and the others do not agree with it.
  if (!fresh && sender.address != combined_after) {
    LOG(WARNING) << owner << ": source on port " << config.port << " is also received by another stream with a"
                 << " different multicast_sender_ip, so packets from every sender reach both";
  }

  Subscription subscription;
  subscription.port = config.port;
  subscription.key = key;
  subscription.stream = std::move(stream);
  subscription.multicast_group = multicast_group;
  subscription.multicast_interface = multicast_interface;
  // The identity is stored rather than worked out again on leaving, because the interface's index
  // or addresses may have changed by then and the count would not be found.
  subscription.multicast_join = join_identity;
  subscription.leg_security = std::move(leg);
  return subscription;
}

// Runs without mutex_ while the receiver is acquired and the stream registered, and takes it only
// to record the result.
std::optional<SocketManager::Subscription> SocketManager::SubscribeAvb(const RemoteAddressConfig& config,
                                                                       StreamKey key,
                                                                       std::shared_ptr<IReceiveStream> stream,
                                                                       const ArcRwLock<SystemConfig>& settings,
                                                                       const char* owner) {
  if (!stream) return std::nullopt;
  std::string interface = config.avb_settings.interface_name;
  // The stream's own interface wins; the core's AVB setting is only the fallback.
  if (interface.empty()) interface = settings.read()->data.avb_interface_name;
  if (interface.empty()) {
    LOG(ERROR) << owner << ": AVB stream " << avb::FormatStreamId(config.avb_settings.stream_id)
               << " has no interface; set one on the stream or in the core's AVB settings";
    return std::nullopt;
  }
  std::string error;
  auto transport = AvbInboundTransport::Acquire(interface, error);
  if (!transport) {
    LOG(ERROR) << owner << ": AVB receive on " << interface << " failed: " << error;
    return std::nullopt;
  }
  if (!transport->Register(key, config.avb_settings, stream, error)) {
    LOG(ERROR) << owner << ": " << error;
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Streams of the same key share an entry, and it lasts until the last of them unsubscribes.
    // GetLiveStatus uses it to recognise a key as AVB.
    AvbUse& use = avb_keys_[key];
    use.transport = transport;
    use.streams.push_back(stream);
  }
  Subscription subscription;
  subscription.port = config.port;
  subscription.key = key;
  subscription.stream = std::move(stream);
  subscription.avb_transport = std::move(transport);
  return subscription;
}

void SocketManager::Unsubscribe(const Subscription& subscription) {
  Unsubscribe(std::vector<Subscription>{subscription});
}

// Works in two passes: AVB subscriptions first, taking the lock briefly for each, then all port
// subscriptions under one lock. Giving the same subscription twice is harmless, since both passes
// first check that its stream is still held.
void SocketManager::Unsubscribe(const std::vector<Subscription>& subscriptions) {
  for (const Subscription& subscription : subscriptions) {
    if (!subscription.avb_transport) continue;
    {
      // Undone already (or never made here): the key's other subscribers
      // keep their entry, and the receiver keeps their streams.
      std::lock_guard<std::mutex> lock(mutex_);
      const auto use = avb_keys_.find(subscription.key);
      if (use == avb_keys_.end()) continue;
      auto& streams = use->second.streams;
      // Removes one occurrence only, so a stream subscribed twice under a key needs two calls.
      const auto held = std::find(streams.begin(), streams.end(), subscription.stream);
      if (held == streams.end()) continue;
      streams.erase(held);
      if (streams.empty()) avb_keys_.erase(use);
    }
    // Called after the lock above is released, so the registry does not wait for the receiver.
    subscription.avb_transport->Unregister(subscription.key, subscription.stream);
  }
  // Holds the transports alive after their ports_ entries are erased. The lock below stays held
  // until they have all stopped, so a new subscription to the same port cannot try to open it
  // while the old transport still has it.
  std::vector<std::shared_ptr<IInboundTransport>> emptied;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Subscription& subscription : subscriptions) {
    if (!subscription.avb_transport) UnsubscribeLocked(subscription, emptied);
  }
  // Every emptied port is told to stop before the first is waited for.
  for (const auto& transport : emptied) transport->RequestStopListening();
  for (const auto& transport : emptied) transport->StopListening();
}

// The caller holds mutex_. Transports left without streams are handed back in emptied instead of
// being stopped here, so that a batch can stop them together.
void SocketManager::UnsubscribeLocked(const Subscription& subscription,
                                      std::vector<std::shared_ptr<IInboundTransport>>& emptied) {
  auto found = ports_.find(subscription.port);
  if (found == ports_.end()) return;
  Port& port = found->second;
  // A subscription undone already (or never made on this port) holds nothing
  // here: it must not count down the joins the others still hold.
  const auto held = port.fanouts.find(subscription.key);
  if (held == port.fanouts.end() || !held->second->Holds(subscription.stream)) return;
  if (!subscription.multicast_group.empty()) {
    // Left with the texts it was joined with: the receiver keeps its record
    // of the membership under them.
    if (auto join = port.joins.find(subscription.multicast_join);
        join != port.joins.end() && --join->second.count <= 0) {
      // Moved out first, because erasing the entry destroys the texts that LeaveMulticast needs.
      const Port::Join joined = std::move(join->second);
      port.joins.erase(join);
      port.transport->LeaveMulticast(joined.group, joined.interface);
      LOG(INFO) << "SocketManager: left multicast " << joined.group << " on port " << subscription.port;
    }
  }
  if (auto fanout = port.fanouts.find(subscription.key); fanout != port.fanouts.end()) {
    // Taken before the removal to notice a change of the combined sender. With senders A and B it
    // is empty; when B leaves it becomes A, and the transport is given the Fanout again.
    const std::string before = fanout->second->GetMulticastSenderAddress();
    fanout->second->Remove(subscription.stream);
    if (fanout->second->Empty()) {
      port.transport->UnregisterStream(subscription.key);
      port.fanouts.erase(fanout);
    } else if (fanout->second->GetMulticastSenderAddress() != before) {
      port.transport->RegisterStream(subscription.key, fanout->second);
    }
  }
  // Comes last, as port refers into the entry erased here. When a batch holds two subscriptions of
  // one port, the first leaves it open and the second empties it, so its transport is listed once.
  if (port.fanouts.empty()) {
    LOG(INFO) << "SocketManager: nothing receives on port " << subscription.port
              << " any more, stopping its transport";
    emptied.push_back(port.transport);
    ports_.erase(found);
  }
}

ConnectionLiveStatus SocketManager::GetLiveStatus(int port, StreamKey key) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (const auto use = avb_keys_.find(key); use != avb_keys_.end()) {
    // The copy keeps the receiver alive once the lock is gone, even if the key's last stream
    // unsubscribes meanwhile.
    const std::shared_ptr<AvbInboundTransport> transport = use->second.transport;
    lock.unlock();
    return transport->GetLiveStatus(key);
  }
  // For a port, the transport is asked with the registry's lock still held, so Unsubscribe cannot
  // stop it during the query.
  if (auto found = ports_.find(port); found != ports_.end()) return found->second.transport->GetLiveStatus(key);
  ConnectionLiveStatus status;
  status.status = kStatusNotRunning;
  return status;
}

ConnectionLiveStatus SocketManager::GetLiveStatus(const Subscription& subscription) const {
  ConnectionLiveStatus status = GetLiveStatus(subscription.port, subscription.key);
  // The subscription's own leg: streams of one key (a clear one beside a
  // sealed one, or two sealed ones each with its own key ring) each show
  // their own encryption and counters.
  if (subscription.leg_security) subscription.leg_security->ApplyStatus(status);
  return status;
}

// Counts distinct stream keys, not subscribers: two streams that share a key count as one. A port
// that is not open gives 0.
std::size_t SocketManager::SourceCount(int port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = ports_.find(port);
  return found == ports_.end() ? 0 : found->second.fanouts.size();
}

std::optional<std::int32_t> SocketManager::OpenProtocol(int port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = ports_.find(port);
  if (found == ports_.end()) return std::nullopt;
  // One value describes the whole port, because JoinRefusal turns away any stream of another
  // protocol.
  return found->second.protocol;
}

}  // namespace orvex
