#pragma once

// A coturn relay for the TURN tests: Debian's turnserver on 127.0.0.1 (or the
// loopback address given, its relays on 127.0.0.1 still) with one static
// long-term user, its own configuration file and database in a
// temporary folder, relaying between loopback addresses only. Ready() says
// whether it answers a STUN binding request; WhyNot() when it does not. An
// installed coturn that does not answer also fails the case (which then
// skips), so that its failure is never counted as a pass.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

namespace orvex::testing {

class TurnServer {
 public:
  static constexpr const char* kUser = "orvex";
  static constexpr const char* kPassword = "relay-test-password";
  static constexpr const char* kRealm = "orvex.test";

  explicit TurnServer(std::string address = "127.0.0.1") : address_(std::move(address)), port_(FreePort(SOCK_DGRAM)) {
    if (access("/usr/bin/turnserver", X_OK) != 0) {
      why_ = "coturn (turnserver) is not installed";
      return;
    }
    // Its relay ports leased like the rest (a fallback of its own where none are left).
    const int leased = FreePortBlock(20);
    const int relay_low = leased != 0 ? leased : 49152 + (getpid() % 500) * 20;
    const std::string config = folder_.file("turnserver.conf");
    WriteWholeFile(config, "listening-ip=" + address_ + "\n"
                           "relay-ip=127.0.0.1\n"
                           "listening-port=" + std::to_string(port_) + "\n"
                           "min-port=" + std::to_string(relay_low) + "\n"
                           "max-port=" + std::to_string(relay_low + 19) + "\n"
                           "lt-cred-mech\n"
                           "user=" + std::string(kUser) + ":" + kPassword + "\n"
                           "realm=" + kRealm + "\n"
                           "userdb=" + folder_.file("turndb") + "\n"
                           "pidfile=" + folder_.file("turnserver.pid") + "\n"
                           "allow-loopback-peers\n"
                           "no-tls\nno-dtls\nno-tcp-relay\nno-cli\nno-multicast-peers\n"
                           "log-file=stdout\nsimple-log\nno-software-attribute\n");
    server_ = std::make_unique<orvex::testing::ChildProcess>("/usr/bin/turnserver", std::vector<std::string>{"-c", config});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (AnswersBinding()) {
        ready_ = true;
        return;
      }
      server_->ReadFor(std::chrono::milliseconds(100));
    }
    why_ = "coturn did not answer on " + address_ + " port " + std::to_string(port_) + ": " + server_->out() + server_->err();
    ADD_FAILURE() << why_;
  }

  bool Ready() const { return ready_; }
  const std::string& WhyNot() const { return why_; }
  int port() const { return port_; }

 private:
  // One STUN binding request (RFC 5389 header, no attributes); true on any answer.
  bool AnswersBinding() const {
    sockaddr_storage to{};
    socklen_t length = 0;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&to); inet_pton(AF_INET, address_.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port_));
      length = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&to); inet_pton(AF_INET6, address_.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port_));
      length = sizeof(sockaddr_in6);
    } else {
      return false;
    }
    const int fd = socket(to.ss_family, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    bool answered = false;
    if (sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to), length) == sizeof(request)) {
      pollfd p{fd, POLLIN, 0};
      answered = poll(&p, 1, 200) == 1;
    }
    close(fd);
    return answered;
  }

  TempFolder folder_;
  std::string address_;
  int port_ = 0;
  std::unique_ptr<orvex::testing::ChildProcess> server_;
  bool ready_ = false;
  std::string why_;
};

}  // namespace orvex::testing
