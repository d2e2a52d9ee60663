// Browser key panels with fake websockets, a real party-line manager, real
// microphone channels and listen streams, and a web-user service on a users
// file: key sets and their frames, presses and releases with their routes,
// key and member volumes, the sync of a user's other panels, the restore of
// stored keys, the administrators' view and the key level meters.

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "partylines/KeyStateFrames.h"
#include "partylines/KeyStateStore.h"
#include "partylines/MemberGains.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/FakePanelSocket.h"
#include "panel/PanelKeysFixture.h"
#include "panel/PanelKeyFrames.h"
#include "panel/WebAudioService.h"
#include "panel/WebAudioServiceAccess.h"
#include "web_users/WebUserTestSupport.h"
#include "config/EngineConfigs.h"
#include "config/OutboundAudioStreamConfig.h"
#include "config/PartyLineConfig.h"
#include "http/HttpMessage.h"
#include "support/CapturingLogSink.h"
#include "support/CapturingOutputTransport.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "timing/FakePtpClockSource.h"
#include "web_user.pb.h"
#include "webrtc/PeerConnection.h"

namespace web_panel_keys_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using FakeWebSocket = orvex::testing::FakeWebSocket;
using Panel = orvex::testing::FakePanel;
using Frames = std::vector<std::string>;

// Lines 1 "Alpha" (page "Main", crew), 2 "Bravo", 3 "Hidden" (hidden from
// panels), 5 "Echo" (page "Main", mesh-shared by its uuid). Roles: 1 "Crew"
// without keys; 2 "Desk" with pages and keys (a second key 11, after the
// first in display order, that no set shows); 3 "Lines" with keys on lines
// 1, 2, 5 and user bob. Users ann (1, 2, 3), bob (2, 3), gus (3, global).
class WebPanelKeysTest : public orvex::testing::PanelKeysFixture {
 protected:
  void SetUp() override {
    key_states::Store::Instance().ForgetUser("ann");
    key_states::Store::Instance().ForgetUser("bob");
    key_states::Store::Instance().ForgetUser("gus");
    MemberGains::Instance().Reset();
    MakeCore();
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(1, "Alpha", "Main", {"crew"}), {}));
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(2, "Bravo", "", {}), {}));
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(3, "Hidden", "", {}), PartyLinePanelAccess{true, {}}));
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(5, "Echo", "Main", {}), {}));
    ASSERT_TRUE(lines_->SetMeshLineUuid(5, "6f1c2a94-0d5e-4b7e-9a61-2f6c1d0e5b31"));
    std::ofstream(folder_.file("web_users.json")) << R"({"users": [
      {"userId": "ann", "roleIds": [1, 2, 3], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "bob", "roleIds": [2, 3], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "gus", "roleIds": [3], "global": true, "hasCompletedSetup": true, "passwordHash": "x"}],
      "roles": [
        {"roleId": 1, "name": "Crew", "allPartyLines": true},
        {"roleId": 2, "name": "Desk", "hasKeys": true, "allPartyLines": true,
         "pages": [{"pageId": 2, "name": "Two", "position": 0}, {"pageId": 1, "name": "One", "position": 0}],
         "keys": [
           {"keyId": 12, "label": "Bob", "pageId": 1, "position": 1, "priority": 9, "textMessaging": 7,
            "talkTargets": [{"webUserId": "bob"}], "listenTargets": [{"webUserId": "gus", "label": "Gus"}]},
           {"keyId": 11, "label": "Alpha", "pageId": 1, "position": 1, "priority": 3, "allowCallSignal": true,
            "tags": ["loud"], "talkTargets": [{"partyLineId": 1}],
            "listenTargets": [{"partyLineId": 1, "label": "A"},
                              {"channel": {"entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": 41}}]},
           {"keyId": 10, "label": "Seven", "pageId": 7, "textMessaging": 3, "talkTargets": [{"partyLineId": 3}]},
           {"keyId": 13, "label": "Kill", "pageId": 1, "position": 5, "rmk": true, "allowCallSignal": true,
            "talkTargets": [{"partyLineId": 3}, {"partyLineId": 2}, {"webUserId": "bob"},
                            {"channel": {"entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": 41}}]},
           {"keyId": 14, "label": "Remote", "pageId": 2, "position": 0,
            "listenTargets": [{"channel": {"entityType": "ENTITYTYPE_INBOUND_CHANNEL", "sessionId": 9,
                                           "channelIndex": -1, "coreId": 7}}]},
           {"keyId": 11, "label": "Twin", "pageId": 2, "position": 1, "talkTargets": [{"partyLineId": 2}]}]},
        {"roleId": 3, "name": "Lines", "hasKeys": true, "allPartyLines": true,
         "keys": [
           {"keyId": 20, "label": "Echo 1", "listenTargets": [{"partyLineId": 5}]},
           {"keyId": 21, "label": "Echo 2", "position": 1, "listenTargets": [{"partyLineId": 5}]},
           {"keyId": 22, "label": "Both", "position": 2, "talkTargets": [{"partyLineId": 1}, {"partyLineId": 2}]},
           {"keyId": 23, "label": "Alpha", "position": 3, "talkTargets": [{"partyLineId": 1}],
            "listenTargets": [{"partyLineId": 1}]},
           {"keyId": 24, "label": "Bob", "position": 4, "talkTargets": [{"webUserId": "bob"}],
            "listenTargets": [{"webUserId": "bob"}]}]}]})";
    StartService();
  }
};

TEST(PanelKeyLevelsTest, VolumesBecomeLevelsAndTrims) {
  const std::pair<double, std::int32_t> listen[] = {{0, -72}, {0.5, -10}, {0.75, 3}, {1, 12}, {0.69, 0}};
  for (const auto& [volume, db] : listen) EXPECT_EQ(KeyListenLevelDb(volume), db) << volume;
  const std::pair<double, int> trims[] = {{0, -72}, {0.5, -24}, {0.75, 0}, {1, 12}};
  for (const auto& [volume, db] : trims) EXPECT_EQ(member_gains::VolumeToTrimDb(volume), db) << volume;
  const std::pair<float, double> meters[] = {{-80, 0}, {-72, 0}, {-36, 0.5}, {-10, 0.8600000143051147}, {0, 1}, {6, 1}};
  for (const auto& [db, level] : meters) EXPECT_EQ(static_cast<double>(KeyMeterLevel(db)), level) << db;
}

