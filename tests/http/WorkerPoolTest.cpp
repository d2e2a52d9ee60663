// The HTTP server's worker pool: workers grown for a burst leave again after
// their idle spell, also when several of them time out together, and the
// pool keeps serving what comes after.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "http/WorkerPool.h"
#include "support/WaitUntil.h"

namespace worker_pool_test {

using namespace std::chrono_literals;
using orvex::http::WorkerPool;
using orvex::testing::WaitUntil;

TEST(WorkerPoolTest, WorkersOfABurstLeaveTogetherAndThePoolServesOn) {
  WorkerPool pool(1, 4, 5ms);
  for (int round = 0; round < 30; ++round) {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(pool.submit([&] {
        ++started;
        std::unique_lock hold(mutex);
        released.wait(hold, [&] { return open; });
      }));
    ASSERT_TRUE(WaitUntil([&] { return started == 4; }, 10s)) << "round " << round;
    EXPECT_EQ(pool.workers(), 4u);
    {
      std::lock_guard hold(mutex);
      open = true;
    }
    released.notify_all();
    // All four go idle at once and time out together; one stays.
    ASSERT_TRUE(WaitUntil([&] { return pool.workers() == 1; }, 10s)) << "round " << round;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.submit([&] { ran = true; }));
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }, 10s)) << "round " << round;
  }
  pool.shutdown();
  EXPECT_FALSE(pool.submit([] {}));
}

}  // namespace worker_pool_test
