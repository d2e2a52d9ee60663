// The hand-off of condition changes from real-time threads: a writer never
// waits for the manager, changes reach it in the order written, a full ring
// drops and says so, and many writers with a draining worker lose nothing.

#include "events/ConditionHandOff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/CapturingLogSink.h"
#include "support/HeldEventStore.h"

namespace {

using Event = SystemEventManager::Event;
using Kind = SystemEventManager::Kind;
using Severity = SystemEventManager::Severity;
using Category = SystemEventManager::Category;

constexpr auto kBound = std::chrono::seconds(10);

class ConditionHandOffTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_.ResetForTesting([] { return std::int64_t{1000}; }); }
  void TearDown() override { manager_.ResetForTesting(); }

  SystemEventManager& manager_ = SystemEventManager::Instance();
};

TEST_F(ConditionHandOffTest, AWriterReturnsWhileASubscriberHoldsTheManager) {
  orvex::testing::HeldEventStore held;
  ASSERT_TRUE(held.held());

  ConditionHandOff handoff("test source");
  auto wrote = std::async(std::launch::async, [&] {
    return handoff.Raise("concealment/test/5:1", Severity::kAlarm, Category::kStreams, "faded out", "lost") &&
           handoff.Clear("concealment/test/5:2");
  });
  const bool returned = wrote.wait_for(kBound) == std::future_status::ready;
  held.Release();
  ASSERT_TRUE(returned) << "the writer waited for the manager's mutex";
  EXPECT_TRUE(wrote.get());

  handoff.Drain();
  EXPECT_TRUE(manager_.IsActive("concealment/test/5:1"));
}

TEST_F(ConditionHandOffTest, ChangesReachTheManagerInTheOrderWritten) {
  struct Op {
    char what;  // 'r' raise, 'c' clear, '|' a drain between
    const char* id;
    const char* detail;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::string> changes;  // "raised a d1", "cleared a"
    std::vector<std::string> active;
  };
  const std::vector<Case> cases = {
      {"raised and cleared before a drain ends cleared, both logged",
       {{'r', "a", "d1"}, {'c', "a", ""}},
       {"raised a d1", "cleared a"},
       {}},
      {"raised, cleared and raised again ends raised",
       {{'r', "a", "d1"}, {'c', "a", ""}, {'r', "a", "d2"}},
       {"raised a d1", "cleared a", "raised a d2"},
       {"a"}},
      {"ids interleave in the order written",
       {{'r', "a", "d1"}, {'r', "b", "d1"}, {'c', "a", ""}, {'r', "c", "d1"}, {'c', "b", ""}},
       {"raised a d1", "raised b d1", "cleared a", "raised c d1", "cleared b"},
       {"c"}},
      {"an identical raise is no change, a new detail is one",
       {{'r', "a", "d1"}, {'r', "a", "d1"}, {'r', "a", "d2"}},
       {"raised a d1", "raised a d2"},
       {"a"}},
      {"clearing what is not raised is no change",
       {{'c', "a", ""}, {'r', "b", "d1"}},
       {"raised b d1"},
       {"b"}},
      {"order holds across drains",
       {{'r', "a", "d1"}, {'|', "", ""}, {'c', "a", ""}, {'r', "b", "d1"}, {'|', "", ""}, {'c', "b", ""}},
       {"raised a d1", "cleared a", "raised b d1", "cleared b"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.ResetForTesting([] { return std::int64_t{1000}; });
    {
      ConditionHandOff handoff("table", ConditionHandOff::kDefaultCapacity, ConditionHandOff::DrainedBy::kOwner);
      for (const Op& op : c.ops) {
        if (op.what == 'r') {
          ASSERT_TRUE(handoff.Raise(op.id, Severity::kAlarm, Category::kStreams, std::string("title ") + op.id,
                                    op.detail, 16, 7));
        } else if (op.what == 'c') {
          ASSERT_TRUE(handoff.Clear(op.id));
        } else {
          handoff.Drain();
        }
      }
      handoff.Drain();
    }
    std::vector<std::string> changes;
    for (const Event& e : manager_.Recent(Severity::kUnspecified, 0)) {
      if (e.kind == Kind::kRaised) {
        changes.push_back("raised " + e.condition_id + " " + e.detail);
        EXPECT_EQ(e.severity, Severity::kAlarm);
        EXPECT_EQ(e.category, Category::kStreams);
        EXPECT_EQ(e.title, "title " + e.condition_id);
        EXPECT_EQ(e.entity_type, 16);
        EXPECT_EQ(e.session_id, 7u);
      } else {
        changes.push_back("cleared " + e.condition_id);
      }
    }
    EXPECT_EQ(changes, c.changes);
    std::vector<std::string> active;
    for (const Event& e : manager_.Active(Severity::kUnspecified)) active.push_back(e.condition_id);
    std::sort(active.begin(), active.end());
    EXPECT_EQ(active, c.active);
  }
}

TEST_F(ConditionHandOffTest, AFullRingDropsCountsAndSaysSo) {
  orvex::testing::CapturingLogSink log;
  ConditionHandOff handoff("outbound 3", 4, ConditionHandOff::DrainedBy::kOwner);
  ASSERT_EQ(handoff.capacity(), 4u);
  for (int lap = 0; lap < 3; ++lap) {  // the ring is reused after each drain
    SCOPED_TRACE(lap);
    int accepted = 0;
    // Four in the ring, four more ids parked, the last two dropped.
    for (int i = 0; i < 10; ++i) {
      accepted += handoff.Raise("full/" + std::to_string(lap) + "/" + std::to_string(i), Severity::kWarning,
                                Category::kStreams, "t", "d")
                      ? 1
                      : 0;
    }
    EXPECT_EQ(accepted, 8);
    handoff.Drain();
    EXPECT_TRUE(manager_.IsActive("full/" + std::to_string(lap) + "/7"));
    EXPECT_FALSE(manager_.IsActive("full/" + std::to_string(lap) + "/8"));
  }
  EXPECT_EQ(handoff.dropped(), 6u);
  EXPECT_EQ(log.matching("outbound 3: 2 condition change(s) dropped").size(), 3u);
  handoff.Drain();  // nothing dropped since: no further line
  EXPECT_EQ(log.matching("condition change(s) dropped").size(), 3u);
}

TEST_F(ConditionHandOffTest, ABurstThatFillsTheRingEndsWithEachConditionAsLastWritten) {
  ConditionHandOff handoff("forwarding 9", 4, ConditionHandOff::DrainedBy::kOwner);
  std::vector<Event> seen;
  manager_.Subscribe(1, {}, [&](const Event& event) { seen.push_back(event); });
  // An alarm that comes and goes faster than the hand-off, ending cleared,
  // beside one that ends raised with its newest text.
  int refused = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    refused += handoff.Raise("burst/a", Severity::kAlarm, Category::kStreams, "faded", n) ? 0 : 1;
    refused += handoff.Raise("burst/b", Severity::kWarning, Category::kStreams, "late", n) ? 0 : 1;
    refused += handoff.Clear("burst/a") ? 0 : 1;
  }
  EXPECT_EQ(refused, 0);
  handoff.Drain();
  EXPECT_FALSE(manager_.IsActive("burst/a"));
  ASSERT_TRUE(manager_.IsActive("burst/b"));
  EXPECT_EQ(manager_.Active(Severity::kUnspecified).front().detail, "49");
  EXPECT_EQ(handoff.dropped(), 0u);
  std::vector<Kind> a;
  for (const Event& event : seen) {
    if (event.condition_id == "burst/a") a.push_back(event.kind);
  }
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a.back(), Kind::kCleared) << "the clear written last is handed last";
  for (std::size_t i = 1; i < a.size(); ++i) EXPECT_NE(a[i], a[i - 1]) << "raised and cleared in turn";

  // The ring is in order again after the hand-over.
  EXPECT_TRUE(handoff.Raise("burst/a", Severity::kAlarm, Category::kStreams, "faded", "again"));
  handoff.Drain();
  EXPECT_TRUE(manager_.IsActive("burst/a"));
  manager_.Unsubscribe(1);
}

