// The Raft loop's line of work: a caller with a message runs it on its own
// thread while the loop is idle, and what others post meanwhile joins that
// caller's rounds; while the loop's thread (or another caller) is at work a
// task waits its turn there. Order is kept across threads, the after-each
// step follows every round, ticks go on, and a stop waits for a caller's
// rounds before it runs what is left.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mesh/raft/RaftLoop.h"

namespace {

using namespace std::chrono_literals;

// A gate a task waits at until the test opens it.
class LoopGate {
 public:
  void Open() {
    {
      std::lock_guard hold(mutex_);
      open_ = true;
    }
    wake_.notify_all();
  }
  void Wait() {
    std::unique_lock hold(mutex_);
    wake_.wait(hold, [this] { return open_; });
  }
  // Marks that a task reached the gate, and waits (bounded) for that mark.
  void Arrive() {
    {
      std::lock_guard hold(mutex_);
      arrived_ = true;
    }
    wake_.notify_all();
    Wait();
  }
  bool WaitArrived() {
    std::unique_lock hold(mutex_);
    return wake_.wait_for(hold, 5s, [this] { return arrived_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool open_ = false;
  bool arrived_ = false;
};

// What ran, in order, and on which thread.
struct LoopRuns {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> runs;
  void Add(std::string what) {
    std::lock_guard hold(mutex);
    runs.emplace_back(std::move(what), std::this_thread::get_id());
  }
  std::vector<std::string> Names() {
    std::lock_guard hold(mutex);
    std::vector<std::string> names;
    for (const auto& run : runs) names.push_back(run.first);
    return names;
  }
  std::thread::id ThreadOf(const std::string& what) {
    std::lock_guard hold(mutex);
    for (const auto& run : runs)
      if (run.first == what) return run.second;
    return {};
  }
  bool WaitFor(std::size_t count) {
    for (int k = 0; k < 500; ++k) {
      {
        std::lock_guard hold(mutex);
        if (runs.size() >= count) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

std::vector<std::string> WithoutAfter(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names)
    if (name != "after") out.push_back(name);
  return out;
}

TEST(RaftLoop, AnIdleLoopRunsTheCallersTaskAndItsRoundOnTheCallersThread) {
  RaftLoop loop;
  LoopRuns record;
  loop.SetAfterEach([&] { record.Add("after"); });
  loop.Start();
  ASSERT_TRUE(loop.RunOrPost([&] { record.Add("task"); }));
  // Done before RunOrPost returned, here.
  EXPECT_EQ(record.Names(), (std::vector<std::string>{"task", "after"}));
  EXPECT_EQ(record.ThreadOf("task"), std::this_thread::get_id());
  EXPECT_EQ(record.ThreadOf("after"), std::this_thread::get_id());
  loop.Stop();
  EXPECT_FALSE(loop.RunOrPost([&] { record.Add("late"); }));
  EXPECT_FALSE(loop.Post([&] { record.Add("late"); }));
}

TEST(RaftLoop, WhileAThreadIsAtWorkTasksWaitTheirTurnThereInOrder) {
  // The loop's own thread at work, then a caller's.
  for (const bool caller_works : {false, true}) {
    SCOPED_TRACE(caller_works ? "a caller at work" : "the loop's thread at work");
    RaftLoop loop;
    LoopRuns record;
    LoopGate gate;
    loop.Start();
    std::thread worker;
    const auto busy = [&] {
      record.Add("busy");
      gate.Arrive();
    };
    if (caller_works) {
      worker = std::thread([&] { loop.RunOrPost(busy); });
    } else {
      loop.Post(busy);
    }
    ASSERT_TRUE(gate.WaitArrived());
    const std::thread::id busy_thread = record.ThreadOf("busy");
    // Neither call runs its task here while the work is taken.
    ASSERT_TRUE(loop.RunOrPost([&] { record.Add("first"); }));
    ASSERT_TRUE(loop.Post([&] { record.Add("second"); }));
    ASSERT_TRUE(loop.RunOrPost([&] { record.Add("third"); }));
    EXPECT_EQ(record.Names(), (std::vector<std::string>{"busy"}));
    gate.Open();
    ASSERT_TRUE(record.WaitFor(4));
    if (worker.joinable()) worker.join();
    EXPECT_EQ(WithoutAfter(record.Names()), (std::vector<std::string>{"busy", "first", "second", "third"}));
    for (const char* name : {"first", "second", "third"}) EXPECT_EQ(record.ThreadOf(name), busy_thread) << name;
    loop.Stop();
  }
}

TEST(RaftLoop, TicksGoOnWhileCallersRunTheRounds) {
  RaftLoop loop;
  std::atomic<int> ticks{0};
  loop.Start();
  ASSERT_TRUE(loop.RunOrPost([&] { loop.SetTick(5, [&] { ++ticks; }); }));
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    while (!stop) {
      loop.RunOrPost([] {});
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int k = 0; k < 500 && ticks < 5; ++k) std::this_thread::sleep_for(10ms);
  stop = true;
  caller.join();
  EXPECT_GE(ticks.load(), 5);
  loop.Stop();
}

TEST(RaftLoop, AStopWaitsForACallersRoundsAndThenRunsWhatIsLeft) {
  RaftLoop loop;
  LoopRuns record;
  LoopGate gate;
  loop.Start();
  std::thread caller([&] {
    loop.RunOrPost([&] {
      record.Add("caller");
      gate.Arrive();
    });
  });
  ASSERT_TRUE(gate.WaitArrived());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    loop.Post([&] { record.Add("queued"); });
    loop.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load()) << "the stop did not wait for the caller's round";
  gate.Open();
  caller.join();
  stopper.join();
  EXPECT_EQ(WithoutAfter(record.Names()), (std::vector<std::string>{"caller", "queued"}));
}

}  // namespace
