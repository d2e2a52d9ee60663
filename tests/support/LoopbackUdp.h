#pragma once

// A UDP socket of a test bound to a port of its own on IPv4 loopback, and the
// loopback address of a port to send to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>

namespace orvex::testing {

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// Binds fd to a free loopback port, lets each receive wait at most
// receive_wait (so a reading thread sees its stop flag), and gives the port.
inline int BindLoopbackUdp(int fd, std::chrono::microseconds receive_wait) {
  sockaddr_in address = LoopbackAddress(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  timeval wait{static_cast<time_t>(receive_wait.count() / 1000000),
               static_cast<suseconds_t>(receive_wait.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return ntohs(address.sin_port);
}

}  // namespace orvex::testing
