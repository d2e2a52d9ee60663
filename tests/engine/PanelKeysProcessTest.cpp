// Browser key panels through the running engine: lines, an AES67 outbound
// stream, roles with keys and users made over gRPC; three headless Chromium
// pages with their own tones press keys over their websocket
// (panel_keys_client.py): who hears whom while a key is held or latched, a
// talk key into the stream judged by GStreamer, the key sync of a user's
// second browser, the key state view, the restore after a reconnection and
// bad key frames. A route that a browser's latched listen key holds is
// removed over gRPC as the engine lists it, and then with its source
// channel (panel_unlatch_client.py).

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/PanelEngine.h"
#include "support/PythonClient.h"
#include "support/ShellCommand.h"

namespace panel_keys_process_test {

using orvex::testing::PanelEngine;
using orvex::testing::PythonClient;
using namespace std::chrono_literals;

TEST(PanelKeysProcessTest, ChromiumPanelsTalkAndListenThroughTheirKeys) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  PanelEngine panel;
  auto& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::vector<std::string> wavs = panel.MicrophoneTones({440, 300, 600}, 90);
  ASSERT_EQ(wavs.size(), 3u) << "sox could not write the microphones' tones";
  const std::string spki = panel.Spki();
  const auto run = PythonClient::Run("engine/panel_keys_client.py",
                                     {engine.data().file("grpc.sock"), engine.data().path().string(),
                                      std::to_string(panel.port), spki, wavs[0], wavs[1], wavs[2]},
                                     240s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  const std::string log = engine.LogThroughMarker();
  EXPECT_NE(log.find("of 'carol' gets 1 stored key state(s) for role 1"), std::string::npos) << log;
  EXPECT_NE(log.find("[Keys] Key 1 of 'carol' changed; synced 1 other connection(s)"), std::string::npos);
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST(PanelKeysProcessTest, ARouteOfALatchedListenKeyIsRemovedAsItIsListed) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  PanelEngine panel;
  auto& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::vector<std::string> wavs = panel.MicrophoneTones({440}, 60);
  ASSERT_EQ(wavs.size(), 1u) << "sox could not write the microphone's tone";
  orvex::testing::ShellCommandResult run;
  std::thread client([&] {
    run = PythonClient::Run("engine/panel_unlatch_client.py",
                            {engine.data().file("grpc.sock"), engine.data().path().string(),
                             std::to_string(panel.port), panel.Spki(), wavs[0]},
                            180s);
  });
  panel.WriteListenStream();
  client.join();
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  const std::string log = engine.LogThroughMarker();
  EXPECT_NE(log.find("RemoveSourceChannel: unlatched 1 panel key(s) on the crosspoint"), std::string::npos) << log;
  EXPECT_EQ(log.find("; something else still routes it"), std::string::npos) << log;
  EXPECT_NE(log.find(" key 1: its route from 7:0 to stream "), std::string::npos) << log;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace panel_keys_process_test
