// The panel probe against independent servers: openssl s_server with a
// self-signed certificate is up; nothing listening, a listener that never
// answers, a plain HTTP server and an address that is not this machine's
// are down.

#include "PanelProbe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "launcher/FakeMainLoopTimers.h"
#include "launcher/LauncherTestSupport.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace orvex::launcher {
namespace {

using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1 that accepts and then either stays silent or
// answers every connection with a plain HTTP response.
class PlainListener {
 public:
  explicit PlainListener(bool answers) : answers_(answers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        if (answers_) {
          char request[512];
          (void)::recv(client, request, sizeof request, 0);
          static constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          (void)::send(client, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
          ::close(client);
        } else {
          held_.push_back(client);
        }
      }
    });
  }
  ~PlainListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int client : held_) ::close(client);
  }
  int port() const { return port_; }

 private:
  bool answers_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
  std::thread thread_;
};

// The probe's answer through the main context, and how long it took.
std::pair<std::optional<bool>, std::chrono::milliseconds> Check(PanelProbe& probe, int port,
                                                                const std::string& host = PanelProbe::kLoopback) {
  std::optional<bool> answer;
  const auto begin = std::chrono::steady_clock::now();
  probe.check(host, port, [&](bool up) { answer = up; });
  testing::PumpUntil([&] { return answer.has_value(); }, 10s);
  return {answer, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)};
}

TEST(PanelProbeTest, UpOnlyWhenAnHttpsServerAnswers) {
  PanelProbe probe({300ms, 450ms});
  const int free_port = orvex::testing::FreePort();
  PlainListener silent(false);
  PlainListener plain(true);
  const int https_port = orvex::testing::FreePort();
  testing::HttpsStandIn https(https_port);

  struct Case {
    const char* what;
    int port;
    bool up;
    std::chrono::milliseconds within;
    std::string host = PanelProbe::kLoopback;
  };
  const Case cases[] = {
      {"self-signed HTTPS server", https_port, true, 2s},
      {"nothing listening", free_port, false, 1s},
      {"a listener that never answers", silent.port(), false, 1500ms},
      {"plain HTTP on the port", plain.port(), false, 1s},
      {"no port at all", 0, false, 250ms},
      {"past the last port", 70000, false, 250ms},
      // A bound address the machine no longer has: no connection goes to
      // whichever host has it now.
      {"an address this machine does not have", https_port, false, 250ms, "198.51.100.7"},
      {"not a numeric address", https_port, false, 250ms, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [answer, took] = Check(probe, c.port, c.host);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.up);
    EXPECT_LT(took, c.within);
  }
}

// An HTTPS server that answers a byte at a time, each sooner than the
// request time-out, is down at the resource time-out, not when it stops.
TEST(PanelProbeTest, AServerTricklingItsAnswerIsDownAtTheResourceTimeOut) {
  PanelProbe probe({300ms, 700ms});
  orvex::testing::TempFolder folder;
  const std::string certificate = folder.file("cert.pem"), key = folder.file("key.pem");
  orvex::testing::RunShellCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=stand-in -keyout " +
                                  key + " -out " + certificate + " 2>/dev/null");
  for (const char* mode : {"headers", "body"}) {
    SCOPED_TRACE(mode);
    const int port = orvex::testing::FreePort();
    orvex::testing::ChildProcess server(
        "/usr/bin/python3", {std::string(ORVEX_LAUNCHER_TESTS_DIR) + "/../support/trickling_http_server.py",
                             std::to_string(port), mode, certificate, key});
    ASSERT_TRUE(server.WaitForStdout("ready", 10s)) << server.err();
    const auto [answer, took] = Check(probe, port);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(*answer);
    EXPECT_LT(took, 1500ms);
  }
}

// A server that floods a body without end as fast as the loopback carries
// it: the probe still ends at the resource time-out, holding none of it.
TEST(PanelProbeTest, ABodyWithoutEndIsNotKept) {
  PanelProbe probe({1500ms, 1500ms});
  orvex::testing::TempFolder folder;
  const std::string certificate = folder.file("cert.pem"), key = folder.file("key.pem");
  orvex::testing::RunShellCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=stand-in -keyout " +
                                  key + " -out " + certificate + " 2>/dev/null");
  const int port = orvex::testing::FreePort();
  orvex::testing::ChildProcess server(
      "/usr/bin/python3", {std::string(ORVEX_LAUNCHER_TESTS_DIR) + "/../support/trickling_http_server.py",
                           std::to_string(port), "flood", certificate, key});
  ASSERT_TRUE(server.WaitForStdout("ready", 10s)) << server.err();
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto [answer, took] = Check(probe, port);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer) << "the answer never ended within the resource time-out";
  EXPECT_LT(took, 3s);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "kibibytes more at the peak";
}

TEST(PanelProbeTest, ProbesInFlightAllAnswerAndNoneAfterTheProbeIsGone) {
  PlainListener silent(false);
  const int https_port = orvex::testing::FreePort();
  testing::HttpsStandIn https(https_port);
  int answers = 0;
  {
    PanelProbe probe({300ms, 450ms});
    int up = 0;
    for (int i = 0; i < 3; ++i) {
      probe.check(https_port, [&](bool is_up) { ++answers, up += is_up; });
      probe.check(silent.port(), [&](bool is_up) { ++answers, up += is_up; });
    }
    ASSERT_TRUE(testing::PumpUntil([&] { return answers == 6; }, 10s));
    EXPECT_EQ(up, 3);
    probe.check(silent.port(), [&](bool) { ++answers; });
  }
  // The probe waited for its thread; the answer it left is not delivered.
  testing::PumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(answers, 6);
}

}  // namespace
}  // namespace orvex::launcher
