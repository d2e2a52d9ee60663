// Browser audio both ways through the running engine, judged by headless
// Chromium with a WAV tone as its microphone: the microphone channel routed
// into an outbound L24 stream reaches GStreamer with the tone's frequency and
// level and no gap; an engine tone routed into the browser's listen stream
// reaches the page; and what the two Opus paths add to a tone, beside what
// libopus alone does to it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "support/FreePort.h"
#include "support/PanelEngine.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"

namespace browser_audio_process_test {

using orvex::testing::PanelEngine;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using namespace std::chrono_literals;



// The engine with its panel and a WAV tone of `seconds` for the page's
// microphone, in `setup`; left empty when the peers are missing (the test is
// then skipped) or the engine did not start.
struct BrowserSetup {
  explicit BrowserSetup(const std::string& profile) : panel(profile) {}
  PanelEngine panel;
  std::string spki;
  std::string wav;
};

void StartBrowserSetup(const std::string& profile, int seconds, std::unique_ptr<BrowserSetup>& setup) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  if (!std::filesystem::exists("/usr/bin/gst-launch-1.0")) GTEST_SKIP() << "gstreamer1.0-tools is not installed";
  ASSERT_EQ(PythonClient::Prepare(), "");
  auto started = std::make_unique<BrowserSetup>(profile);
  RunningEngine& engine = started->panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  started->spki = started->panel.Spki();
  while (!started->spki.empty() && (started->spki.back() == '\n' || started->spki.back() == '\r'))
    started->spki.pop_back();
  started->wav = engine.data().file("microphone.wav");
  ASSERT_EQ(RunShellCommand("sox -n -r 48000 -c 1 -b 16 " + ShellQuoted(started->wav) + " synth " +
                            std::to_string(seconds) + " sine 440 vol 0.5")
                .code,
            0);
  setup = std::move(started);
}

