#include "net/ports/PortProbe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/HostText.h"
#include "config/IpAddr.h"
#include "config/RemoteAddressConfig.h"
#include "config/ServiceUtils.h"
#include "common/NetworkPolicy.h"
#include "net/Ipv6Socket.h"
#include "net/ports/SocketManager.h"

namespace orvex {

namespace {

// Transport protocol numbers and TCP roles of a stream leg.
constexpr int kLegUdp = 1, kLegTcp = 2, kLegTls = 3, kLegDtls = 4, kLegSrt = 6;
constexpr int kLegRoleConnect = 1, kLegRoleListen = 2;

bool ProbePortInRange(int port) { return port >= 1 && port <= 65535; }

// Binds the port on the one address and closes it again; an IPv6 address is
// bound for IPv6 alone when ipv6_only is set. A shared probe binds as a
// multicast receiver does (address reuse set), so a port that other
// receivers of the groups share with it is free; a port held without reuse
// is in use all the same.
PortProbeResult ProbeAddress(unsigned short port, PortKind kind, const std::string& text, bool ipv6_only,
                             bool shared) {
  PortProbeResult result;
  const auto address = IpAddr::parse(text);
  if (!address) {
    result.reason = "'" + text + "' is not an IP address";
    return result;
  }
  const std::string label = formatHostPort(text, port) + "/" + PortKindName(kind);
  const int fd = ::socket(address->addressFamily(), (kind == PortKind::UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.reason = "could not open a socket to check " + label + ": " + std::strerror(errno);
    return result;
  }
  if (kind == PortKind::TCP || shared) {
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  if (ipv6_only) (void)SetIpv6Only(fd, true);
  sockaddr_storage storage{};
  const unsigned length = address->toSockaddr(port, storage);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length);
  const int error = errno;
  ::close(fd);
  if (rc == 0) {
    result.free = true;
    return result;
  }
  if (error == EADDRINUSE || error == EACCES) {
    result.in_use = true;
    result.reason = label + " is in use: " + std::strerror(error);
  } else {
    result.reason = "cannot bind " + label + ": " + std::strerror(error);
  }
  return result;
}

// The wildcard the listeners bind: every IPv4 address, and every IPv6 one
// too when IPv6 was on at start. A port held on IPv6 alone is in use then;
// any other IPv6 failure is left to the listener to report.
PortProbeResult ProbeWildcard(unsigned short port, PortKind kind, bool shared) {
  const PortProbeResult ipv4 = ProbeAddress(port, kind, "0.0.0.0", false, shared);
  if (!ipv4.free || !NetworkPolicy::Instance().ipv6_at_start()) return ipv4;
  const PortProbeResult ipv6 = ProbeAddress(port, kind, "::", true, shared);
  return ipv6.in_use ? ipv6 : ipv4;
}

// A receive leg on a multicast group: its receiver shares the port with every
// other receiver on this host that allows it, and each gets the group's packets.
bool ReceivesMulticast(const RemoteAddressConfig& config) {
  const auto group = IpAddr::parse(config.ip_address);
  return group && group->isMulticast();
}

}  // namespace

const char* PortKindName(PortKind kind) { return kind == PortKind::TCP ? "TCP" : "UDP"; }

PortProbeResult ProbeLocalPort(unsigned short port, PortKind kind, const std::string& address) {
  if (!address.empty()) return ProbeAddress(port, kind, address, false, false);
  return ProbeWildcard(port, kind, false);
}

std::optional<PortKind> LocalBindFor(const RemoteAddressConfig& config, bool inbound) {
  const int role = config.tcp_role;
  switch (config.transport_protocol) {
    case kLegUdp:
    case kLegDtls:
      return inbound ? std::optional<PortKind>(PortKind::UDP) : std::nullopt;
    case kLegTcp:
      if (inbound) return role != kLegRoleConnect ? std::optional<PortKind>(PortKind::TCP) : std::nullopt;
      return role == kLegRoleListen ? std::optional<PortKind>(PortKind::TCP) : std::nullopt;
    case kLegTls:
      if (inbound) return PortKind::TCP;
      return role == kLegRoleListen ? std::optional<PortKind>(PortKind::TCP) : std::nullopt;
    case kLegSrt:
      return role == kLegRoleListen ? std::optional<PortKind>(PortKind::UDP) : std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string InboundPortInUse(const RemoteAddressConfig& config) {
  if (!ProbePortInRange(config.port)) return {};
  // A port this engine receives on already is judged by the registry's own
  // rules of sharing its receiver, the ones a stream meets when it subscribes.
  if (auto refused = SocketManager::Instance().ShareRefusal(config)) return *refused;
  const auto kind = LocalBindFor(config, true);
  if (!kind) return {};
  const bool shared = config.transport_protocol == kLegUdp && ReceivesMulticast(config);
  const PortProbeResult probe = ProbeWildcard(static_cast<unsigned short>(config.port), *kind, shared);
  return probe.in_use ? probe.reason : std::string();
}

std::string OutboundListenPortInUse(const RemoteAddressConfig& config) {
  if (!ProbePortInRange(config.port)) return {};
  const auto kind = LocalBindFor(config, false);
  if (!kind) return {};
  std::string address;  // the wildcard
  if (!config.destination_interface_address.empty()) {
    address = ServiceUtils::resolveDestinationInterfaceToIpv4(config.destination_interface_address);
    if (address.empty()) return {};
  }
  const PortProbeResult probe = ProbeLocalPort(static_cast<unsigned short>(config.port), *kind, address);
  return probe.in_use ? probe.reason : std::string();
}

std::unique_lock<std::recursive_mutex> HoldPortClaims() {
  static std::recursive_mutex claims;
  return std::unique_lock(claims);
}

std::string OutboundListenPortsInUse(const std::vector<RemoteAddressConfig>& destinations) {
  for (const RemoteAddressConfig& destination : destinations) {
    if (std::string taken = OutboundListenPortInUse(destination); !taken.empty()) return taken;
  }
  return {};
}

}  // namespace orvex
