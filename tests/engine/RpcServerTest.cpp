// RpcServer inside the test process: the hand-over between Start, the RPC
// thread and Stop.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/FreePort.h"
#include "support/LoopbackCertificateAuthority.h"
#include "RpcServer.h"
#include "auth/CertificateStore.h"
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

  orvex::EngineConfigs Settings(bool local_socket, std::optional<orvex::TlsIdentity> tls = std::nullopt) {
    auto system = orvex::SystemConfigData::defaults();
    system.local_socket = local_socket;
    system.certificates.tls = std::move(tls);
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

// Certificate files that make no TLS context keep the port shut as a held
// port does: the engine tries again, tells each new reason once (a line and
// the condition's detail), not each try, and serves once the files are good.
TEST_F(RpcServerTest, UnusableCertificateFilesAreToldOncePerReasonUntilTheyAreMended) {
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(data_.path().string()), "");
  const std::string certificate = orvex::testing::ReadWholeFile(data_.file("server.crt"));
  const std::string key = orvex::testing::ReadWholeFile(data_.file("server.key"));
  const std::string other_key = orvex::testing::ReadWholeFile(data_.file("other-ca.key"));
  const std::string certificate_file = data_.file("api.crt");
  const std::string key_file = data_.file("api.key");
  // Replaced whole, as a renewal does, so that no try reads a file half written.
  const auto put = [&](const std::string& path, const std::string& text) {
    orvex::testing::WriteWholeFile(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
  };
  put(certificate_file, "not a certificate\n");
  put(key_file, key);

  std::mutex mutex;
  std::vector<std::string> raised, cleared;
  const std::string condition = "rpc/port_unavailable";
  SystemEventManager::Instance().ResetForTesting();
  constexpr std::int64_t kWatcher = 7002;
  SystemEventManager::Instance().Subscribe(kWatcher, {}, [&](const SystemEventManager::Event& event) {
    if (event.condition_id != condition) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (event.kind == SystemEventManager::Kind::kRaised) raised.push_back(event.detail);
    if (event.kind == SystemEventManager::Kind::kCleared) cleared.push_back(event.condition_id);
  });
  const int port = FreePort();
  // The port's TLS files are the certificate store's, as in the engine.
  const orvex::EngineConfigs configs = Settings(true, orvex::TlsIdentity{certificate_file, key_file});
  orvex::CertificateStore::Instance().UseConfigs(configs);
  RpcServer server(configs);
  server.SetBindRetryInterval(20ms);
  server.Start(std::make_shared<GrpcLogger>(), port);
  const std::string failure = "could not start grpc server on 0.0.0.0:" + std::to_string(port) + ": ";
  const auto told = [&](const std::string& reason) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& line : log_.lines())
        if (line.text.starts_with(failure) && line.text.find(reason) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  ASSERT_TRUE(told("the certificate file holds no certificate"));
  std::this_thread::sleep_for(100ms);  // several tries
  put(key_file, other_key);  // still no certificate: the same reason
  put(certificate_file, certificate);
  ASSERT_TRUE(told("the private key does not match"));
  std::this_thread::sleep_for(100ms);
  put(key_file, key);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!log_.any("gRPC Server listening") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(log_.any("gRPC Server listening on 0.0.0.0:" + std::to_string(port) + " (TLS)"));
  server.Stop();
  SystemEventManager::Instance().Unsubscribe(kWatcher);
  orvex::CertificateStore::Instance().UseConfigs(Settings(false));

  std::size_t failures = 0, reasons = 0;
  for (const auto& line : log_.lines()) {
    if (line.text.starts_with(failure)) ++failures;
    if (line.text.starts_with("gRPC TLS: the certificate files make no usable")) ++reasons;
  }
  EXPECT_EQ(failures, 2u);
  EXPECT_EQ(reasons, 0u) << "the reason was told at each try, beside the two lines above";
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_NE(raised[0].find("holds no certificate"), std::string::npos) << raised[0];
  EXPECT_NE(raised[1].find("does not match"), std::string::npos) << raised[1];
  EXPECT_EQ(cleared, std::vector<std::string>{condition});
}

}  // namespace