// expectedChoice: the engine's log line of the codec chosen from the profile.
// userProfile: the user's own audio profile as JSON, set before the call.
void RunBothWays(const std::string& profile, const std::string& expectedChoice, const std::string& userProfile = "") {
  std::unique_ptr<BrowserSetup> setup;
  StartBrowserSetup(profile, 30, setup);
  if (!setup) return;
  RunningEngine& engine = setup->panel.engine;
  orvex::testing::ShellCommandResult run;
  std::thread client([&] {
    run = PythonClient::Run("engine/browser_audio_client.py",
                            {engine.data().file("grpc.sock"), engine.data().path().string(),
                             std::to_string(setup->panel.port), setup->spki, setup->wav, "440", userProfile},
                            150s);
  });
  setup->panel.WriteListenStream();
  client.join();
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  const std::string log = engine.LogThroughMarker();
  EXPECT_NE(log.find("[Track] Created mono Opus decoder (48kHz)"), std::string::npos) << log;
  EXPECT_NE(log.find("[Track] Sent connection_ready to user "), std::string::npos) << log;
  EXPECT_EQ(log.find("[Receive] Dropped a malformed RTP packet"), std::string::npos) << log;
  EXPECT_EQ(log.find(" early=101 "), std::string::npos) << "a second of packets dropped as too far ahead: " << log;
  EXPECT_NE(log.find(expectedChoice), std::string::npos) << log;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST(BrowserAudioProcessTest, ChromiumMicrophoneReachesGStreamerAndAnEngineToneReachesThePage) {
  RunBothWays("", ": Opus low_delay, automatic bitrate, 10 ms packets, from the core settings");
}

TEST(BrowserAudioProcessTest, PcmuUserProfileBothWaysAt20Milliseconds) {
  RunBothWays("", ": pcmu, 20 ms packets, from the user settings",
              R"({"codec": "PANEL_AUDIO_CODEC_G711U", "packetTimeMs": 20})");
}

// Long Opus packets at a high bitrate, both ways. The engine codes each of its
// packets to what the track carries (1200 bytes with its RTP header), with
// room left for the 30 bytes panel media encryption adds to a frame: 40 ms at
// 256 kbit/s would take 1280 bytes. The page's packets at 60 ms and 510 kbit/s
// are longer than 1500 bytes, and are taken as the media port reads them.
TEST(BrowserAudioProcessTest, LongOpusPacketsAtAHighBitrateStillReachThePageAndTheEngine) {
  for (const auto& [kbps, ms] : {std::pair{256, 40}, std::pair{510, 60}}) {
    SCOPED_TRACE(std::to_string(ms) + " ms at " + std::to_string(kbps) + " kbit/s");
    RunBothWays("",
                ": Opus low_delay, " + std::to_string(kbps) + " kbps, " + std::to_string(ms) +
                    " ms packets, from the user settings",
                R"({"codec": "PANEL_AUDIO_CODEC_OPUS", "bitrateKbps": )" + std::to_string(kbps) +
                    R"(, "packetTimeMs": )" + std::to_string(ms) + "}");
  }
}

// The Opus paths both ways, at the profile's automatic bitrate and at 128
// kbit/s: a 1 kHz tone at -12 dBFS from the page's microphone and from an
// engine tone, each judged against libopus alone (GStreamer's opusenc and
// opusdec) at the bitrate and frame size the page's statistics show, for its
// level, largest spurious component and noise floor; and the delay each path
// adds: the talk path's from a frame leaving the page's encoder to the
// engine's L24 packet holding it (placed by marks in the microphone's tone,
// bound by the engine's own receive margin), the listen path's as how
// unevenly the engine's frames reach the page.
TEST(BrowserAudioProcessTest, OpusBothWaysAddNoMoreThanLibopusAloneAtTheProfilesBitrates) {
  struct Case {
    const char* label;
    const char* profile;
  };
  for (const Case& c : {Case{"automatic", ""}, Case{"128kbps", "[panel_audio]\nbitrate_kbps = 128\n"}}) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<BrowserSetup> setup;
    StartBrowserSetup(c.profile, 1, setup);
    if (!setup) return;
    RunningEngine& engine = setup->panel.engine;
    orvex::testing::ShellCommandResult run;
    std::thread client([&] {
      run = PythonClient::Run("engine/browser_opus_client.py",
                              {engine.data().file("grpc.sock"), engine.data().path().string(),
                               std::to_string(setup->panel.port), setup->spki, c.label},
                              150s);
    });
    setup->panel.WriteListenStream();
    client.join();
    // The figures of both paths, for the table in docs/audio.md.
    for (const auto& line : orvex::testing::OutputLines(run.out, "opus ")) std::printf("%s\n", line.c_str());
    EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
    EXPECT_EQ(orvex::testing::OutputLines(run.out, "opus ").size(), 2u) << run.out;
    EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  }
}

// mode "relay": the page reaches the WebRTC port through a UDP relay of the
// client that drops and delays its RTP packets; "profile": the user's media
// profile changes during the call (the Opus settings follow at once; the
// codec and packet time agreed with the page's track stay, and the panel
// sessions say so).
void RunNetworkCase(const std::string& mode, const std::string& profile) {
  std::unique_ptr<BrowserSetup> setup;
  StartBrowserSetup(profile, 40, setup);
  if (!setup) return;
  RunningEngine& engine = setup->panel.engine;
  const orvex::testing::ShellCommandResult run =
      PythonClient::Run("engine/browser_audio_network_client.py",
                        {engine.data().file("grpc.sock"), engine.data().path().string(),
                         std::to_string(setup->panel.port), setup->spki, setup->wav, "440", mode},
                        150s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  EXPECT_EQ(engine.LogThroughMarker().find("[Receive] Dropped a malformed RTP packet"), std::string::npos) << engine.Log();
  // The drop reports come at the 1st, 101st, ... drop: a start or a stall
  // that cost a second of packets as too far ahead would show "early=101".
  EXPECT_EQ(engine.LogThroughMarker().find(" early=101 "), std::string::npos)
      << "a second of packets dropped as too far ahead: " << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST(BrowserAudioProcessTest, LossAndJitterThroughARelayAreConcealedAndTheMarginFollows) {
  RunNetworkCase("relay", "");
}

TEST(BrowserAudioProcessTest, AChangedUserProfileSendsOneFrameAndTheOpusBitrateFollows) {
  RunNetworkCase("profile", "[panel_audio]\nbitrate_kbps = 64\n");
}

}  // namespace browser_audio_process_test