TEST(KeyStateStoreTest, OnlyLatchedStatesAreStoredAndRestoredAsTheKeysAreNow) {
  auto& store = key_states::Store::Instance();
  store.ForgetUser("kim");
  using key_states::Press;
  // Talk: stored only when latched; cleared by any release that is not momentary.
  EXPECT_FALSE(store.Talk("kim", 4, 1, true, Press::Momentary));
  EXPECT_FALSE(store.Talk("kim", 4, 1, true, Press::Unspecified));
  EXPECT_TRUE(store.Talk("kim", 4, 1, true, Press::Latched));
  EXPECT_FALSE(store.Talk("kim", 4, 1, false, Press::Momentary));
  EXPECT_TRUE(store.Talk("kim", 4, 1, false, Press::Latched));
  EXPECT_TRUE(store.Talk("kim", 4, 1, true, Press::Latched));
  // Listen: anything but momentary.
  EXPECT_TRUE(store.Listen("kim", 4, 2, true, Press::Unspecified));
  EXPECT_FALSE(store.Listen("kim", 4, 3, true, Press::Momentary));
  EXPECT_TRUE(store.Volume("kim", 4, 3, 0.25));
  EXPECT_FALSE(store.Volume("kim", 4, 3, 0.25));
  EXPECT_TRUE(store.Volume("kim", 4, 5, std::nan("")) == false);  // counts as 1: nothing stored
  EXPECT_TRUE(store.Volume("kim", 4, 2, 2.0) == false);           // clamped to 1
  EXPECT_TRUE(store.Listen("kim", 4, 6, true, Press::Latched));
  EXPECT_FALSE(store.Talk("", 4, 1, true, Press::Latched));
  EXPECT_EQ(store.MemberVolume("kim", "u:bob", 0.5), key_states::MemberChange::Changed);
  EXPECT_EQ(store.MemberVolume("kim", "u:eve", 0.75), key_states::MemberChange::Unchanged);

  // Key 1 now only listens, 2 is gone, 3 listens, 6 talks only.
  const std::map<std::uint32_t, std::pair<bool, bool>> shape{{1, {false, true}}, {3, {false, true}}, {6, {true, false}}};
  const auto shapeOf = [&](std::uint32_t key) {
    const auto found = shape.find(key);
    return found == shape.end() ? std::pair(false, false) : found->second;
  };
  EXPECT_EQ(key_states::RestoreFrame(4, store.Stored("kim", 4), shapeOf, store.MemberVolumesOf("kim")).dump(),
            R"({"keys":[{"keyId":3,"listening":false,"talkLatched":false,"volume":0.25}],"memberVolumes":[{"memberKey":"u:bob","volume":0.5}],"roleId":4,"status":"success","type":"orvex.key_restore"})");
  EXPECT_EQ(key_states::SyncFrame(4, 1, store.Stored("kim", 4).at(1), true, true)->dump(),
            R"({"keyId":1,"listening":false,"roleId":4,"status":"success","talkLatched":true,"type":"orvex.key_sync","volume":1.0})");
  EXPECT_FALSE(key_states::SyncFrame(4, 1, {}, false, false));

  // Pruning: role 4 keeps keys 1 (listen only) and 3; role 8 is gone.
  EXPECT_TRUE(store.Talk("kim", 8, 1, true, Press::Latched));
  key_states::PruneRoles(store, [](const std::string&, std::uint32_t role) -> std::optional<key_states::RoleShape> {
    if (role == 8) return std::nullopt;
    return key_states::RoleShape{true, {{1, {false, true}}, {3, {true, true}}}};
  });
  const auto stored = store.StoredRoles("kim");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.at(4).size(), 1u);
  EXPECT_EQ(stored.at(4).at(3).volume, 0.25);
  store.ForgetUser("kim");
}

TEST_F(WebPanelKeysTest, KeySetsAndTheirFrames) {
  struct Case {
    const char* what;
    std::string user;
    std::uint32_t role;
    WebAudioService::Allowance allowed;
    ClientCapabilities caps;
    const char* frame;
  };
  ClientCapabilities rmk;
  rmk.features = {"rmk"};
  const Case cases[] = {
      {"a role without keys: one key per visible line, pages by page text", "ann", 1, std::nullopt, {},
       R"({"keys":[{"allowCallSignal":true,"global":false,"id":1,"label":"Alpha","listen":[{"global":false,"id":"1","kind":"partyLine","label":"Alpha","shared":false}],"pageId":2,"position":0,"priority":"normal","tags":["crew"],"talk":[{"global":false,"id":"1","kind":"partyLine","label":"Alpha","shared":false}],"textMessaging":"off"},{"allowCallSignal":true,"global":false,"id":2,"label":"Bravo","listen":[{"global":false,"id":"2","kind":"partyLine","label":"Bravo","shared":false}],"pageId":1,"position":0,"priority":"normal","tags":[],"talk":[{"global":false,"id":"2","kind":"partyLine","label":"Bravo","shared":false}],"textMessaging":"off"},{"allowCallSignal":true,"global":true,"id":5,"label":"Echo","listen":[{"global":true,"id":"5","kind":"partyLine","label":"Echo","shared":true}],"pageId":2,"position":1,"priority":"normal","tags":[],"talk":[{"global":true,"id":"5","kind":"partyLine","label":"Echo","shared":true}],"textMessaging":"off"}],"pages":[{"id":1,"name":"","position":0},{"id":2,"name":"Main","position":1}],"rmk":{"partyLineIds":[],"permission":"off","userIds":[]},"roleGlobal":false,"roleId":1,"roleName":"Crew","status":"success","type":"orvex.keys"})"},
      {"an unknown user: role 0, the lines the allowance keeps", "nobody", 2, std::vector<std::uint32_t>{2, 3}, {},
       R"({"keys":[{"allowCallSignal":true,"global":false,"id":2,"label":"Bravo","listen":[{"global":false,"id":"2","kind":"partyLine","label":"Bravo","shared":false}],"pageId":1,"position":0,"priority":"normal","tags":[],"talk":[{"global":false,"id":"2","kind":"partyLine","label":"Bravo","shared":false}],"textMessaging":"off"}],"pages":[{"id":1,"name":"","position":0}],"rmk":{"partyLineIds":[],"permission":"off","userIds":[]},"roleGlobal":false,"roleId":0,"roleName":"","status":"success","type":"orvex.keys"})"},
      {"role keys without rmk: ordered, page 7 added, hidden line dropped, the kill key left out", "ann", 2,
       std::vector<std::uint32_t>{1}, {},
       R"({"keys":[{"allowCallSignal":true,"global":false,"id":11,"label":"Alpha","listen":[{"global":false,"id":"1","kind":"partyLine","label":"A","shared":false},{"global":false,"id":"11:41:0@0","kind":"channel","label":"Channel","shared":false}],"pageId":1,"position":1,"priority":"high","tags":["loud"],"talk":[{"global":false,"id":"1","kind":"partyLine","label":"Alpha","shared":false}],"textMessaging":"off"},{"allowCallSignal":false,"global":true,"id":12,"label":"Bob","listen":[{"global":true,"id":"gus","kind":"user","label":"Gus","shared":false}],"pageId":1,"position":1,"priority":"normal","tags":[],"talk":[{"global":false,"id":"bob","kind":"user","label":"bob","shared":false}],"textMessaging":"off"},{"allowCallSignal":false,"global":false,"id":14,"label":"Remote","listen":[{"global":false,"id":"9:9:-1@7","kind":"channel","label":"Channel","shared":true}],"pageId":2,"position":0,"priority":"normal","tags":[],"talk":[],"textMessaging":"off"},{"allowCallSignal":false,"global":false,"id":10,"label":"Seven","listen":[],"pageId":7,"position":0,"priority":"normal","tags":[],"talk":[],"textMessaging":"both"}],"pages":[{"id":1,"name":"One","position":0},{"id":2,"name":"Two","position":0},{"id":7,"name":"Page 7","position":2}],"roleGlobal":false,"roleId":2,"roleName":"Desk","status":"success","type":"orvex.keys"})"},
      {"the same with rmk: the kill key with its targets (line 2 outside the allowance kept)", "ann", 2,
       std::vector<std::uint32_t>{1}, rmk,
       R"({"keys":[{"allowCallSignal":true,"global":false,"id":11,"label":"Alpha","listen":[{"global":false,"id":"1","kind":"partyLine","label":"A","shared":false},{"global":false,"id":"11:41:0@0","kind":"channel","label":"Channel","shared":false}],"pageId":1,"position":1,"priority":"high","tags":["loud"],"talk":[{"global":false,"id":"1","kind":"partyLine","label":"Alpha","shared":false}],"textMessaging":"off"},{"allowCallSignal":false,"global":true,"id":12,"label":"Bob","listen":[{"global":true,"id":"gus","kind":"user","label":"Gus","shared":false}],"pageId":1,"position":1,"priority":"normal","tags":[],"talk":[{"global":false,"id":"bob","kind":"user","label":"bob","shared":false}],"textMessaging":"off"},{"allowCallSignal":false,"global":false,"id":13,"label":"Kill","listen":[],"pageId":1,"position":5,"priority":"normal","rmk":true,"tags":[],"talk":[{"global":false,"id":"2","kind":"partyLine","label":"Bravo","shared":false},{"global":false,"id":"bob","kind":"user","label":"bob","shared":false}],"textMessaging":"off"},{"allowCallSignal":false,"global":false,"id":14,"label":"Remote","listen":[{"global":false,"id":"9:9:-1@7","kind":"channel","label":"Channel","shared":true}],"pageId":2,"position":0,"priority":"normal","tags":[],"talk":[],"textMessaging":"off"},{"allowCallSignal":false,"global":false,"id":10,"label":"Seven","listen":[],"pageId":7,"position":0,"priority":"normal","tags":[],"talk":[],"textMessaging":"both"}],"pages":[{"id":1,"name":"One","position":0},{"id":2,"name":"Two","position":0},{"id":7,"name":"Page 7","position":2}],"rmk":{"partyLineIds":[],"permission":"off","userIds":[]},"roleGlobal":false,"roleId":2,"roleName":"Desk","status":"success","type":"orvex.keys"})"},
  };
  for (const Case& c : cases) {
    const Panel panel = Open(c.user, c.role, false, c.caps, c.allowed);
    const Frames frames = Say(panel, R"({"type":"orvex.get_keys"})");
    ASSERT_EQ(frames.size(), 1u) << c.what;
    EXPECT_EQ(frames[0], c.frame) << c.what;
    // Asked again, sent again.
    EXPECT_EQ(Say(panel, R"({"type":"orvex.get_keys"})"), Frames{c.frame}) << c.what;
  }
  // Without a role that has rmk, both clients get the same text; an unbound socket gets the error.
  const auto crew = service_->buildKeySet("ann", 1, std::nullopt);
  EXPECT_EQ(crew->keysFrame, crew->plainKeysFrame);
  EXPECT_FALSE(crew->roleKeys);
  EXPECT_TRUE(crew->canTalkOnPartyLine(2));
  const auto desk = service_->buildKeySet("ann", 2, std::nullopt);
  EXPECT_TRUE(desk->canTalkOnPartyLine(1));
  EXPECT_FALSE(desk->canTalkOnPartyLine(2));
  const Panel stranger = Open("", 0);
  EXPECT_EQ(Say(stranger, R"({"type":"orvex.get_keys"})"),
            Frames{R"({"error":"Not connected; POST /connect first","status":"error","type":"orvex.get_keys"})"});
}

