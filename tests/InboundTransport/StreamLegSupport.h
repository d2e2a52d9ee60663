#pragma once

// Helpers for tests of the connection-oriented transports (TCP, TLS, DTLS) on
// loopback: destinations, a sent-packet pattern and a certificate made with the
// openssl command.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/ArcRwLock.h"
#include "config/RemoteAddressConfig.h"
#include "config/SystemConfig.h"
#include "support/UdpTestSupport.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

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

// A plain TCP connection to 127.0.0.1:port that sends nothing (the caller
// closes it); -1 when it could not be made.
inline int ConnectLoopbackTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}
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

// A fixture whose settings name a loopback certificate (made in its own folder) as
// the TLS identity and as the trusted authority: for the TLS and DTLS legs.
class CertifiedLegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeLoopbackCertificate(folder_.path()));
    orvex::SystemConfigData data;
    data.certificates.tls = orvex::TlsIdentity{folder_.path() / "leg-cert.pem", folder_.path() / "leg-key.pem"};
    data.certificates.ca_cert_file = folder_.path() / "leg-cert.pem";
    settings_ = *orvex::SystemConfig::inMemory(data);
  }
  std::string CertificateFile() const { return folder_.file("leg-cert.pem"); }
  std::string KeyFile() const { return folder_.file("leg-key.pem"); }

  orvex::testing::TempFolder folder_;
  orvex::ArcRwLock<orvex::SystemConfig> settings_ = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
};

}  // namespace leg_test
