#pragma once

// The IPv6 socket operations every IPv6-capable sender and receiver uses. Error
// texts end with the system's text for the current errno.

#include <cstdint>
#include <optional>
#include <string>

#include "config/IpAddr.h"

namespace orvex {

// Outgoing multicast interface (index 0: the system's choice), hop limit clamped
// to 1..255, and multicast loopback.
bool SetIpv6MulticastSend(int socket, unsigned index, int hops, bool loop, std::string& error);
// Source-specific when an IPv6 source is given, any-source otherwise.
bool JoinIpv6Group(int socket, const IpAddr& group, unsigned index, const std::optional<IpAddr>& source,
                   std::string& error);
void LeaveIpv6Group(int socket, const IpAddr& group, unsigned index, const std::optional<IpAddr>& source);
bool SetIpv6Only(int socket, bool on);
// Each datagram then carries its destination address and arrival interface.
bool EnableIpv6PacketInfo(int socket);
// Binds :: (AF_INET6) or 0.0.0.0 (any other family) with the port; every
// socket that receives multicast on the wildcard address binds through here.
// Such a socket takes a group's traffic only on the interfaces where it joined
// the group itself: by default the system hands it the group's datagrams of
// every interface where any socket of the host joined it (another core, a
// ptp4l, an avahi), the traffic of a network it does not serve. On failure
// errno is the bind's.
bool BindAny(int socket, int family, unsigned short port, std::string& error);
// Family of the socket's local address, AF_UNSPEC when the system cannot tell.
int SocketFamily(int socket);

}  // namespace orvex
