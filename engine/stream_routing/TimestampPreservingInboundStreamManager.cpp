#include "stream_routing/TimestampPreservingInboundStreamManager.h"

#include "common/ConfigurationGeneration.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/HostResolver.h"
#include "config/InterfaceLookup.h"
#include "config/StreamValidation.h"
#include "stream_routing/TimestampPreservingChannelBuffer.h"
#include "config/IpAddr.h"
#include "config/ServiceUtils.h"
#include "config/SystemConfig.h"
#include "logging/Log.h"
#include "net/Ipv6Socket.h"

namespace {

constexpr std::size_t kControlBytes = 128;
// The any address of each family, in the text form the inputs keep.
constexpr std::string_view kAnyIpv4 = "0.0.0.0";
constexpr std::string_view kAnyIpv6 = "::";

bool IsMulticast(const std::string& address) {
  const auto parsed = orvex::IpAddr::parse(address);
  return parsed && parsed->isMulticast();
}

bool IsIpv6(const std::string& address) {
  const auto parsed = orvex::IpAddr::parse(address);
  return parsed && parsed->isV6();
}

void SetReceiveTimeout(int socket) {
  timeval timeout{0, 10'000};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

}  // namespace

TimestampPreservingInboundStreamManager::TimestampPreservingInboundStreamManager(
    const orvex::EngineConfigs& configs, std::shared_ptr<AutomationManager> automation)
    : settings_(configs.system), automation_(std::move(automation)) {}

TimestampPreservingInboundStreamManager::~TimestampPreservingInboundStreamManager() {
  membership_checks_.Stop();
  TeardownAllIncomingStreams();
}

TimestampPreservingInboundStreamManager::PortKey TimestampPreservingInboundStreamManager::KeyOf(
    const std::string& address, std::int32_t port) {
  return {port, IsIpv6(address) ? AF_INET6 : AF_INET};
}

bool TimestampPreservingInboundStreamManager::Enable(const std::string& interface, std::int32_t multicast_ttl) {
  std::lock_guard hold(lock_);
  if (enabled_) return false;
  enabled_ = true;
  interface_ = interface;
  multicast_ttl_ = multicast_ttl;
  return true;
}

void TimestampPreservingInboundStreamManager::Disable() {
  TeardownAllIncomingStreams();
  std::lock_guard hold(lock_);
  enabled_ = false;
}

std::string TimestampPreservingInboundStreamManager::JoinInterfaceOf(const RemoteAddressConfig& source,
                                                                  const std::string& address, std::string* interface) {
  interface->clear();
  const bool multicast = IsMulticast(address);
  const bool ipv6 = IsIpv6(address);
  std::string ipv4;
  // Judged as every other receiver of a source judges it, so that one source
  // address is taken or refused alike whichever receiver it is given to.
  if (std::string problem = source.receive_interface_error(
          multicast, ipv6, orvex::interfaceIpv4Text(settings_.read()->data.base.audio_interface_address), &ipv4);
      !problem.empty())
    return problem;
  // An IPv6 group is joined on the interface as the input names it, which may
  // have no IPv4 address at all.
  *interface = multicast && ipv6 && !source.destination_interface_address.empty() ? source.destination_interface_address
                                                                                   : ipv4;
  return {};
}

std::string TimestampPreservingInboundStreamManager::DefinitionProblem(const IncomingStreamConfig& config) {
  if (std::string problem = config.ReceptionProblem(); !problem.empty()) return problem;
  // The count travels in 8 bits: 0 and 256 and more would be misread.
  if (config.number_of_channels < 1 || config.number_of_channels > 255)
    return "number_of_channels " + std::to_string(config.number_of_channels) + " is outside 1 to 255";
  if (!TimestampPreservingChannelBuffer::Carries(config.audio_format))
    return "audio format " + std::to_string(config.audio_format) +
           " is not L16 (2) or L24 (4), the formats stream routing carries";
  if (config.source_address.security.method != 0)
    if (std::string problem = config.source_address.security.Error(); !problem.empty()) return problem;
  // The rate and packet time every stream of the engine keeps to, whichever
  // path the record came by: a rate read as 4294967295 Hz would size buffers
  // of gigabytes.
  return StreamFormatError(config.sample_rate, config.number_of_channels,
                           static_cast<std::int32_t>(std::min<std::uint64_t>(config.packet_time, INT32_MAX)),
                           config.packet_time_custom_microseconds);
}

std::string TimestampPreservingInboundStreamManager::PortShareProblem(std::int32_t port, std::size_t on_port) {
  if (on_port < kMaxStreamsPerPort) return {};
  return "Port " + std::to_string(port) + " has reached maximum incoming streams (" +
         std::to_string(kMaxStreamsPerPort) + ")";
}

bool TimestampPreservingInboundStreamManager::AddIncomingStream(const IncomingStreamConfig& config) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  const std::uint32_t id = config.stream_id;
  const std::int32_t port = config.source_address.port;
  if (const std::string problem = DefinitionProblem(config); !problem.empty()) {
    LOG(ERROR) << "Stream routing input " << id << " not added: " << problem;
    return false;
  }
  // Names are resolved before the lock that the receive threads need.
  const std::string address = ServiceUtils::getIpAddress(config.source_address.ip_address);
  if (address == "ERROR" || address == "NOT FOUND") {
    LOG(ERROR) << "Could not parse source_address: " << config.source_address.ip_address;
    return false;
  }
  // The one sender is judged as every receiver of a group judges it: one of
  // the other family would be a filter no datagram of the group passes (an
  // IPv4 sender of an IPv6 group), or none at all (an IPv6 sender of an IPv4
  // group let every sender in).
  if (const std::string problem = config.source_address.multicast_sender_error(IsIpv6(address)); !problem.empty()) {
    LOG(ERROR) << "Stream routing input " << id << " not added: " << problem;
    return false;
  }
  // The sender is looked up here, before the lock the receive threads need.
  std::uint32_t sender_filter = 0;
  if (!config.source_address.get_multicast_sender_filter(&sender_filter)) {
    LOG(ERROR) << "Stream routing input " << id << " not added: multicast_sender_ip '"
               << config.source_address.multicast_sender_ip << "' is not an address this core resolves";
    return false;
  }
  // An IPv6 sender is kept as its address: the IPv4 filter reads it as none,
  // and the input was listed with its one sender while it took every
  // sender's datagrams (and a second input of another sender was refused).
  std::optional<TimestampPreservingInboundStream::Ipv6Bytes> sender_filter_ipv6;
  if (!config.source_address.multicast_sender_ip.empty() && IsIpv6(address)) {
    const auto sender = orvex::ResolveWithinLimit(config.source_address.multicast_sender_ip);
    if (!sender || !sender->isV6()) {
      LOG(ERROR) << "Stream routing input " << id << " not added: multicast_sender_ip '"
                 << config.source_address.multicast_sender_ip << "' is not an address this core resolves";
      return false;
    }
    sender_filter_ipv6 = sender->bytes();
  }
  const bool multicast = IsMulticast(address);
  std::string interface_ipv4;
  if (const std::string problem = JoinInterfaceOf(config.source_address, address, &interface_ipv4); !problem.empty()) {
    LOG(ERROR) << "Stream routing input " << id << " not added: " << problem;
    return false;
  }

  std::lock_guard serial(membership_mutex_);
  std::unique_lock hold(lock_);
  std::size_t on_port = 0;
  for (const auto& [other, stream] : streams_) on_port += stream->source_port == port ? 1 : 0;
  if (const std::string problem = PortShareProblem(port, on_port); !problem.empty()) {
    LOG(WARNING) << "TimestampPreservingInboundStreamManager: " << problem;
    return false;
  }
  if (streams_.contains(id)) {
    LOG(WARNING) << "Stream ID " << id << " already exists";
    return false;
  }
  // Datagrams of one address and port go to one input of each sender: a
  // second input of the same address, port and sender (or of every sender)
  // would be listed running and hear nothing.
  for (const auto& [other_id, other] : streams_) {
    if (other->source_port != port || other->source_address != address || other->sender_filter != sender_filter ||
        other->sender_filter_ipv6 != sender_filter_ipv6)
      continue;
    LOG(ERROR) << "Stream routing input " << id << " not added: input " << other_id << " receives " << address << ":"
               << port
               << (sender_filter != 0 || sender_filter_ipv6
                       ? " from its sender " + config.source_address.multicast_sender_ip
                       : std::string(" from every sender"))
               << " already";
    return false;
  }
  // The socket of the port for this address's family: an IPv4 socket never
  // hears an IPv6 datagram, nor an IPv6-only one an IPv4 datagram.
  const PortKey key = KeyOf(address, port);
  const bool opened_here = !ports_.contains(key);
  if (opened_here) {
    if (!AddAndBindSocket(address, key)) return false;
    Port& bound = ports_[key];
    bound.stop = std::make_shared<std::atomic<bool>>(false);
    try {
      bound.thread = std::thread(&TimestampPreservingInboundStreamManager::AudioReceivingThread, this, port,
                                 bound.socket, bound.stop);
    } catch (const std::system_error& error) {
      // The host's limit on threads (a service's task limit): the input is
      // refused, its port given back, rather than the call ended by the
      // exception with the inputs before it added and none after.
      LOG(ERROR) << "Stream routing input " << id << " not added: the host refused its port " << port
                 << " a receive thread (" << error.what() << ")";
      ::close(bound.socket);
      ports_.erase(key);
      return false;
    }
  }
  if (multicast && !interface_ipv4.empty()) {
    auto& memberships = ports_[key].memberships;
    auto group = std::make_pair(address, interface_ipv4);
    if (!memberships.contains(group)) {
      // The socket's membership is the group on a device: another address of
      // the same device (the audio interface setting moved to it, or a named
      // interface's address changed) counts in the membership already there,
      // which the kernel would refuse to make twice.
      const auto device = orvex::interfaceNameForIpv4(interface_ipv4);
      for (const auto& [joined, membership] : memberships)
        if (device && joined.first == address && membership.streams > 0 &&
            orvex::interfaceNameForIpv4(joined.second) == device) {
          group = joined;
          break;
        }
    }
    if (memberships[group].streams == 0 && !JoinMulticast(address, key, group.second)) {
      memberships.erase(group);
      // A port this call opened closes again with its thread.
      if (opened_here) {
        std::map<PortKey, Port> stopping;
        stopping.emplace(key, std::move(ports_[key]));
        ports_.erase(key);
        StopPorts(hold, std::move(stopping));
      }
      return false;
    }
    ++memberships[group].streams;
    ports_[key].joined_by[id] = group;
  }
  IncomingStreamConfig numeric = config;
  numeric.source_address.ip_address = address;
  auto stream = std::make_shared<TimestampPreservingInboundStream>(numeric, sender_filter, sender_filter_ipv6);
  streams_[id] = std::move(stream);
  LOG(INFO) << "Added timestamp-preserving incoming stream: " << config.stream_name << " (ID: " << id << ")";
  return true;
}

bool TimestampPreservingInboundStreamManager::RemoveIncomingStream(std::uint32_t stream_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard serial(membership_mutex_);
  std::unique_lock hold(lock_);
  const auto listed = streams_.find(stream_id);
  if (listed == streams_.end()) return false;
  const std::shared_ptr<TimestampPreservingInboundStream> stream = listed->second;
  const std::int32_t port = stream->source_port;
  const PortKey key = KeyOf(stream->source_address, port);
  // The group is left where this stream joined it, not where the settings
  // would put it now.
  if (const auto bound = ports_.find(key); bound != ports_.end()) {
    if (const auto joined = bound->second.joined_by.find(stream_id); joined != bound->second.joined_by.end()) {
      const auto group = joined->second;
      bound->second.joined_by.erase(joined);
      auto& memberships = bound->second.memberships;
      if (const auto found = memberships.find(group); found != memberships.end()) {
        if (found->second.streams <= 1) {
          // A group whose interface went is no longer the socket's to leave.
          const bool still_joined = found->second.kept.joined;
          memberships.erase(found);
          if (still_joined) LeaveMulticast(group.first, key, group.second);
        } else {
          --found->second.streams;
        }
      }
    }
  }
  bool shared = false;
  for (const auto& [other, s] : streams_)
    shared = shared || (other != stream_id && KeyOf(s->source_address, s->source_port) == key);
  streams_.erase(stream_id);
  stream->RetireChannelBuffers();
  if (!shared) {
    std::map<PortKey, Port> stopping;
    if (auto found = ports_.find(key); found != ports_.end()) stopping.emplace(key, std::move(found->second));
    ports_.erase(key);
    StopPorts(hold, std::move(stopping));
  }
  LOG(INFO) << "Removed timestamp-preserving incoming stream: " << stream_id;
  return true;
}

void TimestampPreservingInboundStreamManager::StopPorts(std::unique_lock<std::mutex>& hold,
                                                        std::map<PortKey, Port> ports) {
  for (auto& [port, p] : ports)
    if (p.stop) p.stop->store(true, std::memory_order_release);
  hold.unlock();
  for (auto& [port, p] : ports) {
    if (p.thread.joinable()) p.thread.join();
    if (p.socket >= 0) ::close(p.socket);
  }
  hold.lock();
}

bool TimestampPreservingInboundStreamManager::HoldsPort(std::int32_t port) {
  std::lock_guard hold(lock_);
  return ports_.contains({port, AF_INET}) || ports_.contains({port, AF_INET6});
}

std::shared_ptr<TimestampPreservingInboundStream> TimestampPreservingInboundStreamManager::GetIncomingStream(
    std::uint32_t stream_id) {
  std::lock_guard hold(lock_);
  const auto found = streams_.find(stream_id);
  return found == streams_.end() ? nullptr : found->second;
}

std::map<std::uint32_t, std::shared_ptr<TimestampPreservingInboundStream>>
TimestampPreservingInboundStreamManager::GetIncomingStreams() {
  std::lock_guard hold(lock_);
  return streams_;
}

bool TimestampPreservingInboundStreamManager::TeardownAllIncomingStreams() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard serial(membership_mutex_);
  std::unique_lock hold(lock_);
  std::map<PortKey, Port> ports = std::move(ports_);
  ports_.clear();
  StopPorts(hold, std::move(ports));
  for (const auto& [id, stream] : streams_) stream->RetireChannelBuffers();
  streams_.clear();
  return true;
}

