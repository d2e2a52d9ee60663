// The web-user service of the running engine, driven by python3-grpcio as an
// administrator on "grpc.sock": the edge cases of its user, role and panel
// methods, an operator's API key over TCP, users and roles that outlive a
// restart, and a damaged users file that loses nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/PythonClient.h"
#include "support/RunningEngine.h"

namespace web_users_process_test {

using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

std::vector<std::string> Args(RunningEngine& engine, const std::string& phase) {
  return {engine.data().file("grpc.sock"), engine.data().path().string(), phase};
}

TEST(WebUsersProcessTest, AdministratorManagesUsersAndRolesThatOutliveARestart) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  // Credentials are required on the TCP port, the local socket is the administrator.
  RunningEngine engine("\n[grpc_auth]\nmode = required\n");
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] No users file found at", 1s)) << engine.Log();
  auto args = Args(engine, "edges");
  args.push_back("127.0.0.1:" + std::to_string(engine.port()));
  const auto edges = PythonClient::Run("engine/web_users_client.py", args);
  ASSERT_EQ(edges.code, 0) << edges.out << edges.err << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] Created account 'alice' (reset state)"));

  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] Loaded 2 user(s) and 3 role(s)", 1s)) << engine.Log();
  const auto restarted = PythonClient::Run("engine/web_users_client.py", Args(engine, "restarted"));
  EXPECT_EQ(restarted.code, 0) << restarted.out << restarted.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST(WebUsersProcessTest, DamagedUsersFileServesWhatWasReadAndIsKeptAsFound) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine("", "", {}, 0, [](const orvex::testing::TempFolder& data) {
    std::ofstream(data.file("web_users.json"))
        << R"({"users": [{"userId": "first"}, {"userId": "second", "hasCompletedSetup": true},)"
           R"( {"userId": "third", "createdAt": "not a number"}, {"userId": "fourth"}],)"
           R"( "roles": [{"roleId": 1, "name": "kept in the copy"}]})";
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] Error loading users file: \"createdAt\" is not an integer"))
      << engine.Log();
  const auto damaged = PythonClient::Run("engine/web_users_client.py", Args(engine, "damaged"));
  EXPECT_EQ(damaged.code, 0) << damaged.out << damaged.err << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("web_users.json.refused-"));
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace web_users_process_test
