// The condition store: numbering, the no-change rule, clears and sweeps,
// subscribers with replay, snapshot and severity filtering, the bounded log.

#include "events/SystemEventManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CapturingLogSink.h"

namespace {

using Event = SystemEventManager::Event;
using Kind = SystemEventManager::Kind;
using Severity = SystemEventManager::Severity;
using Category = SystemEventManager::Category;

// Checks the condition store through its one shared instance, which SetUp and TearDown reset
// around each test. The tests raise, clear and note, then read the outcome from Recent (the kept
// log), Active (what stands now) and a subscriber's backlog and live callbacks. Time comes from
// now_ms_, which a test moves by hand; the injected clock holds the fixture's pointer, so TearDown
// resets without it. Raises, clears and notes share one sequence, so the expected numbers come
// from counting published changes from 1.
class SystemEventManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_.ResetForTesting([this] { return now_ms_; }); }
  void TearDown() override { manager_.ResetForTesting(); }

  // Subscribes under the id and records what the callback delivers.
  std::vector<Event> Watch(std::int64_t id, Severity minimum, std::vector<Event>& live,
                           std::uint64_t replay_after = 0, const std::string& boot_id = {}) {
    SystemEventManager::SubscribeRequest request{minimum, replay_after, boot_id};
    // The callback keeps a reference to live, so that vector must stay alive for as long as
    // changes can be delivered under this id. The replay and snapshot come back as the return
    // value; only later changes land in live.
    return manager_.Subscribe(id, request, [&live](const Event& e) { live.push_back(e); });
  }

  void RaiseSimple(const std::string& id, Severity severity, const std::string& detail = "d") {
    manager_.Raise(id, severity, Category::kHost, "title " + id, detail);
  }

  SystemEventManager& manager_ = SystemEventManager::Instance();
  std::int64_t now_ms_ = 1000;
};

