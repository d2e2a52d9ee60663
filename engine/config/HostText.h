#pragma once

// Text helpers for host names and host:port forms shared by the address types,
// the settings parsers and the transports.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// "[host]:port" when the host (without one pair of enclosing brackets) contains
// ':', else "host:port".
std::string formatHostPort(std::string_view host, std::uint16_t port);

// True when the text (brackets stripped, cut at the first '%') holds two ':'
// or more and only hex digits, ':' and '.'.
bool looksLikeIpv6Literal(std::string_view text);

// 1 to 253 characters; every dot-separated label 1 to 63 letters, digits and
// '-', not starting or ending with '-'.
bool isValidHostname(std::string_view text);

// The name the engine goes by in multicast DNS for the mdns_host_name
// setting: "orvexcore.local" for an empty one, "<name>.local" for a name of
// one label (a resolver asks by mDNS only for names in ".local"), any other
// name as it is. The mDNS responder, NMOS DNS-SD and the engine's own
// certificate all take the host name from here.
std::string MdnsHostName(std::string_view setting);

// The entries of an address list; commas count as white space; order and duplicates are kept.
std::vector<std::string> SplitAddressList(std::string_view text);

namespace detail {
// Removes one pair of enclosing brackets from a text of at least 3 characters.
std::string_view stripBrackets(std::string_view text);
// Only 0-9, A-F, a-f, ':' and '.', and at least one ':'; non-empty.
bool isIpv6Charset(std::string_view text);
}  // namespace detail

}  // namespace orvex
