// Panel encryption through the running engine (panel_crypto_client.py): roles
// that require, allow or leave off the ML-KEM exchange, headless Chromium
// pages with and without a hello made by @noble/post-quantum, encrypted audio
// between two pages through a party line, and bad hellos on a panel websocket.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "RpcServer/PanelFrameCrypto.h"
#include "support/PanelEngine.h"
#include "support/PythonClient.h"
#include "support/ShellCommand.h"

namespace panel_crypto_process_test {

using orvex::testing::PanelEngine;
using orvex::testing::PythonClient;
using namespace std::chrono_literals;

TEST(PanelCryptoProcessTest, RolesRefuseAnnounceOrLeaveAloneChromiumPanelsByTheirHello) {
  if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/chromedriver"))
    GTEST_SKIP() << "chromium and chromium-driver are not installed";
  if (orvex::testing::RunShellCommand("/usr/bin/python3 -c 'import selenium, websocket'").code != 0)
    GTEST_SKIP() << "python3-selenium and python3-websocket are needed";
  const std::filesystem::path noble = ORVEX_NOBLE_DIR;
  if (!std::filesystem::exists(noble / "node_modules/@noble/post-quantum/ml-kem.js") ||
      orvex::testing::RunShellCommand("node --version").code != 0)
    GTEST_SKIP() << "node and @noble/post-quantum in " << noble.string() << " are needed (scripts/test installs it)";
  ASSERT_EQ(PythonClient::Prepare(), "");
  PanelEngine panel;
  auto& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  std::vector<std::string> wavs;
  for (const int hz : {440, 300, 600}) {
    wavs.push_back(engine.data().file("microphone-" + std::to_string(hz) + ".wav"));
    ASSERT_EQ(orvex::testing::RunShellCommand("sox -n -r 48000 -c 1 -b 16 " + orvex::testing::ShellQuoted(wavs.back()) +
                                              " synth 120 sine " + std::to_string(hz) + " vol 0.25")
                  .code,
              0);
  }
  std::string spki = panel.Spki();
  while (!spki.empty() && (spki.back() == '\n' || spki.back() == '\r')) spki.pop_back();
  const auto run = PythonClient::Run("engine/panel_crypto_client.py",
                                     {engine.data().file("grpc.sock"), engine.data().path().string(),
                                      std::to_string(panel.port), spki, wavs[0], noble.string(),
                                      std::string(orvex::panel_crypto::kFrameKeySalt), wavs[1], wavs[2]},
                                     240s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  const std::string log = engine.Log();
  EXPECT_NE(log.find("its role requires ML-KEM and the client did not exchange a key"), std::string::npos) << log;
  EXPECT_NE(log.find("exchanged an ML-KEM-768 key"), std::string::npos);
  EXPECT_NE(log.find("('carol') uses ML-KEM protection for text, audio and video"), std::string::npos);
  EXPECT_NE(log.find("('erin') doesn't need ML-KEM protection"), std::string::npos);
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace panel_crypto_process_test