TEST_F(SystemEventManagerTest, NumbersChangesAndKeepsTheFirstRaiseTime) {
  // Starts at a value the empty store can't give, so the 0 expected below shows that Active wrote
  // it.
  std::uint64_t sequence = 99;
  EXPECT_TRUE(manager_.Active(Severity::kUnspecified, &sequence).empty());
  EXPECT_EQ(sequence, 0u);

  struct Step {
    const char* what;
    Severity severity;
    Category category;
    const char* detail;
    std::uint64_t session;
    bool publishes;
  };
  const Step steps[] = {
      {"first raise", Severity::kWarning, Category::kHost, "95% in use", 0, true},
      {"identical raise", Severity::kWarning, Category::kHost, "95% in use", 0, false},
      {"other category and session only", Severity::kWarning, Category::kSystem, "95% in use", 7, false},
      {"new detail", Severity::kWarning, Category::kHost, "96% in use", 0, true},
      {"new severity", Severity::kAlarm, Category::kHost, "96% in use", 0, true},
  };
  // Serves as both the newest number and the log's length, since the log starts empty. A step that
  // doesn't publish must leave both alone: after the third step they are still 1.
  std::uint64_t expected_sequence = 0;
  for (const Step& step : steps) {
    now_ms_ += 10;
    manager_.Raise("host/memory", step.severity, step.category, "Host memory is nearly full", step.detail, 0,
                   step.session);
    if (step.publishes) ++expected_sequence;
    const auto recent = manager_.Recent(Severity::kUnspecified, 0);
    ASSERT_EQ(recent.size(), expected_sequence) << step.what;
    EXPECT_EQ(recent.back().sequence, expected_sequence) << step.what;
    EXPECT_EQ(recent.back().kind, Kind::kRaised) << step.what;
    // The first step runs at 1000 + 10, and later details and severities keep that raise time.
    // Only the event's own timestamp moves on, to 1050 at the fifth step.
    EXPECT_EQ(recent.back().raised_at_unix_ms, 1010) << step.what;
  }
  EXPECT_EQ(manager_.Recent(Severity::kUnspecified, 0).back().timestamp_unix_ms, 1050);
  EXPECT_EQ(manager_.Recent(Severity::kUnspecified, 0).back().boot_id, manager_.BootId());
  EXPECT_EQ(manager_.BootId().size(), 32u);
  EXPECT_EQ(manager_.BootId().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(SystemEventManagerTest, ClearPublishesOnlyForActiveIdsAndKeepsTheConditionsTexts) {
  manager_.Clear("host/cpu");
  EXPECT_TRUE(manager_.Recent(Severity::kUnspecified, 0).empty()) << "no number consumed";

  RaiseSimple("host/cpu", Severity::kWarning, "97% in use");
  now_ms_ = 2000;
  manager_.Clear("host/cpu");
  EXPECT_FALSE(manager_.IsActive("host/cpu"));
  const auto recent = manager_.Recent(Severity::kUnspecified, 0);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[1].kind, Kind::kCleared);
  EXPECT_EQ(recent[1].sequence, 2u);
  // Clear is given only the id, so the detail and the raise time must come from the stored
  // condition.
  EXPECT_EQ(recent[1].detail, "97% in use");
  EXPECT_EQ(recent[1].raised_at_unix_ms, 1000);
  EXPECT_EQ(recent[1].timestamp_unix_ms, 2000);
}

TEST_F(SystemEventManagerTest, ClearAllExceptSweepsOnlyThePrefixOutsideTheKeepSet) {
  struct Case {
    const char* prefix;
    std::set<std::string> keep;
    std::vector<std::string> remaining;
  };
  // "inboundx" is there because it shares letters with the prefix "inbound/" but not the slash, so
  // a sweep must leave it. An empty prefix matches every id, and with an empty keep set it clears
  // the whole store.
  const std::vector<std::string> ids = {"inbound/3/connection", "inbound/7/connection", "inboundx", "outbound/1/0"};
  const Case cases[] = {
      {"inbound/", {"inbound/7/connection"}, {"inbound/7/connection", "inboundx", "outbound/1/0"}},
      {"inbound/", {}, {"inboundx", "outbound/1/0"}},
      {"", {"outbound/1/0"}, {"outbound/1/0"}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    manager_.ResetForTesting();
    for (const auto& id : ids) RaiseSimple(id, Severity::kWarning);
    manager_.ClearAllExcept(c.prefix, c.keep);
    std::vector<std::string> remaining;
    for (const auto& e : manager_.Active(Severity::kUnspecified)) remaining.push_back(e.condition_id);
    // Active lists by severity and raise time, while the expected lists are in id order, so both
    // sides need the same order before they are compared.
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(remaining, c.remaining) << "prefix '" << c.prefix << "'";
  }
}

TEST_F(SystemEventManagerTest, SnapshotOrderAndActiveListing) {
  // The ids, times and raise order disagree on purpose. Alarms come before warnings, and within a
  // severity the older raise time comes first, so the alarm of time 50 leads although it was
  // raised second and its id sorts last.
  now_ms_ = 100;
  RaiseSimple("b/alarm100", Severity::kAlarm);
  now_ms_ = 50;
  RaiseSimple("c/alarm50", Severity::kAlarm);
  RaiseSimple("a/warning", Severity::kWarning);
  manager_.Note(Severity::kAlarm, Category::kSystem, "an event", "");

  std::uint64_t sequence = 0;
  const auto active = manager_.Active(Severity::kUnspecified, &sequence);
  EXPECT_EQ(sequence, 4u);
  ASSERT_EQ(active.size(), 3u) << "a noted event is never active";
  EXPECT_EQ(active[0].condition_id, "c/alarm50");
  EXPECT_EQ(active[1].condition_id, "b/alarm100");
  EXPECT_EQ(active[2].condition_id, "a/warning");
  for (const auto& e : active) {
    EXPECT_EQ(e.kind, Kind::kActive);
    // A listed condition carries the store's newest number, not that of its own raise. The note
    // took number 4, so all three show 4.
    EXPECT_EQ(e.sequence, 4u);
  }
  EXPECT_EQ(manager_.Active(Severity::kAlarm).size(), 2u);
}

TEST_F(SystemEventManagerTest, SubscribeReplaysTheSameBootThenSnapshotThenLive) {
  for (int i = 0; i < 45; ++i) {
    // Each pass has a new detail, so each publishes and pass i gets number i + 1. Even passes are
    // WARNING, which puts the warnings on odd numbers: after 40 those are 41, 43 and 45.
    RaiseSimple("x/" + std::to_string(i % 3), i % 2 == 0 ? Severity::kWarning : Severity::kInfo,
                std::to_string(i));
  }
  struct Case {
    const char* what;
    bool same_boot;
    std::vector<std::uint64_t> replayed;
  };
  const Case cases[] = {
      {"current boot id", true, {41, 43, 45}},
      {"stale boot id", false, {}},
  };
  std::int64_t id = 1;
  for (const Case& c : cases) {
    std::vector<Event> live;
    // Both cases ask for what came after 40. Numbers mean something only within one boot, so the
    // stale id gets no replay, but still the snapshot and its end marker.
    const auto backlog = Watch(id, Severity::kWarning, live, 40, c.same_boot ? manager_.BootId() : "0123");
    std::vector<std::uint64_t> replayed;
    std::size_t i = 0;
    for (; i < backlog.size() && backlog[i].kind == Kind::kRaised; ++i) replayed.push_back(backlog[i].sequence);
    EXPECT_EQ(replayed, c.replayed) << c.what;
    ASSERT_LT(i, backlog.size());
    // Conditions x/0 (detail 42) and x/2 (detail 44) are WARNING now; x/1 is INFO.
    std::size_t snapshot = 0;
    for (; i < backlog.size() && backlog[i].kind == Kind::kActive; ++i, ++snapshot) {
      EXPECT_EQ(backlog[i].sequence, 45u);
    }
    EXPECT_EQ(snapshot, 2u) << c.what;
    // The index runs on through both loops, so this holds only if the backlog is replay, then
    // snapshot, then a single closing event, with nothing mixed in between.
    ASSERT_EQ(i + 1, backlog.size()) << c.what;
    EXPECT_EQ(backlog.back().kind, Kind::kSnapshotComplete);
    EXPECT_EQ(backlog.back().sequence, 45u);
    EXPECT_EQ(backlog.back().boot_id, manager_.BootId());
    // live belongs to this pass of the loop, so the subscription has to end before it is
    // destroyed.
    manager_.Unsubscribe(id++);
  }

  std::vector<Event> live;
  Watch(9, Severity::kWarning, live);
  RaiseSimple("live/info", Severity::kInfo);
  RaiseSimple("live/warning", Severity::kWarning);
  ASSERT_EQ(live.size(), 1u);
  // The INFO raise took number 46 without being delivered, so a subscriber with a minimum sees
  // gaps in the numbers.
  EXPECT_EQ(live[0].sequence, 47u);
  manager_.Unsubscribe(9);
  RaiseSimple("live/after", Severity::kAlarm);
  EXPECT_EQ(live.size(), 1u) << "nothing after Unsubscribe";
}

TEST_F(SystemEventManagerTest, SeverityChangesReachEachSubscriberAsItsMinimumSeesThem) {
  struct Step {
    const char* what;
    Severity severity;  // kUnspecified: clear
    // What the ALARM, WARNING and INFO subscribers get; kUnspecified: nothing.
    Kind alarm, warning, info;
  };
  // A condition that falls below a subscriber's minimum reaches that subscriber as a clear, and
  // after that it hears nothing more of it. So the final clear is delivered only to the INFO
  // subscriber, the one that still had the condition.
  const Step steps[] = {
      {"raise WARNING", Severity::kWarning, Kind::kUnspecified, Kind::kRaised, Kind::kRaised},
      {"up to ALARM", Severity::kAlarm, Kind::kRaised, Kind::kRaised, Kind::kRaised},
      {"down to WARNING", Severity::kWarning, Kind::kCleared, Kind::kRaised, Kind::kRaised},
      {"down to INFO", Severity::kInfo, Kind::kUnspecified, Kind::kCleared, Kind::kRaised},
      {"clear", Severity::kUnspecified, Kind::kUnspecified, Kind::kUnspecified, Kind::kCleared},
  };
  std::vector<Event> got[3];
  const Severity minimums[3] = {Severity::kAlarm, Severity::kWarning, Severity::kInfo};
  for (int s = 0; s < 3; ++s) Watch(s + 1, minimums[s], got[s]);
  for (const Step& step : steps) {
    for (auto& g : got) g.clear();
    if (step.severity == Severity::kUnspecified) {
      manager_.Clear("ptp/lock");
    } else {
      RaiseSimple("ptp/lock", step.severity);
    }
    const Kind expected[3] = {step.alarm, step.warning, step.info};
    for (int s = 0; s < 3; ++s) {
      if (expected[s] == Kind::kUnspecified) {
        EXPECT_TRUE(got[s].empty()) << step.what << " subscriber " << s;
        continue;
      }
      ASSERT_EQ(got[s].size(), 1u) << step.what << " subscriber " << s;
      EXPECT_EQ(got[s][0].kind, expected[s]) << step.what << " subscriber " << s;
      // A clear caused by a drop carries the new, lower severity: the ALARM subscriber gets
      // kCleared with WARNING. The real clear has no severity in its step to compare with.
      if (step.severity != Severity::kUnspecified) {
        EXPECT_EQ(got[s][0].severity, step.severity) << step.what;
      }
    }
    if (!got[2].empty() && !got[0].empty()) {
      EXPECT_EQ(got[0][0].sequence, got[2][0].sequence);
    }
  }
}

TEST_F(SystemEventManagerTest, LogIsBoundedAndRecentFiltersNewestFirst) {
  for (int i = 0; i < 1001; ++i) {
    manager_.Note(i % 4 == 0 ? Severity::kWarning : Severity::kInfo, Category::kSystem, "n", "");
  }
  const auto all = manager_.Recent(Severity::kUnspecified, 0);
  // One more note than the log keeps, so number 1 has gone and 2 is the oldest. A limit of 0
  // returns everything kept.
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().sequence, 2u);
  EXPECT_EQ(all.back().sequence, 1001u);

  // The limit applies after the severity filter and keeps the newest matches, yet the list still
  // runs from oldest to newest.
  const auto warnings = manager_.Recent(Severity::kWarning, 5);
  std::vector<std::uint64_t> sequences;
  for (const auto& e : warnings) sequences.push_back(e.sequence);
  // Warnings were notes 0, 4, 8... numbered from 1.
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{985, 989, 993, 997, 1001}));
  EXPECT_EQ(manager_.Recent(Severity::kUnspecified, 3).front().sequence, 999u);
}

