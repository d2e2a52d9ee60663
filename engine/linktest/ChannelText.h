#pragma once

// Texts and address helpers the channel sources share.

#include <string>

namespace orvex::linktest {

// "192.0.2.7:9000" of the socket's local IPv4 address; empty when unreadable.
std::string LocalOf(int socket);
std::string BindFailureDetail(const std::string& protocol, const std::string& address, int port, int error);
inline std::string InvalidPeerText(const std::string& address, const char* needed) {
  return "invalid peer address '" + address + "' (" + needed + " is needed)";
}

}  // namespace orvex::linktest
