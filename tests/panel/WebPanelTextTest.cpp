// Texts on panel keys with fake websockets and a web-user service on a users
// file: which receiving keys a key reaches, delivery to other panels (plain
// and sealed), refusals, the rate window on an injected clock, the message
// ids, and the relay to and from other cores through a fake fan-out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "mesh/MeshIdentity.h"
#include "mesh/peer_calls/MeshText.h"
#include "mesh/relays/MeshPartyLines.h"
#include "partylines/PartyLineManager.h"
#include "panel/FakePanelSocket.h"
#include "panel/crypto/PanelFrameCrypto.h"
#include "panel/WebAudioService.h"
#include "panel/WebAudioServiceAccess.h"
#include "web_users/WebUserTestSupport.h"
#include "config/PartyLineConfig.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "web_user.pb.h"

namespace web_panel_text_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Panel = orvex::testing::FakePanel;
namespace pc = orvex::panel_crypto;

constexpr const char* kLineSevenUuid = "0c6e1f0a-7d3b-4c52-9a4e-5b8f2d7c7777";

PanelKeyTarget Line(std::uint32_t id) {
  PanelKeyTarget target;
  target.kind = PanelKeyTarget::Kind::partyLine;
  target.partyLineId = id;
  return target;
}
PanelKeyTarget User(const std::string& id) {
  PanelKeyTarget target;
  target.kind = PanelKeyTarget::Kind::user;
  target.userId = id;
  return target;
}
PanelKeyTarget Channel() {
  PanelKeyTarget target;
  target.kind = PanelKeyTarget::Kind::channel;
  target.channel.sessionId = 7;
  return target;
}
// The second argument is the textMessaging value and the last two are the talk and listen targets.
// A key built with one target list only talks; passing {} as talk makes it listen only.
PanelKeyDef Key(std::uint32_t id, std::int32_t texts, std::vector<PanelKeyTarget> talk,
                std::vector<PanelKeyTarget> listen = {}) {
  PanelKeyDef key;
  key.id = id;
  key.textMessaging = texts;
  key.talk = std::move(talk);
  key.listen = std::move(listen);
  return key;
}