TEST_F(SystemEventManagerTest, LongTextsAreKeptInPartAndARepeatedLongRaiseIsNoChange) {
  // A client's megabytes quoted in a refusal: 1000 kept changes of them
  // would hold gigabytes.
  const std::string huge(4 << 20, 'x');
  std::vector<Event> live;
  Watch(1, Severity::kUnspecified, live);
  manager_.Note(Severity::kWarning, Category::kSystem, huge, huge);
  manager_.Raise("inbound/1/connection", Severity::kAlarm, Category::kStreams, "t", huge);
  manager_.Raise("inbound/1/connection", Severity::kAlarm, Category::kStreams, "t", huge);
  // One event for the note and one for the first raise. The second raise must count as identical
  // even though only part of its detail was kept.
  ASSERT_EQ(live.size(), 2u);
  for (const auto& e : manager_.Recent(Severity::kUnspecified, 0)) {
    // The 32 bytes above the bound leave room for the words that tell of the cut.
    EXPECT_LE(e.title.size(), SystemEventManager::kTitleBytes + 32);
    EXPECT_LE(e.detail.size(), SystemEventManager::kDetailBytes + 32);
    EXPECT_EQ(e.detail.substr(0, 16), std::string(16, 'x'));
    EXPECT_NE(e.detail.find("more bytes"), std::string::npos) << "the cut is told";
  }
  // Texts under the bound are kept whole.
  manager_.Note(Severity::kInfo, Category::kSystem, "short", std::string(SystemEventManager::kDetailBytes, 'y'));
  // A detail of exactly kDetailBytes is still whole; the cut starts one byte later.
  EXPECT_EQ(manager_.Recent(Severity::kUnspecified, 1).back().detail, std::string(SystemEventManager::kDetailBytes, 'y'));
}

TEST_F(SystemEventManagerTest, LogLinesNameTheChange) {
  orvex::testing::CapturingLogSink log;
  manager_.Raise("host/disk/", Severity::kAlarm, Category::kHost, "Disk / is nearly full", "99% used");
  manager_.Clear("host/disk/");
  manager_.Note(Severity::kWarning, Category::kSystem, "Orvex Core stopping", "");
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kError, "SystemEvent raised [host/disk/] Disk / is nearly full: 99% used"));
  // A clear is logged as info even when the condition was an alarm, whose raise is logged as an
  // error. A note has no condition id, so its brackets stay empty.
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kInfo, "SystemEvent cleared [host/disk/] Disk / is nearly full: 99% used"));
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kWarning, "SystemEvent event [] Orvex Core stopping"));
}

}  // namespace
