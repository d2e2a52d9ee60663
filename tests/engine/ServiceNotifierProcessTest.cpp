// The engine under a service manager that waits for notices (systemd's
// Type=notify with WatchdogSec=), played by a unix datagram socket the test
// owns and names in NOTIFY_SOCKET, with a watchdog of 200 ms: READY=1 once
// the engine has started, WATCHDOG=1 every probe while its API answers. The
// API is then made to stop while the process runs on: its open-file limit is
// lowered (prlimit) below the descriptors it holds, so neither the engine's
// accept loop nor any client gets a new connection, as when descriptors run
// out. The engine then says so in a STATUS= notice and sends no WATCHDOG=1
// (the manager would restart it), and sends it again once the limit is back.
// A stop sends STOPPING=1. An engine whose API port another program holds
// says so in its status, naming the port, and never "The API answers" until
// the port is freed and bound. An engine without a local socket whose API a
// client moves to another port goes on answering its probe there.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/FreePort.h"
#include "support/HeldPort.h"
#include "support/LoopbackOnlyNamespace.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "system.grpc.pb.h"

namespace {

using orvex::testing::RunningEngine;
using orvex::testing::TempFolder;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The service manager's end: datagrams on a socket bound at a path.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

  // The next notice, nothing when none comes within the limit.
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }
  // Notices until one holds the text (true), or the limit passes.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit, std::vector<std::string>* seen = nullptr) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      const auto notice = Next(std::max(left, 1ms));
      if (!notice) continue;
      if (seen) seen->push_back(*notice);
      if (notice->find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Every notice that comes within the span.
  std::vector<std::string> During(std::chrono::milliseconds span) {
    std::vector<std::string> notices;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (auto notice = Next(std::max(left, 1ms))) notices.push_back(*notice);
    }
    return notices;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

std::size_t Holding(const std::vector<std::string>& notices, const std::string& text) {
  std::size_t count = 0;
  for (const auto& notice : notices) count += notice.find(text) != std::string::npos;
  return count;
}

// A new client's call over the local socket, as an administrator makes one.
grpc::StatusCode ClientCall(RunningEngine& engine) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  const auto channel = grpc::CreateCustomChannel("unix:" + engine.data().file("grpc.sock"),
                                                 grpc::InsecureChannelCredentials(), arguments);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 1s);
  audio_worker::ServerInfo info;
  return audio_worker::SystemService::NewStub(channel)->GetServerInfo(&context, {}, &info).error_code();
}

TEST(ServiceNotifierProcessTest, ReadyAndWatchdogOnlyWhileTheApiAnswers) {
  TempFolder folder;
  NotifySocket manager(folder.file("notify.sock"));
  ASSERT_TRUE(manager.bound());
  // A watchdog of one second: the engine probes its API every half second,
  // each probe given that long. (With a shorter one, a probe of an engine
  // sharing a busy host with other cases can miss its deadline, and the
  // engine rightly says its API does not answer.)
  RunningEngine engine("", "", {"/usr/bin/env", "NOTIFY_SOCKET=" + folder.file("notify.sock"), "WATCHDOG_USEC=1000000"});
  std::vector<std::string> start;
  ASSERT_TRUE(manager.WaitFor("READY=1", 60s, &start)) << engine.Log();
  // Probes every 500 ms, each answered.
  const auto answering = manager.During(2000ms);
  EXPECT_GE(Holding(answering, "WATCHDOG=1"), 3U) << ::testing::PrintToString(answering);
  EXPECT_EQ(Holding(answering, "does not answer"), 0U);

  // No descriptor left for a new connection, on either side of it.
  rlimit before{};
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit starved{0, before.rlim_max};
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, &starved, nullptr), 0);
  std::vector<std::string> failing;
  EXPECT_TRUE(manager.WaitFor("STATUS=The API does not answer", 10s, &failing)) << ::testing::PrintToString(failing);
  const auto dead = manager.During(1000ms);
  EXPECT_EQ(Holding(dead, "WATCHDOG=1"), 0U) << ::testing::PrintToString(dead);
  const grpc::StatusCode refused = ClientCall(engine);
  EXPECT_TRUE(refused == grpc::StatusCode::UNAVAILABLE || refused == grpc::StatusCode::DEADLINE_EXCEEDED)
      << "a client is not served either: " << refused;
  EXPECT_NE(::kill(engine.pid(), 0), -1) << "the process runs on";

  // Descriptors again: the API answers, and the watchdog notices come back.
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  std::vector<std::string> back;
  EXPECT_TRUE(manager.WaitFor("STATUS=The API answers again", 10s, &back)) << ::testing::PrintToString(back);
  EXPECT_GE(Holding(manager.During(1200ms), "WATCHDOG=1"), 2U);
  EXPECT_EQ(ClientCall(engine), grpc::StatusCode::OK);

  EXPECT_EQ(engine.Stop(), 0);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 10s)) << engine.FinalLog();
  // The probes' own channels went with the notifier: gRPC ended before the exit.
  EXPECT_NE(engine.FinalLog().find("gRPC has shut down"), std::string::npos) << engine.FinalLog();
}

