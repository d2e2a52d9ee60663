// Sign-ins of one name sent at once to the browser panel of the running
// engine (sign_in_burst_client.py, each over a TLS connection of its own):
// no more passwords are checked than back-to-back sign-ins would have
// checked before the lock, and the right password among them does not sign
// a name in that they locked. Made-up names tried from one address, or from
// many, give way among themselves in the failure table (sign_in_flood_client.py):
// a real account's lock stays and a legitimate client beside them signs in.

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "support/PanelEngine.h"
#include "support/PythonClient.h"
#include "support/ShellCommand.h"

namespace sign_in_burst_process_test {

using orvex::testing::PanelEngine;
using orvex::testing::PythonClient;
using namespace std::chrono_literals;

// Runs the client against the panel of a fresh engine; the line, unless
// empty, must be in the engine's log by then.
void RunClient(const std::string& client, const std::string& line) {
  if (orvex::testing::RunShellCommand("/usr/bin/python3 -c 'import websocket'").code != 0)
    GTEST_SKIP() << "python3-websocket is needed";
  ASSERT_EQ(PythonClient::Prepare(), "");
  PanelEngine panel;
  auto& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("Browser panel: https://<this core>:", 10s)) << engine.Log();
  const auto run = PythonClient::Run(
      client, {engine.data().file("grpc.sock"), engine.data().path().string(), std::to_string(panel.port)}, 120s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  if (!line.empty()) {
    const std::string log = engine.LogThroughMarker();
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST(SignInBurstProcessTest, SignInsSentAtOnceAreCheckedNoMoreThanTheLockAllows) {
  RunClient("engine/sign_in_burst_client.py",
            "Sign-ins of 'eve' from 127.0.0.1 are locked for 5 s after 6 failed attempts in a row");
}

TEST(SignInBurstProcessTest, MadeUpNamesGiveWayAmongThemselvesAndAccountsKeepTheirLocks) {
  RunClient("engine/sign_in_flood_client.py",
            "Sign-ins of 'grace' from 127.0.0.2 are locked for 5 s after 6 failed attempts in a row");
}

}  // namespace sign_in_burst_process_test
