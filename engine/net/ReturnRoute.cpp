/*
 * Finds out which interface the kernel would use to send to a peer and compares it with the
 * interface holding the local address. checkReturnRoute vets both addresses, then a netlink query
 * fills in the kernel's choice; if that differs from the configured interface, the routing table
 * in /proc tells whether the configured one could reach the peer too. Problem and
 * describeReturnRoute work only on the filled result and make no system calls. The query runs on
 * Linux alone; elsewhere the result carries just a note.
 */
#include "net/ReturnRoute.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#if defined(__linux__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

#include "config/InterfaceLookup.h"

namespace orvex {
namespace {

#if defined(__linux__)

std::string DottedIpv4(const void* bytes) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, bytes, text, sizeof(text));
  return text;
}

// A whole field of 1 to 8 hexadecimal digits.
bool Hex32(const std::string& text, std::uint32_t& value) {
  // The cap of 8 digits keeps the value within 32 bits. Comparing end with the end of the text
  // rejects a field such as "00FFzz", where parsing stops early without an error.
  if (text.empty() || text.size() > 8) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc{} && end == text.data() + text.size();
}

// Whether /proc/net/route holds a route on the interface whose destination and
// mask cover the peer (a directly connected subnet, a host route or a default
// route through a gateway).
bool InterfaceHasRouteTowards(const std::string& interface, in_addr peer) {
  std::ifstream file("/proc/net/route");
  std::string line;
  if (!std::getline(file, line)) return false;  // the header
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) {
      continue;
    }
    if (name != interface) continue;
    std::uint32_t dest = 0, netmask = 0, route_flags = 0;
    if (!Hex32(destination, dest) || !Hex32(mask, netmask) || !Hex32(flags, route_flags)) continue;
    if ((route_flags & 1) == 0) continue;  // not up
    // The table holds addresses in the byte order of the address itself.
    if ((peer.s_addr & netmask) == dest) return true;
  }
  return false;
}

// Asks the kernel which interface and next hop it uses towards the peer from
// the local address (as "ip route get"); fills the route's fields.
void LookUpRoute(ReturnRoute& route, in_addr peer, const std::string& local_address) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    route.note = std::string("route lookup failed: ") + std::strerror(errno);
    return;
  }
  struct {
    nlmsghdr header;
    rtmsg message;
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.message.rtm_family = AF_INET;
  // Appends one attribute at the aligned end of the message and grows nlmsg_len by it, so the
  // length doubles as the write position. It starts at 28 bytes, and each IPv4 address adds 8: 36
  // with the destination, 44 with the source as well. The header length must be set before the
  // first call.
  const auto add_address = [&](unsigned short type, in_addr address) {
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = RTA_LENGTH(sizeof(address));
    std::memcpy(RTA_DATA(attribute), &address, sizeof(address));
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_LENGTH(sizeof(address));
  };
  add_address(RTA_DST, peer);
  request.message.rtm_dst_len = 32;
  in_addr local{};
  // The source matters because policy rules can choose a routing table by it. Without a specific
  // local address the kernel decides without one.
  if (isSpecificUnicastIpv4(local_address) && inet_pton(AF_INET, local_address.c_str(), &local) == 1) {
    add_address(RTA_SRC, local);
    request.message.rtm_src_len = 32;
  }

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Limits the wait for the answer to one second, so a silent kernel cannot hang the caller. A
  // time-out then ends as a failed lookup.
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof(kernel)) < 0) {
    route.note = std::string("route lookup failed: ") + std::strerror(errno);
    close(fd);
    return;
  }
  alignas(nlmsghdr) char reply[8192];
  const ssize_t received = recv(fd, reply, sizeof(reply), 0);
  // Saved before close, which may overwrite errno.
  const int receive_error = errno;
  close(fd);
  if (received < 0) {
    route.note = std::string("route lookup failed: ") + std::strerror(receive_error);
    return;
  }

  // Set once an answer has arrived, even if that answer is an error. "The kernel has no route" is
  // thus a finding, while a failed socket, send or receive leaves it false and gives no verdict.
  route.lookup_made = true;
  int length = static_cast<int>(received);
  for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      // The kernel reports a negated errno, so -ENETUNREACH becomes the text for ENETUNREACH.
      route.note = error->error != 0 ? std::strerror(-error->error) : "no route";
      return;
    }
    if (header->nlmsg_type != RTM_NEWROUTE) continue;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) break;
    auto* message = static_cast<rtmsg*>(NLMSG_DATA(header));
    int attributes_length = static_cast<int>(RTM_PAYLOAD(header));
    for (rtattr* attribute = RTM_RTA(message); RTA_OK(attribute, attributes_length);
         attribute = RTA_NEXT(attribute, attributes_length)) {
      // The interface arrives as an index and is turned into a name here. If it has vanished in
      // between, the name stays empty and the note below is set.
      if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
        int index = 0;
        std::memcpy(&index, RTA_DATA(attribute), sizeof(index));
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(static_cast<unsigned>(index), name) != nullptr) {
          route.route_interface = name;
        }
      } else if (attribute->rta_type == RTA_GATEWAY && RTA_PAYLOAD(attribute) >= 4) {
        route.gateway = DottedIpv4(RTA_DATA(attribute));
      }
    }
    if (route.route_interface.empty()) route.note = "the route names no interface";
    break;
  }
  // Covers replies without a usable route message, so an empty route_interface after a lookup
  // always comes with a note. Problem and describeReturnRoute rely on that pair to recognise a
  // missing route.
  if (route.route_interface.empty() && route.note.empty()) route.note = "no answer from the kernel";
  if (!route.configured_interface.empty()) {
    // The table is read only when the two interfaces differ.
    route.configured_reaches_peer = route.configured_interface == route.route_interface ||
                                    InterfaceHasRouteTowards(route.configured_interface, peer);
  }
}

