#pragma once

// The media-clock measurement of one receiving leg: each packet's RTP
// timestamp against the local media-clock time of its arrival, collected in
// 100 ms buckets. The leg learns the latency floor and its normal spread,
// counts buckets that stall, and recommends an offset at a high percentile of
// the clean buckets' worst latency. Plain arithmetic without locks: the
// offset registry serialises access. Constant work per packet, no allocation.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "timing/PtpEpochTime.h"
#include "timing/RtpTimestamp.h"

namespace orvex {

struct MediaClockThresholds {
  std::int64_t bucket_ns = 100'000'000;
  std::int64_t minimum_excess_ns = 5'000'000;
  std::uint32_t spread_factor = 4;
  std::int64_t minimum_spread_ns = 500'000;
  std::int64_t spread_margin_ns = 500'000;
  std::int64_t ready_clean_time_ns = 10'000'000'000;
  std::int64_t window_ns = 120'000'000'000;
  std::int64_t measured_clean_time_ns = 1'000'000'000;
  std::uint32_t offset_per_mille = 990;
  std::uint32_t coverage_percent = 90;
};

struct MediaClockContributorReport {
  bool ready = false;
  bool measured = false;
  std::uint32_t stalled_per_mille = 0;
  std::int64_t offset_ns = 0;
  // The lowest latency floor of the round, in the offset's terms: a packet
  // arriving this fast lands (offset - floor) ahead of the slowest ones.
  std::int64_t floor_ns = 0;
  // The floor of the last second and the highest one-second floor of the
  // round, in the same terms, and how far above the floor a bucket may now
  // reach and still be clean: a round whose floor fell back from a higher one
  // measured part of its offset on a timeline the leg has left.
  std::int64_t current_floor_ns = 0;
  std::int64_t highest_floor_ns = 0;
  std::int64_t clean_reach_ns = 0;
};

struct MediaClockMergeKnobs {
  std::int64_t margin_ns = 5'000'000;
  std::int64_t maximum_excess_ns = 300'000'000;
  std::uint32_t stall_limit_per_mille = 50;
};

struct MediaClockLegResult {
  enum Status : std::uint32_t { kSetsOffset = 0, kNotMeasured = 1, kTooSlow = 2 };
  std::uint32_t status = kNotMeasured;
  std::int64_t excess_ns = 0;  // the leg's offset above the fastest leg's
  bool stalled = false;
};

struct MediaClockRoundOffsets {
  std::int64_t merged_ns = 0;   // the offset the round arrived at
  std::int64_t fastest_ns = 0;  // the fastest measured leg's offset plus the margin
};

struct MediaClockVerifyKnobs {
  std::int64_t grow_threshold_ns = 5'000'000;
  // A round that needs this much less than the committed offset lowers it, so
  // the latency added for a burst of jitter comes down again once it passed
  // (twice the grow threshold: a jitter that only wavers does not move it).
  std::int64_t shrink_threshold_ns = 10'000'000;
  std::int64_t verification_delay_ns = 2'000'000'000;
};

// Decisions of decideMediaClockOffset.
enum MediaClockDecision : std::uint8_t {
  kMediaClockFirstOffset = 0,
  kMediaClockGrew = 1,
  kMediaClockShrank = 2,
  kMediaClockKept = 3,
  // The registry's own: a round asked to grow or to shrink, and the offset
  // waits for the next round to ask the same, or (growing) is kept while the
  // legs' packets keep a safe headroom over their playout point.
  kMediaClockKeptUntilGrowthConfirmed = 4,
  kMediaClockKeptUntilShrinkConfirmed = 5,
  kMediaClockKeptWhilePlayoutCovers = 6,
};

// a - b in nanoseconds.
inline std::int64_t PtpEpochTimeDiffNs(const PtpEpochTime& a, const PtpEpochTime& b) {
  return (a.seconds - b.seconds) * 1'000'000'000 + (a.nanoseconds - b.nanoseconds);
}

class MediaClockContributor {
 public:
  static constexpr std::size_t kRingBuckets = 10;  // the warm-up and the floor's memory
  static constexpr std::size_t kTopClean = 64;     // clean-bucket maxima kept for the percentile

  MediaClockContributor(std::uint32_t sample_rate, const MediaClockThresholds& thresholds);

  // True when this packet opened a new bucket.
  bool updateFromMediaPacket(const PtpEpochTime& arrival, RtpTimestamp timestamp);
  bool ready(const PtpEpochTime& now) const;
  bool measured(const PtpEpochTime& now) const;
  std::uint64_t stalledPerMille() const;
  MediaClockContributorReport report(const PtpEpochTime& now) const;
  std::int64_t recommendedRtpRetimestampOffsetNanoseconds() const;

  std::uint32_t restarts() const { return restarts_; }
  std::uint64_t cleanBuckets() const { return clean_; }
  std::uint64_t stalledBuckets() const { return stalled_; }
  std::uint64_t closedBuckets() const { return closed_; }
  std::int64_t floorNs() const { return floor_; }
  std::int64_t spreadNs() const { return spread_; }

 private:
  struct Bucket {
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
    std::uint32_t count = 0;
  };

  void resetMeasurement();
  void closeCurrentBucket();
  void pushEmptyBuckets(std::uint64_t n);
  void refreshFloorAndSpread(std::uint64_t previous_closed);
  void recordCleanMaxDelay(std::int64_t v);
  bool sameRun(const PtpEpochTime& now) const { return started_ && now.epoch == start_.epoch; }

  std::uint32_t sample_rate_;
  MediaClockThresholds thresholds_;
  PtpEpochTime start_{};
  bool started_ = false;
  std::uint32_t restarts_ = 0;
  std::int32_t first_ticks_ = 0;
  std::int64_t first_ns_ = 0;
  Bucket current_{};
  std::int64_t current_index_ = 0;
  std::array<Bucket, kRingBuckets> ring_{};
  std::size_t ring_position_ = 0;
  std::uint64_t closed_ = 0;
  std::int64_t floor_ = 0;
  std::int64_t spread_ = 0;
  std::uint64_t clean_ = 0;
  std::array<std::int64_t, kTopClean> top_clean_{};
  std::size_t top_count_ = 0;
  std::uint64_t stalled_ = 0;
  std::uint64_t considered_ = 0;
  bool floor_seen_ = false;
  std::int64_t first_floor_ = 0;
  std::int64_t lowest_floor_ = 0;
  std::int64_t highest_floor_ = 0;
};

// Merging the reports of a domain's legs (for the first min(reports, results)).
std::optional<std::int64_t> mergeMediaClockContributorReportsUnchecked(
    std::span<const MediaClockContributorReport> reports, const MediaClockMergeKnobs& knobs,
    std::span<MediaClockLegResult> results);
// The same, but nothing unless every report is ready.
std::optional<std::int64_t> mergeMediaClockContributorReportsIfReady(
    std::span<const MediaClockContributorReport> reports, const MediaClockMergeKnobs& knobs,
    std::span<MediaClockLegResult> results);
std::uint8_t decideMediaClockOffset(std::optional<std::int64_t> committed, const MediaClockRoundOffsets& round,
                                    const MediaClockVerifyKnobs& knobs);

}  // namespace orvex