TEST(ServiceNotifierProcessTest, TheStatusNamesTheApiPortThatCouldNotBeBound) {
  TempFolder folder;
  NotifySocket manager(folder.file("notify.sock"));
  ASSERT_TRUE(manager.bound());
  const int port = orvex::testing::FreePort();
  orvex::testing::HeldPort holder(port);
  ASSERT_TRUE(holder.held());
  RunningEngine engine("", "", {"/usr/bin/env", "NOTIFY_SOCKET=" + folder.file("notify.sock"), "WATCHDOG_USEC=1000000"},
                       port);
  // Ready (the local socket serves), with the port that is missing said.
  std::vector<std::string> seen;
  ASSERT_TRUE(manager.WaitFor("READY=1", 60s, &seen)) << engine.Log();
  const auto meanwhile = manager.During(1500ms);
  seen.insert(seen.end(), meanwhile.begin(), meanwhile.end());
  const std::string told = "STATUS=Only the local socket answers: the API's port ";
  EXPECT_EQ(Holding(seen, told), 1U) << ::testing::PrintToString(seen);
  EXPECT_EQ(Holding(seen, ":" + std::to_string(port) + " could not be bound ("), 1U) << ::testing::PrintToString(seen);
  EXPECT_EQ(Holding(seen, "STATUS=The API answers"), 0U) << ::testing::PrintToString(seen);

  holder.Free();
  std::vector<std::string> back;
  EXPECT_TRUE(manager.WaitFor("STATUS=The API answers", 15s, &back)) << ::testing::PrintToString(back);
  EXPECT_TRUE(engine.WaitForLog("gRPC Server listening on", 5s)) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// The local socket off, the API is probed over its TCP port. A client moves
// it to another port (SetRpcPort, the old port closed at once): the probes
// follow it, the watchdog notices go on, and the manager never takes the API
// for dead. The engine runs in a network namespace of the test's own, where
// the client (scripts/orvex) calls it.
TEST(ServiceNotifierProcessTest, TheProbeFollowsTheApiToThePortAClientMovedItTo) {
  orvex::testing::LoopbackOnlyNamespace network("notifymove");
  if (!network.Available()) GTEST_SKIP() << network.WhyNot();
  TempFolder folder;
  NotifySocket manager(folder.file("notify.sock"));
  ASSERT_TRUE(manager.bound());
  RunningEngine engine("rpc_port_move_grace_ms = 0\n[grpc_auth]\nlocal_socket = false\n", "",
                       {"/usr/sbin/ip", "netns", "exec", network.Name(), "/usr/bin/env",
                        "NOTIFY_SOCKET=" + folder.file("notify.sock"), "WATCHDOG_USEC=1000000"});
  ASSERT_TRUE(manager.WaitFor("READY=1", 60s)) << engine.Log();
  const std::string old_port = std::to_string(engine.port());
  const std::string new_port = std::to_string(orvex::testing::FreePort());
  const auto moved = orvex::testing::RunShellCommand(
      "/usr/sbin/ip netns exec " + network.Name() + " " ORVEX_TESTS_DIR "/../scripts/orvex --port " + old_port +
      " SystemService/SetRpcPort " + orvex::testing::ShellQuoted("{\"rpcPort\": " + new_port + "}"));
  ASSERT_EQ(moved.code, 0) << moved.out << moved.err;
  ASSERT_TRUE(engine.WaitForLog("gRPC: port " + old_port + " closed")) << engine.Log();
  const auto after = manager.During(2500ms);
  EXPECT_GE(Holding(after, "WATCHDOG=1"), 3U) << ::testing::PrintToString(after);
  EXPECT_EQ(Holding(after, "does not answer"), 0U) << ::testing::PrintToString(after);
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace
