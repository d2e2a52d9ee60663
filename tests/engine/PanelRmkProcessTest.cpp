// Remote mic kill, crosspoint unlatch, key refresh and call signals of
// browser panels through the running engine: lines, an AES67 outbound
// stream, roles and users made over gRPC; three headless Chromium pages with
// their own tones send the messages over their websocket
// (panel_rmk_client.py) and are judged by their WebAudio analysers and by
// GStreamer receiving the stream.

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "support/PanelEngine.h"
#include "support/PythonClient.h"

namespace panel_rmk_process_test {

using orvex::testing::PanelEngine;
using orvex::testing::PythonClient;
using namespace std::chrono_literals;

TEST(PanelRmkProcessTest, ChromiumPanelsAreSilencedCalledAndRefreshed) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  PanelEngine panel;
  auto& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::vector<std::string> wavs = panel.MicrophoneTones({300, 440, 600}, 120);
  ASSERT_EQ(wavs.size(), 3u) << "sox could not write the microphones' tones";
  const auto run = PythonClient::Run("engine/panel_rmk_client.py",
                                     {engine.data().file("grpc.sock"), engine.data().path().string(),
                                      std::to_string(panel.port), panel.Spki(), wavs[0], wavs[1], wavs[2]},
                                     240s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  const std::string log = engine.LogThroughMarker();
  EXPECT_NE(log.find("[RMK] 'carol' (user) turned off 1 talk key(s) of 1 user(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("[RMK] 'carol' was refused a all remote mic kill"), std::string::npos);
  EXPECT_NE(log.find("RemoveSourceChannel: unlatched 1 panel key(s) on the crosspoint"), std::string::npos);
  EXPECT_NE(log.find("re-applies 1 changed key(s) from their stored state"), std::string::npos);
  EXPECT_NE(log.find("[CallSignal] 1 recipient(s) no longer receive their call"), std::string::npos);
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace panel_rmk_process_test
