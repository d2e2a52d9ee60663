#include "OutputTransport/UdpOutputTransport.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "common/SourceClockIdentity.h"
#include "config/InterfaceAddress.h"
#include "config/IpAddr.h"
#include "logging/Log.h"
#include "config/HostResolver.h"
#include "net/InterfaceBinding.h"
#include "config/InterfaceLookup.h"
#include "net/Ipv6Socket.h"
#include "net/SocketBuffers.h"
#include "net/TcpFramer.h"
#include "system/SocketHelpers.h"
#include "net/ErrnoText.h"
#include "common/NetworkPolicy.h"

namespace {

constexpr const char* kUdpOutboundLog = "UdpOutputTransport: ";
// The relay waits this long per round so that destruction is seen quickly.
constexpr int kRelayWaitMs = 200;
// Largest UDP payload the relay receives.
constexpr std::size_t kRelayBufferBytes = 65535;

using orvex::ErrnoText;

// The IPv4 address of an interface text: a literal unchanged, a name gives the
// interface's first IPv4 address; empty when there is none.
std::string InterfaceIpv4(const std::string& interface) {
  if (interface.empty()) return {};
  auto resolved = orvex::InterfaceAddress::createUnresolved(interface).resolve();
  return resolved ? resolved->toString() : std::string();
}

bool IsBufferFull(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

// An IPv6 destination is not sent to once IPv6 is switched off in the network
// settings: the send counts as failed with this errno (no send on a socket
// already set up meets it otherwise), so that the owner builds the sender
// again and its name is looked up under the policy of now.
constexpr int kIpv6SwitchedOff = EAFNOSUPPORT;

std::string SendErrorText(int error) {
  if (error == kIpv6SwitchedOff) return "IPv6 is switched off in the network settings";
  return ErrnoText(error);
}

bool Ipv6SwitchedOff(const UdpOutputTransport::SocketInfo& info) {
  return info.ipv6 && !orvex::NetworkPolicy::Instance().ipv6_enabled();
}

void AddErrorOnce(std::vector<orvex::ConnectionError>& errors, orvex::ConnectionError error) {
  for (auto e : errors) {
    if (e == error) return;
  }
  errors.push_back(error);
}

}  // namespace

UdpOutputTransport::UdpOutputTransport(const std::vector<RemoteAddressConfig>& destinations,
                                       std::uint8_t multicast_ttl, std::uint8_t dscp,
                                       orvex::HostLookup lookup, std::string audio_interface)
    : UdpOutputTransport(destinations, multicast_ttl, dscp, lookup,
                         lookup ? nullptr : &orvex::HostResolver::Instance(), std::move(audio_interface)) {}

UdpOutputTransport::UdpOutputTransport(const std::vector<RemoteAddressConfig>& destinations,
                                       std::uint8_t multicast_ttl, std::uint8_t dscp,
                                       orvex::HostResolver& resolver)
    : UdpOutputTransport(destinations, multicast_ttl, dscp, {}, &resolver, {}) {}

UdpOutputTransport::UdpOutputTransport(const std::vector<RemoteAddressConfig>& destinations,
                                       std::uint8_t multicast_ttl, std::uint8_t dscp,
                                       orvex::HostLookup lookup, orvex::HostResolver* resolver,
                                       std::string audio_interface)
    : multicast_ttl_(multicast_ttl),
      dscp_(static_cast<std::uint8_t>(dscp & 0x3F)),
      resolver_(resolver),
      lookup_(resolver ? resolver->NonBlockingLookup() : std::move(lookup)),
      audio_interface_(std::move(audio_interface)) {
  LOG(INFO) << kUdpOutboundLog << "Initializing with " << destinations.size() << " destination(s)";
  sockets_.reserve(destinations.size());
  for (const RemoteAddressConfig& destination : destinations) {
    FailedDestination failure;
    failure.destination = destination;
    if (SetUpDestination(destination, failure)) {
      LOG(INFO) << kUdpOutboundLog << "Successfully created socket for " << destination.ip_address << ":"
                << destination.port << (sockets_.back().multicast ? " (multicast)" : " (unicast)");
      continue;
    }
    if (failure.resolving) {
      failed_.push_back(std::move(failure));
      continue;
    }
    LOG(ERROR) << kUdpOutboundLog << "Failed to create socket for " << destination.ip_address << ":" << destination.port;
    if (failure.errors.empty()) {
      const int error = last_errno_.load();
      failure.errors.push_back(IsBufferFull(error) ? orvex::ConnectionError::SocketError
                                                   : orvex::ConnectionErrorForErrno(error));
    }
    if (failure.error.empty()) failure.error = ErrnoText(last_errno_.load());
    failed_.push_back(std::move(failure));
  }
  if (sockets_.empty()) {
    LOG(ERROR) << kUdpOutboundLog << "No sockets created, transport not ready";
    return;
  }
  ready_.store(true, std::memory_order_release);
  LOG(INFO) << kUdpOutboundLog << "Ready with " << sockets_.size() << " active socket(s)";
}

bool UdpOutputTransport::SetUpDestination(const RemoteAddressConfig& destination, FailedDestination& failure) {
  if (std::string problem = destination.ipv6_policy_error(); !problem.empty()) {
    LOG(ERROR) << kUdpOutboundLog << "Not sending to " << destination.ip_address << ": " << problem;
    AddErrorOnce(failure.errors, orvex::ConnectionError::AddressUnresolved);
    failure.error = problem;
    return false;
  }
  const std::optional<orvex::IpAddr> address = orvex::ResolveHost(destination.ip_address, lookup_);
  if (!address && resolver_ && resolver_->Pending(destination.ip_address)) {
    LOG(INFO) << kUdpOutboundLog << "Looking up " << destination.ip_address << "; sending to it once it resolves";
    failure.resolving = true;
    failure.error = "looking up " + destination.ip_address;
    return false;
  }
  if (!address) {
    LOG(ERROR) << kUdpOutboundLog << "Could not resolve address: " << destination.ip_address << " (got: NOT FOUND)";
    AddErrorOnce(failure.errors, orvex::ConnectionError::AddressUnresolved);
    failure.error = "could not resolve address " + destination.ip_address;
    return false;
  }
  // No stream sets SO_BROADCAST: every packet to such an address would be
  // refused, and the refusal (EACCES) would read as a port in use.
  if (orvex::IsIpv4BroadcastHere(*address)) {
    LOG(ERROR) << kUdpOutboundLog << "Not sending to " << destination.ip_address << ": it is a broadcast address here";
    AddErrorOnce(failure.errors, orvex::ConnectionError::SocketError);
    failure.error = RemoteAddressConfig::BroadcastProblem(destination.ip_address);
    return false;
  }
  const int fd = socket(address->addressFamily(), SOCK_DGRAM, 0);
  if (fd < 0) {
    last_errno_.store(errno);
    LOG(ERROR) << kUdpOutboundLog << "socket() failed with errno: " << errno;
    return false;
  }
  SocketInfo info;
  info.fd = fd;
  info.ipv6 = address->isV6();
  info.address_length = address->toSockaddr(static_cast<std::uint16_t>(destination.port), info.address);
  orvex::SetSocketBlocking(fd, false);

  if (auto granted = orvex::raiseSocketBuffer(fd, SO_SNDBUF, orvex::kMediaSocketBufferBytes);
      granted && *granted < orvex::kMediaSocketBufferBytes) {
    LOG(WARNING) << kUdpOutboundLog << "SO_SNDBUF clamped to " << *granted << " bytes (asked "
                 << orvex::kMediaSocketBufferBytes << "); raise net.core.wmem_max on the host";
  }
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    last_errno_.store(errno);
    LOG(WARNING) << kUdpOutboundLog << "Failed to set SO_REUSEADDR";
  }

