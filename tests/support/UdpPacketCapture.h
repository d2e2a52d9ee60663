#pragma once

// A UDP receiver of the test on a port of its own: a thread keeps every
// datagram whole, in arrival order, for tests that judge packets byte for
// byte (forwarding, relays).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackUdp.h"

namespace orvex::testing {

class UdpPacketCapture {
 public:
  // Binds 127.0.0.1 on a free port, or `address` and `port` when given.
  explicit UdpPacketCapture(const std::string& address = "", int port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    int buffer = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (address.empty()) {
      port_ = BindLoopbackUdp(fd_, std::chrono::milliseconds(100));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      timeval wait{0, 100000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port_ = port;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpPacketCapture() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  UdpPacketCapture(const UdpPacketCapture&) = delete;
  UdpPacketCapture& operator=(const UdpPacketCapture&) = delete;

  int port() const { return port_; }
  std::vector<std::vector<std::uint8_t>> packets() const {
    std::lock_guard hold(mutex_);
    return packets_;
  }
  std::size_t count() const {
    std::lock_guard hold(mutex_);
    return packets_.size();
  }

 private:
  void Run() {
    std::vector<std::uint8_t> packet(65536);
    while (!stop_) {
      const ssize_t got = ::recv(fd_, packet.data(), packet.size(), 0);
      if (got <= 0) continue;
      std::lock_guard hold(mutex_);
      packets_.emplace_back(packet.begin(), packet.begin() + got);
    }
  }

  int fd_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> packets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvex::testing
