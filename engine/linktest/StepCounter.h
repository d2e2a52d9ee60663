#pragma once

// Receive counts of the eight most recently started (phase, step) pairs of
// load, which go back to the sender in report records.

#include <cstdint>
#include <vector>

#include "linktest/LinkRecord.h"

namespace orvex::linktest {

class StepCounter {
 public:
  static constexpr std::size_t kMaxEntries = 8;

  struct Entry {
    std::uint8_t phase = 0;
    std::uint16_t step = 0;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::int64_t first_ns = 0;
    std::int64_t last_ns = 0;
  };

  StepCounter() { entries_.reserve(kMaxEntries + 1); }

  void Add(std::uint8_t phase, std::uint16_t step, std::uint64_t bytes, std::int64_t arrival_ns);
  // Oldest first.
  std::vector<StepCount> Recent() const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace orvex::linktest
