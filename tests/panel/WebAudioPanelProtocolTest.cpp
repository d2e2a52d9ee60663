// The panel websocket protocol with fake websockets, a real party-line
// manager and real microphone channels: frames in, frames out. The reader's
// dispatch order and error texts, party-line joins, leaves and volumes, the
// list, member, level and transcript frames, the connection views and the
// monitor checks; lines hidden from panels reach no panel.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "partylines/KeyStateStore.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/FakePanelSocket.h"
#include "panel/PanelProtocol.h"
#include "panel/WebAudioService.h"
#include "panel/WebAudioServiceAccess.h"
#include "config/EngineConfigs.h"
#include "config/PartyLineConfig.h"
#include "config/ServiceUtils.h"
#include "http/HttpMessage.h"
#include "partyline.pb.h"
#include "SpeechToText/PartyLineTranscriptionManager.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"
#include "support/WaitUntil.h"
#include "webrtc/PeerConnection.h"

namespace web_audio_panel_protocol_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using FakeWebSocket = orvex::testing::FakeWebSocket;
using Panel = orvex::testing::FakePanel;

// The service gets FakeNow as its clock and runs a levels thread of its own, so the value is
// atomic. Time stands still until a test adds to it, which lets a case place connections an exact
// number of seconds apart.
std::atomic<std::int64_t> fakeNowNs{0};
std::chrono::steady_clock::time_point FakeNow() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fakeNowNs.load()));
}

// Lines 1 "Alpha" and 2 "Bravo" (bridged with 1 and 3), 3 "Hidden" (hidden
// from panels).
class PanelProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts again from 1000 s, whatever an earlier one added to the shared clock.
    fakeNowNs = std::chrono::nanoseconds(1000s).count();
    auto core = orvex::testing::MakePanelCore();
    configs_ = std::move(core.configs);
    channels_ = core.channels;
    outbound_ = core.outbound;
    lines_ = core.lines;
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(1, "Alpha", "Main", {"crew"}), {}));
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(2, "Bravo", "", {}), {}));
    // The first member of the access value hides the line from panels. The two lines above take
    // the default and stay open to them.
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(3, "Hidden", "", {}), PartyLinePanelAccess{true, {}}));
    lines_->BridgePartyLine(2, 1, true, true);
    // The bridge to the hidden line is there so that the list frame can be checked: Bravo must
    // name Alpha among its bridges and leave "Hidden" out.
    lines_->BridgePartyLine(2, 3, true, true);
    // The null argument stands where a web-user service would go, so no monitor token can be valid
    // here. The period of one hour keeps the service's own ticks away from the tests that call
    // levelsTick() themselves and count the frames.
    service_ = std::make_shared<WebAudioService>(*configs_, outbound_, channels_, lines_, nullptr, FakeNow, 1h);
  }
  void TearDown() override {
    // The service goes first because its connections hold the raw microphone pointers that the
    // loop below disables.
    service_.reset();
    for (AudioChannel* mic : mics_) mic->disable();
  }

  // A panel signed in as user (no user: not signed in), its audio up when asked.
  Panel Open(const std::string& user, WebAudioService::Allowance allowed = std::nullopt, bool audio = false) {
    // An allowance of nullopt means unrestricted, while an empty vector means restricted to no
    // line at all. The 7 is the role id that panelSessions() reports later.
    Panel panel = orvex::testing::AcceptFakePanel(*service_, user, 7, allowed, {});
    if (audio) GiveAudio(panel);
    return panel;
  }
  // Stands in for a negotiated peer connection by filling in the three connection fields that
  // joins and volumes depend on. It has to be a void function of its own, since ASSERT_NE does not
  // compile in Open, which returns a Panel. The panel is taken by reference because its mic and
  // listenStream are set here for the later key comparisons.
  void GiveAudio(Panel& panel) {
    panel.mic = channels_->ClaimChannel(MakeEntityKey(panel.id, kEntityTypeWebRtcChannel), 0, 48000, 256, 5, 0);
    ASSERT_NE(panel.mic, nullptr);
    mics_.push_back(panel.mic);
    // The listen stream has an id apart from the connection's, so talker and listener keys of one
    // panel differ. Connection 5, for example, listens as 0x40000005. Ids a multiple of 1000 apart
    // would share a stream id.
    panel.listenStream = 0x40000000u + panel.id % 1000;
    Edit(panel, [&](AudioConnection& c) {
      c.micChannel = panel.mic;
      // This must be the same key the channel was claimed under above, or the connection would
      // point at one channel and name another.
      c.micEntity = MakeEntityKey(panel.id, kEntityTypeWebRtcChannel);
      c.listenStreamId = panel.listenStream;
    });
  }
  // Changes the service's own record of the connection, for states that a test cannot reach
  // through frames alone.
  void Edit(const Panel& panel, const std::function<void(AudioConnection&)>& edit) {
    WebAudioServiceAccess::Edit(*service_, panel.id, edit);
  }
  // Sends one frame; the replies it caused, parsed.
  std::vector<Json> Say(const Panel& panel, const std::string& text) {
    // The call is made on the test's thread and the socket is read straight after, so this counts
    // on replies being sent before onMessage returns. take() hands over everything waiting, pushes
    // included, so a test has to drain earlier frames before it counts replies.
    service_->onMessage(panel.id, text);
    std::vector<Json> replies;
    for (const std::string& reply : panel.wire->take()) replies.push_back(Json::parse(reply));
    return replies;
  }
  // Uses EXPECT because a function with a return value cannot use ASSERT. Without a reply it
  // returns a null Json, so the caller's comparison fails as well instead of reading from an empty
  // vector.
  Json One(const Panel& panel, const std::string& text) {
    const auto replies = Say(panel, text);
    EXPECT_EQ(replies.size(), 1u) << text;
    return replies.empty() ? Json() : replies.front();
  }
  // The line must exist, as the result of FindPartyLine is used unchecked. The snapshot is taken
  // anew at each call, so calls before and after a frame show what it changed.
  PartyLineMembersSnapshot Members(std::uint32_t line) const { return lines_->FindPartyLine(line)->snapshot_members(); }
  // The key a panel listens under, valid once GiveAudio has set listenStream. The talker key is a
  // different one: the microphone's channel_key().
  static AudioChannelKey ListenKey(const Panel& panel) {
    return {MakeEntityKey(panel.listenStream, kEntityTypeWebRtcChannel), 0};
  }

  // The service is built on *configs_. Declared first, it is destroyed last of the fixture's
  // members.
  std::unique_ptr<orvex::EngineConfigs> configs_;
  std::shared_ptr<AudioChannelManager> channels_;
  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<PartyLineManager> lines_;
  std::shared_ptr<WebAudioService> service_;
  // Borrowed pointers to channels claimed from channels_. TearDown disables them while the manager
  // that handed them out is still alive.
  std::vector<AudioChannel*> mics_;
  orvex::testing::CapturingLogSink log_;
};

