#pragma once

// Texts and address helpers the channel sources share.

#include <string>

#include "linktest/LinkChannel.h"

namespace orvex::linktest {

// "192.0.2.7:9000" of the socket's local IPv4 address; empty when unreadable.
std::string LocalOf(int socket);
// The one judgment of a step's bind address, whichever way the step opens
// its channel: an IPv4 address, or empty for any address; else BindFailed
// with "invalid bind address '...'". Every channel's ends are IPv4 (the UDP
// and TCP sockets are, and an SRT channel's addresses are read as IPv4), so
// an SRT listener bound to an IPv6 address would wait for a caller that
// comes to the endpoint's IPv4 address and never reaches it. The TCP caller
// judges it as the listener does, before its first attempt: an address it
// cannot bind to at all has no system reason to report.
bool CheckBindAddress(const std::string& address, OpenResult& result);
std::string BindFailureDetail(const std::string& protocol, const std::string& address, int port, int error);
inline std::string InvalidPeerText(const std::string& address, const char* needed) {
  return "invalid peer address '" + address + "' (" + needed + " is needed)";
}

}  // namespace orvex::linktest
