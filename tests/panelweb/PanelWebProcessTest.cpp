// The embedded panel application in headless Chromium against the running
// engine (panel_web_client.py): the page and its assets as served, the
// first-user and set-password screens, the sign-in texts, the role taken
// silently and the picker, the party-line and key panels, "/me" refresh,
// password change, logout, an expired session and a refused client, the
// reconnect back-off on the page's own clock, and a role that requires
// ML-KEM admitting the page with its audio encrypted. Screenshots of the
// four screens are kept in the build's test-artefacts/panel-web.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "panel/crypto/PanelFrameCrypto.h"
#include "support/PanelEngine.h"
#include "support/PythonClient.h"

namespace panel_web_process_test {

using orvex::testing::PanelEngine;
using orvex::testing::PythonClient;
using namespace std::chrono_literals;

// Runs the client script in `mode` against a fresh engine; returns the engine's log.
std::string RunClient(const std::string& mode, const std::string& script = "panelweb/panel_web_client.py") {
  PanelEngine panel;
  auto& engine = panel.engine;
  EXPECT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const auto wavs = panel.MicrophoneTones({440, 600}, 120);
  EXPECT_EQ(wavs.size(), 2u) << "sox could not write the microphones' tones";
  if (wavs.size() != 2u) return engine.Log();
  const std::filesystem::path artefacts = ORVEX_PANEL_WEB_ARTEFACTS;
  std::filesystem::create_directories(artefacts);
  const auto run = PythonClient::Run(script,
                                     {engine.data().file("grpc.sock"), engine.data().path().string(),
                                      std::to_string(panel.port), panel.Spki(), wavs[0], wavs[1], artefacts.string(),
                                      ORVEX_PANEL_WEB_DIST, mode},
                                     300s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  const std::string log = engine.LogThroughMarker();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  return log;
}

TEST(PanelWebProcessTest, ChromiumVisitsThePanelFromSignInToKeysAndLines) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  const std::string log = RunClient("visit");
  EXPECT_NE(log.find("exchanged an ML-KEM-768 key"), std::string::npos) << log;
  EXPECT_NE(log.find("('erin') uses ML-KEM protection for text, audio and video"), std::string::npos) << log;
}

// Every message the page handles, each with what its screen shows: two
// pages whose keys carry one's tone to the other, texts between them and a
// page whose role seals its texts, the engine's answers, and the frames of
// features the engine does not serve yet given to the page's own dispatch.
TEST(PanelWebProcessTest, EveryPanelMessageShowsOnTheScreen) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  const std::string log = RunClient("messages");
  EXPECT_NE(log.find("its role requires ML-KEM and the client did not exchange a key"), std::string::npos) << log;
}

// A changed core audio profile reaches two open panels without a reconnect:
// what B hears of A's tone comes in smaller packets within a second, and
// both pages take the new bitrate and packet time. What B hears comes
// with its connection's SSRC.
TEST(PanelWebProcessTest, AChangedAudioProfileReachesOpenPanelsAtOnce) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunClient("profile");
}

// What the engine answers shows where the user acted: a call held and
// dragged off its button ends at the recipient within a second, with its
// keys flashed, a direct call marked and a hidden page's desktop notice;
// texts past the rate limit and a refused video window show why; a key
// latched on one of a user's browsers talks on the other.
TEST(PanelWebProcessTest, ThePageShowsWhatTheEngineAnswersAndFollowsTheUsersOtherBrowser) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  const std::string log = RunClient("answers");
  EXPECT_NE(log.find("' calls on key 1 (1 live recipient(s))"), std::string::npos) << log;
}

// Video on the panel: A's camera listed by B on their shared party line,
// viewed and decoded, sent on an RTP stream that ffprobe judges; a monitor
// viewing an inbound VP8 stream from ffmpeg until the stream goes; A's role
// losing camera sharing.
TEST(PanelWebProcessTest, APanelsCameraReachesAnotherPanelAStreamAndAMonitorViewsAnInboundStream) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  const std::string log = RunClient("share", "panelweb/panel_video_client.py");
  EXPECT_NE(log.find("is sharing its camera on"), std::string::npos) << log;
  EXPECT_NE(log.find("may no longer share its camera; stopping it"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped sharing its camera"), std::string::npos) << log;
}

// Protected media: both roles require ML-KEM and ask for VP9; the panels
// use VP8, seal and open its frames, and B decodes A's camera.
TEST(PanelWebProcessTest, ProtectedPanelsSealTheirVp8CameraFramesAndDecodeThem) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  const std::string log = RunClient("protected", "panelweb/panel_video_client.py");
  EXPECT_NE(log.find("(VP8)"), std::string::npos) << log;
}

}  // namespace panel_web_process_test
