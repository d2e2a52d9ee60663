// The embedded panel application in headless Chromium against the running
// engine (panel_web_client.py): the page and its assets as served, the
// first-user and set-password screens, the sign-in texts, the role taken
// silently and the picker, the party-line and key panels, "/me" refresh,
// password change, logout, an expired session and a refused client, the
// reconnect back-off on the page's own clock, and a role that requires
// ML-KEM admitting the page with its audio encrypted, talk keys under
// Chromium's own mouse and touch input, and a page on a host of its own that
// loses its media path, its link (also for minutes) and its engine, and a
// microphone not heard while its page draws its talk off. Screenshots
// of the four screens are kept in the build's test-artefacts/panel-web.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "panel/crypto/PanelFrameCrypto.h"
#include "support/LoopbackOnlyNamespace.h"
#include "support/NetworkNamespace.h"
#include "panelweb/PanelWebRun.h"

namespace panel_web_process_test {

TEST(PanelWebProcessTest, ChromiumVisitsThePanelFromSignInToKeysAndLines) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  const std::string log = RunClient("visit");
  EXPECT_NE(log.find("exchanged an ML-KEM-768 key"), std::string::npos) << log;
  EXPECT_NE(log.find("('erin') uses ML-KEM protection for text, audio and video"), std::string::npos) << log;
}

// Every message the page handles, each with what its screen shows: two
// pages whose keys carry one's tone to the other, texts between them and a
// page whose role seals its texts, the engine's answers (a line's steady
// level kept on its meter when the list is drawn again, a line's volume
// shown at the 0 dB of a listen join and given again after a new join, a
// line its role stopped giving drawn unjoined once given again), and the frames of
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
// keys flashed, a direct call marked and a hidden page's desktop notice,
// and a call no longer shows once the recipient's socket dropped; a call
// let go while the caller's keys were drawn anew (called back) ends too; a
// tap on a mic kill key asks for one kill, and none once connected again;
// texts past the rate limit and a refused video window show why; a key
// latched or held on one of a user's browsers puts only that browser's
// microphone on the line, and the other (also after a reload) names it.
TEST(PanelWebProcessTest, ThePageShowsWhatTheEngineAnswersAndNamesTheUsersOtherTalkingBrowser) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  const std::string log = RunClient("answers");
  EXPECT_NE(log.find("' calls on key 1 (1 live recipient(s))"), std::string::npos) << log;
}

// What the hand does on the keys, with Chromium's own mouse and touch input
// (panel_hand_client.py): holds of 0.3, 1 and 3 s on a talk key end in the
// engine within 200 ms of the lift and what the far page receives is below
// -40 dBFS within 300 ms, though the key's card is drawn anew during each
// hold; a tap latches and a second tap releases; a pointer the page loses
// (the window's blur, the page hidden, the connection lost) ends the talk;
// the party-line panel's Talk toggles on the press.
TEST(PanelWebProcessTest, ATalkKeyEndsWhenTheHandLiftsAndAToggleActsOnThePress) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunClient("hands", "panelweb/panel_hand_client.py");
}

// The keyboard on a focused talk key, with Chromium's own key events: Space
// held talks while held, Enter latches and a second Enter releases, the
// key's or the window's blur ends a held Space; a tap or an Enter while the
// page reconnects is refused beside the key at once and never pressed later.
TEST(PanelWebProcessTest, TheKeyboardTalksOnAFocusedKeyAndAPressWhileReconnectingIsRefusedAtOnce) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunClient("keyboard", "panelweb/panel_hand_client.py");
}

// A reload and a role switch keep the page drawing what the engine has: the
// party-line panel's Talk and Listen come back after a reload; a key panel
// switched to another role and back, with and without a reload, draws its
// key's Listen as the engine's key state has it and hears the line only
// while it draws Listen on.
TEST(PanelWebProcessTest, AReloadOrARoleSwitchAndBackDrawsTheKeysAndLinesAsTheEngineHasThem) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunClient("reloads", "panelweb/panel_hand_client.py");
}

// The key panel and the party-line panel on a phone 390 px wide: nothing
// cut off or wider than the screen, the output volume usable, every control
// a touch target of at least 44 px.
TEST(PanelWebProcessTest, ThePanelsFitAPhoneWithTouchTargetsOfAtLeast44Px) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunClient("phone", "panelweb/panel_hand_client.py");
}

