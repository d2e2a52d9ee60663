#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "partylines/KeyStateStore.h"
#include "partylines/PanelChangeNotifier.h"
#include "partylines/PanelConfiguration.h"
#include "partylines/PanelConfigurationManager.h"
#include "partylines/PartyLineManager.h"
#include "partylines/PartyLineFixture.h"

namespace {

using orvex::testing::InKey;
using orvex::testing::OutKey;
using orvex::testing::PartyLineFixture;

constexpr std::uint32_t kTalk = PanelEntity::kTalk;
constexpr std::uint32_t kListen = PanelEntity::kListen;
constexpr std::uint32_t kTalkOff = PanelEntity::kTalkReleased;
constexpr std::uint32_t kListenOff = PanelEntity::kListenReleased;

AudioChannelKey LineTarget(std::uint32_t id) { return {MakeEntityKey(id, kEntityTypePartyLine), 0}; }
AudioChannelKey PanelTarget(std::uint32_t id) { return {MakeEntityKey(id, kEntityTypePanel), 0}; }
EntityKey PanelKey(std::uint32_t id) { return MakeEntityKey(id, kEntityTypePanel); }

PanelConfigurationConfig Record(std::int32_t id, std::uint32_t talk_channels = 1, std::uint32_t listen_channels = 1,
                                std::int32_t listen_port = 6000) {
  PanelConfigurationConfig r;
  r.panel_id = id;
  r.panel_name = "Panel " + std::to_string(id);
  r.talk_channel_count = talk_channels;
  r.talk_sample_rate = 48000;
  r.talk_codec = 4;
  r.talk_packet_time = 3;
  r.listen_channel_count = listen_channels;
  r.listen_sample_rate = 48000;
  r.listen_codec = 4;
  r.listen_packet_time = 3;
  r.talk_port = 5000 + id;
  r.listen_port = listen_port;
  return r;
}

PanelEntity Key(std::uint32_t position, std::vector<AudioChannelKey> talk, std::vector<AudioChannelKey> listen = {}) {
  PanelEntity key;
  key.key_position = position;
  key.label = "K" + std::to_string(position);
  key.talk_targets = std::move(talk);
  key.listen_sources = std::move(listen);
  return key;
}

struct Panels : PartyLineFixture {
  std::shared_ptr<PartyLineManager> lines = std::make_shared<PartyLineManager>(nullptr, outbound);
  std::shared_ptr<PanelConfigurationManager> registry =
      std::make_shared<PanelConfigurationManager>(nullptr, lines, outbound);

  ~Panels() override { registry->TeardownAllPanels(); }