  const std::string& interface = SendingInterface(destination, *address);
  std::string local_address;
  if (!interface.empty()) {
    if (address->isV6()) {
      if (auto v6 = orvex::ResolveIpv6Interface(interface, *address)) {
        if (v6->source) local_address = v6->source->toString();
        // A link-local destination is reached on the interface's link alone.
        const orvex::IpAddr scoped = orvex::ScopedDestination(*address, v6->index);
        if (scoped != *address)
          info.address_length = scoped.toSockaddr(static_cast<std::uint16_t>(destination.port), info.address);
      }
    } else {
      local_address = InterfaceIpv4(interface);
    }
  }
  const bool skip_bind = address->isV6() && address->isMulticast() && local_address.empty();
  std::string bind_error;
  if (!skip_bind && !orvex::bindToInterface(fd, interface, local_address, bind_error)) {
    LOG(ERROR) << kUdpOutboundLog << bind_error;
    AddErrorOnce(failure.errors, orvex::ConnectionError::InterfaceNotFound);
    failure.error = bind_error;
    close(fd);
    return false;
  }
  // A socket bound to no interface takes its port at its first send, which a
  // loaded host may hold back: bound here to the family's any-address, the
  // port its packets leave from is known at once (an NMOS sender's active
  // source_port names it, not a made-up 5004). Failing that, the first send
  // still binds it.
  if (interface.empty() || skip_bind) {
    sockaddr_storage any{};
    const auto wildcard = orvex::IpAddr::parse(address->isV6() ? "::" : "0.0.0.0");
    const unsigned length = wildcard ? wildcard->toSockaddr(0, any) : 0;
    if (length == 0 || bind(fd, reinterpret_cast<const sockaddr*>(&any), length) != 0)
      LOG(WARNING) << kUdpOutboundLog << "could not take a source port before the first send to "
                   << destination.ip_address << ": " << orvex::ErrnoText(errno);
  }