// The matching rules on keys built by hand: off 0, send 1, receive 2, both 3.
TEST(TextRecipientKeysTest, ReceivingKeysOnTheSendersLineOrNamingEachOtherAreTaken) {
  PanelKeySet bob;
  bob.keys = {Key(1, 2, {}, {Line(7)}),      Key(2, 3, {Line(7)}),        Key(3, 1, {Line(7)}),
              Key(4, 0, {Line(7)}),          Key(5, 2, {}, {User("ann")}), Key(6, 2, {User("ann")}),
              Key(7, 2, {User("gus")}),      Key(8, 2, {Channel()}),      Key(9, 2, {Line(8)}, {Line(7)}),
              Key(2, 2, {}, {Line(7)})};
  struct Case {
    const char* what;
    PanelKeyDef sending;
    std::vector<std::uint32_t> keys;
  };
  const std::vector<Case> cases = {
      {"line 7, both", Key(70, 3, {Line(7)}), {1, 2, 9}},
      {"line 7, send", Key(70, 1, {Line(7)}), {1, 2, 9}},
      {"a key that only receives sends nothing", Key(70, 2, {Line(7)}), {}},
      {"texts off", Key(70, 0, {Line(7)}), {}},
      {"line 7 heard only, not talked to", Key(70, 3, {}, {Line(7)}), {}},
      {"naming bob: bob's keys naming ann, talk or listen", Key(70, 1, {User("bob")}), {5, 6}},
      {"naming bob only as a listen target", Key(70, 1, {}, {User("bob")}), {}},
      {"naming someone else", Key(70, 1, {User("gus")}), {}},
      {"a channel reaches nobody", Key(70, 3, {Channel()}), {}},
      {"line 8 and bob", Key(70, 3, {Line(8), User("bob")}), {5, 6, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WebAudioService::textRecipientKeys(c.sending, "ann", bob, "bob"), c.keys);
  }
  // Naming has to be mutual. The sending key names bob just as in the case above that yields 5 and
  // 6, but with zed as the sender no key of bob's names the other side, and the list is empty.
  EXPECT_EQ(WebAudioService::textRecipientKeys(Key(70, 1, {User("bob")}), "zed", bob, "bob"),
            std::vector<std::uint32_t>{})
      << "bob's keys name ann, not the sender zed";
}

TEST(TextIdsTest, IdsStartAtTheRunsMillisecondsTimes1024CappedTo43Bits) {
  // The cap is 2^43 - 1 milliseconds. Times 1024 that gives 2^53 - 1024, so ids counted up from
  // there have 1024 values before 2^53, the range in which a double still holds each integer
  // exactly.
  const std::int64_t cap = (std::int64_t{1} << 43) - 1;
  // Zero and negative times give 1, so no run starts at id 0. One millisecond gives 1024. The last
  // case shows that the limit must be applied before the multiplication, since INT64_MAX times
  // 1024 does not fit in 64 bits.
  const std::vector<std::pair<std::int64_t, std::uint64_t>> cases = {
      {-5, 1}, {0, 1}, {1, 1024}, {1767225600000, 1767225600000ull * 1024},
      {cap, std::uint64_t(cap) * 1024}, {cap + 1, std::uint64_t(cap) * 1024}, {INT64_MAX, std::uint64_t(cap) * 1024}};
  for (const auto& [ms, first] : cases) EXPECT_EQ(WebAudioService::firstTextId(ms), first) << ms;
}

TEST(PeerTextRequestTest, UsersAndSharedLinesAmongTheTalkTargetsAreListedOnce) {
  const WebAudioService::SharedLines shared{{7, "uuid-7"}, {9, ""}};
  struct Case {
    const char* what;
    PanelKeyDef key;
    std::vector<std::string> lines, users;
  };
  const std::vector<Case> cases = {
      {"a shared line", Key(1, 1, {Line(7)}), {"uuid-7"}, {}},
      {"lines without a mesh id and channels", Key(1, 1, {Line(8), Line(9), Channel()}), {}, {}},
      {"listen targets do not count", Key(1, 1, {}, {Line(7), User("bob")}), {}, {}},
      {"twice each", Key(1, 1, {Line(7), User("bob"), Line(7), User("bob"), User("")}), {"uuid-7"}, {"bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The function adds to the request it is handed, so each case starts with a fresh one. Entries
    // kept from an earlier case would show up in the lists compared below.
    audio_worker::DeliverPeerTextRequest request;
    EXPECT_EQ(WebAudioService::peerTextRequest(c.key, shared, request), !c.lines.empty() || !c.users.empty());
    EXPECT_EQ(std::vector<std::string>(request.line_uuids().begin(), request.line_uuids().end()), c.lines);
    EXPECT_EQ(std::vector<std::string>(request.user_ids().begin(), request.user_ids().end()), c.users);
  }
}

TEST(PeerTextRequestTest, TheSenderOfARelayedTextTalksToTheLocalLinesAndTheNamedUsers) {
  audio_worker::DeliverPeerTextRequest request;
  // The uuids are not in the order of the line numbers, and one belongs to no local line. The
  // expected targets follow the request's order, lines first and users after them, with the
  // unknown uuid and the empty user id left out.
  for (const char* uuid : {"uuid-7", "unknown", "uuid-3", "uuid-5"}) request.add_line_uuids(uuid);
  for (const char* user : {"bob", "", "gus"}) request.add_user_ids(user);
  // Lines 5 and 6 of this core both carry uuid-5; line 7 carries uuid-7 alone.
  const auto key = WebAudioService::peerSenderKey(request, [](const std::string& uuid) {
    if (uuid == "uuid-7") return std::vector<std::uint32_t>{7};
    if (uuid == "uuid-3") return std::vector<std::uint32_t>{3};
    if (uuid == "uuid-5") return std::vector<std::uint32_t>{5, 6, 7};
    return std::vector<std::uint32_t>{};
  });
  EXPECT_EQ(key.id, 0u);
  // Value 1 means send. It is needed for the key to count as a sending one, because
  // textRecipientKeys returns nothing for a sending key set to 0 or 2.
  EXPECT_EQ(key.textMessaging, 1);
  std::vector<std::string> talk;
  for (const auto& target : key.talk) talk.push_back((target.kind == PanelKeyTarget::Kind::user ? "user " : "line ") +
                                                     target.label);
  EXPECT_EQ(talk, (std::vector<std::string>{"line 7", "line 3", "line 5", "line 6", "user bob", "user gus"}));
}

// Line 7 "Seven" (mesh-shared in the relay tests), 8 "Eight". Role 1: ann's
// keys; role 2: bob's. Users ann (1), bob (2), gus (2).
class WebPanelTextTest : public ::testing::Test {
 protected:
  // The mesh identity and the party line hooks are process-wide singletons, so they are set here
  // before each test. The lines and the users file have to exist before the service that is built
  // on them.
  void SetUp() override {
    MeshIdentity::Instance().Update({}, 0);  // not a core of a mesh
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(7, "Seven", "", {}), {}));
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(8, "Eight", "", {}), {}));
    // Every line with a mesh line uuid counts as shared with the mesh.
    MeshPartyLines::Hooks shared;
    shared.is_shared = [](std::uint32_t) { return true; };
    MeshPartyLines::Instance().Configure(lines_, std::move(shared));
    std::ofstream(folder_.file("web_users.json")) << R"({"users": [
      {"userId": "ann", "roleIds": [1], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "bob", "roleIds": [2], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "gus", "roleIds": [2], "hasCompletedSetup": true, "passwordHash": "x"}],
      "roles": [
        {"roleId": 1, "name": "Ann", "hasKeys": true, "allPartyLines": true, "keys": [
          {"keyId": 70, "label": "Seven", "textMessaging": 3, "talkTargets": [{"partyLineId": 7}],
           "listenTargets": [{"partyLineId": 7}]},
          {"keyId": 71, "label": "Hear seven", "position": 1, "textMessaging": 2,
           "listenTargets": [{"partyLineId": 7}]},
          {"keyId": 72, "label": "Eight", "position": 2, "textMessaging": 1, "talkTargets": [{"partyLineId": 8}]},
          {"keyId": 73, "label": "Studio", "position": 3, "textMessaging": 3,
           "talkTargets": [{"channel": {"entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": 41}}]},
          {"keyId": 74, "label": "Bob", "position": 4, "textMessaging": 3, "talkTargets": [{"webUserId": "bob"}]},
          {"keyId": 76, "label": "Only hears", "position": 6, "textMessaging": 2, "talkTargets": [{"partyLineId": 7}]},
          {"keyId": 77, "label": "Quiet", "position": 7, "talkTargets": [{"partyLineId": 7}]},
          {"keyId": 4294967295, "label": "Last", "position": 8, "textMessaging": 1,
           "talkTargets": [{"partyLineId": 7}]}]},
        {"roleId": 2, "name": "Bob", "hasKeys": true, "allPartyLines": true, "keys": [
          {"keyId": 80, "label": "Seven", "textMessaging": 3, "talkTargets": [{"partyLineId": 7}]},
          {"keyId": 81, "label": "Ann", "position": 1, "textMessaging": 2, "listenTargets": [{"webUserId": "ann"}]}]}]})";
    users_ = orvex::testing::MakeTestWebUsers(folder_.file("web_users.json"));
    // The clock lambda holds its own copy of the shared pointer and returns the stored
    // milliseconds. Time for the service thus stands still until a test adds to now_.
    service_ = std::make_shared<WebAudioService>(
        *core_.configs, core_.outbound, core_.channels, lines_, users_,
        [now = now_] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load())); }, 1h);
  }
  // The service goes first, while the singletons are still set up. These outlive the fixture, so a
  // core id or the line hooks left in place would carry over into the next test of the same
  // process.
  void TearDown() override {
    service_.reset();
    MeshIdentity::Instance().Update({}, 0);
    MeshPartyLines::Instance().Reset();
  }

  // A bound panel; with texts it asked for them.
  Panel Open(const std::string& user, std::uint32_t role, bool texts = true) {
    Panel panel = orvex::testing::AcceptFakePanel(*service_, user, role, std::nullopt, {});
    if (texts) {
      // Reception is off until the panel asks for it. Reading the acknowledgement here also takes
      // it off the wire, so the first frames a test reads are those it caused itself.
      service_->onMessage(panel.id, R"({"type": "orvex.text_messages", "enabled": true})");
      EXPECT_EQ(Frames(panel), (std::vector<Json>{{{"type", "orvex.text_messages"}, {"status", "success"},
                                                    {"enabled", true}}}));
    }
    return panel;
  }
  // Gives the panel a text key and has it seal its texts.
  pc::PanelCryptoKeys Seal(const Panel& panel, std::uint8_t fill) {
    pc::PanelCryptoKeys keys;
    // The two keys differ in each bit: fill 0x11 gives a media key of 0xEE bytes. A text sealed
    // with the media key by mistake would therefore not open with the text key the tests use.
    keys.key_id = fill;
    keys.text_key.fill(fill);
    keys.media_key.fill(fill ^ 0xFF);
    // The connection's state is set directly, without any key exchange. The returned copy lets a
    // test open what the panel receives and seal what it sends with the same text key.
    WebAudioServiceAccess::Edit(*service_, panel.id, [&](AudioConnection& connection) {
      connection.cryptoKeys = keys;
      connection.textCryptoOn = true;
    });
    return keys;
  }
  // Taking the frames empties the wire, so each call returns only what came since the one before.
  // Some tests call it just to discard frames. A frame that is not JSON makes parse throw and
  // fails the test.
  static std::vector<Json> Frames(const Panel& panel) {
    std::vector<Json> frames;
    for (const auto& text : panel.wire->take()) frames.push_back(Json::parse(text));
    return frames;
  }
  // Expects exactly one new frame, so earlier frames of this panel must have been read before the
  // call. It suits requests answered with the reply alone; SendRelayed is for those that a count
  // follows.
  Json Send(const Panel& panel, Json message) {
    message["type"] = "orvex.text_send";
    service_->onMessage(panel.id, message.dump());
    const auto frames = Frames(panel);
    EXPECT_EQ(frames.size(), 1u) << message.dump();
    // With no frame the result is a null Json, on which at() throws. The caller then fails with an
    // error instead of reading past the end of an empty vector.
    return frames.empty() ? Json() : frames[0];
  }
  // Sends a text that a relay follows up: its reply and its "orvex.text_delivered",
  // which arrives from the relay's thread (null when none came in time).
  std::pair<Json, Json> SendRelayed(const Panel& panel, Json message) {
    message["type"] = "orvex.text_send";
    service_->onMessage(panel.id, message.dump());
    std::pair<Json, Json> got;
    // The deadline runs on the real clock, because the relay's thread works in real time and the
    // injected clock moves only when a test moves it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.second.is_null() && std::chrono::steady_clock::now() < deadline) {
      // The reply and the count may come in one read or in separate ones, so each frame is sorted
      // by its type and kept across passes. Any frame that is not the reply is taken for the
      // count.
      for (auto& frame : Frames(panel)) (frame.at("type") == "orvex.text_send" ? got.first : got.second) = frame;
      if (got.second.is_null()) std::this_thread::sleep_for(5ms);
    }
    return got;
  }

  // Shared with the clock inside the service, so the value stays alive as long as either of them
  // uses it. Tests move time by adding milliseconds to it.
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(5'000'000);
  orvex::testing::TempFolder folder_;
  orvex::testing::PanelCore core_ = orvex::testing::MakePanelCore();
  // A reference into core_, so core_ has to be declared above it: members are initialized in the
  // order of declaration, and this one binds to core_.lines.
  const std::shared_ptr<PartyLineManager>& lines_ = core_.lines;
  std::shared_ptr<WebUserService> users_;
  std::shared_ptr<WebAudioService> service_;
};

