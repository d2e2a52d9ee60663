// The running engine with its API's TCP port on every address and access
// control off: a WARNING at start saying what to set (the condition's line), and the condition
// "grpc_auth/open_to_network" in GetActiveConditions, still there once access
// control is permissive (which only logs what it would refuse), naming that
// mode. On loopback, neither (judged up to a marker line).

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>

#include "auth.grpc.pb.h"
#include "support/ActiveConditions.h"
#include "support/RunningEngine.h"

namespace api_exposure_process_test {

using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr char kCondition[] = "grpc_auth/open_to_network";
constexpr char kWarning[] = "with access control off ([grpc_auth] mode = off), so anyone who reaches that port";

TEST(ApiExposureProcessTest, AnApiOnEveryAddressWithoutRequiredKeysIsWarnedOf) {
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
      EXPECT_FALSE(orvex::testing::ActiveCondition(engine, kCondition).has_value());
      EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
      continue;
    }
    ASSERT_NE(warning, std::string::npos) << log;
    const std::string line = log.substr(log.rfind('\n', warning) + 1, log.find('\n', warning) - log.rfind('\n', warning));
    EXPECT_EQ(line.rfind("W", 0), 0u) << line;  // logged at WARNING
    EXPECT_NE(line.find("The gRPC API listens on "), std::string::npos) << line;
    EXPECT_NE(line.find("Set [system_config] rpc_bind_address = 127.0.0.1"), std::string::npos) << line;
    EXPECT_NE(line.find("AuthService/SetAuthMode GRPC_AUTH_MODE_REQUIRED"), std::string::npos) << line;
    const auto raised = orvex::testing::ActiveCondition(engine, kCondition);
    ASSERT_TRUE(raised.has_value()) << engine.Log();
    EXPECT_EQ(raised->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_WARNING);
    EXPECT_EQ(raised->title(), "The gRPC API is open to the network without access control");
    EXPECT_NE(raised->detail().find("rpc_bind_address = 127.0.0.1"), std::string::npos) << raised->detail();

    // Permissive: a caller without a key is logged, not refused, so the port
    // is still open to whoever reaches it (required clears it: see the
    // access control's own tests, as it needs TLS on the port).
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::SetAuthModeRequest request;
    request.set_mode(audio_worker::GRPC_AUTH_MODE_PERMISSIVE);
    audio_worker::SetAuthModeResponse answer;
    ASSERT_TRUE(audio_worker::AuthService::NewStub(engine.Channel())->SetAuthMode(&context, request, &answer).ok());
    EXPECT_EQ(answer.error(), "");
    const auto permissive = orvex::testing::ActiveCondition(engine, kCondition);
    ASSERT_TRUE(permissive.has_value());
    EXPECT_NE(permissive->detail().find("mode = permissive"), std::string::npos) << permissive->detail();
    EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  }
}

}  // namespace api_exposure_process_test
