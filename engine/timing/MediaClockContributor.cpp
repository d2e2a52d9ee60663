/*
 * Turns packet arrivals into a latency offset per leg, then merges the legs' offsets and decides
 * whether a committed one should move. A packet's delay goes into the current bucket; the first
 * packet of a later bucket closes it, judges it clean or stalled, and refreshes the floor and
 * spread from the ring of the last ten. Clean maxima feed a short sorted list, from which report()
 * reads the offset. Buckets close only when packets arrive, so a silent leg's counts stand still
 * while the time passed to ready() and measured() moves on.
 */
#include "timing/MediaClockContributor.h"

#include <algorithm>

namespace orvex {


MediaClockContributor::MediaClockContributor(std::uint32_t sample_rate, const MediaClockThresholds& thresholds)
    : sample_rate_(sample_rate), thresholds_(thresholds) {}

// Assigning a new object puts every member back to its default, so the rate, the thresholds and
// the restart count are copied out first.
void MediaClockContributor::resetMeasurement() {
  const std::uint32_t rate = sample_rate_;
  const MediaClockThresholds thresholds = thresholds_;
  const std::uint32_t restarts = restarts_;
  *this = MediaClockContributor(rate, thresholds);
  restarts_ = restarts;
}

bool MediaClockContributor::updateFromMediaPacket(const PtpEpochTime& arrival, RtpTimestamp timestamp) {
  if (sample_rate_ == 0 || thresholds_.bucket_ns <= 0) return false;
  // Unsigned subtraction wraps, so the difference holds when either timestamp has passed 2^32 and
  // the other has not.
  const RtpTimestamp ticks =
      MediaClockIndex(PtpTime{arrival.seconds, arrival.nanoseconds}, sample_rate_) - timestamp;
  // Times of different epochs can't be subtracted meaningfully, so a new epoch starts the
  // measurement over.
  if (started_ && arrival.epoch != start_.epoch) {
    resetMeasurement();
    ++restarts_;
  }
  if (!started_) {
    start_ = arrival;
    started_ = true;
    first_ticks_ = static_cast<std::int32_t>(ticks);
    first_ns_ = RtpTicksToNanoseconds(first_ticks_, sample_rate_);
  }
  const std::int64_t elapsed = PtpEpochTimeDiffNs(arrival, start_);
  if (elapsed >= thresholds_.window_ns) return false;
  const std::int64_t index = elapsed / thresholds_.bucket_ns;
  // Only the distance from the first packet is cast to signed: ticks going from 2147483647 to
  // 2147483648 give a delay one tick longer, where casting the value itself would jump to the
  // negative end.
  const std::int64_t delay =
      first_ns_ + RtpTicksToNanoseconds(static_cast<std::int32_t>(ticks - static_cast<RtpTimestamp>(first_ticks_)),
                                        sample_rate_);
  bool opened = false;
  // From bucket 3 to a packet of bucket 6, this closes 3, pushes 4 and 5 as empty and opens 6. A
  // packet with an earlier index is counted in the current bucket.
  if (index > current_index_) {
    const std::uint64_t previous_closed = closed_;
    closeCurrentBucket();
    pushEmptyBuckets(static_cast<std::uint64_t>(index - current_index_ - 1));
    refreshFloorAndSpread(previous_closed);
    current_index_ = index;
    opened = true;
  }
  if (current_.count == 0) {
    current_.minimum = delay;
    current_.maximum = delay;
  } else {
    current_.minimum = std::min(current_.minimum, delay);
    current_.maximum = std::max(current_.maximum, delay);
  }
  ++current_.count;
  return opened;
}

// Judges the bucket by the floor and spread of those before it, so it must run before
// refreshFloorAndSpread(), or a stall would widen its own limit. The first ten buckets only fill
// the ring, and empty ones are never judged. With the default thresholds a spread of 1 ms allows 5
// ms over the floor, and 2 ms allows 8 ms.
void MediaClockContributor::closeCurrentBucket() {
  const Bucket closing = current_;
  current_ = Bucket{};
  if (closed_ >= kRingBuckets && closing.count > 0) {
    ++considered_;
    const std::int64_t allowed =
        std::max(thresholds_.minimum_excess_ns, static_cast<std::int64_t>(thresholds_.spread_factor) * spread_);
    if (closing.maximum - floor_ > allowed) {
      ++stalled_;
    } else {
      ++clean_;
      recordCleanMaxDelay(closing.maximum);
    }
  }
  ring_[ring_position_] = closing;
  ring_position_ = (ring_position_ + 1) % kRingBuckets;
  ++closed_;
}

void MediaClockContributor::pushEmptyBuckets(std::uint64_t n) {
  if (n == 0) return;
  // The position can stay where it is, as all entries are now alike.
  if (n >= kRingBuckets) {
    ring_.fill(Bucket{});
  } else {
    for (std::uint64_t i = 0; i < n; ++i) {
      ring_[ring_position_] = Bucket{};
      ring_position_ = (ring_position_ + 1) % kRingBuckets;
    }
  }
  closed_ += n;
}

void MediaClockContributor::refreshFloorAndSpread(std::uint64_t previous_closed) {
  // Unwritten ring entries are empty, so the non-empty ones are those of the
  // last min(closed, 10) buckets.
  std::array<std::int64_t, kRingBuckets> excess{};
  std::size_t n = 0;
  std::int64_t floor = 0;
  for (const Bucket& b : ring_) {
    if (b.count == 0) continue;
    floor = n == 0 ? b.minimum : std::min(floor, b.minimum);
    ++n;
  }
  // After a gap that emptied the ring, the old floor and spread stay in force.
  if (n == 0) return;
  n = 0;
  for (const Bucket& b : ring_) {
    if (b.count != 0) excess[n++] = b.maximum - floor;
  }
  std::sort(excess.begin(), excess.begin() + static_cast<std::ptrdiff_t>(n));
  // The lower median: of ten values the fifth smallest, so a few stalled buckets hardly move the
  // spread.
  const std::int64_t median = excess[(n - 1) / 2];
  floor_ = floor;
  spread_ = std::max(thresholds_.minimum_spread_ns, median + thresholds_.spread_margin_ns);
  if (closed_ >= kRingBuckets) {
    // The lowest and highest floors start from the first full ring, leaving out the warm-up;
    // floor_seen_ covers a ring that was empty when the tenth bucket closed.
    if (!floor_seen_ || previous_closed < kRingBuckets) {
      floor_seen_ = true;
      first_floor_ = lowest_floor_ = highest_floor_ = floor_;
    } else {
      lowest_floor_ = std::min(lowest_floor_, floor_);
      highest_floor_ = std::max(highest_floor_, floor_);
    }
  }
}

// Keeps the list in falling order by insertion. When it is full, a value no larger than the
// smallest is ignored.
void MediaClockContributor::recordCleanMaxDelay(std::int64_t v) {
  if (top_count_ == kTopClean) {
    if (v <= top_clean_[kTopClean - 1]) return;
    --top_count_;  // the smallest drops out
  }
  std::size_t i = top_count_;
  while (i > 0 && top_clean_[i - 1] < v) {
    top_clean_[i] = top_clean_[i - 1];
    --i;
  }
  top_clean_[i] = v;
  ++top_count_;
}

bool MediaClockContributor::ready(const PtpEpochTime& now) const {
  if (!sameRun(now)) return false;
  return static_cast<std::int64_t>(clean_) * thresholds_.bucket_ns >= thresholds_.ready_clean_time_ns ||
         PtpEpochTimeDiffNs(now, start_) >= thresholds_.window_ns;
}

// Requires clean time and coverage of the buckets after the warm-up. With the defaults, 20 s make
// 200 buckets, of which at least 171 (90% of 190) must have been judged, clean or stalled.
bool MediaClockContributor::measured(const PtpEpochTime& now) const {
  if (!sameRun(now) || thresholds_.bucket_ns <= 0) return false;
  if (static_cast<std::int64_t>(clean_) * thresholds_.bucket_ns < thresholds_.measured_clean_time_ns) return false;
  const std::int64_t b = std::min(thresholds_.window_ns, PtpEpochTimeDiffNs(now, start_)) / thresholds_.bucket_ns;
  return b > static_cast<std::int64_t>(kRingBuckets) &&
         static_cast<std::int64_t>(considered_) * 100 >=
             (b - static_cast<std::int64_t>(kRingBuckets)) * thresholds_.coverage_percent;
}

std::uint64_t MediaClockContributor::stalledPerMille() const {
  const std::uint64_t total = clean_ + stalled_;
  return total == 0 ? 0 : stalled_ * 1000 / total;
}

std::int64_t MediaClockContributor::recommendedRtpRetimestampOffsetNanoseconds() const {
  if (clean_ == 0 || top_count_ == 0) return 0;
  const std::uint64_t n = clean_;
  const std::uint64_t p = std::min<std::uint32_t>(thresholds_.offset_per_mille, 1000);
  std::uint64_t k;
  if (n * p == 0) {
    k = n - 1;
  } else {
    // The percentile's rank is rounded up and counted from the top: 200 clean buckets at 990 per
    // mille give rank 198, so k is 2, the third largest maximum. The cap below keeps k within the
    // stored values.
    k = n - std::min<std::uint64_t>(n, (n * p + 999) / 1000);
  }
  k = std::min<std::uint64_t>({k, kTopClean - 1, top_count_ - 1});
  return top_clean_[k];
}

MediaClockContributorReport MediaClockContributor::report(const PtpEpochTime& now) const {
  MediaClockContributorReport r;
  r.ready = ready(now);
  r.measured = measured(now);
  r.stalled_per_mille = static_cast<std::uint32_t>(stalledPerMille());
  r.offset_ns = recommendedRtpRetimestampOffsetNanoseconds();
  r.floor_ns = floor_seen_ ? lowest_floor_ : floor_;
  r.current_floor_ns = floor_;
  r.highest_floor_ns = floor_seen_ ? highest_floor_ : floor_;
  r.clean_reach_ns =
      std::max(thresholds_.minimum_excess_ns, static_cast<std::int64_t>(thresholds_.spread_factor) * spread_);
  return r;
}

// The fastest leg must be known before any excess is computed, hence two passes. With the default
// knobs, offsets of 3, 8 and 400 ms make the last too slow (397 ms of excess) and return 8 + 5 =
// 13 ms. A stalled leg is flagged but still counts.
std::optional<std::int64_t> mergeMediaClockContributorReportsUnchecked(
    std::span<const MediaClockContributorReport> reports, const MediaClockMergeKnobs& knobs,
    std::span<MediaClockLegResult> results) {
  const std::size_t n = std::min(reports.size(), results.size());
  std::optional<std::int64_t> fastest;
  for (std::size_t i = 0; i < n; ++i) {
    if (reports[i].measured && (!fastest || reports[i].offset_ns < *fastest)) fastest = reports[i].offset_ns;
  }
  std::optional<std::int64_t> largest;
  for (std::size_t i = 0; i < n; ++i) {
    MediaClockLegResult& result = results[i];
    result.excess_ns = 0;
    result.stalled = reports[i].stalled_per_mille > knobs.stall_limit_per_mille;
    if (!reports[i].measured) {
      result.status = MediaClockLegResult::kNotMeasured;
      continue;
    }
    result.excess_ns = reports[i].offset_ns - *fastest;
    if (result.excess_ns > knobs.maximum_excess_ns) {
      result.status = MediaClockLegResult::kTooSlow;
      continue;
    }
    result.status = MediaClockLegResult::kSetsOffset;
    if (!largest || reports[i].offset_ns > *largest) largest = reports[i].offset_ns;
  }
  if (!largest) return std::nullopt;
  return *largest + knobs.margin_ns;
}

std::optional<std::int64_t> mergeMediaClockContributorReportsIfReady(
    std::span<const MediaClockContributorReport> reports, const MediaClockMergeKnobs& knobs,
    std::span<MediaClockLegResult> results) {
  // Merging comes first so that results are filled in even when a report isn't ready.
  const auto merged = mergeMediaClockContributorReportsUnchecked(reports, knobs, results);
  for (const auto& report : reports) {
    if (!report.ready) return std::nullopt;
  }
  return merged;
}

// Growth is asked of the fastest leg, shrinking of the merged offset, so one slow leg alone
// doesn't raise it. With the defaults and 20 ms committed, a fastest need of 25 ms grows;
// otherwise a merged 10 ms is kept and 9 ms shrinks.
std::uint8_t decideMediaClockOffset(std::optional<std::int64_t> committed, const MediaClockRoundOffsets& round,
                                    const MediaClockVerifyKnobs& knobs) {
  if (!committed) return kMediaClockFirstOffset;
  if (round.fastest_ns - *committed >= knobs.grow_threshold_ns) return kMediaClockGrew;
  if (*committed - round.merged_ns <= knobs.shrink_threshold_ns) return kMediaClockKept;
  return kMediaClockShrank;
}

}  // namespace orvex
