#pragma once

// Loss, reordering and duplicates by record sequence number, over a window of
// the last 65536 numbers below the highest one seen (a fixed bitmap).

#include <array>
#include <cstdint>

namespace orvex::linktest {

struct SequenceNote {
  bool duplicate = false;
  bool reordered = false;
  // Change of the loss count: the hole opened ahead, or -1 for a late record.
  std::int64_t lost = 0;
  // Length of the hole this record left behind it.
  std::uint64_t gap = 0;
};

class SequenceTracker {
 public:
  static constexpr std::uint64_t kWindow = 65536;

  SequenceNote Note(std::uint64_t sequence);
  std::uint64_t longest_gap() const { return longest_gap_; }

 private:
  bool Marked(std::uint64_t s) const { return (bits_[(s % kWindow) / 64] >> (s % 64)) & 1U; }
  void Mark(std::uint64_t s) { bits_[(s % kWindow) / 64] |= std::uint64_t{1} << (s % 64); }
  void Unmark(std::uint64_t s) { bits_[(s % kWindow) / 64] &= ~(std::uint64_t{1} << (s % 64)); }

  bool started_ = false;
  std::uint64_t highest_ = 0;
  std::uint64_t longest_gap_ = 0;
  std::array<std::uint64_t, kWindow / 64> bits_{};
};

}  // namespace orvex::linktest
