#pragma once

// Tells a step of a leg's timeline from jitter. The leg's lag (the local
// media-clock index at a packet's arrival minus its RTP timestamp) sits on a
// floor and scatters above it by the path's jitter; a clock step of either
// side moves the whole of it at once, by the step, for good.
//
// The floor and the jitter are learnt over the last second (ten 100 ms
// buckets of arrival time), as the contributor learns them. A packet whose lag
// lies more than the tolerance, max(5 ms, 4 x the jitter), above or below the
// floor is off it; it does not enter the floor. Packets off the floor on the
// same side, one after the other, that stay within the tolerance of each other
// are a run; a packet back on the floor, or one that breaks the run's
// agreement (the falling lags of a burst after a stall), ends it. A run that
// holds for kConfirmPackets packets and kConfirmNs of arrival time is a step:
// its size is how far the run's lowest lag lies from the floor (a step back
// is then never taken for less than it is, nor a step forward for more), the
// floor moves with it, and the run ends. A single late packet, jitter and a
// burst therefore never make one. Steps beyond kLargestStepNs either way are
// left to the owner's timeline-jump handling.
//
// 32-bit lags are compared wrap-safely. Constant work per packet, no
// allocation; one thread (the leg's receive thread) uses an instance.

#include <array>
#include <cstdint>
#include <optional>

#include "timing/RtpTimestamp.h"

namespace orvex {

class MediaClockStepDetector {
 public:
  static constexpr std::int64_t kBucketNs = 100'000'000;
  static constexpr std::size_t kBuckets = 10;
  static constexpr std::int64_t kMinimumToleranceNs = 5'000'000;
  static constexpr std::int64_t kJitterFactor = 4;
  static constexpr std::int64_t kMinimumJitterNs = 500'000;
  static constexpr std::uint32_t kConfirmPackets = 5;
  static constexpr std::int64_t kConfirmNs = 50'000'000;
  static constexpr std::int64_t kLargestStepNs = 1'000'000'000;

  struct Step {
    std::int32_t ticks = 0;  // positive: the lag grew (the source stepped back, or the local clock forward)
    std::uint32_t packets = 0;
    std::int64_t over_ns = 0;  // arrival time the run took
  };

  explicit MediaClockStepDetector(std::uint32_t sample_rate);

  // One packet: steady_ns its arrival, lag as above. A confirmed step, once.
  std::optional<Step> observe(std::int64_t steady_ns, RtpTimestamp lag);
  // Forgets everything (the offset went, the leg calibrates afresh).
  void reset();

  bool armed() const { return closed_ >= kBuckets; }
  std::int64_t toleranceTicks() const { return tolerance_; }

 private:
  struct Bucket {
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::uint32_t count = 0;
  };

  void closeBucket();
  std::int64_t NsToTicks(std::int64_t ns) const;

  std::uint32_t sample_rate_;
  std::int64_t largest_ticks_;
  bool started_ = false;
  RtpTimestamp anchor_ = 0;  // lags are kept as signed distances from it
  std::int64_t bucket_start_ns_ = 0;
  Bucket current_{};
  std::array<Bucket, kBuckets> ring_{};
  std::size_t ring_position_ = 0;
  std::uint64_t closed_ = 0;
  std::int64_t floor_ = 0;      // over the closed buckets
  std::int64_t tolerance_ = 0;  // ticks
  // The run of packets off the floor.
  int run_side_ = 0;  // +1 above, -1 below, 0 none
  std::int64_t run_minimum_ = 0;
  std::int64_t run_maximum_ = 0;
  std::uint32_t run_packets_ = 0;
  std::int64_t run_start_ns_ = 0;
};

}  // namespace orvex