TEST_F(ConditionHandOffTest, ManyWritersAndTheWorkerKeepEachIdsOrder) {
  constexpr int kWriters = 4;
  constexpr int kPairs = 500;
  std::mutex seen_mutex;
  std::condition_variable seen_changed;
  std::map<std::string, std::vector<Kind>> seen;
  std::size_t total = 0;
  SystemEventManager::SubscribeRequest request;
  manager_.Subscribe(2, request, [&](const Event& e) {
    std::lock_guard hold(seen_mutex);
    seen[e.condition_id].push_back(e.kind);
    ++total;
    seen_changed.notify_all();
  });
  std::size_t accepted = 0;
  {
    ConditionHandOff handoff("writers", 16);
    std::vector<std::thread> writers;
    std::vector<std::size_t> counts(kWriters, 0);
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const std::string id = "writer/" + std::to_string(w);
        // A dropped change is written again until it is taken, so that each id alternates.
        for (int i = 0; i < 2 * kPairs;) {
          const bool ok = i % 2 == 1 ? handoff.Clear(id)
                                     : handoff.Raise(id, Severity::kAlarm, Category::kStreams, "t", "d");
          if (ok) {
            ++i;
            ++counts[w];
          } else {
            std::this_thread::yield();
          }
        }
      });
    }
    for (auto& writer : writers) writer.join();
    for (std::size_t c : counts) accepted += c;
    // The shared worker hands everything over without being asked; each
    // writer's last change is a clear.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!manager_.Active(Severity::kUnspecified).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(manager_.Active(Severity::kUnspecified).empty());
  }
  // Changes parked while the ring was full stand for several of one id, so
  // fewer arrive than were taken: an id whose every change was parked may
  // arrive as its last, a clear of what was never shown, and not at all.
  manager_.Unsubscribe(2);
  EXPECT_TRUE(manager_.Active(Severity::kUnspecified).empty());
  std::lock_guard hold(seen_mutex);
  EXPECT_LE(total, accepted);
  EXPECT_FALSE(seen.empty());
  for (const auto& [id, kinds] : seen) {
    SCOPED_TRACE(id);
    ASSERT_FALSE(kinds.empty());
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], i % 2 == 0 ? Kind::kRaised : Kind::kCleared);
    EXPECT_EQ(kinds.back(), Kind::kCleared);
  }
}

}  // namespace