bool TimestampPreservingInboundStreamManager::AddAndBindSocket(const std::string& address, const PortKey& key) {
  const std::int32_t port = key.first;
  const bool ipv6 = key.second == AF_INET6;
  const int s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    if (ipv6) LOG(ERROR) << "TimestampPreservingInboundStreamManager: no IPv6 socket for port " << port;
    else LOG(ERROR) << "Failed to bind socket to port " << port;
    return false;
  }
  // Bound without address reuse, so the port is the router's alone: a
  // receiver that asks to share it (an inbound stream or a forwarding stream
  // of a multicast group, another program) is refused the bind, where with
  // reuse on both it was bound as well and took the unicast datagrams of the
  // router's inputs, which then heard nothing while listed as running, and
  // the router's inputs were refused the port at the next start.
  const int on = 1;
  SetReceiveTimeout(s);
  if (ipv6) {
    orvex::SetIpv6Only(s, true);
    orvex::EnableIpv6PacketInfo(s);
    std::string error;
    if (!orvex::BindAny(s, AF_INET6, static_cast<unsigned short>(port), error)) {
      LOG(ERROR) << "TimestampPreservingInboundStreamManager: " << error;
      ::close(s);
      return false;
    }
    LOG(INFO) << "TimestampPreservingInboundStream IPv6 socket bound to [" << address << "] on port " << port;
  } else {
    if (::setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) LOG(ERROR) << "error IP_PKTINFO";
    if (IsMulticast(address)) {
      const int ttl = multicast_ttl_;
      ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
    std::string error;
    if (!orvex::BindAny(s, AF_INET, static_cast<unsigned short>(port), error)) {
      LOG(ERROR) << "Failed to bind socket to port " << port;
      ::close(s);
      return false;
    }
    LOG(INFO) << "TimestampPreservingInboundStream socket bound to " << address << " on port " << port;
  }
  ports_[key].socket = s;
  return true;
}