#endif

}  // namespace

bool ReturnRoute::Problem(bool pinned) const {
  if (!lookup_made) return false;
  // No route at all is a problem whether pinned or not, so it is tested before the pinning.
  if (route_interface.empty() && !note.empty()) return true;
  // A pinned socket sends by its own interface whatever the kernel prefers. With eth0 configured
  // and eth1 chosen, it is a problem only if eth0 has no route covering the peer; an unpinned
  // socket has one in either case.
  if (pinned) return !configured_reaches_peer;
  if (configured_interface.empty() || route_interface.empty()) return false;
  return configured_interface != route_interface;
}

ReturnRoute checkReturnRoute(const std::string& peer, const std::string& local_address) {
  ReturnRoute route;
  if (!isSpecificUnicastIpv4(peer)) {
    route.note = "not a unicast IPv4 peer";
    return route;
  }
  if (isSpecificUnicastIpv4(local_address)) {
    const auto local = localIpv4Interface(local_address);
    if (!local) {
      // Returns before the lookup, so lookup_made stays false and Problem reports nothing; the
      // note alone tells the reason.
      route.note = local_address + " is not an address on this machine";
      return route;
    }
    route.configured_interface = local->name;
  }
#if defined(__linux__)
  in_addr peer_address{};
  inet_pton(AF_INET, peer.c_str(), &peer_address);
  LookUpRoute(route, peer_address, local_address);
#else
  route.note = "route lookup not supported on this platform";
#endif
  return route;
}

std::string describeReturnRoute(const ReturnRoute& route, const std::string& peer,
                                const std::string& local_address, bool pinned) {
  // Tested first because the other fields still hold their defaults, among them
  // configured_reaches_peer as true.
  if (!route.lookup_made) {
    std::string text = "could not check the route to " + peer;
    if (!route.note.empty()) text += ": " + route.note;
    return text;
  }
  const std::string from = local_address.empty() ? "" : " from " + local_address;
  if (!route.note.empty() && route.route_interface.empty()) {
    return "no route to " + peer + from + ": " + route.note;
  }
  std::string text = "the OS routes traffic to " + peer + from + " via " +
                     (route.route_interface.empty() ? "an unknown interface" : route.route_interface);
  if (!route.gateway.empty()) text += " (gateway " + route.gateway + ")";
  const std::string& configured = route.configured_interface;
  // With no configured interface there is nothing to compare, so the sentence ends at the route
  // itself.
  if (configured.empty()) return text;
  if (route.route_interface.empty() || route.route_interface == configured) {
    return text + ", the configured interface";
  }
  text += ", not the configured " + configured;
  // Same distinction as in Problem: a differing route is harmless for a pinned socket whose
  // interface reaches the peer, so this branch offers no remedy while the other two do.
  if (pinned && route.configured_reaches_peer) {
    text += "; the socket is pinned to " + configured + ", so it still sends there";
  } else if (pinned) {
    text += "; the socket is pinned to " + configured + ", which has no gateway towards " + peer +
            ", so replies cannot get there. Add a route to " + peer + " via " + configured +
            " (for example a default route with a higher metric) or a source-based rule (ip rule "
            "add from " +
            local_address + " table N)";
  } else {
    text += ", so replies leave from the wrong interface and a firewall may drop them. Add a "
            "source-based rule (ip rule add from " +
            local_address + " table N) so traffic from " + local_address + " leaves via " +
            configured;
  }
  return text;
}

}  // namespace orvex
