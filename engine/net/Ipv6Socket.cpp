/*
 * Wraps the setsockopt, bind and getsockname calls that multicast sockets need, keeping no state
 * between calls. Join and leave choose between the source-specific and the any-source request by
 * the same test, so a leave given the join's arguments undoes that join. Functions with an error
 * parameter write it only on failure.
 */
#include "net/Ipv6Socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/IpEndpoint.h"
#include "net/ErrnoText.h"

namespace orvex {
namespace {


void FillSockaddr(const IpAddr& address, sockaddr_storage& storage) { address.toSockaddr(0, storage); }

// Index 0 leaves the choice of interface to the system.
bool GroupRequest(int socket, int option, const IpAddr& group, unsigned index) {
  group_req request{};
  request.gr_interface = index;
  FillSockaddr(group, request.gr_group);
  return setsockopt(socket, IPPROTO_IPV6, option, &request, sizeof(request)) == 0;
}

bool SourceGroupRequest(int socket, int option, const IpAddr& group, unsigned index, const IpAddr& source) {
  group_source_req request{};
  request.gsr_interface = index;
  FillSockaddr(group, request.gsr_group);
  FillSockaddr(source, request.gsr_source);
  return setsockopt(socket, IPPROTO_IPV6, option, &request, sizeof(request)) == 0;
}

// An IPv4 source counts as no source: the join then asks for the group from any sender.
bool IsIpv6Source(const std::optional<IpAddr>& source) { return source && source->isV6(); }

// The IPv4 option also reaches an IPv6 socket (its IPv4-mapped traffic).
void TakeOnlyOwnGroups(int socket, int family) {
  // An IPv6 socket gets both options, any other only the first. The results are dropped, so a
  // system that refuses one can still go on to bind.
  const int off = 0;
  (void)setsockopt(socket, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
  if (family == AF_INET6) (void)setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof(off));
}

}  // namespace

bool SetIpv6MulticastSend(int socket, unsigned index, int hops, bool loop, std::string& error) {
  // Index 0 skips the call, so an interface set earlier on this socket stays in force.
  if (index != 0 && setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0) {
    error = "IPV6_MULTICAST_IF failed: " + ErrnoText(errno);
    return false;
  }
  // 0 becomes 1 and 300 becomes 255. A hop count of -1 also becomes 1, so it never reaches the
  // system, where it would mean the default.
  const int limit = std::clamp(hops, 1, 255);
  if (setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &limit, sizeof(limit)) != 0) {
    error = "IPV6_MULTICAST_HOPS failed: " + ErrnoText(errno);
    return false;
  }
  // Loopback is best effort: a refusal changes neither the result nor the error text.
  const int loop_value = loop ? 1 : 0;
  (void)setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop_value, sizeof(loop_value));
  return true;
}

bool JoinIpv6Group(int socket, const IpAddr& group, unsigned index, const std::optional<IpAddr>& source,
                   std::string& error) {
  if (IsIpv6Source(source)) {
    if (SourceGroupRequest(socket, MCAST_JOIN_SOURCE_GROUP, group, index, *source)) return true;
    // Saved first, since building the text allocates and may change errno.
    const int failure = errno;
    error = "MCAST_JOIN_SOURCE_GROUP " + group.toString() + " from " + source->toString() +
            " failed: " + ErrnoText(failure);
    return false;
  }
  if (GroupRequest(socket, MCAST_JOIN_GROUP, group, index)) return true;
  const int failure = errno;
  error = "MCAST_JOIN_GROUP " + group.toString() + " failed: " + ErrnoText(failure);
  return false;
}

void LeaveIpv6Group(int socket, const IpAddr& group, unsigned index, const std::optional<IpAddr>& source) {
  if (IsIpv6Source(source)) {
    (void)SourceGroupRequest(socket, MCAST_LEAVE_SOURCE_GROUP, group, index, *source);
  } else {
    (void)GroupRequest(socket, MCAST_LEAVE_GROUP, group, index);
  }
}

// Linux accepts this option only while the socket is unbound, so it has to come before BindAny.
bool SetIpv6Only(int socket, bool on) {
  const int value = on ? 1 : 0;
  return setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof(value)) == 0;
}

bool EnableIpv6PacketInfo(int socket) {
  const int on = 1;
  return setsockopt(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) == 0;
}

bool BindAny(int socket, int family, unsigned short port, std::string& error) {
  // Done before the bind, so no datagram can be queued while the socket still takes groups that
  // others joined.
  TakeOnlyOwnGroups(socket, family);
  IpEndpoint endpoint;
  if (family == AF_INET6) {
    endpoint.address = IpAddr::fromIpv6Bytes({}, 0);
  } else {
    endpoint.address = IpAddr(Ipv4Addr());
  }
  endpoint.port = port;
  sockaddr_storage storage{};
  const unsigned length = endpoint.address.toSockaddr(port, storage);
  if (bind(socket, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return true;
  const int failure = errno;
  error = "bind " + endpoint.toString() + " failed: " + ErrnoText(failure);
  // Building the text may have overwritten errno; callers can still test it, for example for
  // EADDRINUSE.
  errno = failure;
  return false;
}

int SocketFamily(int socket) {
  sockaddr_storage local{};
  // Passed in as the room available and overwritten with the size used; sockaddr_storage fits
  // either family.
  socklen_t length = sizeof(local);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return AF_UNSPEC;
  return local.ss_family;
}

}  // namespace orvex