// Video on the panel: A's camera listed by B on their shared party line,
// viewed and decoded, sent on an RTP stream that ffprobe judges; a monitor
// viewing an inbound VP8 stream from ffmpeg until the stream goes; A's role
// losing camera sharing, which A's page tells whichever of the engine's stop
// and its video list comes first (before, a list that came first stopped the
// camera without a word).
TEST(PanelWebProcessTest, APanelsCameraReachesAnotherPanelAStreamAndAMonitorViewsAnInboundStream) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  const std::string log = RunClient("share", "panelweb/panel_video_client.py");
  EXPECT_NE(log.find("is sharing its camera on"), std::string::npos) << log;
  // The camera stops either way, with the page saying why: the engine stops
  // it ("may no longer share its camera; stopping it"), or the page does
  // first, as the video list it is sent tells it the role no longer shares.
  EXPECT_NE(log.find("stopped sharing its camera"), std::string::npos) << log;
}

// A page that offers a second camera section beside its first: the second
// replaces the first, whose packets, still sent, no longer reach the
// camera's pictures; another panel's window decodes the second camera alone.
TEST(PanelWebProcessTest, ASecondCameraSectionReplacesTheFirstAndAnotherPanelDecodesItAlone) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  const std::string log = RunClient("second_camera", "panelweb/panel_video_client.py");
  const auto first = log.find("is sharing its camera on");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("is sharing its camera on", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("replaced its camera on "), std::string::npos) << log;
}

// Protected media: both roles require ML-KEM and ask for VP9; the panels
// use VP8, seal and open its frames, and B decodes A's camera.
TEST(PanelWebProcessTest, ProtectedPanelsSealTheirVp8CameraFramesAndDecodeThem) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  const std::string log = RunClient("protected", "panelweb/panel_video_client.py");
  EXPECT_NE(log.find("(VP8)"), std::string::npos) << log;
}

// A core on a machine with no network but loopback (a network namespace of
// the test's own) and a browser as installed, which makes no call over
// loopback: the page says that no audio path can exist and why instead of
// "Connecting…" for ever; the engine logs what it told the page.
TEST(PanelWebProcessTest, APageOfACoreWithOnlyLoopbackSaysNoAudioPathCanExistAndWhy) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  orvex::testing::LoopbackOnlyNamespace offline("panel");
  if (!offline.Available()) GTEST_SKIP() << offline.WhyNot();
  const int port = orvex::testing::FreePort();
  orvex::testing::CertificateFiles files;
  orvex::testing::RunningEngine engine("", offline.Name(), {}, 0, [&](const orvex::testing::TempFolder& data) {
    files = orvex::testing::MakeSelfSignedCertificate(data.path().string(), "panel", "panel.test");
    std::ofstream(data.file("web_panel.ini")) << "[web_panel]\nweb_port = " << port << "\nwebrtc_udp_port = " << port
                                              << "\n[certificates]\ncertificate_file = " << files.certificate
                                              << "\nprivate_key_file = " << files.key << "\n";
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitForLog("[WebUserService] Browser panel: https://<this core>:" + std::to_string(port), 30s))
      << engine.Log();
  const auto wavs = PanelEngine::MicrophoneToneFiles(engine.data().path().string(), {440}, 30);
  ASSERT_EQ(wavs.size(), 1u) << "sox could not write the microphone's tone";
  const std::filesystem::path artefacts = ORVEX_PANEL_WEB_ARTEFACTS;
  const auto run = PythonClient::Run("panelweb/panel_web_client.py",
                                     {engine.data().file("grpc.sock"), engine.data().path().string(),
                                      std::to_string(port), orvex::testing::SpkiOf(files.certificate), wavs[0],
                                      wavs[0], artefacts.string(), ORVEX_PANEL_WEB_DIST, "loopback"},
                                     120s, offline.Name());
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  EXPECT_TRUE(engine.WaitForLog("[WebRTC] Advertising nothing first to user ")) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("was told that no media path can exist: No audio path to this core can exist: its "
                                "machine has no network interface but loopback"))
      << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// The page on a host of its own (network namespace "b", the engine in "a"),
