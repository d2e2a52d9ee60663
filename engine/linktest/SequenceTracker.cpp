/*
 * Sorts each record number into new, late or repeated by a bitmap used as a ring, where numbers
 * 65536 apart share a bit.
 */
#include "linktest/SequenceTracker.h"

#include <algorithm>

namespace orvex::linktest {

SequenceNote SequenceTracker::Note(std::uint64_t s) {
  SequenceNote note;
  if (!started_) {
    started_ = true;
    highest_ = s;
    Mark(s);
    return note;
  }
  if (s > highest_) {
    if (s - highest_ >= kWindow) {
      bits_.fill(0);
    } else {
      // Bits left by numbers 65536 lower would make late records look like duplicates. Going from
      // 10 to 14 clears 11 to 13 and gives lost 3.
      for (std::uint64_t n = highest_ + 1; n < s; ++n) Unmark(n);
    }
    Mark(s);
    const std::uint64_t gap = s - highest_ - 1;
    highest_ = s;
    if (gap > 0) {
      note.lost = static_cast<std::int64_t>(gap);
      note.gap = gap;
      longest_gap_ = std::max(longest_gap_, gap);
    }
    return note;
  }
  if (highest_ - s < kWindow) {
    if (Marked(s)) {
      note.duplicate = true;
    } else {
      Mark(s);
      note.reordered = true;
      note.lost = -1;
    }
    return note;
  }
  // This number's bit now belongs to a newer one, so a repeat cannot be told from a late record,
  // and lost stays 0.
  note.reordered = true;
  return note;
}

}  // namespace orvex::linktest
