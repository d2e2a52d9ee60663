#pragma once

// A TCP relay on a leased loopback port to another loopback port, whose
// gate holds what its clients send until the test opens it: for showing
// what a caller does while its request has left and no answer can come.
// Each connection is relayed by a thread of its own; what the target sends
// back always passes. Accepted() counts the connections taken so far.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/FreePort.h"

namespace orvex::testing {

class GatedTcpRelay {
 public:
  explicit GatedTcpRelay(int target_port) : target_port_(target_port), port_(FreePort()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in address = Loopback(port_);
    ok_ = ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener_, 16) == 0;
    if (ok_) acceptor_ = std::thread([this] { Accept(); });
  }
  ~GatedTcpRelay() {
    stopping_ = true;
    Open();
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    for (std::thread& relay : relays_) relay.join();
  }
  GatedTcpRelay(const GatedTcpRelay&) = delete;
  GatedTcpRelay& operator=(const GatedTcpRelay&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  // What the clients sent so far, and from now on, goes on to the target.
  void Open() {
    std::lock_guard hold(mutex_);
    open_ = true;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void Accept() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      ++accepted_;
      relays_.emplace_back([this, client] { Relay(client); });
    }
  }

  void Relay(int client) {
    const int target = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(target_port_);
    if (::connect(target, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(target);
      ::close(client);
      return;
    }
    std::vector<char> held;  // what the client sent while the gate was shut
    char buffer[16384];
    while (!stopping_) {
      bool open = false;
      {
        std::lock_guard hold(mutex_);
        open = open_;
      }
      if (open && !held.empty()) {
        if (::send(target, held.data(), held.size(), MSG_NOSIGNAL) < 0) break;
        held.clear();
      }
      pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
      if (::poll(fds, 2, 20) < 0) break;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        if (open) {
          if (::send(target, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) < 0) break;
        } else {
          held.insert(held.end(), buffer, buffer + got);
        }
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = ::recv(target, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        if (::send(client, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) < 0) break;
      }
    }
    ::close(target);
    ::close(client);
  }

  const int target_port_;
  const int port_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  bool open_ = false;
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor alone until it is joined
};

}  // namespace orvex::testing