// on its real clock with a one-second connection report, latched on a key
// whose line carries an engine tone (panel_network_client.py in `mode`). The
// script asks for the engine's stop and start through files in a folder of
// the test's.
void RunOnOwnHost(const std::string& mode, std::chrono::seconds limit) {
  NetworkNamespacePair hosts;
  if (!hosts.Available()) GTEST_SKIP() << hosts.WhyNot();
  const int port = orvex::testing::FreePort();
  orvex::testing::CertificateFiles files;
  orvex::testing::RunningEngine engine("", hosts.NameA(), {}, 0, [&](const orvex::testing::TempFolder& data) {
    files = orvex::testing::MakeSelfSignedCertificate(data.path().string(), "panel", "panel.test");
    std::ofstream(data.file("web_panel.ini"))
        << "[web_panel]\nweb_port = " << port << "\nwebrtc_udp_port = " << port
        << "\n[certificates]\ncertificate_file = " << files.certificate << "\nprivate_key_file = " << files.key
        << "\n[webrtc]\nadvertised_addresses = " << NetworkNamespacePair::kA1
        << "\nadvertise_local_addresses = false\nadvertise_connected_address = false\n";
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitForLog("Browser panel (page, API and WebSocket /ws) on ", 30s)) << engine.Log();
  const auto wavs = PanelEngine::MicrophoneToneFiles(engine.data().path().string(), {440}, 360);
  ASSERT_EQ(wavs.size(), 1u) << "sox could not write the microphone's tone";
  orvex::testing::TempFolder signals;
  orvex::testing::ShellCommandResult run;
  std::atomic<bool> done{false};
  std::thread client([&] {
    run = PythonClient::Run("panelweb/panel_network_client.py",
                            {engine.data().file("grpc.sock"), engine.data().path().string(), std::to_string(port),
                             orvex::testing::SpkiOf(files.certificate), wavs[0], NetworkNamespacePair::kA1,
                             NetworkNamespacePair::kLinkB, signals.path().string(), hosts.NameA(),
                             NetworkNamespacePair::kLinkA, mode},
                            limit, hosts.NameB());
    done.store(true);
  });
  const auto asked = [&](const std::string& name) {
    std::error_code ignored;
    return std::filesystem::remove(signals.file(name), ignored);
  };
  while (!done.load()) {
    if (asked("stop-engine")) {
      EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
      std::ofstream(signals.file("engine-stopped")).close();
    } else if (asked("start-engine")) {
      engine.Restart();
      EXPECT_TRUE(engine.WaitForLog("Browser panel (page, API and WebSocket /ws) on ", 30s)) << engine.Log();
      std::ofstream(signals.file("engine-started")).close();
    }
    std::this_thread::sleep_for(50ms);
  }
  client.join();
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// The media path cut, the link down, the way between the hosts silent for
// a minute with both links up (the browser sees no "online" event) and the
// engine stopped each show within their time that nothing is live, and the
// tone comes back to what the page receives once each is back (within 6 s
// of the silence's end); a key meter drawn live shows the level the engine
// last sent, also one sent while the media was cut (the tone taken off the
// line meanwhile); after
// the engine's restart the key panel's latches and a party-line panel's Talk
// and Listen are back as they were.
TEST(PanelWebProcessTest, APageThatLosesItsMediaItsLinkOrItsEngineShowsNothingLiveUntilTheAudioIsBack) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunOnOwnHost("losses", 360s);
}

// The page's own UDP cut both ways with talk latched, the websocket alive,
// while another page listens to the line: once "No audio" shows, what the
// page sends passes again first and the other page hears nothing of the
// microphone of the key drawn off; once what it receives passes too, the key
// is drawn latched by the page's first look that finds the audio back, and
// the microphone is turned on only with the key drawn latched.
TEST(PanelWebProcessTest, AMicrophoneIsHeardOnlyOnceItsPageDrawsItsTalkLiveAgainAfterACut) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunOnOwnHost("media-return", 180s);
}

// The link down for a minute, the browser's "online" events kept from the page:
// nothing live within 2 s of the cut and all the while; the link up, the
// page's own looks find the core and the latches are as they were within 4 s.
TEST(PanelWebProcessTest, APageCutOffForAMinuteHasItsLatchesBackWhenTheLinkReturns) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunOnOwnHost("long-cut", 210s);
}

}  // namespace panel_web_process_test