bool TimestampPreservingInboundStreamManager::JoinMulticast(const std::string& group, const PortKey& key,
                                                            const std::string& interface) {
  if (interface.empty()) return true;
  const int s = ports_[key].socket;
  const auto parsed = orvex::IpAddr::parse(group);
  if (parsed && parsed->isV6()) {
    const auto found = orvex::InterfaceAddressesFor(interface);
    std::string error;
    if (!orvex::JoinIpv6Group(s, *parsed, found ? found->index : 0, std::nullopt, error)) {
      LOG(ERROR) << "TimestampPreservingInboundStreamManager: " << error;
      return false;
    }
    LOG(INFO) << "Joined IPv6 multicast group " << group << " for timestamp-preserving stream";
    KeepJoined(key, group, interface, found ? found->index : 0);
    return true;
  }
  ip_mreq request{};
  if (::inet_pton(AF_INET, interface.c_str(), &request.imr_interface) != 1) {
    LOG(ERROR) << "Failed to parse interface address for join_multicast.";
    return false;
  }
  ::inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
  if (::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
    LOG(ERROR) << "Failed to join multicast group.";
    return false;
  }
  LOG(INFO) << "Joined multicast group for timestamp-preserving stream on interface " << interface;
  KeepJoined(key, group, interface, orvex::MulticastMembershipIndex(interface));
  return true;
}

