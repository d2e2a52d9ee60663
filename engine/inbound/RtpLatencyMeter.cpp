/*
 * Turns clock differences into latencies in microseconds held in a ring, and summarises the recent
 * ones on request. Both methods take the same mutex, which also guards the scratch buffer that the
 * const snapshot() writes to.
 */
#include "inbound/RtpLatencyMeter.h"

#include <algorithm>

namespace orvex {

void RtpLatencyMeter::record(std::int64_t arrival_ns, std::uint32_t transit_ticks) {
  if (rate_ == 0) return;
  std::lock_guard hold(mutex_);
  if (!base_known_) {
    base_known_ = true;
    base_ticks_ = static_cast<std::int32_t>(transit_ticks);
  }
  // Serial difference against the first measurement, so the 32-bit wrap of
  // both clocks never shows as a jump of 2^32 ticks.
  const auto delta = static_cast<std::int32_t>(transit_ticks - static_cast<std::uint32_t>(base_ticks_));
  const std::int64_t ticks = static_cast<std::int64_t>(base_ticks_) + delta;
  // At rate 48000, 48 ticks are stored as 1000 microseconds; once the ring is full, the oldest
  // entry is overwritten.
  entries_[next_] = Entry{arrival_ns, ticks * 1'000'000 / static_cast<std::int64_t>(rate_)};
  next_ = (next_ + 1) % kEntries;
  count_ = std::min(count_ + 1, kEntries);
}

std::optional<RtpLatencyMeter::Snapshot> RtpLatencyMeter::snapshot(std::int64_t now_ns) const {
  std::lock_guard hold(mutex_);
  std::size_t n = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const Entry& e = entries_[i];
    if (now_ns - e.arrival_ns <= kSnapshotSpanNs) scratch_[n++] = e.latency_us;
  }
  if (n == 0) return std::nullopt;
  const auto begin = scratch_.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(n);
  const std::int64_t minimum = *std::min_element(begin, end);
  // Rounds down: with 1000 samples the index is 99 * 999 / 100 = 989, and a single sample gives a
  // spread of 0.
  const auto p = begin + static_cast<std::ptrdiff_t>(99 * (n - 1) / 100);
  std::nth_element(begin, p, end);
  return Snapshot{minimum, *p - minimum};
}

}  // namespace orvex
