// The NMOS state saver: requests return while a save is held up, the
// requests made meanwhile are covered by one more save, a flush waits for
// them, and the saver's end writes what is still asked for.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "nmos/NmosStateSaver.h"

namespace nmos_state_saver_test {

using namespace std::chrono_literals;

// A save that waits, bounded, until the test lets it finish.
struct HeldSave {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  bool open = false;
  void operator()() {
    std::unique_lock hold(mutex);
    ++started;
    changed.notify_all();
    changed.wait_for(hold, 5s, [this] { return open; });
    ++finished;
    changed.notify_all();
  }
  bool WaitStarted(int count) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, 5s, [&] { return started >= count; });
  }
  void Open() {
    std::lock_guard hold(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(NmosStateSaver, RequestsReturnAtOnceAndThoseMadeDuringASaveShareTheNext) {
  HeldSave held;
  auto saver = std::make_unique<nmos::NmosStateSaver>([&held] {
    held();
    return std::string();
  });
  saver->Request();
  ASSERT_TRUE(held.WaitStarted(1));
  // The first save is held up: more requests return at once and wait together.
  for (int i = 0; i < 5; ++i) saver->Request();
  {
    std::lock_guard hold(held.mutex);
    EXPECT_EQ(held.started, 1);
    EXPECT_EQ(held.finished, 0);
  }
  held.Open();
  saver->Flush();
  {
    std::lock_guard hold(held.mutex);
    EXPECT_EQ(held.started, 2);
    EXPECT_EQ(held.finished, 2);
  }
  // A flush with nothing asked returns; the end writes a request still open.
  saver->Flush();
  saver->Request();
  saver.reset();
  std::lock_guard hold(held.mutex);
  EXPECT_EQ(held.finished, 3);
}

}  // namespace nmos_state_saver_test