  // Panel id with talk session 100 + id and listen session 200 + id, both running.
  std::shared_ptr<PanelConfiguration> Panel(std::uint32_t id, std::vector<PanelEntity> keys, std::uint32_t talk = 1,
                                            std::uint32_t listen = 1) {
    for (std::uint32_t i = 0; i < talk; ++i) Talker(InKey(100 + id, static_cast<int>(i)));
    Listener(200 + id, static_cast<std::uint8_t>(std::max<std::uint32_t>(listen, 1)));
    EXPECT_TRUE(registry->AddPanelConfiguration(Record(static_cast<std::int32_t>(id), talk, listen), PanelKey(id),
                                                100 + id, 200 + id, keys));
    return registry->GetPanelConfiguration(PanelKey(id));
  }
  std::uint32_t State(std::uint32_t id, std::uint32_t position) {
    return registry->GetPanelConfiguration(PanelKey(id))->keys().at(position).state;
  }
};

TEST_F(Panels, TheKeyStateMachine) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> before;  // requests made first
    std::uint32_t request;
    bool accepted;
    std::uint32_t state;
  };
  const std::vector<Case> cases = {
      {"talk on a fresh key", {}, kTalk, true, kTalk},
      {"release talk on a fresh key", {}, kTalkOff, true, kTalkOff},
      {"talk twice", {kTalk}, kTalk, false, kTalk},
      {"listen while talking", {kTalk}, kListen, true, kTalk | kListen},
      {"talk and listen together", {}, kTalk | kListen, true, kTalk | kListen},
      {"talk and its release together", {}, kTalk | kTalkOff, true, kTalkOff},
      {"release talk", {kTalk}, kTalkOff, true, kTalkOff},
      {"talk again after release", {kTalk, kTalkOff}, kTalk, true, kTalk},
      {"release listen", {kListen}, kListenOff, true, kListenOff},
      {"release listen twice", {kListen, kListenOff}, kListenOff, false, kListenOff},
      {"one set bit refuses the whole request", {kTalk}, kTalk | kListen, false, kTalk},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    Panel(id, {Key(1, {LineTarget(9)}, {LineTarget(9)})});
    for (const auto request : c.before) registry->ChangePanelKeyActivation(PanelKey(id), 1, request);
    EXPECT_EQ(registry->ChangePanelKeyActivation(PanelKey(id), 1, c.request), c.accepted) << c.name;
    EXPECT_EQ(State(id, 1), c.state) << c.name;
    ++id;
  }
  EXPECT_TRUE(log.any("Request to change state to 1 but we are already in state 1"));
  EXPECT_FALSE(registry->ChangePanelKeyActivation(PanelKey(1), 99, kTalk));
  EXPECT_FALSE(registry->ChangePanelKeyActivation(PanelKey(77), 1, kTalk));
}

// Latched and momentary presses, whoever makes them (the panel service, an
// automation rule's latch or release, a take-over's re-apply): the key's
// state follows every accepted request, and the registry records latches and
// releases in the replicated hardware key states but never a momentary press.
TEST_F(Panels, LatchedAndMomentaryPressesAndTheReplicatedKeyStates) {
  struct Press {
    std::uint32_t request;
    bool momentary;
  };
  struct Case {
    const char* name;
    std::vector<Press> presses;
    std::uint32_t state;
    bool recorded;  // the key is among the panel's replicated hardware keys
  };
  const std::vector<Case> cases = {
      {"latched talk", {{kTalk, false}}, kTalk, true},
      {"momentary talk", {{kTalk, true}}, kTalk, false},
      {"momentary talk released", {{kTalk, true}, {kTalkOff, true}}, kTalkOff, false},
      {"latched talk released", {{kTalk, false}, {kTalkOff, false}}, kTalkOff, false},
      {"latched listen", {{kListen, false}}, kListen, true},
      {"latched listen released", {{kListen, false}, {kListenOff, false}}, kListenOff, false},
      {"momentary listen beside latched talk", {{kTalk, false}, {kListen, true}}, kTalk | kListen, true},
      {"a refused press records nothing", {{kListen, true}, {kListen, false}}, kListen, false},
      {"talk and its release together", {{kTalk | kTalkOff, false}}, kTalkOff, false},
  };
  auto& store = key_states::Store::Instance();
  std::uint32_t id = 30;
  for (const auto& c : cases) {
    Panel(id, {Key(1, {LineTarget(9)}, {LineTarget(9)})});
    for (const auto& press : c.presses)
      registry->ChangePanelKeyActivation(PanelKey(id), 1, press.request, press.momentary);
    EXPECT_EQ(State(id, 1), c.state) << c.name;
    EXPECT_EQ(store.HardwareKeys(static_cast<std::int32_t>(id)).contains(1), c.recorded)
        << c.name;
    ++id;
  }
  // A level is recorded only when the key exists; 0 dB counts as none.
  EXPECT_TRUE(registry->ChangePanelKeyLevel(PanelKey(30), 1, -6));
  EXPECT_EQ(store.HardwareLevel(30, 1), -6);
  // The record keeps the level the key plays at: a requested one past +18 dB is bounded there.
  EXPECT_TRUE(registry->ChangePanelKeyLevel(PanelKey(30), 1, 1000));
  EXPECT_EQ(store.HardwareLevel(30, 1), 18);
  EXPECT_TRUE(registry->ChangePanelKeyLevel(PanelKey(30), 1, -6));
  EXPECT_FALSE(registry->ChangePanelKeyLevel(PanelKey(30), 5, -6));
  EXPECT_EQ(store.HardwareLevel(30, 5), 0);
  EXPECT_FALSE(registry->ChangePanelKeyActivation(PanelKey(77), 1, kTalk));
  EXPECT_TRUE(store.HardwareKeys(77).empty());
  store.ForgetHardware();
}

