/*
 * Checks the party-line catalogue by what its calls return, what they log, whom they notify and
 * which routes remain on a real outbound stream manager. The fixture writes each member callback
 * into one list and counts the catalogue callbacks, so tests compare exact sequences and totals.
 * Setup calls notify too: adding a line reaches the member subscribers as well as the catalogue
 * listeners. Tests therefore register their subscribers after the setup, or reset the list and the
 * counter, before the step they measure.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/AudioChannel.h"
#include "partylines/PartyLineManager.h"
#include "partylines/PartyLineFixture.h"

namespace {

using orvex::testing::InKey;
using orvex::testing::OutKey;
using orvex::testing::PartyLineFixture;

// The manager is built on the base fixture's outbound streams and is destroyed before them. The
// base also resets the process-wide gains and key states around each test, so no test starts with
// another's.
struct Catalogue : PartyLineFixture {
  PartyLineManager manager{nullptr, outbound};
  std::vector<std::string> heard;  // "<who>:<line id>" in call order
  int catalog_changes = 0;

  void SetUp() override {
    // Registered before the test body runs, so every Add in a test counts. Tests that check exact
    // totals set the counter back to 0 first.
    manager.RegisterCatalogListener([this] { ++catalog_changes; });
  }
  void Add(std::uint32_t id) { ASSERT_TRUE(manager.AddPartyLine(PartyLineConfig(id, "L", "", {}), {})); }
  // Captures the name by value, since the callback outlives this call and its argument. It records
  // the id the manager passes, not the one subscribed to, so a wrong id would show in the list.
  void Watch(const std::string& who, std::uint32_t id) {
    manager.RegisterPartyLineMembersSubscriber(id, [this, who](std::uint32_t line) {
      heard.push_back(who + ":" + std::to_string(line));
    });
  }
  void WatchAll(const std::string& who) {
    manager.RegisterAllPartyLineMembersSubscriber([this, who](std::uint32_t line) {
      heard.push_back(who + ":" + std::to_string(line));
    });
  }
};

// The refusal must come before anything is touched: the label stays "L", not "Other", the talker
// stays on the line, and neither kind of subscriber hears of it.
TEST_F(Catalogue, AddingAnExistingLineChangesNothing) {
  Add(1);
  ASSERT_TRUE(manager.JoinTalk(1, InKey(5), 0, -1, {}));
  heard.clear();
  catalog_changes = 0;
  WatchAll("all");
  EXPECT_FALSE(manager.AddPartyLine(PartyLineConfig(1, "Other", "", {}), {}));
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kWarning, "Trying to add a party line that already exists: 1"));
  EXPECT_EQ(manager.FindPartyLine(1)->get_label(), "L");
  EXPECT_EQ(manager.FindPartyLine(1)->snapshot_members().talkers.size(), 1u);
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(catalog_changes, 0);
}

TEST_F(Catalogue, RefusedMembershipRequestsLogAndNotifyNobody) {
  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* warning;  // nullptr: silent
  };
  Add(1);
  // No outbound stream 2 is running here, and the join succeeds all the same: membership is kept
  // by the line and does not depend on a running stream. It is also what makes the later join of
  // the same listener a refusal.
  ASSERT_TRUE(manager.JoinListen(1, OutKey(2), 0, 0, -1, false, {}));
  WatchAll("all");
  Watch("one", 1);
  const std::vector<Case> cases = {
      {"join talk, no line", [&] { return manager.JoinTalk(9, InKey(5), 0, -1, {}); },
       "Trying to join a party line as a talker that does not exist: 9"},
      {"leave talk, no line", [&] { return manager.LeaveTalk(9, InKey(5), 0, -1); },
       "Trying to leave a party line as a talker that does not exist: 9"},
      {"join listen, no line", [&] { return manager.JoinListen(9, OutKey(2), 0, 0, -1, false, {}); },
       "Trying to join a party line as a listener that does not exist: 9"},
      {"leave listen, no line", [&] { return manager.LeaveListen(9, OutKey(2), 0, -1); },
       "Trying to leave a party line as a listener that does not exist: 9"},
      {"level, no line", [&] { return manager.AdjustListenLevel(9, OutKey(2), 1); },
       "Trying to change the level of party line as a listener that does not exist: 9"},
      {"remove, no line", [&] { return manager.RemovePartyLine(9); },
       "Trying to remove a party line that does not exist: 9"},
      {"update, no line", [&] { return manager.UpdatePartyLine(9, "", "", {}); },
       "Trying to update a party line that does not exist: 9"},
      {"panel access, no line", [&] { return manager.SetPanelAccess(9, {}); },
       "Trying to set panel access on a party line that does not exist: 9"},
      {"slot, no line", [&] { return manager.JoinSlotListen(9, OutKey(2), "x"); }, nullptr},
      {"uuid, no line", [&] { return manager.SetMeshLineUuid(9, "x"); }, nullptr},
      {"refresh, no line", [&] { return manager.RefreshTalker(9, InKey(5)); }, nullptr},
      {"listener already there", [&] { return manager.JoinListen(1, OutKey(2), 0, 0, -1, false, {}); }, nullptr},
      {"not a talker", [&] { return manager.LeaveTalk(1, InKey(5), 0, -1); }, nullptr},
  };
  // The log is cleared for each case, so an earlier warning can't satisfy a later one. The list of
  // callbacks is never cleared, so the one check after the loop covers every case.
  for (const auto& c : cases) {
    log.clear();
    EXPECT_FALSE(c.call()) << c.name;
    if (c.warning) EXPECT_TRUE(log.has(orvex::log::LogSeverity::kWarning, c.warning)) << c.name;
    else EXPECT_FALSE(log.any("Trying to")) << c.name;
  }
  // Kept out of the table because false is the plain answer here, not a refusal: a line that does
  // not exist is not hidden.
  EXPECT_FALSE(manager.IsPanelHidden(9));
  EXPECT_TRUE(heard.empty());
}

TEST_F(Catalogue, AJoinNotifiesItsLineThenEveryAllLinesSubscriber) {
  Add(5);
  Add(6);
  Watch("five", 5);
  Watch("six", 6);
  WatchAll("all");
  ASSERT_TRUE(manager.JoinTalk(5, InKey(1), 0, -1, {}));
  EXPECT_EQ(heard, (std::vector<std::string>{"five:5", "all:5"}));
  heard.clear();
  ASSERT_TRUE(manager.AdjustListenLevel(5, OutKey(1), 0) == false);
  EXPECT_TRUE(heard.empty());
  ASSERT_TRUE(manager.JoinListen(6, OutKey(2), 0, -3, -1, false, {}));
  // A new level counts as a change of members: the join at -3 and the change to -4 each give one
  // pair of calls.
  ASSERT_TRUE(manager.AdjustListenLevel(6, OutKey(2), -4));
  EXPECT_EQ(heard, (std::vector<std::string>{"six:6", "all:6", "six:6", "all:6"}));
}

TEST_F(Catalogue, WhatEachOperationAnnounces) {
  Add(1);
  Watch("one", 1);
  catalog_changes = 0;
  EXPECT_TRUE(manager.UpdatePartyLine(1, "L", "", {}));
  EXPECT_EQ(catalog_changes, 0);
  EXPECT_TRUE(manager.UpdatePartyLine(1, "L", "", {"a", "a"}));
  EXPECT_EQ(catalog_changes, 1);
  EXPECT_EQ(manager.FindPartyLine(1)->get_categories(), (std::vector<std::string>{"a"}));
  // Compared with the stored (deduplicated) list, so the same request again is a change.
  EXPECT_TRUE(manager.UpdatePartyLine(1, "L", "", {"a"}));
  EXPECT_EQ(catalog_changes, 1);
  // A mesh line id marks the line as shared in the panels' lists.
  EXPECT_TRUE(manager.SetMeshLineUuid(1, "uuid-1"));
  EXPECT_EQ(catalog_changes, 2);
  EXPECT_EQ(manager.FindPartyLine(1)->get_mesh_line_uuid(), "uuid-1");
  EXPECT_TRUE(manager.SetMeshLineUuid(1, "uuid-1"));
  EXPECT_EQ(catalog_changes, 2);
  EXPECT_TRUE(manager.SetPanelAccess(1, {true, {}}));
  EXPECT_EQ(catalog_changes, 3);
  EXPECT_TRUE(manager.IsPanelHidden(1));
  EXPECT_TRUE(heard.empty());
  Add(2);
  EXPECT_EQ(catalog_changes, 4);
  EXPECT_TRUE(manager.RemovePartyLine(1));
  // The line had no members, yet its subscriber is told of the removal.
  EXPECT_EQ(heard, (std::vector<std::string>{"one:1"}));
  EXPECT_EQ(catalog_changes, 5);
}

TEST_F(Catalogue, RemovingALineRemovesItsRoutes) {
  Talker(InKey(1));
  Listener(2);
  Add(1);
  ASSERT_TRUE(manager.JoinTalk(1, InKey(1), 0, -1, {}));
  ASSERT_TRUE(manager.JoinListen(1, OutKey(2), 0, -2, -1, false, {}));
  // Reads the level at the listener's stream, where the mixing takes place. This check has to come
  // first: no value after the removal means a removed route only if the route was there before.
  EXPECT_EQ(GainOf(InKey(1), OutKey(2)), -2.0f);
  ASSERT_TRUE(manager.RemovePartyLine(1));
  EXPECT_FALSE(GainOf(InKey(1), OutKey(2)));
  EXPECT_EQ(manager.FindPartyLine(1), nullptr);
}

TEST_F(Catalogue, TeardownCallsEverySubscriberAndKeepsThem) {
  Add(7);
  Watch("seven", 7);
  WatchAll("all");
  catalog_changes = 0;
  EXPECT_TRUE(manager.TeardownAllPartyLines());
  // The all-lines subscriber is called with 0, not with a line's id, so such a callback must be
  // ready for an id that names no line.
  EXPECT_EQ(heard, (std::vector<std::string>{"seven:7", "all:0"}));
  EXPECT_EQ(catalog_changes, 1);
  EXPECT_TRUE(manager.GetPartyLines().empty());
  heard.clear();
  Add(7);
  // Subscriptions hang on the id, not on the line object, so a line added again under 7 reaches
  // the subscriber registered for the old one.
  EXPECT_EQ(heard, (std::vector<std::string>{"seven:7", "all:7"}));
}

TEST_F(Catalogue, AReleasedChannelLeavesEveryLineInIdOrder) {
  Add(3);
  Add(2);
  Add(4);
  WatchAll("all");
  // Claimed directly, not through Talker(), because RemoveSourceChannel takes the channel object
  // itself.
  AudioChannel* channel = pool->ClaimChannel(InKey(1).key, 0, 48000, 4, 3, 0);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(manager.JoinTalk(3, InKey(1), 0, -1, {}));
  ASSERT_TRUE(manager.JoinListen(2, InKey(1), 0, 0, -1, false, {}));
  heard.clear();
  manager.RemoveSourceChannel(*channel);
  EXPECT_EQ(heard, (std::vector<std::string>{"all:2", "all:3"}));
  EXPECT_TRUE(manager.FindPartyLine(3)->snapshot_members().talkers.empty());
}

TEST_F(Catalogue, SubscriberIdsCountApartAndUnregisterRemovesThem) {
  // A manager of its own, since the fixture's has already given its first catalogue listener id to
  // SetUp. The three kinds of subscriber each count from 1, so an id means something only to the
  // unregister call of its own kind.
  PartyLineManager fresh{nullptr, outbound};
  EXPECT_EQ(fresh.RegisterCatalogListener([] {}), 1u);
  EXPECT_EQ(fresh.RegisterCatalogListener([] {}), 2u);
  const auto member = fresh.RegisterPartyLineMembersSubscriber(1, [this](std::uint32_t) { heard.push_back("m"); });
  const auto all = fresh.RegisterAllPartyLineMembersSubscriber([this](std::uint32_t) { heard.push_back("a"); });
  EXPECT_EQ(member, 1u);
  EXPECT_EQ(all, 1u);
  EXPECT_EQ(fresh.RegisterPartyLineMembersSubscriber(1, [](std::uint32_t) {}), 2u);
  fresh.UnregisterPartyLineMembersSubscriber(member);
  fresh.UnregisterAllPartyLineMembersSubscriber(all);
  // An id that was never given out is ignored.
  fresh.UnregisterAllPartyLineMembersSubscriber(99);
  ASSERT_TRUE(fresh.AddPartyLine(PartyLineConfig(1, "", "", {}), {}));
  EXPECT_TRUE(heard.empty());
}

TEST_F(Catalogue, ACallbackMayUnregisterItself) {
  Add(1);
  std::uint64_t id = 0;
  int calls = 0;
  // The id is captured by reference because it is known only once the registration returns; the
  // first call comes later, with the join. The manager must allow the list of subscribers to
  // change while it is notifying them. The second join then finds nobody, so the count stays at 1.
  id = manager.RegisterPartyLineMembersSubscriber(1, [&](std::uint32_t) {
    ++calls;
    manager.UnregisterPartyLineMembersSubscriber(id);
  });
  ASSERT_TRUE(manager.JoinTalk(1, InKey(1), 0, -1, {}));
  ASSERT_TRUE(manager.JoinTalk(1, InKey(2), 0, -1, {}));
  EXPECT_EQ(calls, 1);
}

// What the catalogue keeps beside its lines follows every operation that
// changes it: the mesh line uuids (only the non-empty ones) and the panels'
// view, which a reader shares until the next such change.
TEST_F(Catalogue, TheUuidIndexAndThePanelViewFollowTheCatalogue) {
  const auto uuids = [&] {
    std::string text;
    for (const auto& [id, uuid] : manager.MeshLineUuids()) text += std::to_string(id) + "=" + uuid + " ";
    return text;
  };
  const auto view = [&] {
    const auto shown = manager.PanelView();
    std::string text;
    for (const std::uint32_t id : shown->visible) {
      text += std::to_string(id);
      if (const auto roles = shown->roles.find(id); roles != shown->roles.end())
        for (const std::uint32_t role : roles->second) text += "r" + std::to_string(role);
      text += " ";
    }
    for (const std::uint32_t id : {1u, 2u, 3u})
      if (shown->hidden.contains(id)) text += "h" + std::to_string(id) + " ";
    return text;
  };
  PartyLineConfig carrying(3, "L", "", {});
  // Set before the line is added, so that AddPartyLine has to index the uuid itself, without a
  // SetMeshLineUuid call.
  carrying.mesh_line_uuid = "uuid-3";
  // The steps run in order on one manager and each expects the state built up so far, so a step
  // put in between changes what the later ones must expect.
  struct Step {
    const char* what;
    std::function<bool()> change;
    std::string uuids;
    std::string view;
  };
  const Step steps[] = {
      {"two lines", [&] { return manager.AddPartyLine(PartyLineConfig(1, "L", "", {}), {}) &&
                                 manager.AddPartyLine(PartyLineConfig(2, "L", "", {}), {}); },
       "", "1 2 "},
      {"a line added with its uuid", [&] { return manager.AddPartyLine(carrying, {false, {7}}); }, "3=uuid-3 ",
       "1 2 3r7 "},
      {"a uuid set", [&] { return manager.SetMeshLineUuid(1, "uuid-1"); }, "1=uuid-1 3=uuid-3 ", "1 2 3r7 "},
      {"a uuid changed", [&] { return manager.SetMeshLineUuid(1, "uuid-x"); }, "1=uuid-x 3=uuid-3 ", "1 2 3r7 "},
      {"a uuid cleared", [&] { return manager.SetMeshLineUuid(3, ""); }, "1=uuid-x ", "1 2 3r7 "},
      {"no such line", [&] { return !manager.SetMeshLineUuid(9, "uuid-9"); }, "1=uuid-x ", "1 2 3r7 "},
      {"a line hidden", [&] { return manager.SetPanelAccess(2, {true, {}}); }, "1=uuid-x ", "1 3r7 h2 "},
      {"roles given", [&] { return manager.SetPanelAccess(1, {false, {4, 5}}); }, "1=uuid-x ", "1r4r5 3r7 h2 "},
      {"a line removed", [&] { return manager.RemovePartyLine(1); }, "", "3r7 h2 "},
      {"every line torn down", [&] { return manager.TeardownAllPartyLines(); }, "", ""},
  };
  for (const Step& step : steps) {
    const auto before = manager.PanelView();
    ASSERT_TRUE(step.change()) << step.what;
    EXPECT_EQ(uuids(), step.uuids) << step.what;
    EXPECT_EQ(view(), step.view) << step.what;
    // Compares the pointers, not the contents: two reads with no change between them must get the
    // same object.
    EXPECT_EQ(manager.PanelView(), manager.PanelView()) << step.what << ": shared until the next change";
  }
}

}  // namespace