TEST(PanelProtocolFieldsTest, VolumeCurveConnectionReportAndEntityTypes) {
  // Equal steps of the slider are unequal steps in dB: the four quarters add 43, 19, 13 and 9 dB.
  // The result is a whole number, from -72 at the bottom to 12 at the top.
  const std::pair<double, int> curve[] = {{0, -72}, {0.25, -29}, {0.5, -10}, {0.75, 3}, {1, 12}};
  for (const auto& [volume, db] : curve) EXPECT_EQ(orvex::PartyLineVolumeDb(volume), db) << volume;

  // A report counts when it is an object with a boolean "relayed"; otherwise the whole of it is
  // rejected. The other members are judged one by one, and a bad one is dropped without losing the
  // rest: with protocol 7, rttMs -1 and lowLatency "yes" the report still parses as relayed. The
  // protocol is kept for relayed paths alone, so "udp" on a direct path comes out empty.
  struct Report {
    const char* json;
    bool parsed;
    bool relayed;
    const char* protocol;
    std::optional<double> rtt;
    std::optional<bool> low;
  } reports[] = {
      {R"({"relayed":true,"protocol":"udp","rttMs":12.5,"lowLatency":true})", true, true, "udp", 12.5, true},
      {R"({"relayed":false,"protocol":"udp","rttMs":0})", true, false, "", 0.0, std::nullopt},
      {R"({"relayed":true,"protocol":"quic","rttMs":60000.5})", true, true, "", std::nullopt, std::nullopt},
      {R"({"relayed":true,"protocol":7,"rttMs":-1,"lowLatency":"yes"})", true, true, "", std::nullopt, std::nullopt},
      {R"({"relayed":"true"})", false, false, "", std::nullopt, std::nullopt},
      {R"({"rttMs":5})", false, false, "", std::nullopt, std::nullopt},
      {R"([true])", false, false, "", std::nullopt, std::nullopt},
  };
  for (const Report& report : reports) {
    const auto path = orvex::ParseConnectionStats(Json::parse(report.json));
    ASSERT_EQ(path.has_value(), report.parsed) << report.json;
    // A rejected report has no value to look into, so the field checks below must not run for it.
    if (!path) continue;
    EXPECT_TRUE(path->known);
    EXPECT_EQ(path->relayed, report.relayed) << report.json;
    EXPECT_EQ(path->protocol, report.protocol) << report.json;
    EXPECT_EQ(path->rttMs, report.rtt) << report.json;
    EXPECT_EQ(path->lowLatency, report.low) << report.json;
  }
  // The range is 0 to 60000 ms with the upper end included, which is why 60000 passes here and
  // 60000.5 is dropped in the reports above. A number in quotes, a negative one and a missing
  // member ("e") all give no value.
  const Json figures = Json::parse(R"({"a":60000,"b":1e3,"c":"5","d":-0.1})");
  EXPECT_EQ(orvex::ReportedMs(figures, "a"), 60000.0);
  EXPECT_EQ(orvex::ReportedMs(figures, "b"), 1000.0);
  EXPECT_EQ(orvex::ReportedMs(figures, "c"), std::nullopt);
  EXPECT_EQ(orvex::ReportedMs(figures, "d"), std::nullopt);
  EXPECT_EQ(orvex::ReportedMs(figures, "e"), std::nullopt);

  // Known types pass through unchanged and the rest become 0. Among them is 17, which lies between
  // two accepted values, so the check is not a plain upper bound.
  const std::pair<std::int64_t, std::uint32_t> types[] = {{14, 14}, {18, 18}, {1, 1}, {16, 16}, {17, 0}, {0, 0}, {30, 0}, {-5, 0}};
  for (const auto& [in, out] : types) EXPECT_EQ(ServiceUtils::protoEntityTypeToEntityType(in), out) << in;
}

TEST_F(PanelProtocolTest, ErrorsAndTheDispatchOrder) {
  const Panel ann = Open("ann");
  const Panel bob = Open("bob", std::vector<std::uint32_t>{2});
  struct Case {
    const Panel* panel;
    const char* frame;
    const char* reply;  // nullptr: no reply
    // With nullptr the log is left unchecked for that row; it does not say that nothing is logged.
    const char* logged;
  } cases[] = {
      {&ann, "{}", nullptr, "Error processing signaling message: "},
      {&ann, "[1]", nullptr, "Error processing signaling message: "},
      {&ann, "{\"type\":", nullptr, "Error processing signaling message: "},
      {&ann, R"({"type":7})", nullptr, "Error processing signaling message: "},
      {&ann, R"({"type":"orvex.no_such_thing","id":1})", nullptr, nullptr},
      {&ann, R"({"type":"orvex.party_line_levels","enabled":"yes"})", nullptr, "Error processing signaling message: "},
      {&ann, R"({"type":"candidate"})", nullptr, "Error processing signaling message: "},
      {&ann, R"({"type":"orvex.join_party_line_talk","id":3.0})",
       R"({"error":"Web message 'orvex.join_party_line_talk' expected integer field 'id'","status":"error","type":"orvex.join_party_line_talk"})",
       "Web message 'orvex.join_party_line_talk' expected integer field 'id'"},
      {&ann, R"({"type":"orvex.join_party_line_listen","id":4294967297})",
       R"({"error":"Web message 'orvex.join_party_line_listen' expected integer field 'id'","status":"error","type":"orvex.join_party_line_listen"})",
       nullptr},
      {&ann, R"({"type":"orvex.join_party_line_listen","id":-1})",
       R"({"error":"Web message 'orvex.join_party_line_listen' expected integer field 'id'","status":"error","type":"orvex.join_party_line_listen"})",
       nullptr},
      {&ann, R"({"type":"orvex.leave_party_line_talk"})",
       R"({"error":"Web message 'orvex.leave_party_line_talk' expected integer field 'id'","status":"error","type":"orvex.leave_party_line_talk"})",
       nullptr},
      {&ann, R"({"type":"orvex.leave_party_line_listen","id":"1"})",
       R"({"error":"Web message 'orvex.leave_party_line_listen' expected integer field 'id'","status":"error","type":"orvex.leave_party_line_listen"})",
       nullptr},
      {&ann, R"({"type":"orvex.get_party_line_members","id":1.5})",
       R"({"error":"Web message 'orvex.get_party_line_members' expected integer field 'id'","status":"error","type":"orvex.get_party_line_members"})",
       nullptr},
      {&ann, R"({"type":"orvex.set_party_line_volume","id":1})",
       R"({"error":"Web message 'orvex.set_party_line_volume' expected integer field 'id' and number field 'volume'","status":"error","type":"orvex.set_party_line_volume"})",
       nullptr},
      {&ann, R"({"type":"orvex.set_party_line_volume","id":1,"volume":1.01})",
       R"({"error":"Volume must be between 0.0 and 1.0","status":"error","type":"orvex.set_party_line_volume"})", nullptr},
      {&ann, R"({"type":"orvex.set_party_line_volume","id":1,"volume":0.5})",
       R"({"error":"No audio channel - connect audio first","status":"error","type":"orvex.set_party_line_volume"})", nullptr},
      {&ann, R"({"type":"orvex.monitor_stop"})",
       R"({"error":"Not a monitor connection","status":"error","type":"orvex.monitor_stop"})", nullptr},
      {&ann, R"({"type":"orvex.monitor_listen","entity_type":11,"session_id":1,"channel_index":0})",
       R"({"error":"Not a monitor connection","status":"error","type":"orvex.monitor_listen"})", nullptr},
      // Before the audio is up a join has nothing to join with.
      {&ann, R"({"type":"orvex.join_party_line_listen","id":1})",
       R"({"status":"error","type":"orvex.join_party_line_listen"})",
       "[JoinListen] ERROR: connection not ready for party line 1"},
      // Hidden lines are denied to every panel, restricted ones outside their allowance.
      {&ann, R"({"type":"orvex.join_party_line_talk","id":3})",
       R"({"error":"Not permitted to join this party line","id":3,"status":"error","type":"orvex.join_party_line_talk"})",
       "[JoinTalk] DENIED: peer "},
      {&bob, R"({"type":"orvex.join_party_line_listen","id":1})",
       R"({"error":"Not permitted to join this party line","id":1,"status":"error","type":"orvex.join_party_line_listen"})",
       " not permitted on party line 1"},
      {&bob, R"({"type":"orvex.get_party_line_members","id":1})",
       R"({"error":"Not permitted to view this party line","id":1,"status":"error","type":"orvex.get_party_line_members"})",
       nullptr},
      {&ann, R"({"type":"orvex.get_party_line_members","id":3})",
       R"({"error":"Not permitted to view this party line","id":3,"status":"error","type":"orvex.get_party_line_members"})",
       nullptr},
  };
  for (const Case& c : cases) {
    // Many rows expect the same text, so without this an entry from an earlier row would satisfy a
    // later one.
    log_.clear();
    const auto replies = Say(*c.panel, c.frame);
    if (c.reply) {
      // An ASSERT, since the next line indexes the first reply.
      ASSERT_EQ(replies.size(), 1u) << c.frame;
      EXPECT_EQ(replies[0].dump(), c.reply) << c.frame;
    } else {
      EXPECT_TRUE(replies.empty()) << c.frame << ": " << (replies.empty() ? "" : replies[0].dump());
    }
    if (c.logged) {
      EXPECT_TRUE(log_.any(c.logged)) << c.frame;
    }
    // None of these errors closes the connection, which is also what lets one panel serve so many
    // rows.
    EXPECT_EQ(c.panel->wire->closeCode(), 0) << c.frame;
  }
  // A monitor sign-in without a web-user service has no valid token: refused, closed.
  EXPECT_EQ(One(ann, R"({"type":"orvex.monitor_auth","token":"abc"})").dump(),
            R"({"error":"Invalid or expired monitor token","status":"error","type":"orvex.monitor_auth"})");
  // 1000 is the websocket code for a normal closure. This case comes after the table because it
  // closes ann's socket, and the table expects a close code of 0.
  EXPECT_EQ(ann.wire->closeCode(), 1000);
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kWarning, "[Monitor] Refused orvex.monitor_auth on connection "));
}

