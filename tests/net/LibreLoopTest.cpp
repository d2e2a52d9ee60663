// The libre event loop: jobs handed over from other threads run on the loop's
// thread in order, at once while no loop runs, and every attached owner's
// release step runs when the loop ends.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/LibreLoop.h"
#include "support/WaitUntil.h"

namespace libre_loop_test {

using orvex::LibreLoop;

TEST(LibreLoop, JobsRunOnTheLoopThreadInOrderAndOwnersAreReleasedAtTheEnd) {
  LibreLoop& loop = LibreLoop::Instance();
  // No loop yet: a job runs on the caller's thread.
  std::thread::id ran_on;
  loop.Post([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(loop.PostIfRunning([] {}));

  std::thread::id loop_thread;
  std::thread runner([&] {
    loop_thread = std::this_thread::get_id();
    EXPECT_TRUE(loop.Run());
  });
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return loop.Running(); }));
  EXPECT_FALSE(loop.OnLoopThread());

  std::vector<int> order;
  std::atomic<int> posted{0};
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) {
      loop.Post([&order, i] { order.push_back(i); });
      ++posted;
    }
  });
  producer.join();
  std::thread::id call_thread;
  bool on_loop = false;
  loop.Call([&] {
    call_thread = std::this_thread::get_id();
    on_loop = loop.OnLoopThread();
  });
  EXPECT_EQ(call_thread, loop_thread);
  EXPECT_TRUE(on_loop);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);

  int released = 0;
  int detached_released = 0;
  const auto kept = loop.Attach([&] { ++released; });
  const auto gone = loop.Attach([&] { ++detached_released; });
  loop.Detach(gone);
  loop.Stop();
  runner.join();
  EXPECT_FALSE(loop.Running());
  EXPECT_EQ(released, 1);
  EXPECT_EQ(detached_released, 0);
  loop.Detach(kept);

  // A stop that comes before the loop thread reaches Run ends that Run at once.
  loop.Stop();
  std::thread late([&] { EXPECT_TRUE(loop.Run()); });
  late.join();
  EXPECT_FALSE(loop.Running());
}

}  // namespace libre_loop_test
