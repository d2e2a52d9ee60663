// The browser panel's connections of the running engine, judged by headless
// Chromium: sign-in, "/ws" and its token, the offer held until "/connect",
// the answer after the binding, the call over the engine's WebRTC port to
// DTLS "connected" with the engine's reports arriving, and the connection
// removed when the page closes. A second run floods the port with random
// datagrams during the call, which must leave it intact.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/FreePort.h"
#include "support/PanelEngine.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"

namespace browser_panel_process_test {

using orvex::testing::PanelEngine;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using namespace std::chrono_literals;


void RunCall(bool flood) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  PanelEngine panel;
  RunningEngine& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("[WebUserService] Browser panel: https://<this core>:" + std::to_string(panel.port), 5s))
      << engine.Log();
  std::string spki = panel.Spki();
  while (!spki.empty() && (spki.back() == '\n' || spki.back() == '\r')) spki.pop_back();
  const std::string wav = engine.data().file("microphone.wav");
  ASSERT_EQ(RunShellCommand("sox -n -r 48000 -c 1 -b 16 " + ShellQuoted(wav) + " synth 10 sine 440 vol 0.5").code, 0);
  std::vector<std::string> args{engine.data().file("grpc.sock"), engine.data().path().string(),
                                std::to_string(panel.port), spki, wav};
  if (flood) args.push_back("flood");
  const auto run = PythonClient::Run("engine/browser_panel_client.py", args, 150s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  const std::string log = engine.LogThroughMarker();
  EXPECT_NE(log.find("[SDP] Holding the offer from user "), std::string::npos) << log;
  EXPECT_NE(log.find("bound to user 'carol' (0 party lines)"), std::string::npos) << log;
  EXPECT_NE(log.find("state changed to: 2"), std::string::npos) << log;
  EXPECT_TRUE(engine.WaitForLog("[WebSocket] Cleanup complete for user ", 10s)) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST(BrowserPanelProcessTest, ChromiumSignsInAndReachesDtlsConnected) { RunCall(false); }

TEST(BrowserPanelProcessTest, RandomDatagramsDuringACallLeaveItIntact) { RunCall(true); }

}  // namespace browser_panel_process_test