TEST_F(Panels, TalkAndListenKeysJoinAPartyLineWithoutHearingThemselves) {
  ASSERT_TRUE(lines->AddPartyLine(PartyLineConfig(9, "Line", "", {}), {}));
  Panel(1, {Key(1, {LineTarget(9)}, {LineTarget(9)})});
  Panel(2, {Key(1, {LineTarget(9)}, {LineTarget(9)})});
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kTalk | kListen));
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(2), 1, kListen));
  const auto line = lines->FindPartyLine(9);
  EXPECT_EQ(line->route_levels(), (PartyLine::RouteMap{{{InKey(101), OutKey(202)}, 0}}));
  const auto tags = TagsOf(InKey(101), OutKey(202));
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].type, kEntityTypePartyLine);
  // The listen level of a key follows to the line.
  ASSERT_TRUE(registry->ChangePanelKeyLevel(PanelKey(2), 1, -9));
  EXPECT_EQ(GainOf(InKey(101), OutKey(202)), -9.0f);
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kTalkOff));
  EXPECT_TRUE(line->route_levels().empty());
  EXPECT_FALSE(GainOf(InKey(101), OutKey(202)));
}

TEST_F(Panels, CrosspointsToPanelsAndChannelsCarryTheKeysTag) {
  // Panel 2 (two talk channels) is listened to by panel 1 (two listen channels): four routes.
  Panel(2, {}, 2, 1);
  Talker(InKey(55));
  Panel(1, {Key(1, {}, {PanelTarget(2)}), Key(2, {}, {InKey(55)}), Key(3, {OutKey(202)})}, 1, 2);
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kListen));
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      const auto tags = TagsOf(InKey(102, i), OutKey(201, j));
      ASSERT_EQ(tags.size(), 1u) << i << "," << j;
      EXPECT_EQ(tags[0].type, kEntityTypePanelKey);
      EXPECT_EQ(tags[0].owner, PanelKey(1));
      EXPECT_EQ(tags[0].index, 1);
    }
  }
  ASSERT_TRUE(registry->ChangePanelKeyLevel(PanelKey(1), 1, -6));
  EXPECT_EQ(GainOf(InKey(102, 1), OutKey(201, 0)), -6.0f);
  // A level set while not listening is used at the next listen start.
  ASSERT_TRUE(registry->ChangePanelKeyLevel(PanelKey(1), 2, -12));
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 2, kListen));
  EXPECT_EQ(GainOf(InKey(55), OutKey(201, 1)), -12.0f);
  // Talk into a channel at 0 dB.
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 3, kTalk));
  EXPECT_EQ(GainOf(InKey(101), OutKey(202)), 0.0f);
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kListenOff));
  EXPECT_TRUE(TagsOf(InKey(102, 0), OutKey(201, 0)).empty());
  // A panel key that names an unregistered panel says so and goes on.
  Panel(3, {Key(1, {PanelTarget(42), OutKey(202)})});
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(3), 1, kTalk));
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kError, "Could not find the associated panel"));
  EXPECT_EQ(GainOf(InKey(103), OutKey(202)), 0.0f);
}