bool TimestampPreservingInboundStreamManager::LeaveMulticast(const std::string& group, const PortKey& key,
                                                             const std::string& interface) {
  if (interface.empty()) return true;
  const int s = ports_[key].socket;
  const auto parsed = orvex::IpAddr::parse(group);
  if (parsed && parsed->isV6()) {
    const auto found = orvex::InterfaceAddressesFor(interface);
    orvex::LeaveIpv6Group(s, *parsed, found ? found->index : 0, std::nullopt);
    return true;
  }
  ip_mreq request{};
  if (::inet_pton(AF_INET, interface.c_str(), &request.imr_interface) != 1) {
    LOG(ERROR) << "Failed to parse interface address for leave_multicast.";
    return false;
  }
  ::inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
  if (::setsockopt(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request) != 0) {
    LOG(ERROR) << "Failed to drop multicast group.";
    return false;
  }
  LOG(INFO) << "Dropped multicast group for timestamp-preserving stream.";
  return true;
}

void TimestampPreservingInboundStreamManager::KeepJoined(const PortKey& key, const std::string& group,
                                                         const std::string& interface, unsigned index) {
  Membership& membership = ports_[key].memberships[{group, interface}];
  membership.kept = {true, index, {}};
  if (index != 0) membership_checks_.Start([this] { KeepMembershipsJoined(); });
}