TEST_F(PanelProtocolTest, MonitorConnectionsAreServedOnlyTheirFrames) {
  const Panel monitor = Open("");
  // The connection is made a monitor by hand: signing in with a token needs the web-user service,
  // which the fixture leaves out.
  Edit(monitor, [](AudioConnection& c) {
    c.isMonitor = true;
    c.monitorLabel = "Studio A";
  });
  // The frames carry a valid id and still get one and the same refusal, so the monitor check comes
  // before each type's own handling. The reply names the type that was asked for.
  for (const char* type : {"orvex.party_line_levels", "orvex.get_party_lines", "orvex.join_party_line_talk",
                           "orvex.get_keys", "orvex.text_send", "orvex.mlkem_hello", "orvex.rmk"})
  {
    const Json refused{{"error", "Not available on a monitor connection"}, {"status", "error"}, {"type", type}};
    EXPECT_EQ(One(monitor, Json{{"type", type}, {"id", 1}}.dump()), refused);
  }
  // Transcripts and reports are served (a report answered as the page's heartbeat), and so is video.
  EXPECT_TRUE(Say(monitor, R"({"type":"orvex.party_line_transcripts"})").empty());
  // Panels get no answer in the case of a transcript subscription, but a report is answered even
  // on a monitor, with nothing of its content echoed.
  EXPECT_EQ(One(monitor, R"({"type":"orvex.connection_stats","relayed":false})").dump(),
            R"({"status":"success","type":"orvex.connection_stats"})");
  // The complaint about "mid" comes from the video frame's own field check, which shows that the
  // frame got past the monitor filter.
  EXPECT_EQ(One(monitor, R"({"type":"orvex.video_subscribe"})").dump(),
            R"({"error":"Web message 'orvex.video_subscribe' expected string field 'mid'","status":"error","type":"orvex.video_subscribe"})");
  // Stopping with nothing being listened to is a success, so a page may send it without knowing
  // its state.
  EXPECT_EQ(One(monitor, R"({"type":"orvex.monitor_stop"})").dump(), R"({"status":"success","type":"orvex.monitor_stop"})");
  // The echo: given members as they came, gain 0 when absent.
  EXPECT_EQ(One(monitor, R"({"type":"orvex.monitor_listen","entity_type":11,"session_id":-1,"channel_index":0})").dump(),
            R"({"channel_index":0,"entity_type":11,"error":"orvex.monitor_listen expects integer entity_type, session_id and channel_index (0 or more), and a number gain in dB","gain":0,"session_id":-1,"status":"error","type":"orvex.monitor_listen"})");
  // 2147483648 is 2^31, one more than a signed 32-bit channel index can hold, so it is refused and
  // not turned negative.
  EXPECT_EQ(One(monitor, R"({"type":"orvex.monitor_listen","entity_type":11,"session_id":4,"channel_index":2147483648,"gain":-6})")["status"],
            "error");
  // A session id past 32 bits names no channel: it is not wrapped onto session 4.
  EXPECT_EQ(One(monitor, R"({"type":"orvex.monitor_listen","entity_type":11,"session_id":4294967300,"channel_index":0})")["error"],
            "orvex.monitor_listen expects integer entity_type, session_id and channel_index (0 or more), and a number gain in dB");
  // The fields are valid now, so the next check answers: the connection has no listen stream yet.
  // The order is fields, then readiness, then the search for the channel.
  EXPECT_EQ(One(monitor, R"({"type":"orvex.monitor_listen","entity_type":11,"session_id":4,"channel_index":0})").dump(),
            R"({"channel_index":0,"entity_type":11,"error":"Connection not ready","gain":0,"session_id":4,"status":"error","type":"orvex.monitor_listen"})");
  // A listen stream id is enough to count as ready. No channel was made for session 4, so the
  // request now fails at the lookup.
  Edit(monitor, [](AudioConnection& c) { c.listenStreamId = 77; });
  EXPECT_EQ(One(monitor, R"({"type":"orvex.monitor_listen","entity_type":11,"session_id":4,"channel_index":0,"gain":-3.5})")["error"],
            "No such audio channel");
  EXPECT_TRUE(log_.any("[Monitor] 'Studio A' (connection "));
  EXPECT_TRUE(log_.any(") could not listen to entity type 11 session 4 channel 0 at -3.5 dB"));
  // A failed listen must leave the flag down. monitorStop below relies on it to stay silent and
  // not report the end of something that never began.
  EXPECT_FALSE(service_->connection(monitor.id)->monitorListening);
  log_.clear();
  service_->monitorStop(monitor.id);
  EXPECT_FALSE(log_.any("stopped listening"));
  // The connection id and the listen stream id both lead to the same label, because a session seen
  // elsewhere may be either of the two. Without a label the name is plain "Admin monitor".
  EXPECT_EQ(service_->sessionUsers().at(monitor.id), "Admin monitor (Studio A)");
  EXPECT_EQ(service_->sessionUsers().at(77), "Admin monitor (Studio A)");
}

