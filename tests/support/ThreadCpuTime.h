#pragma once

#include <time.h>

#include <chrono>

namespace orvex::testing {

// The processor time the calling thread has spent: work measured this way
// does not grow when a busy machine gives the thread fewer turns.
inline std::chrono::nanoseconds ThreadCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace orvex::testing