TEST_F(Panels, AKeyLevelIsBoundedAsAPartyLineBoundsAListenLevel) {
  // Key 1 listens to a channel, key 2 to a party line: both play, keep and tell the same level.
  ASSERT_TRUE(lines->AddPartyLine(PartyLineConfig(9, "Line", "", {}), {}));
  Talker(InKey(55));
  Talker(InKey(56));
  ASSERT_TRUE(lines->JoinTalk(9, InKey(56), 0, -1, {}));
  const auto panel = Panel(1, {Key(1, {}, {InKey(55)}), Key(2, {}, {LineTarget(9)})});
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kListen));
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 2, kListen));
  const std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  for (const auto& [asked, plays] : std::vector<std::pair<std::int32_t, std::int32_t>>{
           {-6, -6}, {18, 18}, {19, 18}, {1000, 18}, {kMax, 18}, {-72, -72}, {-73, -72}, {kMin, -72}}) {
    ASSERT_TRUE(registry->ChangePanelKeyLevel(PanelKey(1), 1, asked)) << asked;
    ASSERT_TRUE(registry->ChangePanelKeyLevel(PanelKey(1), 2, asked)) << asked;
    EXPECT_EQ(GainOf(InKey(55), OutKey(201)), static_cast<float>(plays)) << asked;
    EXPECT_EQ(GainOf(InKey(56), OutKey(201)), static_cast<float>(plays)) << asked;
    const auto tags = TagsOf(InKey(55), OutKey(201));
    ASSERT_EQ(tags.size(), 1u) << asked;
    EXPECT_EQ(tags[0].db_level, plays) << asked;
    EXPECT_EQ(panel->keys().at(1).level, plays) << asked;
    EXPECT_EQ(panel->keys().at(2).level, plays) << asked;
  }
  // A level taken over from a replaced panel or a replicated key state is bounded too.
  panel->adopt_key_state(1, kListen, 1000);
  EXPECT_EQ(panel->keys().at(1).level, 18);
}

TEST_F(Panels, APanelWithoutTalkChannelsOnlyChangesItsState) {
  ASSERT_TRUE(lines->AddPartyLine(PartyLineConfig(9, "Line", "", {}), {}));
  Panel(1, {Key(1, {LineTarget(9)})}, 0, 1);
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kTalk));
  EXPECT_EQ(State(1, 1), kTalk);
  EXPECT_TRUE(lines->FindPartyLine(9)->snapshot_members().talkers.empty());
}

TEST_F(Panels, KeysWithADuplicatePositionAreSkipped) {
  const auto panel = Panel(1, {Key(1, {OutKey(7)}), Key(1, {OutKey(8)})});
  ASSERT_EQ(panel->keys().size(), 1u);
  EXPECT_EQ(panel->keys().at(1).talk_targets, (std::vector<AudioChannelKey>{OutKey(7)}));
  EXPECT_FALSE(panel->add_key(1, "again", {}, {}, 0, 0));
  EXPECT_FALSE(registry->AddPanelConfiguration(Record(1), PanelKey(1), 1, 2, {}));
  EXPECT_EQ(registry->GetPanelConfigurationByName("Panel 1"), panel);
  EXPECT_EQ(registry->GetPanelConfigurationByName("Panel"), nullptr);
}

