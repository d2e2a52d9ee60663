// The panel websocket protocol through the running engine: lines, roles and
// users set up over gRPC, panels spoken to over their websocket with aiortc
// as the browser's WebRTC peer (panel_protocol_client.py). The intercom
// (who hears whom on a line, the member list, level frames, a role change),
// which panels a user or role change tells, the monitor connections, and bad
// input from one socket, and the talk latches a sign-in takes with it when it
// ends (the engine's idle time set short), and a listener's member volume
// kept through its user's rename and forgotten with its deletion. A text on a key to a user on an engine with no other
// core (panel_text_count_client.py) gets no count of other cores. A panel's
// socket is taken while the lookup of a name it advertises stalls. A key's
// steady level is sent again with the keys of another role. A connection
// bound again for another user leaves the lines that user may not use. A
// panel is told the video codec its role's encryption leaves in use. A video
// window subscribed before its track opened shows the camera it views. A
// browser offering only a codec the engine lacks is answered and connects. A
// key listening to a user hears the user's next browser once one closes. A
// panel that joins a line removed and made again is put on the new line. A
// panel stops talking where the keys of its role no longer talk. A call goes
// on under its caller's new name.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/PanelEngine.h"
#include "support/PrivateMounts.h"
#include "support/PythonClient.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/TurnServer.h"
#include "support/WaitUntil.h"

namespace panel_protocol_process_test {

using orvex::testing::PanelEngine;
using orvex::testing::PythonClient;
using namespace std::chrono_literals;

std::size_t Count(const std::string& text, const std::string& fragment) {
  std::size_t count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

class PanelProtocolProcessTest : public ::testing::Test {
 protected:
  // extra: more of web_panel.ini; users: the users file the engine starts with.
  explicit PanelProtocolProcessTest(const std::string& extra = "", const std::string& users = "")
      : panel_{"[panel_audio]\npacket_time_ms = 20\n" + extra, {}, "", users} {}
  void SetUp() override {
    if (orvex::testing::RunShellCommand("/usr/bin/python3 -c 'import aiortc, websocket'").code != 0)
      GTEST_SKIP() << "python3-aiortc and python3-websocket are needed";
    ASSERT_EQ(PythonClient::Prepare(), "");
    ASSERT_TRUE(panel_.engine.WaitForLog("gRPC Server listening on", 30s)) << panel_.engine.Log();
  }
  void Run(const std::string& mode, const std::vector<std::string>& more = {}) {
    auto& engine = panel_.engine;
    std::vector<std::string> args{engine.data().file("grpc.sock"), engine.data().path().string(),
                                  std::to_string(panel_.port), mode};
    args.insert(args.end(), more.begin(), more.end());
    const auto run = PythonClient::Run("engine/panel_protocol_client.py", args, 150s);
    EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
    std::cout << run.out;
  }
  // The pin without the line break the shell command leaves.
  std::string Spki() const {
    std::string spki = panel_.Spki();
    while (!spki.empty() && (spki.back() == '\n' || spki.back() == '\r')) spki.pop_back();
    return spki;
  }
  // 20 s of a 440 Hz tone for a browser's microphone, in the data folder
  // (empty when sox could not make it).
  std::string Microphone() {
    const std::string wav = panel_.engine.data().file("microphone.wav");
    return orvex::testing::RunShellCommand("sox -n -r 48000 -c 1 -b 16 " + orvex::testing::ShellQuoted(wav) +
                                           " synth 20 sine 440 vol 0.5")
                       .code == 0
               ? wav
               : std::string();
  }
  // aiortc decodes 20 ms Opus packets only.
  PanelEngine panel_;
};

TEST_F(PanelProtocolProcessTest, IntercomOnALineWithMembersLevelsAndARoleChange) {
  Run("intercom");
  const std::string log = panel_.engine.LogThroughMarker();
  EXPECT_NE(log.find("[JoinTalk] SUCCESS for party line 1"), std::string::npos) << log;
  EXPECT_NE(log.find("(carol) is relayed through TURN over udp"), std::string::npos) << log;
  EXPECT_EQ(panel_.engine.Stop(), 0) << panel_.engine.FinalLog();
}

// The engine is a mesh of its own with no other core: a text on a key to a
// user, which goes to every other core there is, gets its reply and no
// "orvex.text_delivered" after it, judged once the engine logged that none follows.
TEST_F(PanelProtocolProcessTest, ATextWithNoOtherCoreGetsNoOtherCoresCount) {
  auto& engine = panel_.engine;
  const std::string go = engine.data().file("go");
  orvex::testing::ShellCommandResult run;
  std::thread client([&] {
    run = PythonClient::Run("engine/panel_text_count_client.py",
                            {engine.data().file("grpc.sock"), engine.data().path().string(),
                             std::to_string(panel_.port), go},
                            120s);
  });
  EXPECT_TRUE(engine.WaitForLog(": no other core in the mesh, so no count follows", 60s)) << engine.Log();
  std::ofstream(go) << "go\n";
  client.join();
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("sent "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("after: \n"), std::string::npos) << run.out;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST_F(PanelProtocolProcessTest, AUserOrRoleChangeTellsThePanelsOfThatUserAndRoleOnly) {
  Run("reach");
  EXPECT_EQ(panel_.engine.Stop(), 0) << panel_.engine.FinalLog();
}

// A member volume names the user it turns down: when the administration
// application renames that user, the listener's volume follows the new name.
TEST_F(PanelProtocolProcessTest, AMemberVolumeFollowsItsUserThroughARename) {
  Run("renamed");
  EXPECT_TRUE(panel_.engine.WaitForLog("renamed from bob to robert"));
  EXPECT_EQ(panel_.engine.Stop(), 0) << panel_.engine.FinalLog();
}

// The member volumes others gave a deleted user go with the account: a new
// account of that name starts at unity for everybody. A password reset is
// the same person and keeps them.
TEST_F(PanelProtocolProcessTest, AMemberVolumeGoesWithADeletedUser) {
  Run("deleted");
  EXPECT_EQ(panel_.engine.Stop(), 0) << panel_.engine.FinalLog();
}

// A key to another user shows whether that user is mesh-wide: gus, mesh-wide
// in the users file the engine starts with, is deleted over gRPC, and the
// panel whose key talks to him is sent keys that no longer say so.
class PanelKeyToAUserTest : public PanelProtocolProcessTest {
 protected:
  PanelKeyToAUserTest()
      : PanelProtocolProcessTest("", R"({"users": [{"userId": "gus", "roleIds": [1], "global": true,
        "hasCompletedSetup": true, "passwordHash": "x"}],
        "roles": [{"roleId": 1, "name": "Desk", "hasKeys": true, "allPartyLines": true,
          "keys": [{"keyId": 1, "label": "Gus", "talkTargets": [{"webUserId": "gus"}]}]}]})") {}
};

