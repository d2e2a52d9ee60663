#pragma once

// A port held by "another program" (the test) on every IPv4 address, or with
// AF_INET6 on every IPv6 address only, a TCP one listening or a UDP one bound,
// until Free or the object goes: for the cases of an engine whose port is
// taken. With reuse the port is held as a multicast receiver holds it, open
// to others that allow reuse too. The socket is not inherited by the engine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace orvex::testing {

class HeldPort {
 public:
  explicit HeldPort(int port, int type = SOCK_STREAM, int family = AF_INET, bool reuse = false)
      : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {
    if (reuse && fd_ >= 0) {
      const int on = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_storage storage{};
    socklen_t length = sizeof(sockaddr_in);
    if (family == AF_INET6) {
      auto& address = reinterpret_cast<sockaddr_in6&>(storage);
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_any;
      address.sin6_port = htons(static_cast<std::uint16_t>(port));
      length = sizeof address;
      const int on = 1;
      if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    } else {
      auto& address = reinterpret_cast<sockaddr_in&>(storage);
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
    }
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
            (type != SOCK_STREAM || ::listen(fd_, 1) == 0);
  }
  ~HeldPort() { Free(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool held() const { return held_; }
  // The held socket (a listening one for TCP), for a test that serves on it.
  int fd() const { return fd_; }
  void Free() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

}  // namespace orvex::testing