TEST_F(PanelProtocolTest, JoinLeaveAndVolumeWithTheAudioUp) {
  Panel ann = Open("ann", std::nullopt, true);
  Panel bob = Open("bob", std::vector<std::uint32_t>{2}, true);
  const AudioChannelKey annTalker = ann.mic->channel_key();
  EXPECT_EQ(One(ann, R"({"type":"orvex.join_party_line_listen","id":1})").dump(),
            R"({"id":1,"status":"success","type":"orvex.join_party_line_listen"})");
  EXPECT_EQ(One(ann, R"({"type":"orvex.join_party_line_talk","id":1})").dump(),
            R"({"id":1,"status":"success","type":"orvex.join_party_line_talk"})");
  // The manager's view of the line, checked next to the service's own sets below. A join has to
  // update both, with the microphone's key as talker and the listen stream's key as listener.
  auto members = Members(1);
  ASSERT_EQ(members.talkers.size(), 1u);
  EXPECT_EQ(members.talkers[0], annTalker);
  ASSERT_EQ(members.listeners.size(), 1u);
  EXPECT_EQ(members.listeners[0].first, ListenKey(ann));
  EXPECT_EQ(service_->connection(ann.id)->listenLines, (std::unordered_set<std::uint32_t>{1}));
  EXPECT_EQ(service_->connection(ann.id)->talkLines, (std::unordered_set<std::uint32_t>{1}));

  // The volume curve reaches the listener's level.
  for (const auto& [volume, db] : std::vector<std::pair<const char*, int>>{{"0", -72}, {"1", 12}, {"0.75", 3}}) {
    // The volume is spliced in as bare text, so "0" and "1" arrive as JSON integers and "0.75" as
    // a fraction. Both kinds must be accepted as a number.
    EXPECT_EQ(One(ann, std::string(R"({"type":"orvex.set_party_line_volume","id":1,"volume":)") + volume + "}").dump(),
              R"({"status":"success","type":"orvex.set_party_line_volume"})");
    // The second half of a listener entry is its level in dB, so 0.75 has to arrive as 3.
    EXPECT_EQ(Members(1).listeners[0].second, db) << volume;
  }
  // A line it does not listen to: success, nothing changes.
  EXPECT_EQ(One(ann, R"({"type":"orvex.set_party_line_volume","id":2,"volume":1})")["status"], "success");
  // Setting a volume must not make the panel a listener as a side effect.
  EXPECT_TRUE(Members(2).listeners.empty());

  // A line that does not exist: the manager refuses an unrestricted panel, a restricted one is denied.
  EXPECT_EQ(One(ann, R"({"type":"orvex.join_party_line_listen","id":99})").dump(),
            R"({"status":"error","type":"orvex.join_party_line_listen"})");
  EXPECT_TRUE(log_.any("[JoinListen] ERROR: PartyLineManager::JoinListen returned false for party line 99"));
  // The allowance is checked before the manager is asked, so bob gets the permission text where
  // ann, unrestricted, gets the manager's bare failure without an "error" member.
  EXPECT_EQ(One(bob, R"({"type":"orvex.join_party_line_listen","id":99})")["error"], "Not permitted to join this party line");

  // A role with keys talks only where a key talks.
  auto keys = std::make_shared<PanelKeySet>();
  keys->roleKeys = true;
  PanelKeyDef listenKey;
  listenKey.id = 1;
  PanelKeyTarget line;
  line.partyLineId = 2;
  listenKey.listen.push_back(line);
  keys->keys.push_back(listenKey);
  // The set is put on a connection that is already open, so the next join has to be judged by the
  // current set and not by what held at sign-in.
  Edit(bob, [&](AudioConnection& c) { c.keySet = keys; });
  EXPECT_EQ(One(bob, R"({"type":"orvex.join_party_line_talk","id":2})").dump(),
            R"({"error":"Not permitted to join this party line","id":2,"status":"error","type":"orvex.join_party_line_talk"})");
  EXPECT_EQ(One(bob, R"({"type":"orvex.join_party_line_listen","id":2})")["status"], "success");

  EXPECT_EQ(One(ann, R"({"type":"orvex.leave_party_line_listen","id":1})").dump(),
            R"({"id":1,"status":"success","type":"orvex.leave_party_line_listen"})");
  // Leaving twice is an error, and that reply carries no id, unlike the successful one.
  EXPECT_EQ(One(ann, R"({"type":"orvex.leave_party_line_listen","id":1})").dump(),
            R"({"status":"error","type":"orvex.leave_party_line_listen"})");
  EXPECT_EQ(One(ann, R"({"type":"orvex.leave_party_line_talk","id":1})")["status"], "success");
  EXPECT_TRUE(Members(1).talkers.empty());
  EXPECT_TRUE(Members(1).listeners.empty());
  // The service's record has to empty along with the manager's members.
  EXPECT_TRUE(service_->connection(ann.id)->talkLines.empty());
}

TEST_F(PanelProtocolTest, AJoinWhoseAccessIsRevokedMeanwhileIsUndone) {
  // A role with keys, none of which talks on line 1.
  auto listenOnly = std::make_shared<PanelKeySet>();
  listenOnly->roleKeys = true;
  PanelKeyDef listenKey;
  listenKey.id = 1;
  PanelKeyTarget target;
  target.partyLineId = 1;
  listenKey.listen.push_back(target);
  listenOnly->keys.push_back(listenKey);
  const struct {
    const char* what;
    bool talk;
    std::function<void(const Panel&)> revoke;  // run inside the join
  } rows[] = {
      {"the user revoked", false, [&](const Panel&) { service_->revokeUser("ann", ""); }},
      {"the keys no longer talking there", true,
       [&](const Panel& panel) { Edit(panel, [&](AudioConnection& c) { c.keySet = listenOnly; }); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new panel for each row, since the first row revokes the user it was signed in as.
    Panel ann = Open("ann", std::nullopt, true);
    // The access goes while the manager adds her (its member subscribers run inside the join).
    bool revoked = false;
    // The callback runs on the joining thread in the middle of the join, after the first
    // permission check. That places the loss of access exactly in the gap the second check has to
    // cover, without a race between threads.
    const auto subscriber = lines_->RegisterPartyLineMembersSubscriber(1, [&](std::uint32_t) {
      // Taking the access away and undoing the join change the members too and may call back here.
      // The flag is set before revoke runs, so the access is taken once and the callback does not
      // recurse.
      if (revoked) return;
      revoked = true;
      row.revoke(ann);
    });
    const std::string type = row.talk ? "orvex.join_party_line_talk" : "orvex.join_party_line_listen";
    EXPECT_EQ(One(ann, R"({"type":")" + type + R"(","id":1})"),
              (Json{{"error", "Not permitted to join this party line"}, {"id", 1}, {"status", "error"}, {"type", type}}));
    // The callback holds references to locals of this loop pass, so it has to be gone before they
    // are.
    lines_->UnregisterPartyLineMembersSubscriber(subscriber);
    // Without this the case could pass on an ordinary refusal in which the subscriber never ran.
    EXPECT_TRUE(revoked);
    // "revoked mid-join" sets this refusal apart from the one given up front, which is logged as
    // "DENIED: peer".
    EXPECT_TRUE(log_.any(row.talk ? "[JoinTalk] DENIED (revoked mid-join): peer " : "[JoinListen] DENIED (revoked mid-join): peer "));
    // The undo has to clear both sides: the line's members in the manager and the line sets of the
    // connection. Leftovers on either side would let a panel without access keep hearing or
    // talking, or be listed on the line.
    EXPECT_TRUE(Members(1).listeners.empty());
    EXPECT_TRUE(Members(1).talkers.empty());
    EXPECT_TRUE(service_->connection(ann.id)->listenLines.empty());
    EXPECT_TRUE(service_->connection(ann.id)->talkLines.empty());
  }
}

// A line taken away and made again (an administrator's removal and add, a
// configuration that replaces it) has none of its old members: a panel that
// was on it is told it left, and when it joins again it is put on the new
// line, not answered as if it were still there.
TEST_F(PanelProtocolTest, AJoinOfALineMadeAgainPutsThePanelOnIt) {
  Panel ann = Open("ann", std::nullopt, true);
  // The line alone, or every line at once.
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "every line torn down" : "the line removed");
    for (const char* type : {"orvex.join_party_line_listen", "orvex.join_party_line_talk"})
      EXPECT_EQ(One(ann, std::string(R"({"type":")") + type + R"(","id":1})")["status"], "success") << type;
    ASSERT_TRUE(all ? lines_->TeardownAllPartyLines() : lines_->RemovePartyLine(1));
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(1, "Alpha", "Main", {"crew"}), {}));
    // The panel, which still lists the line, is told it is off it.
    std::multiset<std::string> told;
    // A multiset leaves the order of the two notices open but still fails on a duplicate or an
    // extra frame. The notices have the same form as replies to a leave, so a page can handle both
    // alike.
    for (const std::string& frame : ann.wire->take()) told.insert(frame);
    EXPECT_EQ(told, (std::multiset<std::string>{R"({"id":1,"status":"success","type":"orvex.leave_party_line_listen"})",
                                                R"({"id":1,"status":"success","type":"orvex.leave_party_line_talk"})"}));
    service_->broadcastPartyLines();
    // The list just pushed has to be drained, or One() below would count it as a second reply to
    // the join.
    ann.wire->take();
    EXPECT_TRUE(Members(1).listeners.empty());
    // The connection's sets must be empty before the panel joins again. A line id left in them is
    // what could make the next join look like one already done.
    EXPECT_TRUE(service_->connection(ann.id)->listenLines.empty());
    EXPECT_TRUE(service_->connection(ann.id)->talkLines.empty());
    for (const char* type : {"orvex.join_party_line_listen", "orvex.join_party_line_talk"})
      EXPECT_EQ(One(ann, std::string(R"({"type":")") + type + R"(","id":1})")["status"], "success") << type;
    const auto members = Members(1);
    // Exactly one entry of each kind on the new line, under the panel's own keys: the second join
    // reached the manager and added her once.
    ASSERT_EQ(members.listeners.size(), 1u);
    EXPECT_EQ(members.listeners[0].first, ListenKey(ann));
    ASSERT_EQ(members.talkers.size(), 1u);
    EXPECT_EQ(members.talkers[0], ann.mic->channel_key());
  }
}

