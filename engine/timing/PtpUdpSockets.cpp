/*
 * Implements the PTP slave's general and event sockets over IPv4 or IPv6 UDP. The cell picked by
 * the kind holds a descriptor and a reader-writer lock. Open and Close change the descriptor under
 * the exclusive lock; the other operations use it under the shared one, so they can overlap but
 * never meet a descriptor closed halfway. The order is Open, then Join, then Receive and
 * SendEvent; an operation on a closed socket fails or does nothing.
 */
#include "timing/PtpUdpSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "config/IpAddr.h"
#include "logging/Log.h"
#include "net/Ipv6Socket.h"

namespace orvex {
namespace {

const char* NameOf(PtpSocketKind kind) { return kind == PtpSocketKind::kGeneral ? "general" : "event"; }

// The interface text as an IPv4 address; INADDR_ANY when empty or not one.
in_addr Ipv4InterfaceOf(const std::string& text) {
  in_addr address{};
  address.s_addr = htonl(INADDR_ANY);
  if (!text.empty()) inet_pton(AF_INET, text.c_str(), &address);
  return address;
}

}  // namespace

PtpUdpSockets::PtpUdpSockets(PtpSocketConfig config) : config_(std::move(config)) {}

// Close waits for calls still using a socket, but no thread may start a new one once destruction
// has begun.
PtpUdpSockets::~PtpUdpSockets() {
  Close(PtpSocketKind::kGeneral);
  Close(PtpSocketKind::kEvent);
}

bool PtpUdpSockets::Open(PtpSocketKind kind, bool log_failures) {
  Cell& cell = CellOf(kind);
  std::unique_lock hold(cell.lock);
  // Already open counts as success, so a caller may simply retry Open until both sockets are up.
  if (cell.descriptor) return true;
  const char* name = NameOf(kind);
  const std::uint16_t port = kind == PtpSocketKind::kGeneral ? config_.general_port : config_.event_port;
  const int fd = socket(config_.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_IF(ERROR, log_failures) << "PtpWorker: failed to create the " << name << " socket: error " << errno;
    return false;
  }
  const int on = 1;
  if (config_.ipv6) {
    // Keeps the IPv6 socket off IPv4 traffic, so it does not claim the same port for IPv4 as well.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Index 0 leaves the choice of outgoing interface to the system.
    if (config_.interface_index != 0) {
      const unsigned index = config_.interface_index;
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    }
    const int hops = config_.multicast_hops;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on);
  } else {
    const int ttl = config_.multicast_hops;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  // Has to be set before the bind below to have an effect on it; it lets other PTP programs on the
  // host share the port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  timeval timeout{0, 100'000};  // a stop is seen within 100 ms
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // Bound to every address, it takes the group only where it joined it, not
  // where another process of the host (another core, ptp4l) did.
  std::string error;
  if (!BindAny(fd, config_.ipv6 ? AF_INET6 : AF_INET, port, error)) {
    LOG_IF(ERROR, log_failures) << "PtpWorker: failed to bind the " << name << " socket to port " << port
                                << ": error " << errno;
    // The descriptor is not in the cell yet, so Close would not find it; without this each failed
    // attempt would leak one.
    close(fd);
    return false;
  }
  // Stored only after setup and bind succeeded, so IsOpen and Receive never see a half-prepared
  // socket.
  cell.descriptor = fd;
  LOG(INFO) << "PtpWorker: bound the " << name << " socket to port " << port;
  return true;
}

bool PtpUdpSockets::IsOpen(PtpSocketKind kind) const {
  const Cell& cell = CellOf(kind);
  std::shared_lock hold(cell.lock);
  return cell.descriptor.has_value();
}

bool PtpUdpSockets::Join(PtpSocketKind kind) {
  Cell& cell = CellOf(kind);
  // Shared is enough, as the descriptor is only read: a join can go ahead while a receive is
  // blocked on the same socket.
  std::shared_lock hold(cell.lock);
  if (!cell.descriptor) return false;
  const int fd = *cell.descriptor;
  const char* name = NameOf(kind);
  if (config_.ipv6) {
    const auto group = IpAddr::parse(config_.group);
    if (!group || !group->isV6()) {
      LOG(ERROR) << "PtpWorker: failed to join the " << name << " socket: " << config_.group
                 << " is not an IPv6 address";
      return false;
    }
    std::string error;
    if (!JoinIpv6Group(fd, *group, config_.interface_index, std::nullopt, error)) {
      LOG(ERROR) << "PtpWorker: failed to join the " << name << " socket: " << error;
      return false;
    }
    return true;
  }
  ip_mreq request{};
  if (inet_pton(AF_INET, config_.group.c_str(), &request.imr_multiaddr) != 1) {
    LOG(ERROR) << "PtpWorker: PTP multicast address " << config_.group << " is not a valid IPv4 address";
    return false;
  }
  // An empty interface text becomes INADDR_ANY, which lets the system choose the interface.
  request.imr_interface = Ipv4InterfaceOf(config_.interface);
  // This picks the interface for outgoing multicast, the membership below the one for incoming. A
  // failure here only warns, since receiving can still work.
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request.imr_interface, sizeof request.imr_interface) != 0) {
    LOG(WARNING) << "PtpWorker: could not set the " << name << " socket's multicast interface to "
                 << config_.interface << ": error " << errno;
  }
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
    LOG(ERROR) << "PtpWorker: failed to join the " << name << " socket to " << config_.group
               << " on interface " << config_.interface << ": error " << errno;
    return false;
  }
  return true;
}