TEST_F(PanelKeyToAUserTest, AKeyToAUserStopsShowingHimMeshWideOnceHeIsDeleted) {
  Run("usergone");
  EXPECT_EQ(panel_.engine.Stop(), 0) << panel_.engine.FinalLog();
}

// An offer with two audio sections: their tracks open at once, and the
// connection gets one listen stream, the one its close stops (judged once
// the close stopped a stream: each stream is made before the page is ready).
TEST_F(PanelProtocolProcessTest, TwoAudioSectionsMakeOneListenStreamThatTheCloseStops) {
  Run("twosections");
  auto& engine = panel_.engine;
  const std::string stopped = "OutboundStreamManager::StopOutboundStream session_id: ";
  ASSERT_TRUE(engine.WaitForLog(stopped)) << engine.Log();
  const std::string log = engine.LogThroughMarker();
  const std::string created = "[Track] Created OutboundStream ";
  EXPECT_EQ(Count(log, created), 1u) << log;
  // The session id that follows the first line holding before.
  const auto id = [&log](const std::string& before) {
    const auto at = log.find(before);
    if (at == std::string::npos) return std::string();
    const auto from = at + before.size();
    return log.substr(from, log.find_first_of(" \n", from) - from);
  };
  EXPECT_EQ(id(created), id(stopped)) << log;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// Offers from one socket, even one nobody signed in for, hold one offer
// waiting and the tracks of the latest: a flood of offers under ever new
// media ids, and renegotiations one at a time, leave the engine's memory
// where it was (each new section held about 300 kB for good, and each offer
// not reached yet its parsed text: 10,000 offers held 460 MB).
TEST_F(PanelProtocolProcessTest, OffersOfEverNewSectionsHoldOnlyTheLatestOffersTracks) {
  Run("offerflood", {std::to_string(panel_.engine.pid())});
  EXPECT_EQ(panel_.engine.Stop(), 0) << panel_.engine.FinalLog();
}

TEST_F(PanelProtocolProcessTest, ChromiumPanelsOnALineHearWhatTheyShould) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  auto& engine = panel_.engine;
  std::vector<std::string> wavs;
  for (const int hz : {440, 300}) {
    wavs.push_back(engine.data().file("microphone-" + std::to_string(hz) + ".wav"));
    ASSERT_EQ(orvex::testing::RunShellCommand("sox -n -r 48000 -c 1 -b 16 " + orvex::testing::ShellQuoted(wavs.back()) +
                                              " synth 40 sine " + std::to_string(hz) + " vol 0.5")
                  .code,
              0);
  }
  const auto run = PythonClient::Run("engine/panel_intercom_client.py",
                                     {engine.data().file("grpc.sock"), engine.data().path().string(),
                                      std::to_string(panel_.port), Spki(), wavs[0], wavs[1]},
                                     200s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// A browser told to offer its microphone in a codec the engine does not take
// (G.722 only) is answered with that section inactive, in an answer it can
// apply: its call connects rather than failing whole. One told to offer PCMU
// alone, without Opus, is answered and run in PCMU both ways (it was answered
// PCMU and sent Opus, its own PCMU left undecoded).
TEST_F(PanelProtocolProcessTest, ChromiumOfferingOnlyACodecTheEngineLacksIsAnsweredAndConnects) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string wav = Microphone();
  ASSERT_FALSE(wav.empty());
  Run("onecodec", {Spki(), wav});
}

TEST_F(PanelProtocolProcessTest, MonitorTokenListensOnceAndIsSpent) {
  Run("monitor");
  const std::string log = panel_.engine.LogThroughMarker();
  EXPECT_NE(log.find("is a monitor for 'Studio A'"), std::string::npos) << log;
  EXPECT_NE(log.find("listens to entity type 11 session 41 channel 0 at 0 dB"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped listening"), std::string::npos) << log;
  // The second monitor closed while listening.
  EXPECT_TRUE(panel_.engine.WaitForLog("[Monitor] 'Studio B' (connection ", 30s)) << panel_.engine.Log();
  EXPECT_TRUE(panel_.engine.WaitForLog(") closed; stopped listening", 30s)) << panel_.engine.Log();
  EXPECT_EQ(panel_.engine.Stop(), 0) << panel_.engine.FinalLog();
}

// A line's transcription switched off is told to the panels that follow its
// status, as its last status was: they showed its error (or that it
// transcribed) for as long as they stayed open. Switched on or off, the
// panels' party-line lists are pushed again with the line's mark.
TEST_F(PanelProtocolProcessTest, APanelIsToldWhenALinesTranscriptionIsSwitchedOnOrOff) {
  Run("transcripts");
  EXPECT_EQ(panel_.engine.Stop(), 0) << panel_.engine.FinalLog();
}

// A line shared with the mesh, or given a mesh line id, is shown "global" in
// the panels' party-line lists: a change of either alone pushes the lists again.
TEST_F(PanelProtocolProcessTest, APanelIsToldWhenALineIsSharedWithTheMeshOrNoLonger) {
  Run("shared");
  EXPECT_EQ(panel_.engine.Stop(), 0) << panel_.engine.FinalLog();
}

TEST_F(PanelProtocolProcessTest, BadFramesAreDroppedOrAnsweredAndTheLogStaysBounded) {
  Run("badinput");
  const std::string log = panel_.engine.LogThroughMarker();
  // 10,000 bad frames from one socket: a bounded number of lines about them.
  const std::size_t lines = Count(log, "Error processing signaling message: ") +
                            Count(log, "expected integer field 'id'");
  EXPECT_GT(lines, 5u);
  EXPECT_LT(lines, 1500u) << "log lines about bad frames";
  EXPECT_NE(log.find("log line(s) about panel messages"), std::string::npos);
  EXPECT_EQ(panel_.engine.Stop(), 0) << panel_.engine.FinalLog();
}

// 120 websockets from one address, each opened and closed at once, then one
// more a second later: the log has the lines of a burst of them, then of
// about one a second, and says how many sockets' lines it left out.
TEST_F(PanelProtocolProcessTest, ASocketFloodIsServedButNotLoggedSocketBySocket) {
  auto& engine = panel_.engine;
  const std::size_t before = engine.LogThroughMarker().size();
  const auto run = PythonClient::Run("engine/panel_protocol_client.py",
                                     {engine.data().file("grpc.sock"), engine.data().path().string(),
                                      std::to_string(panel_.port), "sockets"},
                                     150s);
  ASSERT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  const auto flood = nlohmann::json::parse(run.out.substr(run.out.rfind('{')), nullptr, false);
  ASSERT_TRUE(flood.is_object()) << run.out;
  const std::string log = engine.LogThroughMarker().substr(before);
  const std::size_t closed = Count(log, "[WebSocket] WebSocket closed for user ");
  std::cout << "121 panel sockets in " << flood["seconds"] << " s: " << closed << " close lines, " << log.size()
            << " bytes of log\n";
  // A burst of 12 sockets' lines, then one socket's a second.
  EXPECT_GE(closed, 12u) << log;
  EXPECT_LE(closed, 12 + 2 + static_cast<std::size_t>(flood["seconds"].get<double>())) << log;
  EXPECT_NE(log.find("[WebSocket] Left out the lines of "), std::string::npos) << log;
  EXPECT_EQ(panel_.engine.Stop(), 0) << panel_.engine.FinalLog();
}

TEST_F(PanelProtocolProcessTest, ChromiumForcedThroughCoturnIsSeenRelayed) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  orvex::testing::TurnServer turn;
  if (!turn.Ready()) GTEST_SKIP() << turn.WhyNot();
  auto& engine = panel_.engine;
  const std::string wav = Microphone();
  ASSERT_FALSE(wav.empty());
  const auto run = PythonClient::Run(
      "engine/panel_relay_client.py",
      {engine.data().file("grpc.sock"), engine.data().path().string(), std::to_string(panel_.port), Spki(), wav,
       std::to_string(turn.port()), orvex::testing::TurnServer::kUser, orvex::testing::TurnServer::kPassword},
      150s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  EXPECT_TRUE(engine.WaitForLog("(carol) is relayed through TURN over udp"));
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// Panels past their decision point whose role comes to require protection
// are each told why before their socket closes, though frames of the same
// refresh are still being written to them.
TEST_F(PanelProtocolProcessTest, PanelsOfARoleMadeToRequireProtectionAreToldWhyBeforeTheyClose) {
  Run("required");
  const std::string log = panel_.engine.LogThroughMarker();
  EXPECT_EQ(Count(log, "its role requires ML-KEM and the client did not exchange a key"), 4u) << log;
}

// One panel pressing its call key in a loop neither floods the panels it
// calls until they are closed nor stops calling for good.
TEST_F(PanelProtocolProcessTest, ACallKeyPressedInALoopLeavesTheCalledPanelsOpen) {
  Run("callflood");
  EXPECT_EQ(Count(panel_.engine.LogThroughMarker(), "reads too slowly"), 0u);
}

// A calling panel's browser bound again for another user (erin, on the
// caller's role, posts its connection's token): the called panel is told the
// call ended, its caller no longer signed in there.
TEST_F(PanelProtocolProcessTest, ACallEndsWhenTheCallersBrowserIsBoundForAnotherUser) {
  Run("callrebound");
}

// A caller renamed by the administration application while calling is still
// signed in: the called panel is told the call's new name, and the call ends
// when the caller lets go, not at the next review.
TEST_F(PanelProtocolProcessTest, ACallGoesOnUnderTheCallersNewName) {
  Run("callrenamed");
}

// A key's meter holds a steady level; the user switches to another role
// whose key is the same: its page, which forgets its meters with the keys of
// another role, is sent the level again though its text has not changed.
TEST_F(PanelProtocolProcessTest, AKeysSteadyLevelIsSentAgainWithTheKeysOfAnotherRole) {
  Run("levelsrole");
}

// A listen key the user turned down keeps its volume when its press makes
// the key anew before the page sends the volume: after a role edit let the
// key go (the page's volume is already applied), and on a new browser's
// restore (the page presses first, then sets the volume).
TEST_F(PanelProtocolProcessTest, AListenKeyTurnedDownStaysDownWhenItIsPressedAnew) {
  Run("keyvolume");
}

// A key listening to a user is routed to that user's next browser once the
// one it heard closes: the key still shows listening, so it must be heard;
// a browser bound again for another user is no longer routed to it.
// A browser whose binding goes (its sign-in switches role, it is bound for
// another user) with keys latched, held or listening: the user's other
// browser on the role no longer shows them taken on that device.
TEST_F(PanelProtocolProcessTest, KeysOfABrowserWhoseBindingGoesAreShownTakenNowhere) {
  Run("elsewhere");
}

TEST_F(PanelProtocolProcessTest, AKeyListeningToAUserHearsTheUsersNextBrowser) {
  Run("userback");
}

// A browser's connection bound again for another user (dave signs in and
// posts the connection's token) leaves the party lines dave may not use.
TEST_F(PanelProtocolProcessTest, AConnectionBoundAgainForAnotherUserLeavesTheLinesThatUserMayNotUse) {
  Run("rebound");
}

// A party line removed and added again over gRPC has none of its old members:
// a panel that was on it and joins again is put on the new line.
TEST_F(PanelProtocolProcessTest, APanelThatJoinsALineMadeAgainIsPutOnIt) {
  Run("remade");
}

// A panel talks on lines with its own joins where its role, without keys,
// lets it. Once the role is given keys, and once the sign-in switches to a
// role with keys, the browser stops talking where no key of the role talks
// (and is told so), as a join there would now be refused; it keeps
// listening, and keeps talking where a key talks.
TEST_F(PanelProtocolProcessTest, APanelStopsTalkingWhereItsRolesKeysNoLongerTalk) {
  Run("talkkeys");
}

// A panel's media profile names the video codec in use: a role's panel
// encryption switched on or off changes that codec (encrypted video is VP8
// only) though no profile field changed, and the panel is told each time.
TEST_F(PanelProtocolProcessTest, APanelIsToldTheVideoCodecItsRolesEncryptionLeavesInUse) {
  Run("encryptedcodec");
}

// A panel that subscribes a video window to a camera before the window's
// track has opened (its peer has not applied the answer yet) sees the
// camera's pictures once it opens, though it never asks for a keyframe.
TEST_F(PanelProtocolProcessTest, AWindowSubscribedBeforeItsTrackOpensShowsTheCamera) {
  Run("cameraview");
}

// A sign-in that ends takes its talk latches with it, however it ended: the
// engine's idle time is set short, and one of two sign-ins of a user is left
// idle while its panel has a talk key latched.
class PanelSessionEndProcessTest : public PanelProtocolProcessTest {
 protected:
  static constexpr int kIdleSeconds = 3;
  PanelSessionEndProcessTest()
      : PanelProtocolProcessTest("[sessions]\nidle_timeout_s = " + std::to_string(kIdleSeconds) + "\n") {}
};

TEST_F(PanelSessionEndProcessTest, AnIdleSignInsEndReleasesItsTalkLatchesAndTellsTheUsersOtherPanels) {
  Run("sessionend", {std::to_string(kIdleSeconds)});
  const std::string log = panel_.engine.LogThroughMarker();
  EXPECT_NE(log.find("panel socket(s) of a session of 'carol': Signed out: the session expired"), std::string::npos)
      << log;
  EXPECT_EQ(panel_.engine.Stop(), 0) << panel_.engine.FinalLog();
}

// The panel advertises a name whose lookup never ends (the engine's host
// file swapped for a pipe nobody writes): a panel's socket is still taken
// within the engine's lookup bound, without that name's address.
TEST(PanelAdvertisedNameProcessTest, APanelSocketIsTakenWhileAnAdvertisedNameLookupStalls) {
  if (const std::string missing = orvex::testing::PrivateHostNames::Unavailable(); !missing.empty())
    GTEST_SKIP() << missing;
  if (orvex::testing::RunShellCommand("/usr/bin/python3 -c 'import aiortc, websocket'").code != 0)
    GTEST_SKIP() << "python3-aiortc and python3-websocket are needed";
  ASSERT_EQ(PythonClient::Prepare(), "");
  orvex::testing::TempFolder folder;
  orvex::testing::PrivateHostNames names;
  ASSERT_TRUE(names.Mount(folder.path())) << names.HolderError();
  PanelEngine panel("[panel_audio]\npacket_time_ms = 20\n", names.Launcher());
  auto& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::string pipe = folder.file("stalled-hosts");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const std::string ready = folder.file("ready");
  const std::string go = folder.file("go");
  orvex::testing::ShellCommandResult run;
  std::thread client([&] {
    run = PythonClient::Run("engine/panel_protocol_client.py",
                            {engine.data().file("grpc.sock"), engine.data().path().string(),
                             std::to_string(panel.port), "stalledname", ready, go},
                            120s);
  });
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(ready); }, 60s));
  EXPECT_EQ(names.Run("mount --bind '" + pipe + "' /etc/hosts"), 0);
  std::ofstream(go) << "go\n";
  client.join();
  names.Run("umount -l /etc/hosts");
  if (const int writer = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK); writer >= 0) ::close(writer);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  // A lookup still under way is no answer, not a name that does not resolve.
  EXPECT_TRUE(engine.WaitForLog("[WebRTC] advertised address 'stalled.orvex.test' has no answer from the name server "
                                "within",
                                10s))
      << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace panel_protocol_process_test