TEST_F(PanelProtocolTest, PartyLineListsLeaveOutHiddenLines) {
  const Panel ann = Open("ann");
  // Signed in but restricted to an empty allowance, which is not the same as having no allowance
  // given.
  const Panel none = Open("cy", std::vector<std::uint32_t>{});
  const Panel stranger = Open("");
  const Json all = One(ann, R"({"type":"orvex.get_party_lines"})");
  EXPECT_EQ(all.dump(),
            R"({"party_lines":[{"bridges":[],"categories":["crew"],"global":false,"id":1,"name":"Alpha","page":"Main","transcription":false},{"bridges":["Alpha"],"categories":[],"global":false,"id":2,"name":"Bravo","page":"","transcription":false}],"status":"success","type":"orvex.get_party_lines"})");
  const std::string empty =
      R"({"party_lines":[],"roleMessage":"No party lines are assigned to your role. Contact your administrator.","status":"success","type":"orvex.get_party_lines"})";
  EXPECT_EQ(One(none, R"({"type":"orvex.get_party_lines"})").dump(), empty);
  EXPECT_EQ(One(stranger, R"({"type":"orvex.get_party_lines"})").dump(), empty);
  // The count is taken after the hidden line is left out: three lines exist and two are sent.
  EXPECT_TRUE(log_.any("[sendClientPartyLines] sending 2 party line(s) (unrestricted)"));
  EXPECT_TRUE(log_.any("[sendClientPartyLines] sending 0 party line(s) (restricted to 0)"));
  // A push reaches the signed-in panels only.
  log_.clear();
  service_->broadcastPartyLines();
  EXPECT_EQ(ann.wire->take().size(), 1u);
  EXPECT_EQ(stranger.wire->take().size(), 0u);
  // The two are ann and cy. Being signed in is what counts, so cy gets the push although no line
  // is assigned to that role, and the stranger gets none.
  EXPECT_TRUE(log_.any("Pushed the party-line list to 2 browser peer(s)"));
}

TEST_F(PanelProtocolTest, LevelFramesAreSentWhenTheyChangeAndNeverShowHiddenLines) {
  Panel ann = Open("ann", std::nullopt, true);
  Panel bob = Open("bob", std::vector<std::uint32_t>{2}, true);
  const Panel quiet = Open("dan");
  service_->levelsTick();
  EXPECT_TRUE(ann.wire->take().empty());  // nobody subscribed
  // A frame without "enabled" subscribes, the same as true. Subscribing has no reply; the first
  // frame comes with the next tick.
  EXPECT_TRUE(Say(ann, R"({"type":"orvex.party_line_levels"})").empty());
  EXPECT_TRUE(Say(bob, R"({"type":"orvex.party_line_levels","enabled":true})").empty());
  // One() drains the join replies, so what the sockets hold after the tick is level frames alone.
  One(ann, R"({"type":"orvex.join_party_line_talk","id":1})");
  One(ann, R"({"type":"orvex.join_party_line_listen","id":1})");
  One(bob, R"({"type":"orvex.join_party_line_listen","id":2})");
  // Someone talks on the hidden line too.
  ASSERT_TRUE(lines_->JoinTalk(3, {MakeEntityKey(12, kEntityTypeInboundChannel), 0}, 0, -1, {}));
  service_->levelsTick();
  const auto annFrames = ann.wire->take();
  ASSERT_EQ(annFrames.size(), 1u);
  EXPECT_EQ(annFrames[0],
            R"({"levels":[{"db":-72.0,"id":1,"listeners":1,"talkers":1},{"db":-72.0,"id":2,"listeners":1,"talkers":0}],"status":"success","type":"orvex.party_line_levels"})");
  const auto bobFrames = bob.wire->take();
  ASSERT_EQ(bobFrames.size(), 1u);
  EXPECT_EQ(bobFrames[0],
            R"({"levels":[{"db":-72.0,"id":2,"listeners":1,"talkers":0}],"status":"success","type":"orvex.party_line_levels"})");
  EXPECT_TRUE(quiet.wire->take().empty());
  // Unchanged: not sent again; after a tick unsubscribed, sent again.
  service_->levelsTick();
  EXPECT_TRUE(ann.wire->take().empty());
  Say(ann, R"({"type":"orvex.party_line_levels","enabled":false})");
  service_->levelsTick();
  EXPECT_TRUE(ann.wire->take().empty());
  Say(ann, R"({"type":"orvex.party_line_levels","enabled":true})");
  service_->levelsTick();
  EXPECT_EQ(ann.wire->take().size(), 1u);
}

TEST_F(PanelProtocolTest, TheLevelsThreadTicksAtItsInjectedPeriod) {
  // Replaces the fixture's service with one that ticks every 5 ms. The period runs in real time,
  // as the fake clock never moves here. Panels belong to the service that accepted them, so ann is
  // opened after the swap.
  service_ = std::make_shared<WebAudioService>(*configs_, outbound_, channels_, lines_, nullptr, FakeNow, 5ms);
  const Panel ann = Open("ann");
  Say(ann, R"({"type":"orvex.party_line_levels"})");
  std::vector<std::string> frames;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    // take() empties the socket, so the frames are gathered over the polls. Otherwise one seen in
    // the last poll would be lost to the check below.
    for (auto& frame : ann.wire->take()) frames.push_back(std::move(frame));
    return !frames.empty();
  }, 2s));
  EXPECT_EQ(Json::parse(frames[0])["type"], "orvex.party_line_levels");
  // A catalogue change is pushed by a later tick.
  ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(5, "Echo", "", {}), {}));
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    // Level frames may lie between, so the loop looks for the type and skips the others.
    for (const auto& frame : ann.wire->take())
      if (Json::parse(frame)["type"] == "orvex.get_party_lines") return true;
    return false;
  }, 2s));
  // Pushing the list takes the flag down again, so later ticks do not push the same list.
  EXPECT_FALSE(service_->partyLinesDirty());
}

TEST_F(PanelProtocolTest, ReloadHoldsThePushesAndTheCatalogueMarksThemDirty) {
  const Panel ann = Open("ann");
  // Gets an initial push out of the way, so that the flag checked below can come only from the
  // line added next.
  service_->levelsTick();
  ann.wire->take();
  ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(4, "Delta", "", {}), {}));
  ASSERT_TRUE(service_->partyLinesDirty());
  service_->beginReload();
  // A tick during a reload neither pushes nor clears the flag. The change is held back, not lost,
  // and is still marked when the reload ends.
  service_->levelsTick();
  EXPECT_TRUE(service_->partyLinesDirty());
  service_->endReload();
}

