#pragma once

#include <string>

namespace orvex {

// Whether an interface of this host that is up carries the address (text up
// to the first "/": an IPv4 or IPv6 literal, or an interface name). Empty text
// and the unspecified addresses are not local. Reads the system each call.
bool AddressIsOnThisHost(const std::string& text);

}  // namespace orvex