  info.multicast = address->isMulticast();
  if (info.multicast) {
    LOG(INFO) << kUdpOutboundLog << "Configuring multicast for " << destination.ip_address;
    if (!ConfigureMulticast(fd, destination, *address, failure)) {
      LOG(ERROR) << kUdpOutboundLog << "Multicast configuration failed";
      close(fd);
      return false;
    }
  } else {
    LOG(INFO) << kUdpOutboundLog << "Configuring unicast for " << destination.ip_address;
  }
  orvex::MarkSocket(info.marking, fd, dscp_, reinterpret_cast<const sockaddr*>(&info.address),
                    "UdpOutputTransport");
  // A destination the host has no route to yet stays unconnected: its sends
  // report the error as before.
  if (!info.multicast)
    info.connected = connect(fd, reinterpret_cast<const sockaddr*>(&info.address), info.address_length) == 0;

  sockets_.push_back(std::move(info));
  active_.push_back(destination);
  stats_.push_back(std::make_unique<DestinationStats>());
  return true;
}

std::optional<std::uint16_t> UdpOutputTransport::SourcePort() const {
  if (sockets_.empty() || sockets_.front().fd < 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (getsockname(sockets_.front().fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  std::uint16_t port = 0;
  if (local.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  } else if (local.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  }
  if (port == 0) return std::nullopt;
  return port;
}

const std::string& UdpOutputTransport::SendingInterface(const RemoteAddressConfig& destination,
                                                       const orvex::IpAddr& address) const {
  if (destination.destination_interface_address.empty() && address.isV4() && address.isMulticast())
    return audio_interface_;
  return destination.destination_interface_address;
}

bool UdpOutputTransport::ConfigureMulticast(int fd, const RemoteAddressConfig& destination,
                                            const orvex::IpAddr& group, FailedDestination& failure) {
  const std::string& interface = SendingInterface(destination, group);
  if (orvex::SocketFamily(fd) == AF_INET6) {
    unsigned index = 0;
    if (!interface.empty()) {
      const std::optional<orvex::Ipv6Interface> v6 = orvex::ResolveIpv6Interface(interface);
      if (!v6) {
        AddErrorOnce(failure.errors, orvex::ConnectionError::InterfaceNotFound);
        failure.error = "could not resolve destination interface '" + interface + "'";
        return false;
      }
      index = v6->index;
    }
    std::string error;
    if (!orvex::SetIpv6MulticastSend(fd, index, multicast_ttl_, true, error)) {
      LOG(ERROR) << kUdpOutboundLog << error;
      AddErrorOnce(failure.errors, orvex::ConnectionError::InterfaceNotFound);
      failure.error = error.empty() ? "invalid IPv6 multicast group" : error;
      return false;
    }
    LOG(INFO) << kUdpOutboundLog << "IPv6 multicast to " << destination.ip_address << " on interface index " << index
              << ", hop limit " << static_cast<int>(multicast_ttl_);
    return true;
  }

  ip_mreq request{};
  {
    sockaddr_storage storage{};
    group.toSockaddr(0, storage);
    request.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr;
  }
  request.imr_interface.s_addr = htonl(INADDR_ANY);
  if (!interface.empty()) {
    const std::string local = InterfaceIpv4(interface);
    if (local.empty()) {
      LOG(ERROR) << kUdpOutboundLog << "Failed to resolve destination interface '" << interface << "' to an IPv4 address";
      AddErrorOnce(failure.errors, orvex::ConnectionError::InterfaceNotFound);
      failure.error = "could not resolve destination interface '" + interface + "'";
      return false;
    }
    in_addr local_address{};
    sockaddr_storage storage{};
    if (auto parsed = orvex::IpAddr::parse(local)) parsed->toSockaddr(0, storage);
    local_address = reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local_address, sizeof(local_address)) != 0) {
      last_errno_.store(errno);
      LOG(ERROR) << kUdpOutboundLog << "Failed to set IP_MULTICAST_IF";
      AddErrorOnce(failure.errors, orvex::ConnectionError::InterfaceNotFound);
      failure.error = "IP_MULTICAST_IF failed: " + GetLastError();
      return false;
    }
    request.imr_interface = local_address;
    LOG(INFO) << kUdpOutboundLog << "Set multicast interface to " << local << " (from " << interface << ")";
  }
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
    const int error = errno;
    last_errno_.store(error);
    LOG(ERROR) << kUdpOutboundLog << "Failed to join multicast group";
    AddErrorOnce(failure.errors, orvex::ConnectionError::MulticastJoinFailed);
    if (error == EADDRNOTAVAIL || error == ENODEV) {
      AddErrorOnce(failure.errors, orvex::ConnectionError::InterfaceNotFound);
    }
    failure.error = "IP_ADD_MEMBERSHIP failed: " + GetLastError();
    return false;
  }
  const int ttl = multicast_ttl_;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
    last_errno_.store(errno);
    LOG(ERROR) << kUdpOutboundLog << "Failed to set IP_MULTICAST_TTL to " << ttl;
    return false;
  }
  LOG(INFO) << kUdpOutboundLog << "Set multicast TTL to " << ttl;
  const unsigned char loop = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
    last_errno_.store(errno);
    LOG(WARNING) << kUdpOutboundLog << "Failed to set IP_MULTICAST_LOOP (non-critical)";
  }
  return true;
}

