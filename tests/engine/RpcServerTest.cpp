// RpcServer inside the test process: the hand-over between Start, the RPC
// thread and Stop.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/FreePort.h"
#include "RpcServer.h"
#include "events/SystemEventManager.h"
#include "logging/GrpcLogger.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"
#include "system/OrvexCoreUtilities.h"

namespace {

using namespace std::chrono_literals;

using orvex::testing::FreePort;

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override { OrvexCoreUtilities::setStorageFolderOverride(data_.path().string()); }
  void TearDown() override { OrvexCoreUtilities::setStorageFolderOverride(""); }

  orvex::EngineConfigs Settings(bool local_socket) {
    auto system = orvex::SystemConfigData::defaults();
    system.local_socket = local_socket;
    return *orvex::EngineConfigs::inMemory(system, orvex::WebPanelConfigData::defaults(),
                                           orvex::IntrameshConfigData::defaults());
  }

  orvex::testing::TempFolder data_;
  orvex::testing::CapturingLogSink log_;
};

TEST_F(RpcServerTest, StopWithoutStartAndASecondStopReturnAtOnce) {
  RpcServer never_started(Settings(false));
  never_started.Stop();

  RpcServer server(Settings(false));
  server.Start(std::make_shared<GrpcLogger>(), FreePort());
  server.Stop();
  // A second stop that waited for anything would wait out the calls' grace.
  const auto before = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST_F(RpcServerTest, StopRightAfterStartWaitsForTheListenerThenEndsTheThread) {
  for (bool local_socket : {false, true}) {
    SCOPED_TRACE(local_socket);
    log_.clear();
    const int port = FreePort();
    {
      RpcServer server(Settings(local_socket));
      server.Start(std::make_shared<GrpcLogger>(), port);
      const auto before = std::chrono::steady_clock::now();
      server.Stop();
      // Bounded, not quick: a loaded machine may take a moment to reach the listener.
      EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    }
    // The thread reached the listener before it was shut down.
    EXPECT_TRUE(log_.any("gRPC Server listening on 0.0.0.0:" + std::to_string(port) + " (insecure)"));
    EXPECT_EQ(std::filesystem::exists(data_.file("grpc.sock")), false);
  }
}

// A port held by another program: one ERROR and the port condition, the
// local socket served at once, the port tried again until it frees, then the
// API serves there too and the condition clears. A stop while the port is
// still held ends the wait at once.
TEST_F(RpcServerTest, PortInUseIsTriedAgainUntilItFrees) {
  for (bool freed : {true, false}) {
    SCOPED_TRACE(freed);
    log_.clear();
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(holder, 1);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    std::mutex mutex;
    std::vector<std::string> raised, cleared;
    RpcServer server(Settings(true));
    server.SetBindRetryInterval(20ms);
    SystemEventManager::Instance().ResetForTesting();
    constexpr std::int64_t kWatcher = 7001;
    const std::string condition = "rpc/port_unavailable";
    // Only the port's condition: the host's own (a busy CPU on a loaded
    // machine) may come and go meanwhile.
    SystemEventManager::Instance().Subscribe(kWatcher, {}, [&](const SystemEventManager::Event& event) {
      if (event.condition_id != condition) return;
      std::lock_guard<std::mutex> lock(mutex);
      if (event.kind == SystemEventManager::Kind::kRaised) raised.push_back(event.condition_id + ": " + event.detail);
      if (event.kind == SystemEventManager::Kind::kCleared) cleared.push_back(event.condition_id);
    });
    server.Start(std::make_shared<GrpcLogger>(), port);
    const std::string failure = "could not start grpc server on 0.0.0.0:" + std::to_string(port) + ": ";
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!log_.any(failure) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // several retries
    EXPECT_TRUE(log_.any("gRPC local socket (no credentials needed) at " + data_.file("grpc.sock")));
    EXPECT_TRUE(std::filesystem::is_socket(data_.file("grpc.sock")));
    if (freed) {
      ::close(holder);
      while (!log_.any("gRPC Server listening") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(log_.any("gRPC Server listening on 0.0.0.0:" + std::to_string(port)));
    }
    const auto before = std::chrono::steady_clock::now();
    server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
    SystemEventManager::Instance().Unsubscribe(kWatcher);
    if (!freed) ::close(holder);

    int failures = 0;
    for (const auto& line : log_.lines()) {
      if (line.text.starts_with(failure)) {
        EXPECT_EQ(line.severity, orvex::log::LogSeverity::kError);
        ++failures;
      }
    }
    EXPECT_EQ(failures, 1);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_TRUE(raised[0].starts_with(condition + ": could not listen on 0.0.0.0:" + std::to_string(port)))
        << raised[0];
    EXPECT_EQ(cleared, freed ? std::vector<std::string>{condition} : std::vector<std::string>{});
    if (!freed) {
      EXPECT_FALSE(log_.any("gRPC Server listening"));
    }
  }
}

}  // namespace
