/*
 * Tests AutomationManager's rules from storing them to reporting their runs: ids, counters,
 * priorities, cooldowns, suspension, delayed actions, condition matching and level watches.
 * Triggers and events only queue runs; the manager's worker carries them out and hands each report
 * to a callback, where the fixture records it. A test therefore acts, calls Fence to wait until
 * the queue has been worked off, and then reads the recorded runs or the stored counters. Wall and
 * steady time come from atomics that tests move by hand, while action delays pass in real time. A
 * gate in the callback can hold the worker, so that runs pile up behind it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "automation/AutomationManager.h"
#include "config/delta/RequestCheck.h"

namespace {

using namespace std::chrono_literals;

// Far above the ids the tests use, yet within 32 bits. Tests of id assignment build managers of
// their own, because a stored rule with this id would push the next assigned one past it.
constexpr std::uint32_t kFence = 4000000000u;

// Direction 0 matches both ways, while 2 does not match an event with direction 1; the table in
// ConditionMatching shows both.
AutomationConditionConfig StreamCondition(const std::string& address, std::int32_t port, std::int32_t direction) {
  AutomationConditionConfig c;
  c.type = 3;
  StreamActivityConditionConfig body;
  body.remote_address.ip_address = address;
  body.remote_address.port = port;
  body.direction = direction;
  c.stream_activity = body;
  return c;
}

// Any delay above 0 moves the whole run from the worker to a thread of its own, which Fence does
// not wait for.
AutomationActionConfig GpioAction(const std::string& line, std::int32_t delay_ms = 0) {
  AutomationActionConfig a;
  a.type = 17;
  a.delay_ms = delay_ms;
  a.gpio_output = GpioOutputActionConfig{line, true, 0};
  return a;
}

// Id 0 asks the manager to assign one. Without conditions a rule runs only when triggered by hand.
AutomationRuleConfig Rule(std::uint32_t id, std::vector<AutomationConditionConfig> conditions = {},
                          std::vector<AutomationActionConfig> actions = {}) {
  AutomationRuleConfig rule;
  rule.rule_id = id;
  rule.rule_name = "rule" + std::to_string(id);
  rule.conditions = std::move(conditions);
  rule.actions = std::move(actions);
  return rule;
}

RemoteAddressConfig Address(const std::string& address, std::int32_t port) {
  RemoteAddressConfig remote;
  remote.ip_address = address;
  remote.port = port;
  return remote;
}

class AutomationManagerTest : public ::testing::Test {
 protected:
  // Holds copies, so a test can look at a run after the callback has returned and the rule has
  // been changed or removed.
  struct Run {
    AutomationRuleConfig rule;
    AutomationRunReport report;
  };

  AutomationManagerTest()
      : manager_(AutomationManager::Clocks{[this] { return wall_ms_.load(); }, [this] { return steady_ns_.load(); }},
                 false) {
    manager_.SetTriggerCallback([this](const AutomationRuleConfig& rule, const AutomationRunReport& report) {
      std::unique_lock hold(mutex_);
      // Holds the worker inside the report of the blocker rule while the gate is closed. Waiting
      // releases mutex_, so the test can still take it to open the gate. Other rules' reports
      // pass, but those due on the worker have to queue behind the held one.
      gate_signal_.wait(hold, [&] { return !gate_closed_ || rule.rule_id != blocker_; });
      runs_.push_back({rule, report});
      signal_.notify_all();
    });
    manager_.AddAutomationRule(Rule(kFence));
  }

  // Returns once every run queued before it has been carried out.
  void Fence() {
    // Works by queueing a run of the fence rule and waiting for its report: the worker takes runs
    // in order, so everything queued earlier has been reported by then. It must not be called
    // while the gate holds the worker, or it fails after 5 s.
    std::size_t before;
    {
      std::lock_guard hold(mutex_);
      // Counted before the trigger. A fence run that finished before the count was taken would
      // already be included, and the wait for one more would time out.
      before = FenceCount();
    }
    ASSERT_TRUE(manager_.TriggerAutomationRule(kFence));
    std::unique_lock hold(mutex_);
    ASSERT_TRUE(signal_.wait_for(hold, 5s, [&] { return FenceCount() > before; }));
  }

  // The caller must hold mutex_. Each comparison adds 0 or 1.
  std::size_t FenceCount() const {
    std::size_t n = 0;
    for (const Run& run : runs_) n += run.rule.rule_id == kFence;
    return n;
  }

  // Ids in the order the reports came in, without the fence's own runs, so a test can compare the
  // whole list.
  std::vector<std::uint32_t> RunIds() {
    std::lock_guard hold(mutex_);
    std::vector<std::uint32_t> ids;
    for (const Run& run : runs_)
      if (run.rule.rule_id != kFence) ids.push_back(run.rule.rule_id);
    return ids;
  }

  std::vector<Run> Runs() {
    std::lock_guard hold(mutex_);
    std::vector<Run> runs;
    for (const Run& run : runs_)
      if (run.rule.rule_id != kFence) runs.push_back(run);
    return runs;
  }

  // Removes fence runs too, so it belongs between two fences: clearing during a Fence would lower
  // the count that it waits to see rise.
  void ClearRuns() {
    std::lock_guard hold(mutex_);
    runs_.clear();
  }

  // Reads the stored rule, so a Fence has to come first for queued runs to be counted. An unknown
  // id fails the test.
  std::int32_t TriggerCount(std::uint32_t id) {
    AutomationRuleConfig rule;
    EXPECT_TRUE(manager_.GetAutomationRule(id, rule));
    return rule.trigger_count;
  }

  // This start is 2023-11-14T22:13:20Z in milliseconds, the time ReportsAndRunVariables expects in
  // its text.
  std::atomic<std::int64_t> wall_ms_{1'700'000'000'000};
  std::atomic<std::int64_t> steady_ns_{1'000'000'000};
  std::mutex mutex_;
  std::condition_variable signal_;
  // Kept apart from signal_: that one wakes a test waiting for runs, this one wakes the worker
  // held at the gate. gate_closed_ and blocker_ are written under mutex_.
  std::condition_variable gate_signal_;
  bool gate_closed_ = false;
  std::uint32_t blocker_ = 0;
  std::vector<Run> runs_;
  // Declared last and so destroyed first, while the mutex, the signals and the run list its
  // callback uses still exist.
  AutomationManager manager_;
};

TEST(AutomationRuleIds, AssignedAndWrapped) {
  AutomationManager manager(AutomationManager::Clocks{}, false);
  EXPECT_EQ(manager.AddAutomationRule(Rule(0)), 1u);
  EXPECT_EQ(manager.AddAutomationRule(Rule(0)), 2u);
  EXPECT_EQ(manager.AddAutomationRule(Rule(0)), 3u);

  // The next id follows the highest one in use, so 3 and 7 give 8; the gap from 4 to 6 is not
  // filled.
  AutomationManager gaps(AutomationManager::Clocks{}, false);
  gaps.AddAutomationRule(Rule(3));
  gaps.AddAutomationRule(Rule(7));
  EXPECT_EQ(gaps.AddAutomationRule(Rule(0)), 8u);

  // 4294967295 is the largest 32-bit value and one more would wrap to 0, which stands for no id.
  // The lowest free id is taken instead: 1 first, then 3, because 2 is in use.
  AutomationManager full(AutomationManager::Clocks{}, false);
  full.AddAutomationRule(Rule(4294967295u));
  full.AddAutomationRule(Rule(2));
  EXPECT_EQ(full.AddAutomationRule(Rule(0)), 1u);
  EXPECT_EQ(full.AddAutomationRule(Rule(0)), 3u);

  // In a batch, a rule without an id takes none a later rule of it names.
  AutomationManager batch(AutomationManager::Clocks{}, false);
  batch.AddAutomationRule(Rule(4));
  // The highest id is searched among the stored rule 4 and the whole batch, which gives 9, so the
  // two rules without an id become 10 and 11. Counting from the stored rules alone would hand out
  // 5, which the second rule names.
  EXPECT_EQ(batch.AddAutomationRules({Rule(0), Rule(5), Rule(0), Rule(9)}), (std::vector<std::uint32_t>{10, 5, 11, 9}));
  EXPECT_EQ(batch.GetAutomationRules().size(), 5u);
  AutomationManager top(AutomationManager::Clocks{}, false);
  // The batch itself names the largest id, so the search starts from the bottom; 1 belongs to the
  // last rule, which leaves 2 for the first.
  EXPECT_EQ(top.AddAutomationRules({Rule(0), Rule(4294967295u), Rule(1)}), (std::vector<std::uint32_t>{2, 4294967295u, 1}));
}

TEST_F(AutomationManagerTest, AddReplacesAndUpdateKeepsCounters) {
  AutomationRuleConfig rule = Rule(5);
  // Counters that come in with a rule are ignored: after one run the count is 1, not 10.
  rule.trigger_count = 9;
  rule.last_triggered_timestamp = 77;
  EXPECT_EQ(manager_.AddAutomationRule(rule), 5u);
  ASSERT_TRUE(manager_.TriggerAutomationRule(5));
  Fence();
  EXPECT_EQ(TriggerCount(5), 1);

  // Adding under an id in use replaces the rule and starts its counters at 0, while a creation
  // time that is given is kept. A rule without one gets the wall clock's time, as rule 8 shows at
  // the end.
  rule.created_timestamp = 1234;
  manager_.AddAutomationRule(rule);
  AutomationRuleConfig stored;
  ASSERT_TRUE(manager_.GetAutomationRule(5, stored));
  EXPECT_EQ(stored.trigger_count, 0);
  EXPECT_EQ(stored.last_triggered_timestamp, 0);
  EXPECT_EQ(stored.created_timestamp, 1234);

  ASSERT_TRUE(manager_.TriggerAutomationRule(5));
  Fence();
  AutomationRuleConfig update = Rule(5);
  update.rule_name = "renamed";
  // An update takes over the name but not this count: the one run since the replacement stays
  // counted, and the creation time stays 1234 although the update carries none.
  update.trigger_count = 99;
  EXPECT_TRUE(manager_.UpdateAutomationRule(update));
  ASSERT_TRUE(manager_.GetAutomationRule(5, stored));
  EXPECT_EQ(stored.rule_name, "renamed");
  EXPECT_EQ(stored.trigger_count, 1);
  EXPECT_EQ(stored.created_timestamp, 1234);
  EXPECT_FALSE(manager_.UpdateAutomationRule(Rule(0)));
  EXPECT_FALSE(manager_.UpdateAutomationRule(Rule(6)));
  EXPECT_FALSE(manager_.RemoveAutomationRule(6));
  EXPECT_FALSE(manager_.SetAutomationRuleEnabled(6, true));
  EXPECT_FALSE(manager_.TriggerAutomationRule(6));

  AutomationRuleConfig fresh = Rule(8);
  manager_.AddAutomationRule(fresh);
  ASSERT_TRUE(manager_.GetAutomationRule(8, stored));
  EXPECT_EQ(stored.created_timestamp, wall_ms_.load());
}

TEST_F(AutomationManagerTest, PriorityOrderAndOneRunPerRule) {
  const auto condition = StreamCondition("192.0.2.10", 5004, 0);
  AutomationRuleConfig five = Rule(5, {condition});
  five.priority = 1;
  // Rules 2 and 5 share a priority, so the lower id goes first although 5 was added earlier. The
  // doubled condition matches twice for one event and must still give a single run.
  AutomationRuleConfig two = Rule(2, {condition, condition});
  two.priority = 1;
  AutomationRuleConfig nine = Rule(9, {condition});
  nine.priority = 3;
  for (const auto& rule : {five, two, nine}) manager_.AddAutomationRule(rule);
  manager_.StreamAlive(Address("192.0.2.10", 5004), 1);
  Fence();
  EXPECT_EQ(RunIds(), (std::vector<std::uint32_t>{9, 2, 5}));
}

TEST_F(AutomationManagerTest, CooldownMeasuredFromTheLastRun) {
  AutomationRuleConfig rule = Rule(1);
  rule.cooldown_ms = 1000;
  manager_.AddAutomationRule(rule);
  // Measured on the steady clock: a wall clock set back an hour does not
  // hold the rule for that hour.
  const struct {
    // The third trigger comes 999 ms after the first run and is dropped, the fourth at 1000 ms
    // runs. Triggers dropped in between do not restart the cooldown; otherwise the fourth, 1 ms
    // after the third, would be dropped too.
    std::int64_t advance_ms;
    std::int64_t wall_advance_ms;
    std::int32_t count;
  } steps[] = {{0, 0, 1},    {500, 500, 1}, {499, 499, 1},         {1, 1, 2},
               {999, 999, 2}, {1000, 1000, 3}, {1000, -3'600'000, 4}, {999, 3'600'000, 4}};
  for (const auto& step : steps) {
    steady_ns_ += step.advance_ms * 1'000'000;
    wall_ms_ += step.wall_advance_ms;
    // The trigger is accepted even during the cooldown, so the return value says nothing about a
    // run; only the count does.
    EXPECT_TRUE(manager_.TriggerAutomationRule(1));
    Fence();
    EXPECT_EQ(TriggerCount(1), step.count) << "after +" << step.advance_ms << " ms, wall " << step.wall_advance_ms;
  }
}

TEST_F(AutomationManagerTest, ExecuteOnceRunsOnceAndDisables) {
  manager_.AddAutomationRule(Rule(1));
  AutomationRuleConfig once = Rule(2, {StreamCondition("192.0.2.1", 1, 0)});
  once.execute_once = true;
  manager_.AddAutomationRule(once);
  {
    std::lock_guard hold(mutex_);
    gate_closed_ = true;
    blocker_ = 1;
  }
  ASSERT_TRUE(manager_.TriggerAutomationRule(1));  // holds the worker in its report
  // Gives the worker time to reach the gate, so that both events below are queued behind it.
  std::this_thread::sleep_for(20ms);
  // Both events arrive while the rule is still enabled, since its first run has not started. Only
  // the first may run: the check has to be made again when a queued run's turn comes.
  manager_.StreamAlive(Address("192.0.2.1", 1), 1);
  manager_.StreamAlive(Address("192.0.2.1", 1), 1);
  {
    std::lock_guard hold(mutex_);
    gate_closed_ = false;
  }
  gate_signal_.notify_all();
  Fence();
  EXPECT_EQ(RunIds(), (std::vector<std::uint32_t>{1, 2}));
  AutomationRuleConfig stored;
  ASSERT_TRUE(manager_.GetAutomationRule(2, stored));
  EXPECT_FALSE(stored.enabled);
  EXPECT_EQ(stored.trigger_count, 1);
  EXPECT_FALSE(manager_.TriggerAutomationRule(2));
}

// A run asked for by hand tells its asker how it ended: the report of its
// actions, or why it did not start.
TEST_F(AutomationManagerTest, ARunByHandTellsItsWatcherHowItEnded) {
  AutomationRuleConfig cooling = Rule(2);
  cooling.cooldown_ms = 1000;
  manager_.AddAutomationRule(Rule(1, {}, {GpioAction("gpio9")}));
  manager_.AddAutomationRule(cooling);
  manager_.AddAutomationRule(Rule(3));
  manager_.AddAutomationRule(Rule(4));
  // Triggers a rule by hand and returns the report given to its watcher. With before_run, the
  // worker is first held in rule 4's report, so the change is made after the run was queued and
  // before it starts.
  const auto watched = [&](std::uint32_t id, const std::function<void()>& before_run = {}) {
    // A promise cannot be copied, so the shared pointer keeps the callback copyable. It also keeps
    // the promise alive if the callback comes after the wait has given up.
    auto outcome = std::make_shared<std::promise<AutomationRunReport>>();
    std::future<AutomationRunReport> ended = outcome->get_future();
    if (before_run) {
      {
        std::lock_guard hold(mutex_);
        gate_closed_ = true;
        blocker_ = 4;
      }
      EXPECT_TRUE(manager_.TriggerAutomationRule(4));  // holds the worker in its report
    }
    EXPECT_TRUE(manager_.TriggerAutomationRule(id, [outcome](const AutomationRunReport& r) { outcome->set_value(r); }));
    if (before_run) {
      before_run();
      {
        std::lock_guard hold(mutex_);
        gate_closed_ = false;
      }
      gate_signal_.notify_all();
    }
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
    return ended.get();
  };
  struct Case {
    const char* what;
    std::uint32_t id;
    std::function<void()> before_run;
    bool success;
    std::string result;  // the beginning of the one result, empty for none
  };
  // The order of the rows matters: the cooldown row relies on the row before it having run rule 2
  // with the steady clock standing still. The first row fails because no GPIO control has been
  // set.
  const Case cases[] = {
      {"a failing action", 1, {}, false, "GPIO gpio9: "},
      {"a rule without actions", 2, {}, true, ""},
      {"a run in the cooldown", 2, {}, false, "Automation: rule 2 is cooling down, not run"},
      {"a rule removed before its run", 3, [&] { manager_.RemoveAutomationRule(3); }, false,
       "Automation: rule 3 was removed or disabled before its run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AutomationRunReport report = watched(c.id, c.before_run);
    EXPECT_EQ(report.success, c.success);
    if (c.result.empty()) {
      EXPECT_TRUE(report.action_results.empty());
    } else {
      ASSERT_EQ(report.action_results.size(), 1u);
      EXPECT_TRUE(report.action_results[0].starts_with(c.result)) << report.action_results[0];
    }
  }
}

// Runs waiting for the worker hold their rule's id, not a copy of the rule: a
// rule of megabytes (a gRPC action's descriptor set) queued a hundred times
// while the worker is busy costs next to nothing.
TEST_F(AutomationManagerTest, QueuedRunsDoNotCopyTheirRules) {
  // The second number in statm is the count of resident pages, so it is multiplied by the page
  // size.
  const auto resident_bytes = [] {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  };
  AutomationActionConfig large;
  large.notification = NotificationActionConfig{std::string(3u << 20, 'x'), "info"};
  manager_.AddAutomationRule(Rule(1));
  ASSERT_EQ(manager_.AddAutomationRule(Rule(2, {StreamCondition("192.0.2.1", 1, 0)}, {large})), 2u);
  {
    std::lock_guard hold(mutex_);
    gate_closed_ = true;
    blocker_ = 1;
  }
  ASSERT_TRUE(manager_.TriggerAutomationRule(1));  // holds the worker in its report
  const std::size_t before = resident_bytes();
  // Each pass queues the rule once by hand and once through an event, 100 runs in all. With 3 MiB
  // copied per run that would be about 300 MiB, well past the 64 MiB allowed below.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(manager_.TriggerAutomationRule(2));
    manager_.StreamAlive(Address("192.0.2.1", 1), 1);
  }
  // Measured before the gate opens, because the fixture's callback copies the rule into runs_ for
  // each report and would add that very memory.
  const std::size_t after = resident_bytes();
  {
    std::lock_guard hold(mutex_);
    gate_closed_ = false;
  }
  gate_signal_.notify_all();
  Fence();
  // The held run of rule 1 plus 50 runs by hand and 50 by event.
  EXPECT_EQ(RunIds().size(), 101u);
  // Taking the smaller value keeps the unsigned difference at 0 if memory has shrunk in the
  // meantime.
  EXPECT_LT(after - std::min(after, before), std::size_t{64} << 20);
}

// Suspended (a failover take-over), the engine's events are dropped: the
// take-over's own teardown and rebuilding make them. A scheduled event's
// start, end or failure is not one of them and is told once in the event's
// life: one starting on the instance that took over runs its rules.
TEST_F(AutomationManagerTest, SuspensionDropsEventsNotManualRunsNorScheduledEvents) {
  manager_.AddAutomationRule(Rule(1, {StreamCondition("192.0.2.1", 1, 0)}));
  AutomationConditionConfig started;
  // A condition of this type without a body matches any scheduled event.
  started.type = 16;
  manager_.AddAutomationRule(Rule(2, {started}));
  ScheduledEventNotice notice;
  notice.event_id = "show";
  const auto event = [&] {
    manager_.StreamAlive(Address("192.0.2.1", 1), 1);
    manager_.ScheduledEventChanged(notice);
  };
  manager_.SuspendTriggers();
  EXPECT_TRUE(manager_.TriggersSuspended());
  // The stream event is dropped and the scheduled one is not, so rule 1 counts only its run by
  // hand and rule 2 only the scheduled event.
  event();
  EXPECT_TRUE(manager_.TriggerAutomationRule(1));
  Fence();
  EXPECT_EQ(TriggerCount(1), 1);
  EXPECT_EQ(TriggerCount(2), 1);
  manager_.ResumeTriggersAfter(3000ms);
  // One millisecond short of the 3000 ms, so triggers are still held back. The next step of
  // 1'000'000 ns reaches the end exactly, and that already counts as over.
  steady_ns_ += 2'999'000'000;
  EXPECT_TRUE(manager_.TriggersSuspended());
  event();
  Fence();
  EXPECT_EQ(TriggerCount(1), 1);
  EXPECT_EQ(TriggerCount(2), 2);
  steady_ns_ += 1'000'000;
  EXPECT_FALSE(manager_.TriggersSuspended());
  event();
  Fence();
  EXPECT_EQ(TriggerCount(1), 2);
  EXPECT_EQ(TriggerCount(2), 3);
}

TEST_F(AutomationManagerTest, ReportsAndRunVariables) {
  AutomationRuleConfig door = Rule(4);
  door.rule_name = "Door";
  manager_.AddAutomationRule(door);
  ASSERT_TRUE(manager_.TriggerAutomationRule(4));
  Fence();
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].report.success);
  EXPECT_TRUE(runs[0].report.action_results.empty());
  EXPECT_EQ(runs[0].report.condition_details,
            "rule_id=4, rule_name=Door, trigger=manual, triggered_at=2023-11-14T22:13:20.000Z, "
            "triggered_at_ms=1700000000000");
}

TEST_F(AutomationManagerTest, ReportingActionsAndSkippedBodies) {
  std::vector<std::string> lines;
  // The control answers with an empty text on success and with the reason otherwise, which goes
  // into the action's result.
  manager_.SetGpioControl([&](const std::string& line, bool, unsigned) {
    lines.push_back(line);
    return line == "bad" ? std::string("line is busy") : std::string();
  });
  AutomationActionConfig pulse = GpioAction("door");
  pulse.gpio_output->pulse_ms = 250;
  // Carries the GPIO type but only a notification body, so there is nothing to carry out. It is
  // skipped without a result, just like the unknown type 42 below: six actions give four results.
  AutomationActionConfig notification_only;
  notification_only.type = 17;
  notification_only.notification = NotificationActionConfig{"hello", "info"};
  AutomationActionConfig unknown = GpioAction("never");
  unknown.type = 42;
  AutomationActionConfig kill;
  kill.type = 18;
  kill.remote_mic_kill = RemoteMicKillActionConfig{};
  manager_.AddAutomationRule(Rule(1, {}, {GpioAction("lamp"), pulse, notification_only, unknown, GpioAction("bad"), kill}));
  ASSERT_TRUE(manager_.TriggerAutomationRule(1));
  Fence();
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].report.success);
  EXPECT_EQ(runs[0].report.action_results,
            (std::vector<std::string>{"GPIO lamp set to on", "GPIO door pulsed for 250 ms", "GPIO bad: line is busy",
                                      "Remote mic kill: this core serves no panels"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"lamp", "door", "bad"}));

  manager_.SetGpioControl(nullptr);
  std::string by_name;
  // With a control set, its returned text becomes the result and its flag decides success. The
  // name it is given comes from the rule, with "Automation: " in front.
  manager_.SetRemoteMicKillControl([&](const RemoteMicKillActionConfig&, const std::string& name, bool& ok) {
    by_name = name;
    ok = true;
    return std::string("Remote mic kill (all) turned off 0 talk key(s) of 0 user(s)");
  });
  AutomationRuleConfig door = Rule(2, {}, {GpioAction("x"), kill});
  door.rule_name = "Door";
  manager_.AddAutomationRule(door);
  ClearRuns();
  ASSERT_TRUE(manager_.TriggerAutomationRule(2));
  Fence();
  const auto second = Runs();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].report.action_results[0], "GPIO x: this core has no GPIO outputs");
  EXPECT_EQ(by_name, "Automation: Door");

  // A rule name up to and past a name's length still gives a name another core takes.
  AutomationRuleConfig long_name = Rule(3, {}, {kill});
  // The prefix takes 12 bytes, so only kMaxNameBytes - 12 bytes of the rule's name are left and
  // the whole is exactly as long as a name may be.
  long_name.rule_name = std::string(RequestCheck::kMaxNameBytes, 'n');
  manager_.AddAutomationRule(long_name);
  ASSERT_TRUE(manager_.TriggerAutomationRule(3));
  Fence();
  EXPECT_EQ(by_name, "Automation: " + std::string(RequestCheck::kMaxNameBytes - 12, 'n'));
  EXPECT_EQ(RequestCheck::NameProblem("by_name", by_name), "");
}

TEST_F(AutomationManagerTest, DelayedActionsRunOnTheirOwnThread) {
  std::mutex times_mutex;
  // Real time, not the fixture's clock: moving steady_ns_ would not shorten an action's delay.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> times;
  manager_.SetGpioControl([&](const std::string& line, bool, unsigned) {
    std::lock_guard hold(times_mutex);
    times.emplace_back(line, std::chrono::steady_clock::now());
    return std::string();
  });
  // Delays add up along the list and do not reorder it: C waits its 40 ms after B, so it comes at
  // least 120 ms after A although its own delay is the shorter one.
  manager_.AddAutomationRule(Rule(1, {}, {GpioAction("A"), GpioAction("B", 80), GpioAction("C", 40)}));
  manager_.AddAutomationRule(Rule(2, {}, {GpioAction("other")}));
  ASSERT_TRUE(manager_.TriggerAutomationRule(1));
  ASSERT_TRUE(manager_.TriggerAutomationRule(2));
  Fence();
  // Rule 2 ran on the worker while rule 1 waited out its delay.
  EXPECT_EQ(RunIds(), (std::vector<std::uint32_t>{2}));
  // The fence does not cover rule 1, which waits on its own thread, so its report is awaited here.
  // The three runs are rule 2, the fence and rule 1.
  std::unique_lock hold(mutex_);
  ASSERT_TRUE(signal_.wait_for(hold, 5s, [&] { return runs_.size() == 3; }));
  hold.unlock();
  std::lock_guard times_hold(times_mutex);
  ASSERT_EQ(times.size(), 4u);
  std::map<std::string, std::chrono::steady_clock::time_point> at(times.begin(), times.end());
  EXPECT_GE(at["B"] - at["A"], 80ms);
  EXPECT_GE(at["C"] - at["B"], 40ms);
  EXPECT_LT(at["other"], at["B"]);
}

TEST_F(AutomationManagerTest, DestructionAbandonsDelayedRuns) {
  auto manager = std::make_unique<AutomationManager>(AutomationManager::Clocks{}, false);
  std::atomic<int> reports{0};
  manager->SetTriggerCallback([&](const AutomationRuleConfig&, const AutomationRunReport&) { ++reports; });
  manager->AddAutomationRule(Rule(1, {}, {GpioAction("late", 60000)}));
  ASSERT_TRUE(manager->TriggerAutomationRule(1));
  // Lets the worker take the run and begin its delay of 60 s, so that destruction meets a waiting
  // run.
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  manager.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // An abandoned run is not reported, neither as done nor as failed.
  EXPECT_EQ(reports.load(), 0);
}

// An action that throws fails in the report, and the run, the worker and the
// delayed runs go on; one table row per thread the run is carried out on.
TEST_F(AutomationManagerTest, AnActionThatThrowsFailsItsRunOnly) {
  manager_.SetGpioControl([](const std::string& line, bool, unsigned) -> std::string {
    if (line == "broken") throw std::runtime_error("the line driver went away");
    return {};
  });
  // Without a delay the run stays on the worker; 1 ms is enough to move it to its own thread.
  const struct {
    std::uint32_t id;
    std::int32_t delay_ms;
  } cases[] = {{1, 0}, {2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    manager_.AddAutomationRule(Rule(c.id, {}, {GpioAction("broken", c.delay_ms), GpioAction("after")}));
    ClearRuns();
    ASSERT_TRUE(manager_.TriggerAutomationRule(c.id));
    {
      std::unique_lock hold(mutex_);
      // Waits for the rule's own report instead of a fence, which would not cover the delayed row.
      ASSERT_TRUE(signal_.wait_for(hold, 5s, [&] {
        return std::any_of(runs_.begin(), runs_.end(), [&](const Run& run) { return run.rule.rule_id == c.id; });
      }));
    }
    const auto runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(runs[0].report.success);
    // Actions are numbered from 1 in the message, and the one after the failure is still carried
    // out.
    EXPECT_EQ(runs[0].report.action_results,
              (std::vector<std::string>{"Automation: action 1 failed: the line driver went away", "GPIO after set to on"}));
    Fence();  // the worker still runs
  }
}

// A rule fired faster than its delays pass has at most 256 runs waiting; the
// next is refused in its report instead of taking one more thread.
TEST_F(AutomationManagerTest, WaitingDelayedRunsAreBounded) {
  manager_.AddAutomationRule(Rule(1, {}, {GpioAction("late", 60000)}));
  // The first 256 runs wait out their 60 s. The 257th is refused at once, so its report is the
  // only one to arrive within the wait.
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(manager_.TriggerAutomationRule(1));
  std::unique_lock hold(mutex_);
  ASSERT_TRUE(signal_.wait_for(hold, 10s, [&] { return !runs_.empty(); }));
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].rule.rule_id, 1u);
  EXPECT_FALSE(runs_[0].report.success);
  EXPECT_EQ(runs_[0].report.action_results,
            std::vector<std::string>{
                "Automation: the run was not started: 256 runs with delayed actions are already waiting"});
  EXPECT_TRUE(runs_[0].report.condition_details.starts_with("rule_id=1, rule_name=rule1, trigger=manual"))
      << runs_[0].report.condition_details;
}

// Which events a condition matches, one table row per case.
TEST_F(AutomationManagerTest, ConditionMatching) {
  struct Case {
    const char* name;
    AutomationConditionConfig condition;
    std::function<void(AutomationManager&)> event;
    // Whether the rule's count is 1 or 0 after the event.
    bool matches;
  };
  const auto routing = [](StoredChannelKey source, StoredChannelKey destination) {
    AutomationConditionConfig c;
    c.type = 1;
    c.channel_routing = ChannelRoutingConditionConfig{source, destination};
    return c;
  };
  const auto panel = [](std::int32_t id, std::uint32_t key) {
    AutomationConditionConfig c;
    c.type = 5;
    c.panel_key = PanelKeyConditionConfig{id, key};
    return c;
  };
  const auto line = [](std::uint32_t id) {
    AutomationConditionConfig c;
    c.type = 7;
    c.party_line = PartyLineConditionConfig{id, {}};
    return c;
  };
  const auto keyword = [](const std::string& word, float score) {
    AutomationConditionConfig c;
    c.type = 15;
    c.keyword = KeywordConditionConfig{0, word, score};
    return c;
  };
  const auto scheduled = [](std::optional<ScheduledEventConditionConfig> body) {
    AutomationConditionConfig c;
    c.type = 16;
    c.scheduled_event = body;
    return c;
  };
  const auto rmk = [](std::optional<RemoteMicKillConditionConfig> body) {
    AutomationConditionConfig c;
    c.type = 22;
    c.remote_mic_kill = body;
    return c;
  };
  const auto gpio = [](std::int32_t edge) {
    AutomationConditionConfig c;
    c.type = 21;
    c.gpio = GpioConditionConfig{"door", edge};
    return c;
  };
  const StoredChannelKey out{8, 3, 1};
  const StoredChannelKey tone{11, 4, 0};
  ScheduledEventNotice started;
  started.event_name = "Show";
  ScheduledEventNotice odd_state = started;
  odd_state.state = 7;
  RemoteMicKillNotice local;
  RemoteMicKillNotice remote;
  remote.remote = true;
  const std::vector<Case> cases = {
      {"routing all zero", routing({}, {}), [&](auto& m) { m.ChannelRouted(tone, out); }, true},
      {"routing into the channel", routing({}, out), [&](auto& m) { m.ChannelRouted(tone, out); }, true},
      {"routing into another channel", routing({}, {8, 3, 2}), [&](auto& m) { m.ChannelRouted(tone, out); }, false},
      {"routing index only", routing({0, 0, 1}, {}), [&](auto& m) { m.ChannelRouted(tone, out); }, false},
      {"stream any direction in", StreamCondition("192.0.2.10", 5004, 0),
       [](auto& m) { m.StreamAlive(Address("192.0.2.10", 5004), 1); }, true},
      {"stream any direction out", StreamCondition("192.0.2.10", 5004, 0),
       [](auto& m) { m.StreamAlive(Address("192.0.2.10", 5004), 2); }, true},
      {"stream other port", StreamCondition("192.0.2.10", 5004, 0),
       [](auto& m) { m.StreamAlive(Address("192.0.2.10", 5006), 1); }, false},
      {"stream wrong direction", StreamCondition("192.0.2.10", 5004, 2),
       [](auto& m) { m.StreamAlive(Address("192.0.2.10", 5004), 1); }, false},
      {"panel 0 any panel", panel(0, 0), [](auto& m) { m.PanelKeyPressed(12, 3); }, true},
      {"panel key differs", panel(12, 4), [](auto& m) { m.PanelKeyPressed(12, 3); }, false},
      {"line 0 only line 0", line(0), [](auto& m) { m.PartyLineJoined(5, {}); }, false},
      {"line 0 on line 0", line(0), [](auto& m) { m.PartyLineJoined(0, {}); }, true},
      {"keyword letters case", keyword("Fire", 0.5f), [](auto& m) { m.KeywordDetected(1, "FIRE", 0.5f); }, true},
      {"keyword whole text", keyword("Fire", 0.5f), [](auto& m) { m.KeywordDetected(1, "fire alarm", 0.9f); }, false},
      {"keyword low score", keyword("Fire", 0.5f), [](auto& m) { m.KeywordDetected(1, "fire", 0.49f); }, false},
      {"scheduled without body", scheduled(std::nullopt), [&](auto& m) { m.ScheduledEventChanged(started); }, true},
      {"scheduled by name", scheduled(ScheduledEventConditionConfig{"", "Show"}),
       [&](auto& m) { m.ScheduledEventChanged(started); }, true},
      {"scheduled other name", scheduled(ScheduledEventConditionConfig{"", "Other"}),
       [&](auto& m) { m.ScheduledEventChanged(started); }, false},
      {"scheduled state 7 is started", scheduled(std::nullopt), [&](auto& m) { m.ScheduledEventChanged(odd_state); },
       true},
      {"rmk without body local", rmk(std::nullopt), [&](auto& m) { m.RemoteMicKillPerformed(local); }, true},
      {"rmk without body remote", rmk(std::nullopt), [&](auto& m) { m.RemoteMicKillPerformed(remote); }, false},
      {"rmk include remote", rmk(RemoteMicKillConditionConfig{0, 0, "", "", true}),
       [&](auto& m) { m.RemoteMicKillPerformed(remote); }, true},
      {"gpio rising", gpio(1), [](auto& m) { m.GpioInputChanged("door", true); }, true},
      {"gpio both", gpio(0), [](auto& m) { m.GpioInputChanged("door", true); }, true},
      {"gpio falling", gpio(2), [](auto& m) { m.GpioInputChanged("door", true); }, false},
  };
  for (const Case& c : cases) {
    // Adding under the same id replaces the rule of the row before and sets its count back to 0,
    // so each row is judged on its own event alone.
    manager_.AddAutomationRule(Rule(1, {c.condition}));
    c.event(manager_);
    // Needed for the rows that expect no match as well: without it a wrong run could still be in
    // the queue when the count is read.
    Fence();
    EXPECT_EQ(TriggerCount(1), c.matches ? 1 : 0) << c.name;
  }
}

TEST_F(AutomationManagerTest, EventVariables) {
  AutomationConditionConfig c;
  c.type = 15;
  // An empty body sets no keyword and no minimum score, so any detection matches.
  c.keyword = KeywordConditionConfig{};
  manager_.AddAutomationRule(Rule(1, {c}));
  manager_.KeywordDetected(3, "FIRE", 0.5f);
  Fence();
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string& details = runs[0].report.condition_details;
  EXPECT_NE(details.find("keyword=FIRE"), std::string::npos) << details;
  // The score is written with six decimals; 0.5 is exact in binary, so the text has no rounding in
  // it.
  EXPECT_NE(details.find("score=0.500000"), std::string::npos) << details;
  EXPECT_NE(details.find("trigger=keyword_detected"), std::string::npos) << details;
  EXPECT_NE(details.find("transcriber_session_id=3"), std::string::npos) << details;
}

// A -20 dB level-above watch held 500 ms: fires once per crossing, re-armed
// only below -23 dB; two rules with the same condition each run once.
TEST_F(AutomationManagerTest, LevelWatchFiresOncePerCrossing) {
  const StoredChannelKey channel{9, 7, 0};
  std::atomic<float> level{-40.0f};
  // No value means that the channel does not exist. Rule 3 watches such a channel and must stay at
  // 0 throughout.
  manager_.SetLevelSource([&](const StoredChannelKey& key) -> std::optional<float> {
    if (!(key == channel)) return std::nullopt;
    return level.load();
  });
  AutomationConditionConfig above;
  above.type = 9;
  above.audio_level = AudioLevelConditionConfig{channel, -20, 500};
  manager_.AddAutomationRule(Rule(1, {above}));
  manager_.AddAutomationRule(Rule(2, {above}));
  AutomationConditionConfig missing = above;
  missing.audio_level->channel = StoredChannelKey{9, 99, 0};
  manager_.AddAutomationRule(Rule(3, {missing}));

  // Time moves on after the check, so the first step is judged at 0 ms and the sixth at 500 ms,
  // when the hold time is reached.
  const auto step = [&](float value) {
    level = value;
    manager_.CheckAudioLevels();
    steady_ns_ += 100'000'000;
  };
  const auto counts = [&] {
    Fence();
    return std::vector<std::int32_t>{TriggerCount(1), TriggerCount(2), TriggerCount(3)};
  };
  for (int i = 0; i < 5; ++i) step(-10.0f);  // 0..400 ms past the threshold
  EXPECT_EQ(counts(), (std::vector<std::int32_t>{0, 0, 0}));
  step(-10.0f);  // 500 ms
  EXPECT_EQ(counts(), (std::vector<std::int32_t>{1, 1, 0}));
  // The level alternates between -15 and -22 dB. The latter is below the threshold of -20 but not
  // below -23, so the watch stays disarmed and does not fire again although the hold time passes.
  for (int i = 0; i < 10; ++i) step(i % 2 ? -22.0f : -15.0f);  // between -23 and above: no re-arm
  EXPECT_EQ(counts(), (std::vector<std::int32_t>{1, 1, 0}));
  step(-24.0f);  // re-armed
  // Exactly -20 dB counts as past the threshold. These five checks cover 0 to 400 ms of a new hold
  // time, which begins only after the drop to -24; the sixth one fires.
  for (int i = 0; i < 5; ++i) step(-20.0f);
  EXPECT_EQ(counts(), (std::vector<std::int32_t>{1, 1, 0}));
  step(-20.0f);
  EXPECT_EQ(counts(), (std::vector<std::int32_t>{2, 2, 0}));
  const auto runs = Runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_NE(runs.back().report.condition_details.find("level_db=-20"), std::string::npos);
  EXPECT_NE(runs.back().report.condition_details.find("channel_session_id=7"), std::string::npos);
}

TEST_F(AutomationManagerTest, LevelBelowAtTheFloor) {
  const StoredChannelKey channel{9, 7, 0};
  manager_.SetLevelSource([](const StoredChannelKey&) -> std::optional<float> { return -72.0f; });
  AutomationConditionConfig below;
  below.type = 10;
  // With a hold time of 0 the first check below the threshold fires, without a second one to
  // confirm it.
  below.audio_level = AudioLevelConditionConfig{channel, -60, 0};
  manager_.AddAutomationRule(Rule(1, {below}));
  manager_.CheckAudioLevels();
  Fence();
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].report.condition_details.find("level_db=-72"), std::string::npos);
  EXPECT_NE(runs[0].report.condition_details.find("trigger=audio_level_below"), std::string::npos);
}

// A level condition that is changed in place is a new watch: it starts armed
// and measures its hold time afresh, whatever the old one had reached.
TEST_F(AutomationManagerTest, AChangedLevelConditionStartsAFreshWatch) {
  const StoredChannelKey first{9, 7, 0};
  const StoredChannelKey second{9, 8, 0};
  // Both channels stay at -10 dB, so a fired watch can never re-arm through the level. Any further
  // run must come from a changed condition.
  manager_.SetLevelSource([&](const StoredChannelKey& key) -> std::optional<float> {
    if (key == first || key == second) return -10.0f;
    return std::nullopt;
  });
  const auto rule_with = [](StoredChannelKey channel, std::int32_t threshold_db) {
    AutomationConditionConfig above;
    above.type = 9;
    above.audio_level = AudioLevelConditionConfig{channel, threshold_db, 0};
    return Rule(1, {above});
  };
  const auto step_and_count = [&] {
    manager_.CheckAudioLevels();
    steady_ns_ += 100'000'000;
    Fence();
    return TriggerCount(1);
  };
  manager_.AddAutomationRule(rule_with(first, -20));
  EXPECT_EQ(step_and_count(), 1);  // fired, now disarmed while the level stays up
  EXPECT_EQ(step_and_count(), 1);
  // A new threshold and then a new channel each start an armed watch that fires at once. The last
  // row repeats the condition before it, so the old watch goes on disarmed and the count stays at
  // 3.
  const struct {
    StoredChannelKey channel;
    std::int32_t threshold_db;
    std::int32_t expected_count;
  } changes[] = {{first, -15, 2}, {second, -15, 3}, {second, -15, 3}};
  for (const auto& change : changes) {
    ASSERT_TRUE(manager_.UpdateAutomationRule(rule_with(change.channel, change.threshold_db)));
    EXPECT_EQ(step_and_count(), change.expected_count) << change.channel.session_id << " " << change.threshold_db;
  }
}

}  // namespace
