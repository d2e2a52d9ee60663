// The threads a service finishes calls on: the service's end waits for every
// one still working, and finished ones do not pile up.

#include "RpcServer/reactors/CallWorkers.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(CallWorkersTest, TheOwnerEndsOnlyAfterEveryWorkerStillRunningIsDone) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto workers = std::make_unique<CallWorkers>();
  for (int i = 0; i < 3; ++i) {
    workers->Start([released, finished] {
      released.wait();
      // The tail of a call's work after its reply, which a detached thread
      // would still be running when its owner is gone.
      std::this_thread::sleep_for(20ms);
      finished->fetch_add(1);
    });
  }
  release.set_value();
  workers.reset();
  EXPECT_EQ(finished->load(), 3);
}

TEST(CallWorkersTest, WorkersThatAreDoneAreCollected) {
  CallWorkers workers;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 4; ++i) {
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    workers.Start([promise] { promise->set_value(); });
  }
  for (auto& each : done) ASSERT_EQ(each.wait_for(5s), std::future_status::ready);
  // A worker marks itself done just after its work: wait, bounded, for the last mark.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (workers.Count() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(workers.Count(), 0u);
  // Starting another one still works after the collection.
  std::promise<void> again;
  std::future<void> ran = again.get_future();
  workers.Start([&again] { again.set_value(); });
  EXPECT_EQ(ran.wait_for(5s), std::future_status::ready);
}

}  // namespace
