#pragma once

#include <atomic>
#include <cstdint>

// Occurrences of one error line of a real-time path (channel writes and reads,
// resampling, conversion). The line is logged only at the 1st, 2nd, 4th, 8th
// ... occurrence and ends with " (" n " times)".
class RealtimeErrorCount {
 public:
  // Counts one occurrence; returns the count when this one is to be logged, else 0.
  std::uint64_t Next() {
    const std::uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    return (n & (n - 1)) == 0 ? n : 0;
  }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};