TEST_F(Panels, ReplacingWithTheSameStreamsKeepsATalkingKey) {
  ASSERT_TRUE(lines->AddPartyLine(PartyLineConfig(9, "Line", "", {}), {}));
  Panel(1, {Key(1, {LineTarget(9)}), Key(2, {LineTarget(9), OutKey(205)})});
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kTalk));
  key_states::Store::Instance().HardwareActivation(1, 1, true, true, false);
  key_states::Store::Instance().HardwareActivation(1, 3, true, true, false);
  const auto joins = log.matching("join_talk stream key").size();
  bool new_streams = true;
  // The caller's new session ids are dropped: the streams stay.
  ASSERT_TRUE(registry->ReplacePanelConfiguration(Record(1), PanelKey(1), 901, 902,
                                                  {Key(1, {LineTarget(9)}), Key(2, {OutKey(205), LineTarget(9)})},
                                                  new_streams));
  EXPECT_FALSE(new_streams);
  EXPECT_TRUE(log.any("PanelConfigurationManager: replaced panel 1, same streams, 1 active key(s) kept"));
  const auto panel = registry->GetPanelConfiguration(PanelKey(1));
  EXPECT_EQ(panel->talk_session_id(), 101u);
  EXPECT_EQ(State(1, 1), kTalk);
  EXPECT_EQ(log.matching("join_talk stream key").size(), joins);
  EXPECT_FALSE(log.any("leave_talk stream key"));
  EXPECT_EQ(lines->FindPartyLine(9)->snapshot_members().talkers, (std::vector<AudioChannelKey>{InKey(101)}));
  EXPECT_EQ(key_states::Store::Instance().HardwareKeys(1), (std::set<std::uint32_t>{1}));
  // The new panel's release closes the kept key's membership.
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kTalkOff));
  EXPECT_TRUE(lines->FindPartyLine(9)->snapshot_members().talkers.empty());
}

TEST_F(Panels, AChangedKeyOrNewStreamsReleaseTheKey) {
  ASSERT_TRUE(lines->AddPartyLine(PartyLineConfig(9, "Line", "", {}), {}));
  Panel(1, {Key(1, {LineTarget(9), OutKey(205)})});
  Listener(205);
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kTalk));
  bool new_streams = true;
  // The same targets in another order: released on the old panel, unpressed on the new one.
  ASSERT_TRUE(registry->ReplacePanelConfiguration(Record(1), PanelKey(1), 901, 902,
                                                  {Key(1, {OutKey(205), LineTarget(9)})}, new_streams));
  EXPECT_FALSE(new_streams);
  EXPECT_EQ(State(1, 1), 0u);
  EXPECT_TRUE(lines->FindPartyLine(9)->snapshot_members().talkers.empty());
  EXPECT_FALSE(GainOf(InKey(101), OutKey(205)));
  // Another listen port: new streams under the new session ids.
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kTalk));
  ASSERT_TRUE(registry->ReplacePanelConfiguration(Record(1, 1, 1, 6001), PanelKey(1), 901, 902,
                                                  {Key(1, {OutKey(205), LineTarget(9)})}, new_streams));
  EXPECT_TRUE(new_streams);
  EXPECT_TRUE(log.any("PanelConfigurationManager: replaced panel 1, new streams, 0 active key(s) kept"));
  EXPECT_EQ(registry->GetPanelConfiguration(PanelKey(1))->talk_session_id(), 901u);
  EXPECT_TRUE(lines->FindPartyLine(9)->snapshot_members().talkers.empty());
  EXPECT_FALSE(registry->ReplacePanelConfiguration(Record(5), PanelKey(5), 1, 2, {}, new_streams));
}

TEST_F(Panels, RemovingAPanelReleasesItsKeysFirst) {
  ASSERT_TRUE(lines->AddPartyLine(PartyLineConfig(9, "Line", "", {}), {}));
  Panel(1, {Key(1, {}, {LineTarget(9)})});
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kListen));
  EXPECT_EQ(lines->FindPartyLine(9)->snapshot_members().listeners.size(), 1u);
  ASSERT_TRUE(registry->RemovePanelConfiguration(PanelKey(1)));
  EXPECT_TRUE(log.any("PanelConfigurationManager: removing panel 1"));
  EXPECT_TRUE(lines->FindPartyLine(9)->snapshot_members().listeners.empty());
  EXPECT_EQ(registry->GetPanelConfiguration(PanelKey(1)), nullptr);
  EXPECT_FALSE(registry->RemovePanelConfiguration(PanelKey(1)));
}

