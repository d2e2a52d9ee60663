#pragma once

// Small helpers for tests on real UDP sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/FreePort.h"
#include "config/RemoteAddressConfig.h"
#include "InboundTransport/StreamKey.h"

namespace udp_test {

// A free UDP port of the family's any-address (taken and given back).
inline int FreePort(int family = AF_INET) { return orvex::testing::FreePort(SOCK_DGRAM, family); }

inline std::uint32_t V4(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

inline std::array<std::uint8_t, 16> V6(const char* text) {
  std::array<std::uint8_t, 16> bytes{};
  inet_pton(AF_INET6, text, bytes.data());
  return bytes;
}

inline RemoteAddressConfig Destination(const std::string& address, int port, const std::string& interface = {}) {
  RemoteAddressConfig destination;
  destination.ip_address = address;
  destination.port = port;
  destination.transport_protocol = 1;
  destination.destination_interface_address = interface;
  return destination;
}

// A packet whose first bytes say who sent it and which one it is.
inline std::vector<std::uint8_t> Packet(std::uint8_t sender, std::uint32_t index, std::size_t size = 300) {
  std::vector<std::uint8_t> packet(size, 0);
  packet[0] = 0x80;
  packet[1] = sender;
  packet[2] = static_cast<std::uint8_t>(index >> 8);
  packet[3] = static_cast<std::uint8_t>(index);
  return packet;
}

}  // namespace udp_test