TEST_F(WebPanelTextTest, ATextReachesTheMatchingKeysOfOtherPanelsThatAskedForTexts) {
  const Panel ann = Open("ann", 1);
  const Panel ann2 = Open("ann", 1);
  const Panel bob = Open("bob", 2);
  const Panel gus = Open("gus", 2, false);
  const Panel monitor = Open("bob", 2);
  // This panel has bob's role and asked for texts, so key 80 or 81 would match as on bob's own
  // panel. Being a monitor is the one thing that keeps texts from it.
  WebAudioServiceAccess::Edit(*service_, monitor.id, [](AudioConnection& connection) { connection.isMonitor = true; });
  struct Case {
    std::uint32_t key;
    std::vector<std::uint32_t> ann2, bob;
    bool direct;
  };
  const std::vector<Case> cases = {
      {70, {70, 71, 76}, {80}, false},  // ann's own second panel too
      {4294967295u, {70, 71, 76}, {80}, false},
      {74, {}, {81}, true},
      {73, {}, {}, false},
      {72, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key);
    // Ann sends seven texts from one connection in this test. Without moving the clock the sixth
    // would be refused by the rate window.
    now_->fetch_add(1000);
    // The blanks at both ends and the line feed must arrive unchanged. Text is checked for being
    // blank, not trimmed.
    const std::string text = "  Stand by ✓ \n";
    const Json reply = Send(ann, {{"keyId", c.key}, {"text", text}, {"clientMsgId", "c-1"}});
    EXPECT_EQ(reply.at("status"), "success") << reply;
    EXPECT_EQ(reply.at("keyId"), c.key);
    EXPECT_EQ(reply.at("clientMsgId"), "c-1");
    // The count is of panels, not of keys: key 70 matches four keys on two panels, and the reply
    // says 2.
    EXPECT_EQ(reply.at("delivered"), (c.ann2.empty() ? 0 : 1) + (c.bob.empty() ? 0 : 1));
    for (const auto& [panel, keys] : {std::pair{&ann2, c.ann2}, std::pair{&bob, c.bob}}) {
      const auto frames = Frames(*panel);
      if (keys.empty()) {
        EXPECT_TRUE(frames.empty());
        continue;
      }
      ASSERT_EQ(frames.size(), 1u);
      // The whole object is compared, so an extra field would fail as well. The id and the time
      // must equal those in the sender's reply, which lets both sides speak of the same message.
      EXPECT_EQ(frames[0], (Json{{"type", "orvex.text_message"}, {"status", "success"}, {"msgId", reply.at("msgId")},
                                 {"keyIds", keys}, {"direct", c.direct}, {"fromUserId", "ann"}, {"fromName", "ann"},
                                 {"fromCoreId", 0}, {"text", text}, {"sentAt", reply.at("sentAt")}}));
    }
    EXPECT_TRUE(Frames(gus).empty()) << "never asked for texts";
    EXPECT_TRUE(Frames(monitor).empty());
  }
  // The time sent to panels comes from the system clock, not from the injected one, so it is
  // compared with the real time and a minute of tolerance.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  now_->fetch_add(1000);
  const Json first = Send(ann, {{"keyId", 70}, {"text", "a"}});
  const Json second = Send(ann, {{"keyId", 70}, {"text", "b"}});
  EXPECT_EQ(std::stoull(second.at("msgId").get<std::string>()), std::stoull(first.at("msgId").get<std::string>()) + 1);
  // Ids count up from a start derived from the time of the run. Six hundred thousand milliseconds
  // allow that start to lie up to ten minutes before this moment.
  EXPECT_GE(std::stoull(first.at("msgId").get<std::string>()), WebAudioService::firstTextId(now - 600'000));
  EXPECT_NEAR(first.at("sentAt").get<double>(), double(now), 60'000);
  service_->onMessage(ann.id, R"({"type": "orvex.text_messages", "enabled": false})");
  // Discards ann's acknowledgement and the texts waiting at bob. Without this, Send would find
  // more than one frame at bob, and the last check would see the acknowledgement.
  Frames(ann);
  Frames(bob);
  Send(bob, {{"keyId", 80}, {"text", "off"}});
  EXPECT_TRUE(Frames(ann).empty()) << "reception turned off again";
}


TEST_F(WebPanelTextTest, RefusalsGetTheirSentencesAndTheRequestsOwnType) {
  const Panel ann = Open("ann", 1);
  const Panel bob = Open("bob", 2);
  const Panel stranger = Open("", 0, false);
  const std::string thousand(1000, 'x');
  std::string accents;
  // Each of these characters takes two bytes in UTF-8, so the string has 1000 characters in 2000
  // bytes. It is accepted below and one character more is refused, which shows that the limit
  // counts characters and not bytes.
  for (int i = 0; i < 1000; ++i) accents += "é";
  struct Case {
    const Panel* panel;
    Json message;
    std::string error;  // empty: accepted
  };
  // A key id must be a JSON integer that fits in 32 unsigned bits: 1.0, -1 and 4294967296, one
  // past the largest, are all refused as if the field were not there. Key 80 exists, but on bob's
  // role only. On a plain connection 'sealed' neither replaces a bad 'text' nor disturbs a good
  // one.
  const std::vector<Case> cases = {
      {&stranger, {{"keyId", 70}, {"text", "hi"}}, "Not connected; POST /connect first"},
      {&ann, {{"keyId", 1.0}, {"text", "hi"}}, "Web message 'orvex.text_send' expected integer field 'keyId'"},
      {&ann, {{"keyId", -1}, {"text", "hi"}}, "Web message 'orvex.text_send' expected integer field 'keyId'"},
      {&ann, {{"keyId", 4294967296}, {"text", "hi"}}, "Web message 'orvex.text_send' expected integer field 'keyId'"},
      {&ann, {{"keyId", "70"}, {"text", "hi"}}, "Web message 'orvex.text_send' expected integer field 'keyId'"},
      {&ann, {{"text", "hi"}}, "Web message 'orvex.text_send' expected integer field 'keyId'"},
      {&ann, {{"keyId", 70}}, "Web message 'orvex.text_send' expected string field 'text'"},
      {&ann, {{"keyId", 70}, {"text", 5}, {"sealed", "AAAA"}}, "Web message 'orvex.text_send' expected string field 'text'"},
      {&ann, {{"keyId", 70}, {"text", " \t\r\n \n"}}, "The message is empty"},
      {&ann, {{"keyId", 70}, {"text", ""}}, "The message is empty"},
      {&ann, {{"keyId", 70}, {"text", thousand + "y"}}, "Messages are at most 1000 characters"},
      {&ann, {{"keyId", 70}, {"text", accents + "é"}}, "Messages are at most 1000 characters"},
      {&ann, {{"keyId", 99}, {"text", "hi"}}, "This key is not on your role"},
      {&ann, {{"keyId", 80}, {"text", "hi"}}, "This key is not on your role"},
      {&ann, {{"keyId", 76}, {"text", "hi"}}, "This key does not send text messages"},
      {&ann, {{"keyId", 77}, {"text", "hi"}}, "This key does not send text messages"},
      {&ann, {{"keyId", 70}, {"text", thousand}}, ""},
      {&ann, {{"keyId", 70}, {"text", accents}, {"sealed", "ignored on a plain connection"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump().substr(0, 80));
    Json message = c.message;
    message["clientMsgId"] = "m-7";
    // The clock stands still through the loop. Fifteen of ann's requests are refused before the
    // two good ones at the end, and these pass only because refusals do not use up the rate
    // window.
    const Json reply = Send(*c.panel, message);
    // Bob is read in each round, before the outcome is looked at, so the frames seen here belong
    // to this case alone.
    const auto delivered = Frames(bob);
    if (c.error.empty()) {
      EXPECT_EQ(reply.at("status"), "success");
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_EQ(delivered[0].at("text"), message.at("text"));
      continue;
    }
    // A refusal carries the client's id but no key id, so a panel can match it to its request by
    // clientMsgId only.
    EXPECT_EQ(reply, (Json{{"type", "orvex.text_send"}, {"status", "error"}, {"error", c.error}, {"clientMsgId", "m-7"}}));
    EXPECT_TRUE(delivered.empty());
  }
  // Only a JSON boolean will do; a number or the string "true" is refused. The third request has a
  // clientMsgId, and the expected answer shows that this message type does not echo it.
  for (const char* message : {R"({"type": "orvex.text_messages"})", R"({"type": "orvex.text_messages", "enabled": 1})",
                              R"({"type": "orvex.text_messages", "enabled": "true", "clientMsgId": "x"})"}) {
    service_->onMessage(ann.id, message);
    EXPECT_EQ(Frames(ann), (std::vector<Json>{{{"type", "orvex.text_messages"}, {"status", "error"},
                                               {"error", "Web message 'orvex.text_messages' expected boolean field "
                                                         "'enabled'"}}}));
  }
  Send(bob, {{"keyId", 80}, {"text", "still on"}});
  EXPECT_EQ(Frames(ann).size(), 1u) << "a refused change leaves reception on";
  // The id belongs to no open connection, so there is nobody to answer. The check is that the text
  // does not reach bob.
  service_->onMessage(ann.id + 1000, R"({"type": "orvex.text_send", "keyId": 70, "text": "hi"})");
  EXPECT_TRUE(Frames(bob).empty()) << "a connection that is gone sends nothing";
}

TEST_F(WebPanelTextTest, TheClientsIdIsEchoedCutToSixtyFourBytesAtACharacterBoundary) {
  const Panel ann = Open("ann", 1);
  std::string euros;
  for (int i = 0; i < 22; ++i) euros += "€";  // 66 bytes
  // The limit is in bytes, but a character is never split. Sixty-three letters and "é" make 65
  // bytes, and byte 64 is only half of the "é", so 63 remain. The euro signs take three bytes
  // each: 21 of them fill 63 bytes and the next would end at 66. An empty id, a number or null is
  // not echoed at all.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + "é", std::string(63, 'a')},
      {euros, euros.substr(0, 63)},
      {"", std::nullopt},
      {5, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [given, echoed] : cases) {
    SCOPED_TRACE(given.dump());
    // The good text and the blank one check that a success and a refusal echo the id in the same
    // way.
    for (const Json& text : {Json("fine"), Json(" ")}) {
      const Json reply = Send(ann, {{"keyId", 70}, {"text", text}, {"clientMsgId", given}});
      if (echoed)
        EXPECT_EQ(reply.at("clientMsgId"), *echoed);
      else
        EXPECT_FALSE(reply.contains("clientMsgId")) << reply;
    }
    // Each case has one accepted text, and there are seven cases, so without this step the sixth
    // would run into the rate window.
    now_->fetch_add(1000);
  }
}

TEST_F(WebPanelTextTest, TheSixthTextInASecondIsRefusedUntilTheWindowHasPassed) {
  const Panel ann = Open("ann", 1);
  // Returns the refusal's sentence, or "accepted" when the reply has no error field.
  const auto send = [&] { return Send(ann, {{"keyId", 70}, {"text", "go"}}).value("error", std::string("accepted")); };
  const std::string tooMany = "Too many messages; wait a moment and send again";
  // The five texts go out at 0, 100, 200, 300 and 400 ms, counted from the first, and the clock is
  // left at 500.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(send(), "accepted") << i;
    now_->fetch_add(100);
  }
  EXPECT_EQ(Send(ann, {{"keyId", 70}, {"text", ""}}).at("error"), "The message is empty") << "refused, not counted";
  EXPECT_EQ(send(), tooMany);
  now_->fetch_add(499);  // 999 ms after the window's first text
  EXPECT_EQ(send(), tooMany);
  now_->fetch_add(1);
  EXPECT_EQ(send(), "accepted");
  // Four more pass at the same instant, which makes five in the new window. The texts from 100 to
  // 400 ms are less than a second old, yet no longer count: the window starts afresh once its
  // first text is 1000 ms old, and does not slide.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(send(), "accepted") << i;
  EXPECT_EQ(send(), tooMany);
  const Panel ann2 = Open("ann", 1);
  EXPECT_EQ(Send(ann2, {{"keyId", 70}, {"text", "go"}}).at("status"), "success") << "each connection has its window";
}

TEST_F(WebPanelTextTest, ProtectedPanelsSendAndReceiveSealedTextsAndPlainOnesStayPlain) {
  const Panel ann = Open("ann", 1);
  const Panel bob = Open("bob", 2);
  const Panel ann2 = Open("ann", 1);
  const auto annKeys = Seal(ann, 0x11);
  const auto bobKeys = Seal(bob, 0x22);
  const auto seal = [](const pc::PanelCryptoKeys& keys, const std::string& text) {
    return *pc::Seal(keys.text_key, pc::kTextFromBrowser, text);
  };

  // The sender is the plain panel here, and both receivers are protected. Each of them gets the
  // text sealed with its own key.
  const Json plain = Send(ann2, {{"keyId", 70}, {"text", "to both ✓"}});
  ASSERT_EQ(plain.at("delivered"), 2);
  std::set<std::string> sealedTexts;
  for (const auto& [panel, keys] : {std::pair{&ann, annKeys}, std::pair{&bob, bobKeys}}) {
    const auto frames = Frames(*panel);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].contains("text"));
    const std::string sealed = frames[0].at("sealed");
    sealedTexts.insert(sealed);
    EXPECT_EQ(pc::Open(keys.text_key, pc::kTextToBrowser, sealed), "to both ✓");
    EXPECT_EQ(pc::Open(keys.text_key, pc::kTextFromBrowser, sealed), std::nullopt) << "bound to its direction";
  }
  EXPECT_EQ(sealedTexts.size(), 2u);

  // URL-safe base64 without padding is taken as well.
  std::string urlSafe = seal(annKeys, "sealed by ann");
  // Turns standard base64 into the URL alphabet, '+' to '-' and '/' to '_'; the next line drops
  // the padding.
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (urlSafe.back() == '=') urlSafe.pop_back();
  // Byte C3 opens a two-byte UTF-8 character, and 28 cannot continue it. The seal itself is good,
  // so only a check of the opened text can refuse it, and the answer is the same sentence as for a
  // seal that does not open.
  const std::string invalidUtf8 = *pc::Seal(annKeys.text_key, pc::kTextFromBrowser, "\xC3\x28");
  struct Case {
    Json message;
    std::string error;
  };
  // On a protected connection a plain 'text' is never taken: alone it is refused, and beside a
  // good 'sealed' it is ignored. Another panel's key and the wrong direction both fail to open. A
  // sealed blank text gets the usual sentence for empty messages, so that check works on the
  // opened text.
  const std::vector<Case> cases = {
      {{{"keyId", 70}, {"text", "plain"}}, "This connection is ML-KEM protected; send the text in 'sealed'"},
      {{{"keyId", 70}, {"sealed", 7}}, "This connection is ML-KEM protected; send the text in 'sealed'"},
      {{{"keyId", 70}, {"sealed", "not base64 at all!"}}, "The sealed message could not be opened"},
      {{{"keyId", 70}, {"sealed", seal(bobKeys, "bob's key")}}, "The sealed message could not be opened"},
      {{{"keyId", 70}, {"sealed", *pc::Seal(annKeys.text_key, pc::kTextToBrowser, "wrong way")}},
       "The sealed message could not be opened"},
      {{{"keyId", 70}, {"sealed", invalidUtf8}}, "The sealed message could not be opened"},
      {{{"keyId", 70}, {"sealed", seal(annKeys, " \n")}}, "The message is empty"},
      {{{"keyId", 1.0}, {"sealed", seal(annKeys, "x")}}, "Web message 'orvex.text_send' expected integer field 'keyId'"},
      {{{"keyId", 70}, {"sealed", urlSafe}, {"text", "ignored"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump().substr(0, 80));
    const Json reply = Send(ann, c.message);
    EXPECT_EQ(reply.value("error", ""), c.error) << reply;
    const auto atBob = Frames(bob);
    const auto atAnn2 = Frames(ann2);
    if (!c.error.empty()) {
      EXPECT_TRUE(atBob.empty() && atAnn2.empty());
      continue;
    }
    ASSERT_EQ(atBob.size(), 1u);
    // The text came in under ann's key and opens here with bob's, so the service opened it and
    // sealed it again for this receiver.
    EXPECT_EQ(pc::Open(bobKeys.text_key, pc::kTextToBrowser, atBob[0].at("sealed").get<std::string>()), "sealed by ann");
    ASSERT_EQ(atAnn2.size(), 1u);
    EXPECT_EQ(atAnn2[0].at("text"), "sealed by ann") << "opened for a plain panel";
  }
  EXPECT_TRUE(Frames(ann).empty()) << "never back to the sender";
}

TEST_F(WebPanelTextTest, AFanOutToOtherCoresCompletesTheCountWithTextDelivered) {
  const Panel ann = Open("ann", 1);
  const Panel bob = Open("bob", 2);
  ASSERT_TRUE(lines_->SetMeshLineUuid(7, kLineSevenUuid));
  // The fan-out runs on the relay's thread while the test reads the list, so both sides take this
  // lock.
  std::mutex mutex;
  std::vector<audio_worker::DeliverPeerTextRequest> relayed;
  // Records the request before it can throw, so a failed relay is still counted. A request that
  // names users fails; any other reports three panels on other cores.
  service_->setPeerTextFanOut([&](const audio_worker::DeliverPeerTextRequest& request) -> std::uint32_t {
    std::lock_guard hold(mutex);
    relayed.push_back(request);
    if (request.user_ids_size() > 0) throw std::runtime_error("no core answered");
    return 3;
  });
  const auto relayedCount = [&] {
    std::lock_guard hold(mutex);
    return relayed.size();
  };

  // Not a core of a mesh yet: nothing relayed.
  Send(ann, {{"keyId", 70}, {"text", "alone"}});
  // From here on this is core 4 of a mesh. That number goes out as the sender's core, both in
  // relayed requests and in frames to local panels.
  MeshIdentity::Instance().Update({}, 4);
  // Line 8 is not shared in the mesh: nothing to relay either.
  Send(ann, {{"keyId", 72}, {"text", "eight"}});

  Frames(bob);
  // The reply comes at once with the one panel reached here. The later frame carries the total
  // under the same message id: 1 here and 3 from the fan-out make 4.
  const auto [reply, done] = SendRelayed(ann, {{"keyId", 70}, {"text", "seven ✓"}});
  ASSERT_EQ(reply.at("delivered"), 1);
  EXPECT_EQ(done, (Json{{"type", "orvex.text_delivered"}, {"msgId", reply.at("msgId")}, {"delivered", 4}}));
  ASSERT_EQ(relayedCount(), 1u);
  // The count has arrived, so the fan-out has already stored this request. The reference is used
  // only up to the next relayed text, because adding to the vector may move its elements.
  const auto& request = relayed[0];
  EXPECT_EQ(request.msg_id(), reply.at("msgId").get<std::string>());
  EXPECT_EQ(request.sent_at(), reply.at("sentAt").get<std::int64_t>());
  EXPECT_EQ(request.from_core_id(), 4);
  EXPECT_EQ(request.from_user_id(), "ann");
  EXPECT_EQ(request.text(), "seven ✓");
  // The line is named by its mesh uuid and not by its local number 7, since another core may carry
  // the same line under a different number.
  EXPECT_EQ(std::vector<std::string>(request.line_uuids().begin(), request.line_uuids().end()),
            std::vector<std::string>{kLineSevenUuid});
  EXPECT_TRUE(request.user_ids().empty());
  EXPECT_TRUE(request.sealed_text().empty());
  EXPECT_EQ(Frames(bob).at(0).at("fromCoreId"), 4);

  // A relay that fails counts nothing on other cores.
  const auto [toBob, failed] = SendRelayed(ann, {{"keyId", 74}, {"text", "bob?"}});
  EXPECT_EQ(failed, (Json{{"type", "orvex.text_delivered"}, {"msgId", toBob.at("msgId")}, {"delivered", 1}}));

  // Other cores that reached the most panels a count holds: the sum with
  // bob here stays there.
  service_->setPeerTextFanOut([&](const audio_worker::DeliverPeerTextRequest& request) -> std::uint32_t {
    std::lock_guard hold(mutex);
    relayed.push_back(request);
    return std::numeric_limits<std::uint32_t>::max();
  });
  // In 32 bits the largest count plus bob's panel would wrap around to 0. The expected total stays
  // at 4294967295.
  const auto [most, reachedMost] = SendRelayed(ann, {{"keyId", 70}, {"text", "everyone"}});
  ASSERT_EQ(most.at("delivered"), 1);
  EXPECT_EQ(reachedMost, (Json{{"type", "orvex.text_delivered"},
                               {"msgId", most.at("msgId")},
                               {"delivered", std::numeric_limits<std::uint32_t>::max()}}));

  service_->setPeerTextFanOut({});
  Send(ann, {{"keyId", 70}, {"text", "no relay"}});
  EXPECT_EQ(relayedCount(), 3u);
  EXPECT_TRUE(Frames(ann).empty());
}

// Every engine is a mesh of its own: on one without another core the relay
// (the engine's own) has no other cores' count, and no "orvex.text_delivered"
// follows a text on a key to a user, which relays to every other core.
TEST_F(WebPanelTextTest, OnTheMeshsOnlyCoreNoTextDeliveredFollows) {
  orvex::testing::CapturingLogSink log;
  const Panel ann = Open("ann", 1);
  const Panel bob = Open("bob", 2);
  MeshIdentity::Instance().Update({}, 4);
  // The mesh state lists one core, number 4, which is this one. Indexing the map on the next line
  // is enough to create the entry.
  audio_worker::MeshState alone;
  (*alone.mutable_cores())[4];
  MeshText relay;
  relay.Configure({.core_id = [] { return 4; }, .running = [] { return true; }, .mesh_state = [alone] { return alone; }});
  // The lambda refers to the local relay object, so it has to be taken out of the service before
  // the test ends.
  service_->setPeerTextFanOut([&relay](const audio_worker::DeliverPeerTextRequest& request) { return relay.FanOut(request); });
  const Json reply = Send(ann, {{"keyId", 74}, {"text", "bob?"}});
  ASSERT_EQ(reply.at("status"), "success");
  EXPECT_EQ(reply.at("delivered"), 1);
  // The message id is part of the text searched for, so the wait ends on the log line about this
  // very message.
  const std::string marker =
      "[Text] message " + reply.at("msgId").get<std::string>() + ": no other core in the mesh, so no count follows";
  // The relay decides on another thread. Only after it has logged its decision does an empty wire
  // at ann mean that no count follows; checked earlier, it would prove nothing.
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return !log.matching(marker).empty(); }, 20s));
  EXPECT_TRUE(Frames(ann).empty()) << "no orvex.text_delivered after the relay said there is no other core";
  service_->setPeerTextFanOut({});
  MeshIdentity::Instance().Update({}, 0);
}

TEST_F(WebPanelTextTest, ARelayedTextReachesPanelsOnTheSharedLinesAndTheNamedUsers) {
  const Panel ann = Open("ann", 1);
  const Panel bob = Open("bob", 2);
  ASSERT_TRUE(lines_->SetMeshLineUuid(7, kLineSevenUuid));
  // Builds a request as another core would send it. The sender is zed unless a case says
  // otherwise, and no key here names zed, so such a text can arrive through a shared line only.
  const auto request = [](std::vector<std::string> lines, std::vector<std::string> users, std::string text,
                          std::string from = "zed") {
    audio_worker::DeliverPeerTextRequest r;
    r.set_msg_id("900");
    r.set_sent_at(1767225600123);
    r.set_from_core_id(9);
    r.set_from_user_id(std::move(from));
    r.set_text(std::move(text));
    for (auto& line : lines) r.add_line_uuids(std::move(line));
    for (auto& user : users) r.add_user_ids(std::move(user));
    return r;
  };
  std::string over;
  for (int i = 0; i < 1001; ++i) over += "é";
  struct Case {
    const char* what;
    audio_worker::DeliverPeerTextRequest request;
    std::vector<std::uint32_t> ann, bob;
  };
  // A relayed text has to meet the limits that hold for local ones, and one that does not is
  // dropped with a count of 0. The two cases naming bob differ only in the sender: key 81 listens
  // to ann, so ann's text arrives and zed's does not.
  const std::vector<Case> cases = {
      {"line 7", request({kLineSevenUuid}, {}, "from core 9"), {70, 71, 76}, {80}},
      {"a line no local line carries", request({"elsewhere"}, {}, "x"), {}, {}},
      {"bob, by a sender bob's keys name", request({}, {"bob"}, "x", "ann"), {}, {81}},
      {"bob, by another sender", request({}, {"bob"}, "x"), {}, {}},
      {"no sender", request({kLineSevenUuid}, {}, "x", ""), {}, {}},
      {"no text", request({kLineSevenUuid}, {}, ""), {}, {}},
      {"only blanks, which a panel here may not send", request({kLineSevenUuid}, {}, " \t\r\n "), {}, {}},
      {"1001 code points", request({kLineSevenUuid}, {}, over), {}, {}},
      {"not UTF-8", request({kLineSevenUuid}, {}, "\xFF\xFE"), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(service_->deliverPeerText(c.request), (c.ann.empty() ? 0u : 1u) + (c.bob.empty() ? 0u : 1u));
    for (const auto& [panel, keys] : {std::pair{&ann, c.ann}, std::pair{&bob, c.bob}}) {
      const auto frames = Frames(*panel);
      ASSERT_EQ(frames.size(), keys.empty() ? 0u : 1u);
      if (keys.empty()) continue;
      // The id, time and core number are passed on as the request gave them, not made anew here.
      // The text is marked direct when the request named users instead of lines.
      EXPECT_EQ(frames[0], (Json{{"type", "orvex.text_message"}, {"status", "success"}, {"msgId", "900"},
                                 {"keyIds", keys}, {"direct", c.request.user_ids_size() > 0},
                                 {"fromUserId", c.request.from_user_id()}, {"fromName", c.request.from_user_id()},
                                 {"fromCoreId", 9}, {"text", c.request.text()}, {"sentAt", 1767225600123}}));
    }
  }
  // A request without a message id is dropped, even though its line and text would be good enough
  // to deliver.
  audio_worker::DeliverPeerTextRequest missingId = request({kLineSevenUuid}, {}, "x");
  missingId.clear_msg_id();
  EXPECT_EQ(service_->deliverPeerText(missingId), 0u);
  // A lower line of this core carrying line 7's uuid too is the same mesh
  // line: the text still reaches the keys on line 7, not line 3's alone.
  ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(3, "Three", "", {}), {}));
  ASSERT_TRUE(lines_->SetMeshLineUuid(3, kLineSevenUuid));
  EXPECT_EQ(service_->deliverPeerText(request({kLineSevenUuid}, {}, "on both")), 2u);
  for (const auto& [panel, keys] : {std::pair{&ann, std::vector<std::uint32_t>{70, 71, 76}},
                                     std::pair{&bob, std::vector<std::uint32_t>{80}}}) {
    std::vector<Json> texts;
    // Only text frames are compared, so frames of other types on the wire do not disturb the
    // check. One text per panel is expected, although its uuid stands for two local lines.
    for (const Json& frame : Frames(*panel))
      if (frame.at("type") == "orvex.text_message") texts.push_back(frame);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].at("keyIds"), keys);
  }
}

}  // namespace web_panel_text_test