// Party-line transcript events as the transcription manager publishes and
// keeps them.
audio_worker::PartyLineTranscriptEvent TranscriptSegment(std::uint32_t line, std::uint64_t id, bool final,
                                                         std::int64_t at) {
  audio_worker::PartyLineTranscriptEvent event;
  auto* segment = event.mutable_segment();
  segment->set_party_line_id(line);
  // Speaker core, session and segment id together make the key in the panel's frame: core 2,
  // session 9 and segment 5 give "2:9:5". A partial and its final text share the id, and so the
  // key.
  segment->set_speaker_core_id(2);
  segment->set_speaker("ann");
  segment->mutable_segment()->set_session_id(9);
  segment->mutable_segment()->set_segment_id(id);
  segment->mutable_segment()->set_is_final(final);
  segment->mutable_segment()->set_text("minute " + std::to_string(id));
  segment->mutable_segment()->set_start_unix_ms(at);
  // Each segment lasts 1.5 s: one starting at 1699999700000 ends at 1699999701500.
  segment->mutable_segment()->set_end_unix_ms(at + 1500);
  return event;
}

TEST_F(PanelProtocolTest, TranscriptsReachTheirSubscribersAndCatchUpFiveMinutes) {
  // The backlog's clock stands still: line 1's fifth minute lies a second
  // inside the five caught up, however long a loaded host takes from here to
  // the panel's request.
  orvex::stt::PartyLineTranscriptionManager::Clocks still;
  // The frozen clock reads one hour, which leaves room for segments restored as up to ten minutes
  // old.
  still.steady_ns = [] { return std::int64_t{3'600'000'000'000}; };
  auto manager = std::make_shared<orvex::stt::PartyLineTranscriptionManager>(
      orvex::stt::PartyLineTranscriptionManager::Dependencies{}, still);
  audio_worker::PartyLineTranscription on;
  on.set_enabled(true);
  // The manager's own thread publishes each line's first status. The panels
  // subscribe once it has, or that status would come among the frames the
  // case counts (it did on two busy CPUs).
  std::mutex statuses_mutex;
  std::set<std::uint32_t> statuses;
  // The callback runs on the manager's thread while the test waits, hence the mutex around the set
  // here and in the wait. A set counts each line once, however many statuses it publishes.
  const std::uint64_t listener = manager->AddListener([&](const audio_worker::PartyLineTranscriptEvent& event) {
    std::lock_guard hold(statuses_mutex);
    if (event.has_status()) statuses.insert(event.status().party_line_id());
  });
  for (std::uint32_t line : {1u, 2u, 3u}) manager->Configure(line, on);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    std::lock_guard hold(statuses_mutex);
    return statuses.size() == 3;
  }, 10s));
  // The listener refers to locals of this test and has done its work, so it is removed before
  // publishing begins.
  manager->RemoveListener(listener);
  // Line 1 was transcribed for the last ten minutes: one segment a minute,
  // each kept a second after it began.
  const std::int64_t nowMs = 1'700'000'000'000;
  // Oldest first, with the age as the second argument. Minute 5 is 5 * 60000 - 1000 = 299000 ms
  // old, just inside the 300000 ms caught up; minute 6, at 359000 ms, is outside.
  for (int minute = 10; minute >= 1; --minute)
    manager->Restore(TranscriptSegment(1, static_cast<std::uint64_t>(minute), true, nowMs - minute * 60000LL),
                     minute * 60000LL - 1000);
  service_->setPartyLineTranscriptions(manager);
  const Panel ann = Open("ann");
  const Panel bob = Open("bob", std::vector<std::uint32_t>{2});
  const Panel finals = Open("eve");
  const auto frames = Say(ann, R"({"type":"orvex.party_line_transcripts"})");
  // Line 1's status and its last five minutes, line 2's status; never hidden line 3.
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[0].dump(), R"({"id":1,"state":"ready","talkers":0,"type":"orvex.party_line_transcription"})");
  EXPECT_EQ(frames[1].dump(),
            R"({"end_ms":1699999701500,"final":true,"id":1,"key":"2:9:5","speaker":"ann","start_ms":1699999700000,"text":"minute 5","type":"orvex.party_line_transcript"})");
  // The backlog comes oldest first, so minute 5 opens it and minute 1 closes it.
  EXPECT_EQ(frames[5]["text"], "minute 1");
  EXPECT_EQ(frames[6].dump(), R"({"id":2,"state":"ready","talkers":0,"type":"orvex.party_line_transcription"})");
  EXPECT_EQ(Say(bob, R"({"type":"orvex.party_line_transcripts","partials":true})").size(), 1u);
  // The backlog holds final segments only, so refusing partials takes nothing from it.
  EXPECT_TRUE(Say(finals, R"({"type":"orvex.party_line_transcripts","partials":false})").size() == 7u);

  manager->Publish(TranscriptSegment(1, 40, false, nowMs));
  // Ann's request did not mention partials, and leaving that out means she gets them.
  EXPECT_EQ(ann.wire->take().size(), 1u);
  EXPECT_TRUE(finals.wire->take().empty());
  EXPECT_TRUE(bob.wire->take().empty());
  auto final = TranscriptSegment(1, 40, true, nowMs);
  final.mutable_segment()->mutable_segment()->set_has_confidence(true);
  final.mutable_segment()->mutable_segment()->set_confidence(0.5f);
  final.mutable_segment()->mutable_segment()->set_language("en");
  manager->Publish(final);
  const auto finalFrames = finals.wire->take();
  ASSERT_EQ(finalFrames.size(), 1u);
  // 0.5 has an exact float value, so the trip through the float field and JSON can be compared for
  // equality.
  EXPECT_EQ(Json::parse(finalFrames[0])["confidence"], 0.5);
  EXPECT_EQ(Json::parse(finalFrames[0])["language"], "en");
  EXPECT_EQ(ann.wire->take().size(), 1u);
  // What is said on a hidden line reaches no panel.
  manager->Publish(TranscriptSegment(3, 41, true, nowMs));
  EXPECT_TRUE(ann.wire->take().empty());
  // Line 2 goes off here; another core's status of it is then dropped.
  manager->Forget(2);
  // at() throws on an empty vector, so a missing frame fails the test instead of reading past the
  // end.
  EXPECT_EQ(Json::parse(bob.wire->take().at(0))["state"], "off");
  audio_worker::PartyLineTranscriptEvent status;
  status.mutable_status()->set_party_line_id(2);
  // A status that carries another core's id is dropped, because the line is off on this core. The
  // same status with core id 0 further down is passed on; its state was never set, which the frame
  // shows as "unknown".
  status.mutable_status()->set_core_id(4);
  status.mutable_status()->set_error("far away");
  manager->Publish(status);
  EXPECT_TRUE(bob.wire->take().empty());
  status.mutable_status()->set_core_id(0);
  manager->Publish(status);
  EXPECT_EQ(Json::parse(bob.wire->take().at(0)).dump(),
            R"({"error":"far away","id":2,"state":"unknown","talkers":0,"type":"orvex.party_line_transcription"})");
  // Detached, the panel hears nothing more of the manager.
  ann.wire->take();
  service_->setPartyLineTranscriptions(nullptr);
  manager->Publish(TranscriptSegment(1, 42, true, nowMs));
  EXPECT_TRUE(ann.wire->take().empty());
}

LineMemberContext Context() {
  LineMemberContext context;
  // Maps session ids to the connection they belong to. 5000 is ann's listen stream on connection
  // 100, so her two sessions can be folded into one row.
  context.sessionConnections = {{100, 100}, {5000, 100}, {101, 101}, {102, 102}};
  context.connectionNames = {{100, "ann"}, {101, "Signing in"}, {102, "Admin monitor"}};
  // Only connection 100 has a user. 101 and 102 have a display name and nothing that could serve
  // as a lasting identity.
  context.connectionUsers = {{100, "ann"}};
  context.onlineUsers = {"ann"};
  // "zed" has the role without being online, so he has to appear as an offline row.
  context.roleMembers = {"ann", "zed"};
  context.viewerUser = "ann";
  context.viewerConnection = 100;
  return context;
}