// A line's page renamed while a set of automatic keys is built (an
// administrator's UpdatePartyLines as a panel binds or its keys refresh):
// the set is made with one of the two names, whole, and nothing is thrown.
TEST_F(WebPanelKeysTest, ALinesPageRenamedWhileTheKeysAreBuiltGivesAWholeSet) {
  const std::shared_ptr<PartyLine> alpha = lines_->CatalogueView()->at(1);
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    for (bool other = false; !stop.load(std::memory_order_relaxed); other = !other)
      alpha->set_page(other ? "Other" : "Main");
  });
  int built = 0;
  for (; built < 2000; ++built) {
    std::shared_ptr<const PanelKeySet> set;
    try {
      set = service_->buildKeySet("ann", 1, std::nullopt);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "build " << built << " threw: " << e.what();
      break;
    }
    const PanelKeyDef* key = set->find(1);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(std::any_of(set->pages.begin(), set->pages.end(), [&](const PanelPage& page) {
      return page.id == key->pageId && (page.name == "Main" || page.name == "Other");
    })) << "build " << built;
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(built, 2000);
}

TEST_F(WebPanelKeysTest, PressesAndReleasesMakeAndTakeTheirRoutes) {
  Panel ann = Open("ann", 3, true);
  Say(ann, R"({"type":"orvex.get_keys"})");
  struct Step {
    const char* frame;
    std::vector<std::string> replies;
    std::size_t listeners5, talkers1, talkers2;
  };
  const Step steps[] = {
      // Two keys that both listen to line 5: joined once, left with the last.
      {R"({"type":"orvex.key_listen","keyId":20,"active":true})", {KeyState(20, false, true, false, true)}, 1, 0, 0},
      {R"({"type":"orvex.key_listen","keyId":21,"active":true,"latched":false})",
       {KeyState(21, false, true, false, false)}, 1, 0, 0},
      {R"({"type":"orvex.key_listen","keyId":20,"active":false})", {KeyState(20, false, false, false, false)}, 1, 0, 0},
      {R"({"type":"orvex.key_listen","keyId":21,"active":false,"latched":false})",
       {KeyState(21, false, false, false, false)}, 0, 0, 0},
      // Momentary, then latched before the release: the momentary release leaves it latched.
      {R"({"type":"orvex.key_talk","keyId":22,"active":true,"latched":false})",
       {KeyState(22, true, false, false, false)}, 0, 1, 1},
      {R"({"type":"orvex.key_talk","keyId":22,"active":true,"latched":true})", {KeyState(22, true, false, true, false)},
       0, 1, 1},
      {R"({"type":"orvex.key_talk","keyId":22,"active":false,"latched":false})",
       {KeyState(22, true, false, true, false)}, 0, 1, 1},
      // A talk key on line 1 beside it: line 1 is joined once.
      {R"({"type":"orvex.key_talk","keyId":23,"active":true})", {KeyState(23, true, false, false, false)}, 0, 1, 1},
      {R"({"type":"orvex.key_talk","keyId":22,"active":false,"latched":true})",
       {KeyState(22, false, false, false, false)}, 0, 1, 0},
      {R"({"type":"orvex.key_talk","keyId":23,"active":false})", {KeyState(23, false, false, false, false)}, 0, 0, 0},
      // Refusals change nothing.
      {R"({"type":"orvex.key_talk","keyId":20,"active":true})",
       {R"({"error":"This key can't talk","keyId":20,"status":"error","type":"orvex.key_talk"})"}, 0, 0, 0},
      {R"({"type":"orvex.key_listen","keyId":22,"active":true})",
       {R"({"error":"This key can't listen","keyId":22,"status":"error","type":"orvex.key_listen"})"}, 0, 0, 0},
      {R"({"type":"orvex.key_talk","keyId":4294967295,"active":true})",
       {R"({"error":"This key is not on your role","keyId":4294967295,"status":"error","type":"orvex.key_talk"})"}, 0,
       0, 0},
      {R"({"type":"orvex.key_talk","keyId":-1,"active":true})",
       {R"({"error":"Web message 'orvex.key_talk' expected integer field 'keyId'","status":"error","type":"orvex.key_talk"})"},
       0, 0, 0},
      {R"({"type":"orvex.key_listen","keyId":4294967296,"active":true})",
       {R"({"error":"Web message 'orvex.key_listen' expected integer field 'keyId'","status":"error","type":"orvex.key_listen"})"},
       0, 0, 0},
      {R"({"type":"orvex.key_talk","keyId":1.5,"active":true})",
       {R"({"error":"Web message 'orvex.key_talk' expected integer field 'keyId'","status":"error","type":"orvex.key_talk"})"},
       0, 0, 0},
      {R"({"type":"orvex.key_talk","keyId":22})",
       {R"({"error":"Web message 'orvex.key_talk' expected boolean field 'active'","keyId":22,"status":"error","type":"orvex.key_talk"})"},
       0, 0, 0},
      {R"({"type":"orvex.key_talk","keyId":22,"active":"yes"})",
       {R"({"error":"Web message 'orvex.key_talk' expected boolean field 'active'","keyId":22,"status":"error","type":"orvex.key_talk"})"},
       0, 0, 0},
      {R"({"type":"orvex.set_key_volume","keyId":20,"volume":1.5})",
       {R"({"error":"Web message 'orvex.set_key_volume' expected number field 'volume' from 0 to 1","keyId":20,"status":"error","type":"orvex.set_key_volume"})"},
       0, 0, 0},
      {R"({"type":"orvex.set_key_volume","keyId":20,"volume":"1"})",
       {R"({"error":"Web message 'orvex.set_key_volume' expected number field 'volume' from 0 to 1","keyId":20,"status":"error","type":"orvex.set_key_volume"})"},
       0, 0, 0},
      // A key never pressed releases to four false values.
      {R"({"type":"orvex.key_listen","keyId":23,"active":false})", {KeyState(23, false, false, false, false)}, 0, 0, 0},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(Say(ann, step.frame), step.replies) << step.frame;
    EXPECT_EQ(Members(5).listeners.size(), step.listeners5) << step.frame;
    EXPECT_EQ(Members(1).talkers.size(), step.talkers1) << step.frame;
    EXPECT_EQ(Members(2).talkers.size(), step.talkers2) << step.frame;
  }
  EXPECT_TRUE(service_->connection(ann.id)->talkLines.empty());
  EXPECT_TRUE(service_->connection(ann.id)->listenLines.empty());

  // Without audio: the press is refused and no key state is sent.
  const Panel mute = Open("bob", 3);
  Say(mute, R"({"type":"orvex.get_keys"})");
  EXPECT_EQ(Say(mute, R"({"type":"orvex.key_talk","keyId":22,"active":true})"),
            Frames{R"({"error":"No audio channel - connect audio first","keyId":22,"status":"error","type":"orvex.key_talk"})"});
  EXPECT_TRUE(service_->connection(mute.id)->keyRuntime.empty());
  // The engine served on: a good press still works.
  EXPECT_EQ(Say(ann, R"({"type":"orvex.key_talk","keyId":23,"active":true})"),
            Frames{KeyState(23, true, false, false, false)});
  // Closing the connection takes its routes away.
  service_->releaseKeys(ann.id, [](std::uint32_t) { return true; }, false);
  EXPECT_TRUE(Members(1).talkers.empty());
}

TEST_F(WebPanelKeysTest, UserKeysCrossPointToEveryBrowserOfTheUser) {
  Panel ann = Open("ann", 3, true);
  Panel bob1 = Open("bob", 3, true);
  Panel bob2 = Open("bob", 2, true);
  // ann listens to bob: one crosspoint per browser of bob, each at the key's level.
  EXPECT_EQ(Say(ann, R"({"type":"orvex.key_listen","keyId":24,"active":true})"),
            Frames{KeyState(24, false, true, false, true)});
  EXPECT_EQ(RouteLevel(bob1.mic->channel_key(), ann), 12);
  EXPECT_EQ(RouteLevel(bob2.mic->channel_key(), ann), 12);
  // Volume 0.5 relevels both routes to -10 dB.
  EXPECT_EQ(Say(ann, R"({"type":"orvex.set_key_volume","keyId":24,"volume":0.5})"),
            Frames{R"({"keyId":24,"status":"success","type":"orvex.set_key_volume","volume":0.5})"});
  EXPECT_EQ(RouteLevel(bob1.mic->channel_key(), ann), -10);
  EXPECT_EQ(RouteLevel(bob2.mic->channel_key(), ann), -10);
  // ann talks to bob: into both of bob's listen streams.
  Say(ann, R"({"type":"orvex.key_talk","keyId":24,"active":true})");
  EXPECT_EQ(RouteLevel(ann.mic->channel_key(), bob1), 0);
  EXPECT_EQ(RouteLevel(ann.mic->channel_key(), bob2), 0);
  Say(ann, R"({"type":"orvex.key_talk","keyId":24,"active":false})");
  Say(ann, R"({"type":"orvex.key_listen","keyId":24,"active":false})");
  EXPECT_EQ(RouteLevel(bob1.mic->channel_key(), ann), std::nullopt);
  EXPECT_EQ(RouteLevel(ann.mic->channel_key(), bob2), std::nullopt);
  // bob's second browser is closing (its keys let go, its record not yet
  // removed): a press of ann's reaches bob's first browser only, and a press
  // of the closing browser itself makes nothing that would outlive it.
  service_->onConnectionClosing(bob2.id);
  Say(ann, R"({"type":"orvex.key_listen","keyId":24,"active":true})");
  Say(ann, R"({"type":"orvex.key_talk","keyId":24,"active":true})");
  EXPECT_EQ(RouteLevel(bob1.mic->channel_key(), ann), -10);
  EXPECT_EQ(RouteLevel(bob2.mic->channel_key(), ann), std::nullopt);
  EXPECT_EQ(RouteLevel(ann.mic->channel_key(), bob1), 0);
  EXPECT_EQ(RouteLevel(ann.mic->channel_key(), bob2), std::nullopt);
  EXPECT_TRUE(Say(bob2, R"({"type":"orvex.key_talk","keyId":11,"active":true})").empty());
  EXPECT_TRUE(service_->connection(bob2.id)->keyRuntime.empty());
  EXPECT_TRUE(service_->connection(bob2.id)->talkLines.empty());
}

// A press that comes after a closing connection's routes were taken, and
// before the connection is gone, makes no route for it or to it: nothing
// would take that route away again.
TEST_F(WebPanelKeysTest, AClosingConnectionGetsNoKeyRouteOnceItsRoutesAreTaken) {
  Panel ann = Open("ann", 3, true);
  Panel bob1 = Open("bob", 3, true);
  Panel bob2 = Open("bob", 3, true);
  Say(bob1, R"({"type":"orvex.get_keys"})");
  service_->onConnectionClosing(bob1.id);
  // ann listens and talks to bob: only the browser that stays is routed.
  Say(ann, R"({"type":"orvex.key_listen","keyId":24,"active":true})");
  Say(ann, R"({"type":"orvex.key_talk","keyId":24,"active":true})");
  EXPECT_EQ(RouteLevel(bob2.mic->channel_key(), ann), 12);
  EXPECT_EQ(RouteLevel(bob1.mic->channel_key(), ann), std::nullopt);
  EXPECT_EQ(RouteLevel(ann.mic->channel_key(), bob2), 0);
  EXPECT_EQ(RouteLevel(ann.mic->channel_key(), bob1), std::nullopt);
  // The closing browser's own presses make nothing.
  EXPECT_TRUE(Say(bob1, R"({"type":"orvex.key_listen","keyId":24,"active":true})").empty());
  EXPECT_TRUE(Say(bob1, R"({"type":"orvex.key_talk","keyId":23,"active":true})").empty());
  EXPECT_EQ(RouteLevel(bob2.mic->channel_key(), bob1), std::nullopt);
  EXPECT_TRUE(Members(1).talkers.empty());
  EXPECT_TRUE(service_->connection(bob1.id)->keyRuntime.empty());
}

// A role switch releases the keys, then installs the new role's keys: a key
// pressed in between made its route under the role that went, which the new
// role has no key to release. Pressed over and over while the session
// switches back and forth, no route of the role that went is left once a
// switch to the role without the key has returned.
TEST_F(WebPanelKeysTest, AKeyPressedWhileTheRoleSwitchesLeavesNoRouteOfTheRoleThatWent) {
  Panel ann = Open("ann", 3, true);
  Panel bob = Open("bob", 2, true);
  std::atomic<bool> done{false};
  std::thread presser = PressUntil(ann, 24, done);
  int left = 0;
  for (int i = 0; i < 300; ++i) {
    service_->rebindSession("tag-ann", "ann", 3, std::nullopt);
    service_->rebindSession("tag-ann", "ann", 2, std::nullopt);  // role 2 has no key 24
    if (RouteLevel(ann.mic->channel_key(), bob).has_value()) ++left;
  }
  done.store(true);
  presser.join();
  EXPECT_EQ(left, 0);
  EXPECT_EQ(RouteLevel(ann.mic->channel_key(), bob), std::nullopt);
  EXPECT_TRUE(service_->connection(ann.id)->keyRuntime.empty());
}

// A refresh of the keys releases the keys whose meaning changed, then
// installs the new set: a key pressed in between made its route under the
// key that went, which the new set has no key to release. Pressed over and
// over while the role loses and regains the key, no route of the key that
// went is left once a refresh to the role without it has returned.
TEST_F(WebPanelKeysTest, AKeyPressedWhileTheKeysRefreshLeavesNoRouteOfTheKeyThatWent) {
  const auto setLines = [&](bool withBob) {
    std::string keys = R"({"keyId": 23, "label": "Alpha", "talkTargets": [{"partyLineId": 1}]})";
    if (withBob)
      keys += R"(, {"keyId": 24, "label": "Bob", "position": 4, "talkTargets": [{"webUserId": "bob"}]})";
    audio_worker::SetWebRolesRequest request;
    audio_worker::SetWebRolesResponse response;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
                    R"({"roles": [{"roleId": 3, "name": "Lines", "hasKeys": true, "allPartyLines": true, "keys": [)" +
                        keys + "]}]}",
                    &request)
                    .ok());
    ASSERT_TRUE(users_->SetRoles(nullptr, &request, &response).ok());
    ASSERT_EQ(response.error(), "");
  };
  Panel ann = Open("ann", 3, true);
  Panel bob = Open("bob", 2, true);
  std::atomic<bool> done{false};
  std::thread presser = PressUntil(ann, 24, done);
  int left = 0;
  for (int i = 0; i < 300; ++i) {
    setLines(true);
    service_->refreshPanelKeys(service_->getPanelPartyLines());
    setLines(false);
    service_->refreshPanelKeys(service_->getPanelPartyLines());
    if (RouteLevel(ann.mic->channel_key(), bob).has_value()) ++left;
  }
  done.store(true);
  presser.join();
  EXPECT_EQ(left, 0);
  EXPECT_EQ(RouteLevel(ann.mic->channel_key(), bob), std::nullopt);
  EXPECT_FALSE(service_->connection(ann.id)->keyRuntime.contains(24));
}

// Keys asked for again (here from several threads at once) while a role
// edit's refresh installs new ones: the keys frames reach the page in the
// order their sets were installed, so an answer built from the set that went
// never arrives after the frame of the set that replaced it.
TEST_F(WebPanelKeysTest, KeysFramesReachThePageInTheOrderTheirSetsWereInstalled) {
  const auto label = [&](int round) {
    audio_worker::SetWebRolesRequest request;
    audio_worker::SetWebRolesResponse response;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
                    R"({"roles": [{"roleId": 3, "name": "Lines", "hasKeys": true, "allPartyLines": true, "keys": [)"
                    R"({"keyId": 23, "label": "Alpha )" + std::to_string(round) + R"(", "talkTargets": [{"partyLineId": 1}]}]}]})",
                    &request)
                    .ok());
    ASSERT_TRUE(users_->SetRoles(nullptr, &request, &response).ok());
    ASSERT_EQ(response.error(), "");
  };
  // The round whose set a keys frame shows (the number in key 23's label).
  const auto roundOf = [](const std::string& text) -> std::optional<int> {
    const Json frame = Json::parse(text, nullptr, false);
    if (!frame.is_object() || frame.value("type", "") != "orvex.keys" || !frame.contains("keys")) return std::nullopt;
    for (const Json& key : frame.at("keys"))
      if (key.value("id", 0) == 23) {
        const std::string shown = key.value("label", "");
        if (shown.rfind("Alpha ", 0) == 0) return std::stoi(shown.substr(6));
      }
    return std::nullopt;
  };
  label(0);
  service_->refreshPanelKeys(service_->getPanelPartyLines());
  Panel ann = Open("ann", 3);
  Say(ann, R"({"type":"orvex.get_keys"})");
  int newest = 0;
  int backwards = 0;
  for (int round = 1; round <= 300; ++round) {
    label(round);
    // The page asks a few times while the refresh installs and sends.
    std::vector<std::thread> askers;
    for (int a = 0; a < 6; ++a)
      askers.emplace_back([&] {
        for (int ask = 0; ask < 16; ++ask) service_->onMessage(ann.id, R"({"type":"orvex.get_keys"})");
      });
    service_->refreshPanelKeys(service_->getPanelPartyLines());
    for (std::thread& asker : askers) asker.join();
    for (const std::string& text : ann.wire->take())
      if (const auto shown = roundOf(text)) {
        if (*shown < newest) ++backwards;
        newest = std::max(newest, *shown);
      }
  }
  EXPECT_EQ(backwards, 0) << "keys frames of an older set arrived after a newer one";
  EXPECT_EQ(newest, 300);
}