void TimestampPreservingInboundStreamManager::KeepMembershipsJoined() {
  std::lock_guard serial(membership_mutex_);
  struct Kept {
    PortKey key;
    int socket;
    std::pair<std::string, std::string> group;
    orvex::KeptMembership record;
  };
  std::vector<Kept> kept;
  {
    std::lock_guard hold(lock_);
    for (const auto& [key, port] : ports_)
      for (const auto& [group, membership] : port.memberships)
        if (membership.kept.index != 0) kept.push_back({key, port.socket, group, membership.kept});
  }
  // The interfaces are read and the group joined without lock_, which the
  // receive threads take for every datagram.
  for (Kept& item : kept) {
    const std::string log = "TimestampPreservingInboundStreamManager: port " + std::to_string(item.key.first) + ": ";
    if (!orvex::CheckMulticastMembership(item.socket, item.group.first, item.group.second, item.record, log)) continue;
    std::lock_guard hold(lock_);
    if (auto port = ports_.find(item.key); port != ports_.end())
      if (auto found = port->second.memberships.find(item.group); found != port->second.memberships.end())
        found->second.kept = item.record;
  }
}

bool TimestampPreservingInboundStreamManager::IsGroupJoined(std::int32_t port, const std::string& group,
                                                            const std::string& interface_ipv4) {
  std::lock_guard hold(lock_);
  const auto found = ports_.find(KeyOf(group, port));
  if (found == ports_.end()) return false;
  const auto membership = found->second.memberships.find({group, interface_ipv4});
  return membership != found->second.memberships.end() && membership->second.kept.joined;
}

