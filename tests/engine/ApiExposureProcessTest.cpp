// The running engine with its API's TCP port on every address and access
// control off: a WARNING at start saying what to set (the condition's line), and the condition
// "grpc_auth/open_to_network" in GetActiveConditions, cleared once access
// control is switched on (permissive) over the local socket. On loopback,
// neither (judged up to a marker line). Then the service manager's status of
// an API whose port another program holds: never "The API answers" while
// only the local socket does, the port named, and "The API answers" once it
// is freed and bound.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "auth.grpc.pb.h"
#include "support/FreePort.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "system_events.grpc.pb.h"

namespace api_exposure_process_test {

using orvex::testing::RunningEngine;
using orvex::testing::TempFolder;
using namespace std::chrono_literals;

constexpr char kCondition[] = "grpc_auth/open_to_network";
constexpr char kWarning[] = "with access control off ([grpc_auth] mode = off), so anyone who reaches that port";

std::optional<audio_worker::SystemEvent> OpenCondition(RunningEngine& engine) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  audio_worker::GetActiveConditionsResponse active;
  const auto status =
      audio_worker::SystemEventService::NewStub(engine.Channel())->GetActiveConditions(&context, {}, &active);
  EXPECT_TRUE(status.ok()) << status.error_message();
  for (const auto& condition : active.conditions())
    if (condition.condition_id() == kCondition) return condition;
  return std::nullopt;
}

TEST(ApiExposureProcessTest, AnApiOnEveryAddressWithoutAccessControlIsWarnedOfUntilControlIsOn) {
  struct Case {
    const char* bind;
    bool warned;
  };
  for (const Case& c : {Case{"0.0.0.0", true}, Case{"127.0.0.1", false}}) {
    SCOPED_TRACE(c.bind);
    RunningEngine engine(std::string("rpc_bind_address = ") + c.bind + "\n");
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    const std::string log = engine.LogThroughMarker();
    const std::size_t warning = log.find(kWarning);
    if (!c.warned) {
      EXPECT_EQ(warning, std::string::npos) << log;
      EXPECT_FALSE(OpenCondition(engine).has_value());
      EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
      continue;
    }
    ASSERT_NE(warning, std::string::npos) << log;
    const std::string line = log.substr(log.rfind('\n', warning) + 1, log.find('\n', warning) - log.rfind('\n', warning));
    EXPECT_EQ(line.rfind("W", 0), 0u) << line;  // logged at WARNING
    EXPECT_NE(line.find("The gRPC API listens on "), std::string::npos) << line;
    EXPECT_NE(line.find("Set [system_config] rpc_bind_address = 127.0.0.1"), std::string::npos) << line;
    EXPECT_NE(line.find("AuthService/SetAuthMode GRPC_AUTH_MODE_REQUIRED"), std::string::npos) << line;
    const auto raised = OpenCondition(engine);
    ASSERT_TRUE(raised.has_value()) << engine.Log();
    EXPECT_EQ(raised->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_WARNING);
    EXPECT_EQ(raised->title(), "The gRPC API is open to the network without access control");
    EXPECT_NE(raised->detail().find("rpc_bind_address = 127.0.0.1"), std::string::npos) << raised->detail();

    // Access control on: the condition no longer holds, so it goes.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::SetAuthModeRequest request;
    request.set_mode(audio_worker::GRPC_AUTH_MODE_PERMISSIVE);
    audio_worker::SetAuthModeResponse answer;
    ASSERT_TRUE(audio_worker::AuthService::NewStub(engine.Channel())->SetAuthMode(&context, request, &answer).ok());
    EXPECT_EQ(answer.error(), "");
    EXPECT_FALSE(OpenCondition(engine).has_value());
    EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  }
}

// The service manager's end of the notices: datagrams on a socket bound at a path.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // Notices until one holds the text (true), or the limit passes; every notice read goes to seen.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit, std::vector<std::string>& seen) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) != 1) continue;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) continue;
      seen.emplace_back(buffer, static_cast<std::size_t>(got));
      if (seen.back().find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(ApiExposureProcessTest, TheServiceStatusNamesThePortThatCouldNotBeBound) {
  TempFolder folder;
  NotifySocket manager(folder.file("notify.sock"));
  ASSERT_TRUE(manager.bound());
  const int port = orvex::testing::FreePort();
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  RunningEngine engine("", "", {"/usr/bin/env", "NOTIFY_SOCKET=" + folder.file("notify.sock"), "WATCHDOG_USEC=1000000"},
                       port);
  std::vector<std::string> seen;
  // Ready (the local socket serves), said with the port that is missing.
  ASSERT_TRUE(manager.WaitFor("READY=1", 60s, seen)) << engine.Log();
  const std::string status = "STATUS=Only the local socket answers: the API's port ";
  std::string told;
  for (const auto& notice : seen)
    if (notice.find(status) != std::string::npos) told = notice;
  EXPECT_NE(told.find(":" + std::to_string(port) + " could not be bound ("), std::string::npos)
      << ::testing::PrintToString(seen);
  std::vector<std::string> meanwhile;
  manager.WaitFor("STATUS=", 1500ms, meanwhile);
  seen.insert(seen.end(), meanwhile.begin(), meanwhile.end());
  for (const auto& notice : seen) EXPECT_EQ(notice.find("STATUS=The API answers"), std::string::npos) << notice;

  ::close(holder);
  seen.clear();
  EXPECT_TRUE(manager.WaitFor("STATUS=The API answers", 15s, seen)) << ::testing::PrintToString(seen);
  EXPECT_TRUE(engine.WaitForLog("gRPC Server listening on", 5s)) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace api_exposure_process_test