TEST_F(Panels, TeardownEmptiesTheTableAndAHeldPanelReleasesLater) {
  ASSERT_TRUE(lines->AddPartyLine(PartyLineConfig(9, "Line", "", {}), {}));
  auto held = Panel(1, {Key(1, {LineTarget(9)})});
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kTalk));
  key_states::Store::Instance().HardwareActivation(1, 1, true, true, false);
  EXPECT_TRUE(registry->TeardownAllPanels());
  EXPECT_TRUE(registry->GetPanelConfigurations().empty());
  EXPECT_TRUE(key_states::Store::Instance().HardwareKeys(1).empty());
  EXPECT_EQ(lines->FindPartyLine(9)->snapshot_members().talkers.size(), 1u);
  held.reset();
  EXPECT_TRUE(lines->FindPartyLine(9)->snapshot_members().talkers.empty());
}

// What the panel service hears, recorded by hooks installed for one test.
struct HeardPanelChanges {
  struct KeyChange {
    std::int32_t panel;
    std::uint32_t position;
    std::uint32_t state;
    std::int32_t level;
    friend bool operator==(const KeyChange&, const KeyChange&) = default;
  };
  std::vector<KeyChange> keys;
  std::vector<std::int32_t> panels;
  // Read back from the registry inside each notification, as the service does.
  std::shared_ptr<PanelConfigurationManager> registry;
  std::vector<std::size_t> key_counts;
};
HeardPanelChanges* g_heard_panel_changes = nullptr;

bool HearPanelChange(std::int32_t panel_id, const std::shared_ptr<AES67Worker>&) {
  g_heard_panel_changes->panels.push_back(panel_id);
  if (const auto panel = g_heard_panel_changes->registry->GetPanelConfiguration(PanelKey(panel_id))) {
    g_heard_panel_changes->key_counts.push_back(panel->keys().size());  // the panel's lock is free
  }
  return true;
}

void HearKeyChange(std::int32_t panel_id, std::uint32_t position, std::uint32_t state, std::int32_t level) {
  g_heard_panel_changes->keys.push_back({panel_id, position, state, level});
}

TEST_F(Panels, EveryKeyChangeIsToldWithItsStateAndLevel) {
  HeardPanelChanges heard;
  heard.registry = registry;
  g_heard_panel_changes = &heard;
  PanelChangeNotifier::Instance().Install(&HearPanelChange, &HearKeyChange);
  ASSERT_TRUE(lines->AddPartyLine(PartyLineConfig(9, "Line", "", {}), {}));
  Panel(1, {Key(1, {LineTarget(9)}, {LineTarget(9)}), Key(2, {OutKey(7)})});
  // Building tells nobody: the panel was not registered yet, so each key's
  // notification sent the connections the old configuration, or none.
  EXPECT_TRUE(heard.panels.empty());
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kTalk | kListen));
  ASSERT_TRUE(registry->ChangePanelKeyLevel(PanelKey(1), 1, -9));
  EXPECT_FALSE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kTalk));  // refused: nothing told
  ASSERT_TRUE(registry->RemovePanelConfiguration(PanelKey(1)));
  using Change = HeardPanelChanges::KeyChange;
  EXPECT_EQ(heard.keys, (std::vector<Change>{{1, 1, kTalk | kListen, 0},
                                             {1, 1, kTalk | kListen, -9},
                                             {1, 1, kTalkOff | kListen, -9},
                                             {1, 1, kTalkOff | kListenOff, -9}}));
  EXPECT_EQ(heard.panels.size(), heard.keys.size());
  EXPECT_EQ(heard.key_counts, (std::vector<std::size_t>(4, 2)));
  PanelChangeNotifier::Instance().Install(nullptr, nullptr);
  g_heard_panel_changes = nullptr;
}

// A removal that comes while a new configuration of the panel is being put
// in place (here: from the notification of the old panel's key that the new
// configuration lets go) waits for the replacement and then removes the new
// panel: it answers true and the panel stays removed, its kept key released
// with it.
std::function<void()> g_during_build;