void TimestampPreservingInboundStreamManager::AudioReceivingThread(std::int32_t port, int socket,
                                                                   std::shared_ptr<std::atomic<bool>> stop) {
  std::array<std::uint8_t, TimestampPreservingInboundStream::kMaxDatagramBytes> datagram{};
  alignas(cmsghdr) std::array<std::uint8_t, kControlBytes> control{};
  sockaddr_storage sender{};
  char destination[INET6_ADDRSTRLEN] = {};
  while (!stop->load(std::memory_order_acquire)) {
    iovec io{datagram.data(), datagram.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t received = ::recvmsg(socket, &message, 0);
    // Timeouts, errors and empty datagrams (which anyone can send) change nothing.
    if (received <= 0) continue;
    if (message.msg_controllen < 12) continue;
    destination[0] = '\0';
    bool to_group = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        ::inet_ntop(AF_INET, &info.ipi_addr, destination, sizeof destination);
        to_group = (ntohl(info.ipi_addr.s_addr) & 0xF0000000u) == 0xE0000000u;
        break;
      }
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
        // In the text form the stored addresses have (scope 0), written in
        // place: this thread does not allocate per datagram.
        orvex::IpAddr::fromIpv6Bytes(bytes, 0).formatTo(destination, sizeof destination);
        to_group = bytes[0] == 0xFF;
        break;
      }
    }
    if (destination[0] == '\0') continue;
    std::lock_guard hold(lock_);
    // The input of this datagram's sender takes it; else the input of every
    // sender of the address and port, whatever their ids' order (an input
    // of every sender with the lower id took the datagrams of a
    // source-specific one beside it, which then heard nothing).
    const auto taker_of = [&](std::string_view address) -> TimestampPreservingInboundStream* {
      TimestampPreservingInboundStream* every_sender = nullptr;
      for (const auto& [id, stream] : streams_) {
        if (stream->source_port != port || stream->source_address != address) continue;
        if (stream->TakesEverySender()) {
          if (every_sender == nullptr) every_sender = stream.get();
          continue;
        }
        if (stream->IsItsSender(sender)) return stream.get();
      }
      return every_sender;
    };
    TimestampPreservingInboundStream* taker = taker_of(destination);
    // An input of the any address (0.0.0.0, ::) takes what is sent to any
    // address of this host that no input names; it was added and listed
    // running while no datagram ever carried that address.
    if (taker == nullptr && !to_group) taker = taker_of(sender.ss_family == AF_INET6 ? kAnyIpv6 : kAnyIpv4);
    if (taker != nullptr) taker->ProcessPacket(datagram.data(), static_cast<std::uint32_t>(received));
  }
}
