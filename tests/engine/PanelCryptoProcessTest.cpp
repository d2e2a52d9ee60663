// Panel encryption through the running engine (panel_crypto_client.py): roles
// that require, allow or leave off the ML-KEM exchange, headless Chromium
// pages with and without a hello made by @noble/post-quantum, encrypted audio
// between two pages through a party line, and bad hellos on a panel websocket.
// Sealed texts on keys (panel_texts_client.py): a keyed page opens the text
// the engine sealed for it and seals its own for plain panels on line 7.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "panel/crypto/PanelFrameCrypto.h"
#include "support/PanelEngine.h"
#include "support/PythonClient.h"
#include "support/ShellCommand.h"

namespace panel_crypto_process_test {

using orvex::testing::PanelEngine;
using orvex::testing::PythonClient;
using namespace std::chrono_literals;

// The running engine with its panel, for Chromium pages whose ML-KEM keys node makes.
class PanelCryptoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
    if (!std::filesystem::exists(noble / "node_modules/@noble/post-quantum/ml-kem.js") ||
        orvex::testing::RunShellCommand("node --version").code != 0)
      GTEST_SKIP() << "node and @noble/post-quantum in " << noble.string() << " are needed (scripts/test installs it)";
    ASSERT_EQ(PythonClient::Prepare(), "");
    panel_.emplace();
    ASSERT_TRUE(panel_->engine.WaitForLog("gRPC Server listening on", 30s)) << panel_->engine.Log();
  }

  const std::filesystem::path noble = ORVEX_NOBLE_DIR;
  std::optional<PanelEngine> panel_;
};

TEST_F(PanelCryptoProcessTest, RolesRefuseAnnounceOrLeaveAloneChromiumPanelsByTheirHello) {
  PanelEngine& panel = *panel_;
  auto& engine = panel.engine;
  const std::vector<std::string> wavs = panel.MicrophoneTones({440, 300, 600}, 120);
  ASSERT_EQ(wavs.size(), 3u) << "sox could not write the microphones' tones";
  const std::string spki = panel.Spki();
  const auto run = PythonClient::Run("engine/panel_crypto_client.py",
                                     {engine.data().file("grpc.sock"), engine.data().path().string(),
                                      std::to_string(panel.port), spki, wavs[0], noble.string(),
                                      std::string(orvex::panel_crypto::kFrameKeySalt), wavs[1], wavs[2]},
                                     240s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  const std::string log = engine.LogThroughMarker();
  EXPECT_NE(log.find("its role requires ML-KEM and the client did not exchange a key"), std::string::npos) << log;
  EXPECT_NE(log.find("exchanged an ML-KEM-768 key"), std::string::npos);
  EXPECT_NE(log.find("('carol') uses ML-KEM protection for text, audio and video"), std::string::npos);
  EXPECT_NE(log.find("('erin') doesn't need ML-KEM protection"), std::string::npos);
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST_F(PanelCryptoProcessTest, AChromiumPageOpensTheEnginesSealedTextAndPlainPanelsGetItsOwn) {
  PanelEngine& panel = *panel_;
  auto& engine = panel.engine;
  const std::vector<std::string> wavs = panel.MicrophoneTones({440}, 60);
  ASSERT_EQ(wavs.size(), 1u) << "sox could not write the microphone's tone";
  const auto run = PythonClient::Run("engine/panel_texts_client.py",
                                     {engine.data().file("grpc.sock"), engine.data().path().string(),
                                      std::to_string(panel.port), panel.Spki(), wavs[0], noble.string()},
                                     180s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  const std::string log = engine.LogThroughMarker();
  EXPECT_NE(log.find("[Text] 'dave' sent a message on key 80 to 2 panel(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("[Text] 'carol' sent a message on key 70 to 2 panel(s)"), std::string::npos);
  EXPECT_EQ(log.find("Stand by on seven"), std::string::npos) << "texts are never logged";
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace panel_crypto_process_test
