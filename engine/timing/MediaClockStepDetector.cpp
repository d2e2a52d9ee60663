/*
 * Finds lasting shifts in a stream of lags, each kept as a signed distance from a moving anchor.
 * observe first closes the buckets that arrival time has passed, and closeBucket derives the floor
 * and tolerance from them; observe then judges the packet against both. Arrival times are expected
 * not to run backwards.
 */
#include "timing/MediaClockStepDetector.h"

#include <algorithm>

namespace orvex {

// NsToTicks reads sample_rate_, so that member has to stay declared before largest_ticks_.
MediaClockStepDetector::MediaClockStepDetector(std::uint32_t sample_rate)
    : sample_rate_(sample_rate), largest_ticks_(NsToTicks(kLargestStepNs)) {}

// The largest duration passed in is 1e9 ns, and its product with any 32-bit rate fits in 64 bits.
std::int64_t MediaClockStepDetector::NsToTicks(std::int64_t ns) const {
  return ns * static_cast<std::int64_t>(sample_rate_) / 1'000'000'000;
}

void MediaClockStepDetector::reset() { *this = MediaClockStepDetector(sample_rate_); }

void MediaClockStepDetector::closeBucket() {
  ring_[ring_position_] = current_;
  ring_position_ = (ring_position_ + 1) % kBuckets;
  ++closed_;
  current_ = Bucket{};
  std::array<std::int64_t, kBuckets> excess{};
  std::size_t n = 0;
  std::int64_t floor = 0;
  for (const Bucket& b : ring_) {
    // An empty bucket holds a minimum of 0 that was never measured and would distort the floor.
    if (b.count == 0) continue;
    floor = n == 0 ? b.minimum : std::min<std::int64_t>(floor, b.minimum);
    ++n;
  }
  if (n == 0) {
    // Nothing on the floor for a second: it is learnt again from what comes.
    closed_ = 0;
    run_side_ = 0;
    return;
  }
  n = 0;
  for (const Bucket& b : ring_) {
    if (b.count != 0) excess[n++] = b.maximum - floor;
  }
  // The lower median of the buckets' spreads keeps a few buckets with a burst from widening the
  // tolerance.
  std::nth_element(excess.begin(), excess.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2),
                   excess.begin() + static_cast<std::ptrdiff_t>(n));
  const std::int64_t median = excess[(n - 1) / 2];
  // At 48 kHz a median of 96 ticks gives a jitter of 96 + 24 = 120 and a tolerance of 480 ticks,
  // or 10 ms. A median of 0 gives 4 x 24 = 96, so the 5 ms minimum of 240 applies.
  const std::int64_t jitter = std::max(NsToTicks(kMinimumJitterNs), median + NsToTicks(kMinimumJitterNs));
  tolerance_ = std::max(NsToTicks(kMinimumToleranceNs), kJitterFactor * jitter);
  // Keep the distances small: the floor becomes the anchor.
  anchor_ += static_cast<RtpTimestamp>(static_cast<std::int32_t>(floor));
  // The anchor has moved by the floor, so stored distances shift the other way: with a floor of
  // -20, a minimum of -20 becomes 0. An unfinished run needs the same shift to survive a bucket
  // boundary.
  for (Bucket& b : ring_) {
    if (b.count == 0) continue;
    b.minimum = static_cast<std::int32_t>(b.minimum - floor);
    b.maximum = static_cast<std::int32_t>(b.maximum - floor);
  }
  run_minimum_ -= floor;
  run_maximum_ -= floor;
  floor_ = 0;
}

std::optional<MediaClockStepDetector::Step> MediaClockStepDetector::observe(std::int64_t steady_ns,
                                                                            RtpTimestamp lag) {
  if (sample_rate_ == 0) return std::nullopt;
  if (!started_) {
    started_ = true;
    anchor_ = lag;
    bucket_start_ns_ = steady_ns;
  }
  if (steady_ns - bucket_start_ns_ >= kBucketNs) {
    const std::int64_t elapsed = (steady_ns - bucket_start_ns_) / kBucketNs;
    // A gap of a second or more empties the ring; a shorter one closes the
    // buckets it spans.
    const std::int64_t closing = std::min<std::int64_t>(elapsed, static_cast<std::int64_t>(kBuckets) + 1);
    // Eleven closings are enough to clear everything: the first stores the current bucket and ten
    // empty ones then overwrite the ring.
    for (std::int64_t i = 0; i < closing; ++i) closeBucket();
    // Advancing by whole buckets keeps the grid: with a start at 0, a packet at 250 ms closes two
    // buckets and the next starts at 200 ms.
    bucket_start_ns_ += elapsed * kBucketNs;
  }
  // Measured after the closings, because they may move the anchor.
  const std::int64_t distance = RtpTimestampDiff(lag, anchor_);
  const auto enter = [&] {
    if (current_.count == 0) {
      current_.minimum = current_.maximum = static_cast<std::int32_t>(distance);
    } else {
      current_.minimum = std::min(current_.minimum, static_cast<std::int32_t>(distance));
      current_.maximum = std::max(current_.maximum, static_cast<std::int32_t>(distance));
    }
    ++current_.count;
  };
  if (!armed()) {
    enter();
    return std::nullopt;
  }
  const std::int64_t off = distance - floor_;
  if (off > largest_ticks_ || off < -largest_ticks_) {
    run_side_ = 0;
    return std::nullopt;
  }
  if (off <= tolerance_ && off >= -tolerance_) {
    run_side_ = 0;
    enter();
    return std::nullopt;
  }
  const int side = off > 0 ? 1 : -1;
  if (run_side_ == side) {
    run_minimum_ = std::min(run_minimum_, distance);
    run_maximum_ = std::max(run_maximum_, distance);
  }
  // The packet that stretches a run too far starts the next one. With a tolerance of 240, a run
  // from 400 to 500 ends at a packet at 700.
  if (run_side_ != side || run_maximum_ - run_minimum_ > tolerance_) {
    run_side_ = side;
    run_minimum_ = run_maximum_ = distance;
    run_packets_ = 0;
    run_start_ns_ = steady_ns;
  }
  ++run_packets_;
  // Both limits must be met: packets 10 ms apart reach five after 40 ms, so the sixth confirms.
  if (run_packets_ < kConfirmPackets || steady_ns - run_start_ns_ < kConfirmNs) return std::nullopt;
  Step step;
  // A run from 480 to 530 gives a step of 480, one from -530 to -480 gives -530.
  step.ticks = static_cast<std::int32_t>(run_minimum_ - floor_);
  step.packets = run_packets_;
  step.over_ns = steady_ns - run_start_ns_;
  // The history moves with the timeline.
  anchor_ += static_cast<RtpTimestamp>(step.ticks);
  run_side_ = 0;
  return step;
}

}  // namespace orvex