// A refresh builds each connection's keys for the role it found the
// connection on: a role switch of a session while the refresh is on its way
// (here as the refresh tells another panel that its user's roles changed)
// installs the new role's keys, and the refresh does not put the keys of the
// role that went back in their place.
TEST_F(WebPanelKeysTest, ARoleSwitchDuringAKeysRefreshKeepsTheKeysOfTheNewRole) {
  Panel ann = Open("ann", 3, true);
  Panel bob = Open("bob", 3, true);
  Say(ann, R"({"type":"orvex.get_keys"})");
  Say(bob, R"({"type":"orvex.get_keys"})");
  std::atomic<bool> armed{true};
  std::atomic<std::uint32_t> switched{0};
  // The first panel the refresh tells switches the other one's session to role 2.
  const auto switchTheOther = [&](const std::string& other, std::uint32_t otherId) {
    return [&, other, otherId](const std::string& text) {
      const Json frame = Json::parse(text, nullptr, false);
      if (!frame.is_object() || frame.value("type", "") != "orvex.roles_changed" || !armed.exchange(false)) return;
      service_->rebindSession("tag-" + other, other, 2, std::nullopt);
      switched = otherId;
    };
  };
  ann.wire->setSendHook(switchTheOther("bob", bob.id));
  bob.wire->setSendHook(switchTheOther("ann", ann.id));
  // Role 3 renamed (its users' roles changed) and without key 24.
  audio_worker::SetWebRolesRequest request;
  audio_worker::SetWebRolesResponse response;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
                  R"({"roles": [{"roleId": 3, "name": "Lines two", "hasKeys": true, "allPartyLines": true,
                      "keys": [{"keyId": 23, "label": "Alpha", "talkTargets": [{"partyLineId": 1}]}]}]})",
                  &request)
                  .ok());
  ASSERT_TRUE(users_->SetRoles(nullptr, &request, &response).ok());
  ASSERT_EQ(response.error(), "");
  ann.wire->take();
  bob.wire->take();
  service_->refreshPanelKeys(service_->getPanelPartyLines());
  ann.wire->setSendHook({});
  bob.wire->setSendHook({});
  ASSERT_NE(switched.load(), 0u) << "the refresh told no page that the roles changed";
  const Panel& moved = switched.load() == ann.id ? ann : bob;
  const auto connection = service_->connection(moved.id);
  EXPECT_EQ(connection->roleId, 2u);
  ASSERT_NE(connection->keySet, nullptr);
  EXPECT_EQ(connection->keySet->roleId, 2u);
  // The page's last keys are those of role 2.
  std::optional<Json> lastKeys;
  for (const std::string& text : moved.wire->take())
    if (const Json frame = Json::parse(text); frame.value("type", "") == "orvex.keys") lastKeys = frame;
  ASSERT_TRUE(lastKeys.has_value());
  EXPECT_EQ(lastKeys->at("roleId"), 2);
}