UdpOutputTransport::~UdpOutputTransport() {
  stop_.store(true);
  if (listen_thread_.joinable()) listen_thread_.join();
  LOG(INFO) << kUdpOutboundLog << "Shutting down " << sockets_.size() << " socket(s)";
  for (SocketInfo& info : sockets_) {
    info.marking.Release();
    if (info.fd >= 0) close(info.fd);
    info.fd = -1;
  }
  ready_.store(false);
}

ssize_t UdpOutputTransport::SendDatagram(const SocketInfo& info, const void* data, std::size_t size) const {
  if (info.connected && !relay_enabled_.load(std::memory_order_relaxed)) {
    const ssize_t sent = send(info.fd, data, size, 0);
    // A connected socket reports an ICMP error of an earlier datagram (the
    // receiver was not listening) on the next send, which then did not go:
    // an unconnected socket never hears of it, so neither does this one.
    if (sent >= 0 || (errno != ECONNREFUSED && errno != EDESTADDRREQ)) return sent;
  }
  return sendto(info.fd, data, size, 0, reinterpret_cast<const sockaddr*>(&info.address), info.address_length);
}

bool UdpOutputTransport::SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t /*rtp_timestamp*/,
                                   std::uint16_t /*sequence*/) {
  if (!IsReady()) return false;
  bool all_sent = true;
  std::int64_t now_ms = 0;
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    const SocketInfo& info = sockets_[i];
    DestinationStats& stats = *stats_[i];
    const bool refused = Ipv6SwitchedOff(info);
    const ssize_t sent = refused ? -1 : SendDatagram(info, data, size);
    if (sent < 0) {
      const int error = refused ? kIpv6SwitchedOff : orvex::LastSocketError();
      last_errno_.store(error, std::memory_order_relaxed);
      stats.last_send_errno.store(error, std::memory_order_relaxed);
      if (IsBufferFull(error)) {
        stats.packets_dropped.fetch_add(1, std::memory_order_relaxed);
        dropped_total_.fetch_add(1, std::memory_order_relaxed);
      } else {
        stats.send_errors.fetch_add(1, std::memory_order_relaxed);
      }
      all_sent = false;
      continue;
    }
    if (now_ms == 0) now_ms = orvex::UnixNowMs();
    stats.packets_sent.fetch_add(1, std::memory_order_relaxed);
    stats.bytes_sent.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
    stats.last_send_unix_ms.store(now_ms, std::memory_order_relaxed);
    stats.last_send_errno.store(0, std::memory_order_relaxed);
  }
  return all_sent;
}

