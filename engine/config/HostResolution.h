#pragma once

// Host resolution under the address-family policy. The lookup is a parameter so
// another resolver can stand in; SystemHostLookup asks getaddrinfo and BLOCKS for
// as long as the system resolver takes: call it only from control threads. Code
// on sending or receiving threads passes HostResolver's cached lookup instead.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/IpAddr.h"

struct sockaddr;

namespace orvex {

using HostLookup = std::function<std::vector<IpAddr>(const std::string& host, int family)>;

// The system's addresses of a host name, in its order, without duplicates. A
// text whose last label is a number is no host name (a host name's top label
// is never numeric): it finds none, though getaddrinfo would read "1.2.3",
// "127.1", "2130706433" or "0x7f.1" as an IPv4 address of another host.
std::vector<IpAddr> SystemHostLookup(const std::string& host, int family);
bool HasNumericTopLabel(std::string_view host);

// Drops families the policy refuses and sorts the rest stably by family rank.
std::vector<IpAddr> OrderByPolicy(std::vector<IpAddr> addresses);

// Every usable address of a host name or literal, in policy order; a literal is
// never looked up.
std::vector<IpAddr> ResolveHostAddresses(std::string_view host, const HostLookup& lookup);

// The first address of ResolveHostAddresses, or nothing.
std::optional<IpAddr> ResolveHost(std::string_view host, const HostLookup& lookup);

bool IsIpLiteral(std::string_view text);

// True when the address belongs to this host (and whenever that cannot be decided).
bool IsLocalAddress(const IpAddr& address);

// True when the address (a "/prefix" after it ignored) is one of this host's
// own: an interface that is up has it (the IPv4 loopback interface not
// counted). The empty and the unspecified address and a host name are not.
bool AddressIsLocal(const std::string& address);

// "address:port" (IPv6 in brackets) of an IPv4 or IPv6 socket address, else empty.
std::string FormatSockaddr(const sockaddr* address);

}  // namespace orvex