bool RunDuringBuild(std::int32_t, const std::shared_ptr<AES67Worker>&) {
  if (const auto once = std::exchange(g_during_build, nullptr)) once();
  return true;
}

TEST_F(Panels, APanelRemovedWhileItsNewConfigurationIsBuiltStaysRemoved) {
  ASSERT_TRUE(lines->AddPartyLine(PartyLineConfig(9, "Line", "", {}), {}));
  Panel(1, {Key(1, {LineTarget(9)}), Key(2, {OutKey(7)})});
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 1, kTalk));
  ASSERT_TRUE(registry->ChangePanelKeyActivation(PanelKey(1), 2, kTalk));  // let go by the new configuration
  std::future<bool> removed;
  g_during_build = [&] {
    removed = std::async(std::launch::async, [&] { return registry->RemovePanelConfiguration(PanelKey(1)); });
    // The removal waits for the replacement; without that it has run by now.
    removed.wait_for(std::chrono::milliseconds(250));
  };
  PanelChangeNotifier::Instance().Install(&RunDuringBuild, nullptr);
  bool new_streams = true;
  const bool replaced =
      registry->ReplacePanelConfiguration(Record(1), PanelKey(1), 901, 902, {Key(1, {LineTarget(9)})}, new_streams);
  PanelChangeNotifier::Instance().Install(nullptr, nullptr);
  ASSERT_TRUE(removed.valid());
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(removed.get());
  EXPECT_FALSE(registry->GetPanelConfiguration(PanelKey(1))) << "the removed panel came back";
  EXPECT_TRUE(lines->FindPartyLine(9)->snapshot_members().talkers.empty());
}

// A replace that releases a key comes while a latching press of that key is
// being applied (here: from the press's key notification). It waits for the
// press and its record, then releases the key and drops the record: the
// replicated hardware key states never keep a released key latched.
std::function<void()> g_during_press;

void RunDuringPress(std::int32_t, std::uint32_t, std::uint32_t, std::int32_t) {
  if (const auto once = std::exchange(g_during_press, nullptr)) once();
}

TEST_F(Panels, APressRacingAReplaceThatReleasesItsKeyLeavesNoLatchRecorded) {
  ASSERT_TRUE(lines->AddPartyLine(PartyLineConfig(9, "Line", "", {}), {}));
  Panel(1, {Key(1, {LineTarget(9)})});
  std::future<bool> replaced;
  g_during_press = [&] {
    replaced = std::async(std::launch::async, [&] {
      bool new_streams = false;
      // Key 1 now talks elsewhere: the old panel's press is released.
      return registry->ReplacePanelConfiguration(Record(1), PanelKey(1), 901, 902, {Key(1, {OutKey(205)})},
                                                 new_streams);
    });
    // The replace waits for the press; without that it has run by now.
    replaced.wait_for(std::chrono::milliseconds(250));
  };
  PanelChangeNotifier::Instance().Install(nullptr, &RunDuringPress);
  const bool pressed = registry->ChangePanelKeyActivation(PanelKey(1), 1, kTalk);
  PanelChangeNotifier::Instance().Install(nullptr, nullptr);
  ASSERT_TRUE(replaced.valid());
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(replaced.get());
  EXPECT_FALSE(State(1, 1) & kTalk);
  EXPECT_TRUE(lines->FindPartyLine(9)->snapshot_members().talkers.empty());
  EXPECT_TRUE(key_states::Store::Instance().HardwareKeys(1).empty()) << "a released key is recorded as latched";
}

TEST(PanelRegistry, APanelNeedsARegistryOwnedBySharedReference) {
  PanelConfigurationManager unowned(nullptr, nullptr, nullptr);
  EXPECT_THROW(unowned.MakePanel(Record(1), PanelKey(1), 1, 2, {}), std::bad_weak_ptr);
}

}  // namespace
