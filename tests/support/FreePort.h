#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace orvex::testing {

namespace free_port_detail {

// The lowest port of the kernel's ephemeral range (the source ports of
// outgoing connections and of unbound datagram sockets).
inline int EphemeralLow() {
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

// Whether a socket of the kind can be bound at the port (0: any) on every
// address, and the port it got. Every address, not loopback alone: an engine
// binds its receive ports on every address, and a port some program holds on
// another address of the host (an engine's SIP media on its default source
// address, say) is taken for it too.
inline int BindOnEveryAddress(int type, int family, int port) {
  const int fd = ::socket(family, type, 0);
  if (fd < 0) return 0;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_any;
    address->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_ANY);
    address->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
  }
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    bound = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace free_port_detail

// A port that was free a moment ago, for a test server to take.
// type: SOCK_STREAM or SOCK_DGRAM; family: AF_INET or AF_INET6 (checked on every address).
// The port lies below the kernel's ephemeral range: a port the kernel handed
// out would be handed out again, as the source port of any connection some
// other test opens before the server binds it. Each test process walks the
// range from a start of its own, so parallel tests rarely meet.
inline int FreePort(int type = SOCK_STREAM, int family = AF_INET) {
  constexpr int kLowest = 10000;
  static const int high = free_port_detail::EphemeralLow();
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
  if (high - kLowest >= 1000) {
    const unsigned span = static_cast<unsigned>(high - kLowest);
    for (int attempt = 0; attempt < 200; ++attempt) {
      // A stride prime to the span: successive ports of one process spread out.
      const int port = kLowest + static_cast<int>((next.fetch_add(1) * 104729u) % span);
      if (free_port_detail::BindOnEveryAddress(type, family, port) == port) return port;
    }
  }
  return free_port_detail::BindOnEveryAddress(type, family, 0);
}

}  // namespace orvex::testing
