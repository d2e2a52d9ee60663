// Texts on panel keys through the running engine (panel_texts_client.py): a
// headless Chromium page that made the ML-KEM exchange opens the text the
// engine sealed for it and seals its own, and two plain panel websockets of
// another user send and receive on party line 7.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/PanelEngine.h"
#include "support/PythonClient.h"
#include "support/ShellCommand.h"

namespace panel_texts_process_test {

using orvex::testing::PanelEngine;
using orvex::testing::PythonClient;
using namespace std::chrono_literals;

TEST(PanelTextsProcessTest, AChromiumPageOpensTheEnginesSealedTextAndPlainPanelsGetItsOwn) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::filesystem::path noble = ORVEX_NOBLE_DIR;
  if (!std::filesystem::exists(noble / "node_modules/@noble/post-quantum/ml-kem.js") ||
      orvex::testing::RunShellCommand("node --version").code != 0)
    GTEST_SKIP() << "node and @noble/post-quantum in " << noble.string() << " are needed (scripts/test installs it)";
  ASSERT_EQ(PythonClient::Prepare(), "");
  PanelEngine panel;
  auto& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::vector<std::string> wavs = panel.MicrophoneTones({440}, 60);
  ASSERT_EQ(wavs.size(), 1u) << "sox could not write the microphone's tone";
  const auto run = PythonClient::Run("engine/panel_texts_client.py",
                                     {engine.data().file("grpc.sock"), engine.data().path().string(),
                                      std::to_string(panel.port), panel.Spki(), wavs[0], noble.string()},
                                     180s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  const std::string log = engine.Log();
  EXPECT_NE(log.find("[Text] 'dave' sent a message on key 80 to 2 panel(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("[Text] 'carol' sent a message on key 70 to 2 panel(s)"), std::string::npos);
  EXPECT_EQ(log.find("Stand by on seven"), std::string::npos) << "texts are never logged";
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace panel_texts_process_test