bool UdpOutputTransport::SendPtpMaster(const orvex::SourceClockIdentity& identity) {
  if (!IsReady()) return false;
  std::uint8_t message[TcpFramer::kClockIdentityMessageSize];
  TcpFramer::Framer::EncodeSourceClockIdentityInto(identity, message);
  bool any_sent = false;
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (!active_[i].send_clock_identity) continue;
    const SocketInfo& info = sockets_[i];
    if (Ipv6SwitchedOff(info)) {
      last_errno_.store(kIpv6SwitchedOff, std::memory_order_relaxed);
      continue;
    }
    if (SendDatagram(info, message, sizeof(message)) < 0) {
      last_errno_.store(orvex::LastSocketError(), std::memory_order_relaxed);
      continue;
    }
    any_sent = true;
  }
  return any_sent;
}

bool UdpOutputTransport::SendsSourceClockIdentity() const {
  for (const RemoteAddressConfig& destination : active_) {
    if (destination.send_clock_identity) return true;
  }
  return false;
}

std::string UdpOutputTransport::GetLastError() const {
  std::string text = SendErrorText(last_errno_.load());
  // A destination refused at construction (its interface not there, its name
  // not resolving, or its name not answered yet) fails without an errno: its
  // own reason is the error, so that its owner rebuilds the sender.
  if (text.empty() && sockets_.empty() && !failed_.empty()) text = failed_.front().error;
  return text;
}

std::string UdpOutputTransport::GetDescription() const {
  std::ostringstream text;
  text << "UDP[";
  for (std::size_t i = 0; i < active_.size(); ++i) {
    if (i > 0) text << ",";
    text << active_[i].ip_address << ":" << active_[i].port;
  }
  text << "]";
  return text.str();
}