// A panel's role choice lists each role's lines by name, with the lines
// whose panel access names the role: a line renamed, or offered to a role,
// tells the panels whose role choice lists it that their roles changed (so
// they read them again), and only those.
TEST_F(WebPanelKeysTest, ALineRenamedOrOfferedToARoleTellsThePanelsWhoseRoleChoiceListsIt) {
  const std::map<std::string, Panel> panels{{"ann", Open("ann", 2)}, {"bob", Open("bob", 3)}, {"gus", Open("gus", 3)}};
  const auto told = [](const Panel& panel) {
    const Frames sent = panel.wire->sent();
    return std::count_if(sent.begin(), sent.end(), [](const std::string& text) {
      return Json::parse(text, nullptr, false).value("type", "") == "orvex.roles_changed";
    });
  };
  const struct Step {
    const char* name;
    std::function<bool()> change;
    std::set<std::string> told;
  } steps[] = {
      // A key of role 2 (ann's and bob's) talks to line 3; role 3 (gus's only role) reaches 1, 2 and 5.
      {"line 3 renamed", [&] { return lines_->UpdatePartyLine(3, "Hidden two", "", {}); }, {"ann", "bob"}},
      {"line 2 offered to role 1, which ann alone holds",
       [&] { return lines_->SetPanelAccess(2, PartyLinePanelAccess{false, {1}}); }, {"ann"}},
      {"line 2 offered to role 1 again", [&] { return lines_->SetPanelAccess(2, PartyLinePanelAccess{false, {1}}); }, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::map<std::string, long> before;
    for (const auto& [user, panel] : panels) before[user] = told(panel);
    ASSERT_TRUE(step.change());
    service_->refreshPanelKeys(service_->getPanelPartyLines());
    for (const auto& [user, panel] : panels) {
      if (step.told.contains(user)) {
        EXPECT_TRUE(orvex::testing::WaitUntil([&] { return told(panel) > before[user]; })) << user;
      } else {
        // The refresh just made has compared this panel's roles and found them as they were.
        EXPECT_EQ(told(panel), before[user]) << user;
      }
    }
  }
}

// A connection bound again (another "/connect" with its token, here for
// another user whose allowance has line 1 only) keeps the lines it joined
// only as far as the new binding may use them.
TEST_F(WebPanelKeysTest, ABindingAgainLeavesTheLinesTheNewBindingMayNotUse) {
  Panel ann = Open("ann", 1, true);
  Say(ann, R"({"type":"orvex.join_party_line_talk","id":1})");
  Say(ann, R"({"type":"orvex.join_party_line_talk","id":2})");
  Say(ann, R"({"type":"orvex.join_party_line_listen","id":2})");
  ASSERT_EQ(service_->connection(ann.id)->talkLines, (std::unordered_set<std::uint32_t>{1, 2}));
  ASSERT_EQ(Members(2).talkers.size(), 1u);
  const std::string token = service_->connection(ann.id)->token;
  ASSERT_EQ(service_->bindConnection(token, "bob", 2, std::vector<std::uint32_t>{1}, "tag-bob", "browser", {}), 0);
  const auto connection = service_->connection(ann.id);
  EXPECT_EQ(connection->userName, "bob");
  EXPECT_EQ(connection->talkLines, std::unordered_set<std::uint32_t>{1});
  EXPECT_TRUE(connection->listenLines.empty());
  EXPECT_TRUE(Members(2).talkers.empty());
  EXPECT_TRUE(Members(2).listeners.empty());
  EXPECT_EQ(Members(1).talkers.size(), 1u);
}

// A role switch sends the new role's keys to each browser of the session,
// and a page forgets every key state it holds when they come. A key of the
// new role pressed while the switch is sending them gets its state to the
// page after them, so the page shows what the engine holds. The press is made
// on the second browser as the first one's keys go out, and its state goes
// ahead of the second one's keys whenever the key lock would let it.
TEST_F(WebPanelKeysTest, AKeyPressedAsTheRoleSwitchesShowsOnThePageAsTheEngineHoldsIt) {
  Panel first = Open("ann", 3, true);
  Panel second = Open("ann", 3, true);
  Say(first, R"({"type":"orvex.get_keys"})");
  Say(second, R"({"type":"orvex.get_keys"})");
  std::atomic<bool> armed{true};
  std::atomic<std::uint32_t> pressedOn{0};
  std::atomic<bool> stateSeen{false};
  std::promise<void> stateSent;
  std::thread presser;
  const auto pressOnTheOther = [&](const Panel& self, const Panel& other) {
    return [&, self, other](const std::string& text) {
      const Json frame = Json::parse(text, nullptr, false);
      if (!frame.is_object()) return;
      const std::string type = frame.value("type", "");
      if (type == "orvex.key_state" && pressedOn.load() == self.id && !stateSeen.exchange(true)) stateSent.set_value();
      if (type != "orvex.keys" || !armed.exchange(false)) return;
      const bool lockFree = WebAudioServiceAccess::KeyLockFree(*service_);
      pressedOn = other.id;
      presser = std::thread(
          [&, other] { service_->onMessage(other.id, R"({"type":"orvex.key_listen","keyId":11,"active":true})"); });
      // With the key lock free, the press sends its state before this keys frame goes on.
      if (lockFree) EXPECT_EQ(stateSent.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    };
  };
  first.wire->setSendHook(pressOnTheOther(first, second));
  second.wire->setSendHook(pressOnTheOther(second, first));
  service_->rebindSession("tag-ann", "ann", 2, std::nullopt);
  if (presser.joinable()) presser.join();
  first.wire->setSendHook({});
  second.wire->setSendHook({});
  ASSERT_NE(pressedOn.load(), 0u);
  const Panel& pressed = pressedOn.load() == first.id ? first : second;

  // The page's view: the keys frame of a role forgets the states, a key state sets one.
  std::map<std::uint32_t, bool> shown;
  for (const std::string& text : pressed.wire->take()) {
    const Json frame = Json::parse(text);
    if (frame.value("type", "") == "orvex.keys") shown.clear();
    if (frame.value("type", "") == "orvex.key_state") shown[frame.at("keyId")] = frame.at("listening");
  }
  const auto held = service_->connection(pressed.id)->keyRuntime;
  ASSERT_TRUE(held.contains(11));
  EXPECT_TRUE(held.at(11).listening);
  EXPECT_TRUE(shown[11]) << "the page shows key 11 off while the engine has it listening";
}

TEST_F(WebPanelKeysTest, KeyVolumesRelevelListenRoutesAndMemberVolumesSetTrims) {
  Panel ann = Open("ann", 3, true);
  Say(ann, R"({"type":"orvex.get_keys"})");
  Say(ann, R"({"type":"orvex.key_listen","keyId":20,"active":true})");
  const std::pair<const char*, int> volumes[] = {{"0", -72}, {"0.5", -10}, {"0.75", 3}, {"1", 12}};
  for (const auto& [volume, db] : volumes) {
    EXPECT_EQ(Say(ann, std::string(R"({"type":"orvex.set_key_volume","keyId":20,"volume":)") + volume + "}").size(), 1u);
    ASSERT_EQ(Members(5).listeners.size(), 1u);
    EXPECT_EQ(Members(5).listeners[0].second, db) << volume;
  }
  // A volume on a key that does not listen yet applies at its next press.
  Say(ann, R"({"type":"orvex.set_key_volume","keyId":21,"volume":0.5})");
  EXPECT_EQ(key_states::Store::Instance().Stored("ann", 3).at(21).volume, 0.5);

  // Member volumes: 0, 0.5, 1 are trims; 0.75 removes the entry.
  const std::pair<const char*, int> members[] = {{"0", -72}, {"0.5", -24}, {"1", 12}, {"0.75", 0}};
  for (const auto& [volume, trim] : members) {
    const std::string frame = std::string(R"({"type":"orvex.set_member_volume","memberKey":"u:bob","volume":)") + volume + "}";
    const Frames replies = Say(ann, frame);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(Json::parse(replies[0])["type"], "orvex.member_volume");
    const auto trims = MemberGains::Instance().TrimsOf("ann");
    EXPECT_EQ(trims.count("u:bob") ? trims.at("u:bob") : 0, trim) << volume;
  }
  EXPECT_TRUE(log_.any("[Keys] 'ann' set member u:bob to 0.75 (0 dB)"));
  const std::string k512(512, 'k'), k513(513, 'k');
  EXPECT_EQ(Say(ann, R"({"type":"orvex.set_member_volume","memberKey":")" + k512 + R"(","volume":0.25})").size(), 1u);
  EXPECT_EQ(key_states::Store::Instance().MemberVolumesOf("ann").at(k512), 0.25);
  const struct {
    std::string frame, error;
  } refused[] = {
      {R"({"type":"orvex.set_member_volume","memberKey":")" + k513 + R"(","volume":0.25})",
       "Web message 'orvex.set_member_volume' expected string field 'memberKey'"},
      {R"({"type":"orvex.set_member_volume","memberKey":"","volume":0.25})",
       "Web message 'orvex.set_member_volume' expected string field 'memberKey'"},
      {R"({"type":"orvex.set_member_volume","memberKey":"u:bob","volume":-0.1})",
       "Web message 'orvex.set_member_volume' expected number field 'volume' from 0 to 1"},
      {R"({"type":"orvex.set_member_volume","memberKey":"u:bob"})",
       "Web message 'orvex.set_member_volume' expected number field 'volume' from 0 to 1"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(Say(ann, r.frame),
              (Frames{Json{{"type", "orvex.set_member_volume"}, {"status", "error"}, {"error", r.error}}.dump()}))
        << r.frame;
  EXPECT_EQ(key_states::Store::Instance().MemberVolumesOf("ann").size(), 1u);
}

TEST_F(WebPanelKeysTest, AUsersOtherBrowsersOnTheRoleAreKeptInStep) {
  Panel one = Open("ann", 3, true);
  Panel two = Open("ann", 3, true);
  Panel other = Open("ann", 1, true);
  Panel early = Open("ann", 3, true);  // has not asked for its keys
  Say(one, R"({"type":"orvex.get_keys","device":"Desk\u0007 one"})");
  for (Panel* panel : {&two, &other}) Say(*panel, R"({"type":"orvex.get_keys"})");
  two.wire->take();
  EXPECT_EQ(Say(one, R"({"type":"orvex.key_talk","keyId":23,"active":true,"latched":true})"),
            Frames{KeyState(23, true, false, true, false)});
  // The other browser is told which device talks (its name without control characters).
  EXPECT_EQ(two.wire->take(),
            Frames{R"({"keyId":23,"listening":false,"listeningElsewhere":false,"roleId":3,"status":"success","talkLatched":true,"talkLatchedElsewhere":true,"talkingOn":["Desk one"],"type":"orvex.key_sync","volume":1.0})"});
  EXPECT_TRUE(other.wire->take().empty());
  EXPECT_TRUE(early.wire->take().empty());
  EXPECT_TRUE(log_.any("[Keys] Key 23 of 'ann' changed; synced 1 other connection(s)"));
  // A momentary press stores nothing, and the other browser is told who talks.
  Say(one, R"({"type":"orvex.key_talk","keyId":22,"active":true,"latched":false})");
  EXPECT_EQ(two.wire->take(),
            Frames{R"({"keyId":22,"listening":false,"listeningElsewhere":false,"roleId":3,"status":"success","talkLatched":false,"talkLatchedElsewhere":false,"talkingOn":["Desk one"],"type":"orvex.key_sync"})"});
  // A member volume reaches every other browser of the user, whatever its role.
  Say(one, R"({"type":"orvex.set_member_volume","memberKey":"u:gus","volume":0.5})");
  const std::string member = R"({"memberKey":"u:gus","status":"success","type":"orvex.member_volume","volume":0.5})";
  EXPECT_EQ(two.wire->take(), Frames{member});
  EXPECT_EQ(other.wire->take(), Frames{member});
  // The same value again is no change: nobody else is told.
  Say(one, R"({"type":"orvex.set_member_volume","memberKey":"u:gus","volume":0.5})");
  EXPECT_TRUE(two.wire->take().empty());
  // The browser with the latch and the held key closes: the others on the
  // role are told that no other browser has them now, though the latch stays stored.
  service_->onConnectionClosing(one.id);
  EXPECT_EQ(two.wire->take(),
            (Frames{R"({"keyId":22,"listening":false,"listeningElsewhere":false,"roleId":3,"status":"success","talkLatched":false,"talkLatchedElsewhere":false,"talkingOn":[],"type":"orvex.key_sync"})",
                    R"({"keyId":23,"listening":false,"listeningElsewhere":false,"roleId":3,"status":"success","talkLatched":true,"talkLatchedElsewhere":false,"talkingOn":[],"type":"orvex.key_sync","volume":1.0})"}));
  EXPECT_TRUE(other.wire->take().empty());
}

// A sign-in's end (expiry, logout, a password change, its end on another
// core: each reaches closeSession) releases the talk latches it leaves stored
// and tells the user's panels of her other sign-ins; a latch one of those
// panels holds is its own and stays.
TEST_F(WebPanelKeysTest, ASignInsEndReleasesItsStoredTalkLatchesAndTellsTheUsersOtherPanels) {
  Panel ended = Open("ann", 3, true);
  Panel kept = Open("ann", 3, true);
  Panel beside = Open("ann", 3, true);
  Edit(ended, [](AudioConnection& c) { c.sessionTag = "sign-in one"; });
  for (Panel* panel : {&kept, &beside}) Edit(*panel, [](AudioConnection& c) { c.sessionTag = "sign-in two"; });
  for (Panel* panel : {&ended, &kept, &beside}) Say(*panel, R"({"type":"orvex.get_keys"})");
  Say(ended, R"({"type":"orvex.key_talk","keyId":23,"active":true,"latched":true})");
  Say(kept, R"({"type":"orvex.key_talk","keyId":22,"active":true,"latched":true})");
  auto& store = key_states::Store::Instance();
  ASSERT_EQ(store.UserTalkLatches("ann"), (std::set<std::pair<std::uint32_t, std::uint32_t>>{{3, 22}, {3, 23}}));
  for (Panel* panel : {&ended, &kept, &beside}) panel->wire->take();

  service_->closeSession("sign-in one", "ann", "Signed out: the session expired");
  EXPECT_EQ(ended.wire->closeCode(), 1008);
  EXPECT_EQ(store.UserTalkLatches("ann"), (std::set<std::pair<std::uint32_t, std::uint32_t>>{{3, 22}}));
  EXPECT_EQ(Members(1).talkers.size(), 1u);
  const Frames told{
      R"({"keyId":23,"listening":false,"listeningElsewhere":false,"roleId":3,"status":"success","talkLatched":false,"talkLatchedElsewhere":false,"talkingOn":[],"type":"orvex.key_sync","volume":1.0})"};
  EXPECT_EQ(kept.wire->take(), told);
  EXPECT_EQ(beside.wire->take(), told);

  // A latch stored by a panel that closed before its sign-in ended goes with the sign-in too.
  service_->onConnectionClosing(kept.id);
  beside.wire->take();
  ASSERT_EQ(store.UserTalkLatches("ann"), (std::set<std::pair<std::uint32_t, std::uint32_t>>{{3, 22}}));
  service_->closeSession("sign-in two", "ann", "Signed out: the password was changed");
  EXPECT_TRUE(store.UserTalkLatches("ann").empty());
  EXPECT_EQ(beside.wire->closeCode(), 1008);
}

TEST_F(WebPanelKeysTest, StoredKeysComeBackOnceTheKeysAreAskedForAndTheAudioIsUp) {
  auto& store = key_states::Store::Instance();
  store.Talk("ann", 3, 23, true, key_states::Press::Latched);
  store.Listen("ann", 3, 20, true, key_states::Press::Latched);
  store.Volume("ann", 3, 20, 0.5);
  store.Talk("ann", 3, 20, true, key_states::Press::Latched);  // key 20 cannot talk: sent not latched
  store.MemberVolume("ann", "u:bob", 0.25);
  const std::string restore =
      R"({"keys":[{"keyId":20,"listening":true,"talkLatched":false,"volume":0.5},{"keyId":23,"listening":false,"talkLatched":true}],"memberVolumes":[{"memberKey":"u:bob","volume":0.25}],"roleId":3,"status":"success","type":"orvex.key_restore"})";

  // Keys asked for first: the restore follows the audio.
  Panel first = Open("ann", 3);
  EXPECT_EQ(Say(first, R"({"type":"orvex.get_keys"})").size(), 1u);
  service_->markAudioReady(first.id);
  EXPECT_EQ(first.wire->take(), Frames{restore});
  service_->markAudioReady(first.id);
  EXPECT_EQ(Say(first, R"({"type":"orvex.get_keys"})").size(), 1u);
  EXPECT_TRUE(log_.any("[Keys] Connection " + std::to_string(first.id) + " of 'ann' gets 2 stored key state(s) for role 3"));

  // Audio first: nothing until the keys are asked for.
  Panel second = Open("ann", 3);
  service_->markAudioReady(second.id);
  EXPECT_TRUE(second.wire->take().empty());
  const Frames frames = Say(second, R"({"type":"orvex.get_keys"})");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Json::parse(frames[0])["type"], "orvex.keys");
  EXPECT_EQ(frames[1], restore);

  // The view: two live panels in connection order, then the stored role.
  first.wire->take();
  Panel live = Open("ann", 3, true);
  Say(live, R"({"type":"orvex.key_listen","keyId":21,"active":true,"latched":false})");
  audio_worker::GetPanelKeyStatesResponse view;
  service_->panelKeyStates("ann", &view);
  EXPECT_EQ(view.web_user_id(), "ann");
  ASSERT_EQ(view.panels_size(), 4);
  std::vector<std::uint32_t> ids{first.id, second.id, live.id};
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(view.panels(i).connection_id(), ids[static_cast<std::size_t>(i)]);
    EXPECT_TRUE(view.panels(i).live());
    EXPECT_EQ(view.panels(i).client(), "browser");
    EXPECT_EQ(view.panels(i).role_name(), "Lines");
  }
  const int liveAt = static_cast<int>(std::find(ids.begin(), ids.end(), live.id) - ids.begin());
  const auto& pressed = view.panels(liveAt).keys(1);
  EXPECT_EQ(pressed.key_id(), 21u);
  EXPECT_TRUE(pressed.listening());
  EXPECT_FALSE(pressed.listen_latched());
  const auto& stored = view.panels(3);
  EXPECT_FALSE(stored.live());
  EXPECT_EQ(stored.connection_id(), 0u);
  EXPECT_EQ(stored.role_id(), 3u);
  EXPECT_TRUE(stored.keys(0).listening());
  EXPECT_TRUE(stored.keys(0).listen_latched());
  EXPECT_EQ(stored.keys(0).listen_volume(), 0.5);
  EXPECT_FALSE(stored.keys(0).talk_latched());
  EXPECT_TRUE(stored.keys(3).talk_latched());
  EXPECT_FALSE(stored.keys(3).talk_pressed());
}

TEST_F(WebPanelKeysTest, KeyLevelsFollowTheLoudestSourceAndAreSentOnChange) {
  Panel ann = Open("ann", 3, true);
  Panel bob = Open("bob", 3, true);
  Panel quiet = Open("gus", 3, true);  // never asks for its keys
  service_->levelsTick();
  for (Panel* panel : {&ann, &bob, &quiet}) panel->wire->take();
  Say(ann, R"({"type":"orvex.get_keys"})");
  Say(bob, R"({"type":"orvex.get_keys"})");
  // Bob talks on line 5 at -36 dBFS; ann listens to nothing.
  ASSERT_TRUE(lines_->JoinTalk(5, bob.mic->channel_key(), ListenKey(bob).key, -1, {}));
  std::vector<float> block(480, std::pow(10.0f, -36.0f / 20.0f));
  bob.mic->set_buffer(0, block.data(), static_cast<unsigned>(block.size()));
  service_->levelsTick();
  const std::string loud =
      R"({"levels":[{"keyId":20,"level":0.5},{"keyId":21,"level":0.5},{"keyId":23,"level":0.0},{"keyId":24,"level":0.5}],"status":"success","type":"orvex.key_levels"})";
  EXPECT_EQ(ann.wire->take(), Frames{loud});
  EXPECT_TRUE(quiet.wire->take().empty());
  bob.wire->take();
  // The same levels: nothing; listening or not makes no difference.
  Say(ann, R"({"type":"orvex.key_listen","keyId":20,"active":true})");
  ann.wire->take();
  service_->levelsTick();
  EXPECT_TRUE(ann.wire->take().empty());
  // Keys sent to the page again: it forgets its meters at them (at another
  // role's keys, which may go out just after levels built for their set),
  // so the levels that hold follow them.
  const Frames keys = Say(ann, R"({"type":"orvex.get_keys"})");
  ASSERT_FALSE(keys.empty());
  EXPECT_NE(keys[0].find(R"("type":"orvex.keys")"), std::string::npos) << keys[0];
  service_->levelsTick();
  EXPECT_EQ(ann.wire->take(), Frames{loud});
  service_->levelsTick();
  EXPECT_TRUE(ann.wire->take().empty());
  // The source stops: after 450 ms every key drops to 0.
  clock_.Advance(std::chrono::nanoseconds(500ms).count());
  service_->levelsTick();
  EXPECT_EQ(ann.wire->take(),
            Frames{R"({"levels":[{"keyId":20,"level":0.0},{"keyId":21,"level":0.0},{"keyId":23,"level":0.0},{"keyId":24,"level":0.0}],"status":"success","type":"orvex.key_levels"})"});

  // The builder alone: -10 dB on line 1; a panel of talk-only keys gets an empty list once.
  const auto frames = service_->buildKeyLevelFrames({{1, -10.0f}});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[0].second.find(R"({"keyId":23,"level":0.8600000143051147})"), std::string::npos);
  const auto talkOnly = std::make_shared<PanelKeySet>(*service_->buildKeySet("ann", 3, std::nullopt));
  talkOnly->keys.erase(std::remove_if(talkOnly->keys.begin(), talkOnly->keys.end(),
                                      [](const PanelKeyDef& key) { return !key.listen.empty(); }),
                       talkOnly->keys.end());
  Edit(bob, [&](AudioConnection& c) { c.keySet = talkOnly; });
  const auto once = service_->buildKeyLevelFrames({});
  ASSERT_EQ(once.size(), 2u);
  EXPECT_EQ(once[1].second == R"({"levels":[],"status":"success","type":"orvex.key_levels"})" ||
                once[0].second == R"({"levels":[],"status":"success","type":"orvex.key_levels"})",
            true);
  EXPECT_EQ(service_->buildKeyLevelFrames({}).size(), 0u);
}

}  // namespace web_panel_keys_test
