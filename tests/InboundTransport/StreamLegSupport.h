#pragma once

// Helpers for tests of the connection-oriented transports (TCP, TLS, DTLS) on
// loopback: destinations, a sent-packet pattern and a certificate made with the
// openssl command.

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/RemoteAddressConfig.h"
#include "support/UdpTestSupport.h"
#include "support/FreePort.h"

namespace leg_test {

inline RemoteAddressConfig LegDestination(int protocol, int port, int tcp_role = 0,
                                          const std::string& address = "127.0.0.1") {
  RemoteAddressConfig destination;
  destination.ip_address = address;
  destination.port = port;
  destination.transport_protocol = protocol;
  destination.tcp_role = tcp_role;
  return destination;
}

inline int FreeTcpPort() { return orvex::testing::FreePort(SOCK_STREAM, AF_INET); }
inline int FreeUdpPort() { return orvex::testing::FreePort(SOCK_DGRAM, AF_INET); }

// A self-signed certificate for 127.0.0.1 (subject alternative name IP) and its
// key, written into folder as cert.pem and key.pem; true when openssl made them.
inline bool MakeLoopbackCertificate(const std::filesystem::path& folder, const std::string& name = "leg") {
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                              (folder / (name + "-key.pem")).string() + "' -out '" +
                              (folder / (name + "-cert.pem")).string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace leg_test
