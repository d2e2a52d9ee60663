#pragma once

// A port held by "another program" (the test) on every IPv4 address, a TCP
// one listening or a UDP one bound, until Free or the object goes: for the
// cases of an engine whose port is taken at start. The socket is not
// inherited by the engine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace orvex::testing {

class HeldPort {
 public:
  explicit HeldPort(int port, int type = SOCK_STREAM) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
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