AudioChannelKey Key(std::uint32_t session, std::uint32_t type, std::int32_t index = 0) {
  return {MakeEntityKey(session, type), index};
}

// Returns a pointer into the vector, valid until the rows change, or nullptr for a name that is
// not listed.
const LineMemberRow* Find(const std::vector<LineMemberRow>& rows, const std::string& name) {
  for (const LineMemberRow& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}

TEST(LineMemberRowsTest, EveryMemberOnceWithItsFlags) {
  PartyLineMembersSnapshot snapshot;
  // ann's microphone talks and her listen stream listens; an unbound browser
  // and a monitor listen; an inbound stream talks, another only listens; a
  // mesh channel is left out.
  snapshot.talkers = {Key(100, 14), Key(12, 9), Key(12, 9, 1), Key(0x70000001, 8)};
  snapshot.listeners = {{Key(5000, 14), 0}, {Key(101, 14), 0}, {Key(102, 14), 0}, {Key(13, 9), 0}};
  const auto rows = WebAudioService::lineMemberRows(snapshot, Context());
  // Eight entries go in and six rows come out. The mesh channel is dropped, ann's two sessions
  // become one row, as do the two channels of stream 12, and that leaves five; zed, who is on no
  // channel, is added from the role.
  ASSERT_EQ(rows.size(), 6u);
  const LineMemberRow* ann = Find(rows, "ann");
  ASSERT_NE(ann, nullptr);
  EXPECT_TRUE(ann->talking && ann->listening && ann->online && ann->you && ann->active);
  // Member keys name whoever a volume is stored for: "u:" and the user for people, "e:", entity
  // type and session for streams.
  EXPECT_EQ(ann->memberKey, "u:ann");
  // Nobody adjusts their own volume, so the viewer's row is fixed.
  EXPECT_FALSE(ann->adjustable);
  const LineMemberRow* signing = Find(rows, "Signing in");
  ASSERT_NE(signing, nullptr);
  EXPECT_EQ(signing->kind, "user");
  EXPECT_EQ(signing->userId, "");
  // Without a user there is no lasting key to store a volume under, so the row cannot be adjusted
  // either.
  EXPECT_EQ(signing->memberKey, "");
  EXPECT_FALSE(signing->adjustable);
  ASSERT_NE(Find(rows, "Admin monitor"), nullptr);
  const LineMemberRow* zed = Find(rows, "zed");
  ASSERT_NE(zed, nullptr);
  EXPECT_FALSE(zed->online);
  // A person can be set up in advance: zed is adjustable while offline.
  EXPECT_TRUE(zed->adjustable);
  const LineMemberRow* talker = Find(rows, "Inbound stream 12");
  ASSERT_NE(talker, nullptr);
  EXPECT_EQ(talker->kind, "stream");
  EXPECT_EQ(talker->memberKey, "e:9:12");
  EXPECT_TRUE(talker->adjustable);
  const LineMemberRow* listener = Find(rows, "Inbound stream 13");
  ASSERT_NE(listener, nullptr);
  // A stream that only listens makes no sound on the line, so there is no volume to adjust.
  EXPECT_FALSE(listener->adjustable);
  EXPECT_EQ(FallbackMemberName(Key(3, 13)), "SIP call 3");
  // A type without a name of its own falls back to "Channel" and the session id.
  EXPECT_EQ(FallbackMemberName(Key(3, 40)), "Channel 3");
  EXPECT_EQ(std::string(MemberKindOf(10)), "file");
}

TEST(LineMemberRowsTest, OtherCoresMergeIntoTheListAndRowsSort) {
  LineMemberContext context = Context();
  context.roleMembers = {"ann", "kim"};
  // With an empty snapshot the rows come from the role alone: ann and kim, neither of them on the
  // line.
  std::vector<LineMemberRow> rows = WebAudioService::lineMemberRows({}, context);
  WebAudioService::MeshMembers members(4);
  members[0].set_kind("user");
  members[0].set_user_id("kim");
  members[0].set_online(true);
  members[0].set_talking(true);
  members[0].set_core_id(2);
  members[0].set_core_name("North");
  // The same user reported by two cores, 4 and 5, and listening on the second one only. The two
  // must end as one row that keeps the first core's name and takes the listening flag from the
  // other.
  for (int i : {1, 2}) {
    members[i].set_kind("user");
    members[i].set_user_id("lou");
    members[i].set_online(true);
    members[i].set_listening(i == 2);
    members[i].set_core_id(3 + i);
  }
  members[3].set_user_id("tone-box");
  members[3].set_core_id(3);
  members[3].set_member_key("e:11:4");
  members[3].set_channel(1);
  WebAudioService::mergeRemoteMembers(rows, members);
  // Ann and kim were there already, and the four remote entries add two rows: kim's goes into her
  // existing row and lou's two are joined.
  ASSERT_EQ(rows.size(), 4u);
  const LineMemberRow* kim = Find(rows, "kim");
  ASSERT_NE(kim, nullptr);
  EXPECT_TRUE(kim->online && kim->talking && kim->active);
  EXPECT_EQ(kim->core, "North");
  const LineMemberRow* lou = Find(rows, "lou");
  ASSERT_NE(lou, nullptr);
  // No core name was sent, so the id is used to make one.
  EXPECT_EQ(lou->core, "Core 4");
  EXPECT_TRUE(lou->listening);
  const LineMemberRow* box = Find(rows, "tone-box");
  ASSERT_NE(box, nullptr);
  // The entry has no kind set, which is shown as "other".
  EXPECT_EQ(box->kind, "other");
  EXPECT_EQ(box->core, "Core 3");
  // The remote key is prefixed with "m:" and the core id, so the same entity type and session on
  // another core cannot share a stored volume with it.
  EXPECT_EQ(box->memberKey, "m:3:e:11:4");
  EXPECT_TRUE(box->adjustable);
  EXPECT_EQ(box->volume, 0.75);

  const auto row = [](const char* name, const char* core, bool you, bool talking, bool online) {
    LineMemberRow made;
    made.name = name;
    made.core = core;
    made.you = you;
    made.talking = talking;
    made.online = online;
    return made;
  };
  const LineMemberRow you = row("zz", "", true, false, false), talking = row("b", "", false, true, false),
                      online = row("a", "", false, false, true), local = row("m", "", false, false, false),
                      remote = row("m", "Core 2", false, false, false);
  // Given in the reverse of the expected order, so each rule of the comparison has to act.
  std::vector<LineMemberRow> order{remote, local, online, talking, you};
  // The viewer comes first, then who talks, then who is online, then the name, and on equal names
  // the local row before the remote one. That is how "zz" gets ahead of "a".
  std::sort(order.begin(), order.end(), MemberRowBefore);
  std::vector<std::string> names;
  for (const auto& row : order) names.push_back(row.name + "/" + row.core);
  EXPECT_EQ(names, (std::vector<std::string>{"zz/", "b/", "a/", "m/", "m/Core 2"}));
}

TEST_F(PanelProtocolTest, MemberFramesShowHealthAndTheViewersVolumes) {
  Panel ann = Open("ann", std::nullopt, true);
  // Opens fay 19 s after ann, so that one later reading finds them on different sides of the 20 s
  // limit.
  fakeNowNs += std::chrono::nanoseconds(19s).count();
  const Panel young = Open("fay");
  const Panel signing = Open("");
  One(ann, R"({"type":"orvex.join_party_line_talk","id":1})");
  // The browser without a user is put on the line straight through the manager, under its
  // connection id, without a join frame of its own.
  ASSERT_TRUE(lines_->JoinListen(1, {MakeEntityKey(signing.id, kEntityTypeWebRtcChannel), 0}, 0, 0, -1, false, {}));
  // The volumes are kept per user in a store shared by the whole process, under the member keys of
  // the rows.
  key_states::Store::Instance().SetMemberVolumes("ann", {{"u:ann", 0.2}, {"u:fay", 0.4}});
  fakeNowNs += std::chrono::nanoseconds(6s).count();  // ann's connection is 25 s old, fay's 6 s
  const Json frame = One(ann, R"({"type":"orvex.get_party_line_members","id":1})");
  // Done before the first ASSERT, which could leave the test early and let the volumes reach later
  // tests.
  key_states::Store::Instance().ForgetUser("ann");
  ASSERT_EQ(frame["status"], "success") << frame.dump();
  // Fay has joined nothing and still has a row, as a member of the role who is online.
  ASSERT_EQ(frame["members"].size(), 3u) << frame.dump();
  const Json& first = frame["members"][0];
  EXPECT_EQ(first["name"], "ann");
  EXPECT_EQ(first["you"], true);
  EXPECT_EQ(first["talking"], true);
  EXPECT_EQ(first["adjustable"], false);
  // Ann's own row still shows the stored value, although she cannot adjust it.
  EXPECT_EQ(first["volume"], 0.2);
  EXPECT_EQ(first["audio"], "broken");  // still connecting after 20 s
  const Json& fay = frame["members"][1];
  EXPECT_EQ(fay["name"], "fay");
  EXPECT_EQ(fay["audio"], "connecting");
  EXPECT_EQ(fay["volume"], 0.4);
  EXPECT_EQ(fay["adjustable"], true);
  EXPECT_EQ(frame["members"][2]["name"], "Signing in");
  // Health is shown for users; a row without one leaves the member out, and a local row leaves out
  // the core.
  EXPECT_FALSE(frame["members"][2].contains("audio"));
  EXPECT_FALSE(frame["members"][2].contains("core"));
  (void)young;

  // The mesh form leaves out browsers without a user and has no "you".
  const auto mesh = service_->meshLineMembers(1);
  // Ann and fay remain. An unknown line gives an empty list and not an error.
  ASSERT_EQ(mesh.size(), 2u);
  for (const auto& member : mesh) EXPECT_FALSE(member.user_id().empty());
  EXPECT_TRUE(service_->meshLineMembers(99).empty());
  // A microphone's key is traced back to the signed-in user, while other sessions get the fallback
  // name of their type.
  EXPECT_EQ(service_->speakerName(ann.mic->channel_key()), "ann");
  EXPECT_EQ(service_->speakerName(Key(12, 9)), "Inbound stream 12");
}

TEST_F(PanelProtocolTest, ConnectionViewsAndPathReports) {
  Panel ann = Open("ann", std::nullopt, true);
  const Panel stranger = Open("");
  const Panel monitor = Open("");
  Edit(monitor, [](AudioConnection& c) { c.isMonitor = true; });
  Say(ann, R"({"type":"orvex.connection_stats","relayed":false})");
  // A path that is direct from the start is the normal case and is not logged.
  EXPECT_FALSE(log_.any("[WebAudioService] Panel connection "));
  Say(ann, R"({"type":"orvex.connection_stats","relayed":true,"protocol":"udp","rttMs":31,"jitterBufferMs":40})");
  Say(ann, R"({"type":"orvex.connection_stats","relayed":true,"protocol":"udp","rttMs":33})");
  // The second report differs in its round trip alone, and the path is logged when it changes, not
  // at each report. Pages report again and again, so the log would otherwise fill up.
  EXPECT_EQ(log_.matching("(ann) is relayed through TURN over udp").size(), 1u);
  Say(stranger, R"({"type":"orvex.connection_stats","relayed":true})");
  EXPECT_TRUE(log_.any("(not signed in) is relayed through TURN"));
  EXPECT_FALSE(log_.any("(not signed in) is relayed through TURN over"));
  Say(ann, R"({"type":"orvex.connection_stats","relayed":false})");
  EXPECT_TRUE(log_.any("(ann) is direct"));
  // The last report is the one the views below show: tls, 31 ms and a 40 ms jitter buffer.
  Say(ann, R"({"type":"orvex.connection_stats","relayed":true,"protocol":"tls","rttMs":31,"jitterBufferMs":40,"lowLatency":false})");

  const ConnectionCounts counts = service_->connectionCounts();
  // All three connections count as browsers, the monitor included. Two are relayed, ann and the
  // stranger, so that count does not depend on being signed in.
  EXPECT_EQ(counts.browserConnections, 3u);
  EXPECT_EQ(counts.authenticatedConnections, 1u);
  EXPECT_EQ(counts.monitorConnections, 1u);
  EXPECT_EQ(counts.relayedConnections, 2u);
  const auto sessions = service_->panelSessions();
  // Only signed-in panels make a session; the stranger and the monitor are left out.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].user, "ann");
  EXPECT_EQ(sessions[0].connectionId, ann.id);
  // Talking runs under the connection id and listening under the separate stream id, so both are
  // needed to match a session to its channels.
  EXPECT_EQ(sessions[0].talkSessionId, ann.id);
  EXPECT_EQ(sessions[0].listenSessionId, ann.listenStream);
  EXPECT_EQ(sessions[0].roleId, 7u);
  EXPECT_TRUE(sessions[0].relayed);
  EXPECT_EQ(sessions[0].relayProtocol, "tls");
  EXPECT_EQ(sessions[0].roundTripMs, 31.0);
  EXPECT_EQ(sessions[0].path.jitterBufferMs, 40.0);
  // Compares an optional with false, so a missing value fails here too: the page did report it, as
  // false.
  EXPECT_EQ(sessions[0].path.lowLatency, false);
  EXPECT_FALSE(sessions[0].coreReceiveMs.has_value());
  const auto users = service_->sessionUsers();
  EXPECT_EQ(users.at(ann.id), "ann");
  EXPECT_EQ(users.at(ann.listenStream), "ann");
  EXPECT_EQ(users.at(monitor.id), "Admin monitor");
  // A connection without a user has no entry at all, not one with an empty name.
  EXPECT_EQ(users.count(stranger.id), 0u);
}

TEST_F(PanelProtocolTest, AFloodOfBadFramesIsBoundedInTheLogAndOthersAreServed) {
  const Panel noisy = Open("ann");
  const Panel other = Open("bob", std::vector<std::uint32_t>{2});
  // Three kinds of bad frame take turns: one without a type, one whose number is too large for a
  // double and fails in the parser, and one whose integer exceeds 64 bits, is read as floating
  // point and is refused as an id. The fake clock stands still, so all 10000 arrive at the same
  // instant.
  for (int i = 0; i < 10000; ++i) {
    service_->onMessage(noisy.id, i % 3 == 0   ? "{}"
                                  : i % 3 == 1 ? R"({"type":"orvex.join_party_line_talk","id":1e400})"
                                               : R"({"type":"orvex.join_party_line_listen","id":123456789012345678901234567890})");
  }
  // The log is bounded well below one entry per frame, and the flood does not cost the panel its
  // connection.
  EXPECT_LT(log_.matching("").size(), 400u);
  EXPECT_EQ(noisy.wire->closeCode(), 0);
  EXPECT_EQ(One(other, R"({"type":"orvex.get_party_lines"})")["party_lines"].size(), 1u);
  // After a second has passed, the next bad frame brings out the summary of what was left out, so
  // the suppressed entries still leave a trace.
  fakeNowNs += std::chrono::nanoseconds(1s).count();
  service_->onMessage(noisy.id, "{}");
  EXPECT_TRUE(log_.any("[WebAudioService] Left out "));
}

}  // namespace web_audio_panel_protocol_test