orvex::ConnectionLiveStatus UdpOutputTransport::GetLiveStatus(const RemoteAddressConfig& destination) const {
  orvex::ConnectionLiveStatus status;
  for (const FailedDestination& failed : failed_) {
    if (!failed.destination.SameEndpoint(destination)) continue;
    if (failed.resolving) {
      status.status = orvex::kStatusConnecting;
      return status;
    }
    status.status = orvex::kStatusError;
    status.errors = failed.errors;
    status.last_error = failed.error;
    return status;
  }
  for (std::size_t i = 0; i < active_.size(); ++i) {
    if (!active_[i].SameEndpoint(destination)) continue;
    const DestinationStats& stats = *stats_[i];
    status.status = orvex::kStatusReady;
    status.connected = true;
    status.multicast = sockets_[i].multicast;
    status.multicast_joined = sockets_[i].multicast;
    status.packets_sent = stats.packets_sent.load();
    status.bytes_sent = stats.bytes_sent.load();
    status.last_packet_sent_unix_ms = stats.last_send_unix_ms.load();
    status.packets_dropped = stats.packets_dropped.load();
    status.send_errors = stats.send_errors.load();
    const int error = stats.last_send_errno.load();
    status.last_error = SendErrorText(error);
    if (error != 0 && status.send_errors > 0 && !IsBufferFull(error)) {
      status.AddError(orvex::ConnectionErrorForErrno(error));
    }
    return status;
  }
  status.status = orvex::kStatusNotRunning;
  return status;
}

void UdpOutputTransport::StartListeningForResponses(const std::string& host, int port) {
  if (sockets_.empty()) {
    LOG(WARNING) << kUdpOutboundLog << "StartListeningForResponses called with no sockets";
    return;
  }
  if (listen_thread_.joinable()) {
    LOG(WARNING) << kUdpOutboundLog << "Relay of responses already runs";
    return;
  }
  const std::optional<orvex::IpAddr> address = orvex::ResolveHost(host, lookup_);
  if (!address) {
    LOG(ERROR) << kUdpOutboundLog << "Could not resolve source address for relay: " << host;
    return;
  }
  if (const std::string problem = RelayTargetProblem(*address); !problem.empty()) {
    LOG(ERROR) << kUdpOutboundLog << "Responses are not relayed to " << address->toString() << ":" << port << ": "
               << problem;
    return;
  }
  relay_address_length_ = address->toSockaddr(static_cast<std::uint16_t>(port), relay_address_);
  // Sends go by address from here on; then the sockets let go of their
  // destination so that responses from any source reach the relay.
  relay_enabled_.store(true);
  for (const SocketInfo& info : sockets_) {
    if (!info.connected) continue;
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    (void)connect(info.fd, &unspecified, sizeof(unspecified));
  }
  stop_.store(false);
  listen_thread_ = std::thread([this] { ListenLoop(); });
  LOG(INFO) << kUdpOutboundLog << "Started listen thread to relay responses to " << address->toString() << ":" << port;
}

std::string UdpOutputTransport::RelayTargetProblem(const orvex::IpAddr& target) {
  if (target.isMulticast())
    return "a multicast group is no one sender to answer, and its receivers would get the answers";
  if (target.isUnspecified()) return "the any-address is no sender to answer";
  return {};
}

void UdpOutputTransport::ListenLoop() {
  std::vector<std::uint8_t> buffer(kRelayBufferBytes);
  // poll, not select: the engine raises its descriptor limit, and a sending
  // socket numbered past select's 1024 must be relayed too.
  std::vector<pollfd> waits;
  for (const SocketInfo& info : sockets_)
    if (info.fd >= 0) waits.push_back(pollfd{info.fd, POLLIN, 0});
  if (waits.empty()) return;
  while (!stop_.load()) {
    for (pollfd& wait : waits) wait.revents = 0;
    const int ready = poll(waits.data(), static_cast<nfds_t>(waits.size()), kRelayWaitMs);
    if (ready < 0) {
      last_errno_.store(errno);
      continue;
    }
    if (ready == 0) continue;
    for (const pollfd& wait : waits) {
      if ((wait.revents & (POLLIN | POLLERR)) == 0) continue;
      const ssize_t received = recv(wait.fd, buffer.data(), buffer.size(), 0);
      if (received <= 0 || !relay_enabled_.load()) continue;
      (void)sendto(wait.fd, buffer.data(), static_cast<std::size_t>(received), 0,
                   reinterpret_cast<const sockaddr*>(&relay_address_), relay_address_length_);
    }
  }
}