void PtpUdpSockets::Leave(PtpSocketKind kind) {
  Cell& cell = CellOf(kind);
  std::shared_lock hold(cell.lock);
  if (!cell.descriptor) return;
  const int fd = *cell.descriptor;
  if (config_.ipv6) {
    const auto group = IpAddr::parse(config_.group);
    if (group && group->isV6()) LeaveIpv6Group(fd, *group, config_.interface_index, std::nullopt);
    return;
  }
  ip_mreq request{};
  if (inet_pton(AF_INET, config_.group.c_str(), &request.imr_multiaddr) != 1) return;
  // Must be derived as in Join, because the system drops a membership only for a matching group
  // and interface.
  request.imr_interface = Ipv4InterfaceOf(config_.interface);
  setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
}

long PtpUdpSockets::Receive(PtpSocketKind kind, std::uint8_t* buffer, std::size_t capacity, int& error) {
  Cell& cell = CellOf(kind);
  // Held during the whole recv: otherwise Close could free the descriptor and its number might be
  // reused for another file while this thread still reads from it. The receive timeout bounds how
  // long Close waits for it.
  std::shared_lock hold(cell.lock);
  if (!cell.descriptor) {
    error = EBADF;
    return -1;
  }
  const ssize_t n = recv(*cell.descriptor, buffer, capacity, 0);
  // A datagram of length 0 is valid UDP and is returned as 0, not as an error. One longer than
  // capacity is cut to capacity.
  if (n < 0) {
    // Folds both names for a timeout into EAGAIN, so callers test for one value.
    error = (errno == EWOULDBLOCK) ? EAGAIN : errno;
    return -1;
  }
  return static_cast<long>(n);
}

bool PtpUdpSockets::SendEvent(const std::uint8_t* data, std::size_t length, int& error) {
  Cell& cell = CellOf(PtpSocketKind::kEvent);
  // Shared with Receive, so a Delay_Req does not have to wait for a blocked receive on the event
  // socket.
  std::shared_lock hold(cell.lock);
  if (!cell.descriptor) {
    error = EBADF;
    return false;
  }
  // sockaddr_storage is large and aligned enough for either address family; address_length tells
  // sendto which part is filled.
  sockaddr_storage address{};
  socklen_t address_length = 0;
  if (config_.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, config_.group.c_str(), &a->sin6_addr) != 1) {
      error = EINVAL;
      return false;
    }
    a->sin6_port = htons(config_.event_port);
    // Link-local groups need the interface index to be reachable; 0 leaves it open.
    a->sin6_scope_id = config_.interface_index;
    address_length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, config_.group.c_str(), &a->sin_addr) != 1) {
      error = EINVAL;
      return false;
    }
    a->sin_port = htons(config_.event_port);
    address_length = sizeof *a;
  }
  const ssize_t sent = sendto(*cell.descriptor, data, length, 0, reinterpret_cast<sockaddr*>(&address),
                              address_length);
  if (sent != static_cast<ssize_t>(length)) {
    // errno is only meaningful when sendto failed; a short count sets none, so EMSGSIZE stands in
    // for it.
    error = sent < 0 ? errno : EMSGSIZE;
    return false;
  }
  return true;
}

void PtpUdpSockets::Shutdown(PtpSocketKind kind) {
  Cell& cell = CellOf(kind);
  // Must not be exclusive: that would wait for the very receive this call is meant to wake. The
  // descriptor stays open until Close.
  std::shared_lock hold(cell.lock);
  if (cell.descriptor) shutdown(*cell.descriptor, SHUT_RDWR);
}

void PtpUdpSockets::Close(PtpSocketKind kind) {
  Cell& cell = CellOf(kind);
  // Waits until running receives and sends have let go of the descriptor; calling Shutdown first
  // can shorten that wait.
  std::unique_lock hold(cell.lock);
  if (cell.descriptor) {
    close(*cell.descriptor);
    // Marks the cell closed, so a second Close does nothing and Open can create a new socket.
    cell.descriptor.reset();
  }
}

}  // namespace orvex
