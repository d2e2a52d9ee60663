/*
 * Sorts times into buckets and keeps count, sum, minimum and maximum beside them, so only the
 * percentiles are as coarse as the buckets. A percentile becomes a rank, the rank is found by
 * adding up buckets from the lowest, and the result is clamped to the observed range.
 */
#include "linktest/Histogram.h"

#include <algorithm>
#include <cmath>

#include "link_test.pb.h"

namespace orvex::linktest {
namespace {

struct Band {
  std::int64_t low;
  std::int64_t above;
  std::int64_t width;
  std::size_t first;
};

// Each first is the previous one plus that band's bucket count, (above - low) / width; the last
// band ends at 370 + 90 = 460, which is kOverflow. The value 1234 falls in bucket 100 + 234 / 100
// = 102.
constexpr std::array<Band, 5> kBands{{{0, 1000, 10, 0},
                                      {1000, 10000, 100, 100},
                                      {10000, 100000, 1000, 190},
                                      {100000, 1000000, 10000, 280},
                                      {1000000, 10000000, 100000, 370}}};

std::uint64_t RankOf(double q, std::uint64_t count) {
  q = std::clamp(q, 0.0, 1.0);
  const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count)));
  // Rank 0 would be met by the first bucket even when that is empty.
  return std::max<std::uint64_t>(rank, 1);
}

}  // namespace

std::size_t Histogram::Bucket(std::int64_t value) {
  value = std::max<std::int64_t>(value, 0);
  for (const Band& band : kBands) {
    if (value < band.above) return band.first + static_cast<std::size_t>((value - band.low) / band.width);
  }
  return kOverflow;
}

std::int64_t Histogram::BucketValue(std::size_t index) {
  // Going down from the top, the first band that starts at or below the index is the one holding
  // it.
  for (std::size_t b = kBands.size(); b-- > 0;) {
    const Band& band = kBands[b];
    if (index >= band.first && index < kOverflow) {
      return band.low + static_cast<std::int64_t>(index - band.first) * band.width + band.width / 2;
    }
  }
  return 10000000;
}

void Histogram::Add(std::int64_t value) {
  const std::int64_t v = std::max<std::int64_t>(value, 0);
  ++buckets_[Bucket(v)];
  if (count_ == 0) {
    min_ = v;
    max_ = v;
  } else {
    min_ = std::min(min_, v);
    max_ = std::max(max_, v);
  }
  sum_ += static_cast<double>(v);
  ++count_;
}

void Histogram::Merge(const Histogram& other) {
  if (other.count_ == 0) return;
  for (std::size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  // An empty histogram's zero minimum must not take part, so count_ is tested here before it grows
  // below.
  min_ = count_ == 0 ? other.min_ : std::min(min_, other.min_);
  max_ = count_ == 0 ? other.max_ : std::max(max_, other.max_);
  sum_ += other.sum_;
  count_ += other.count_;
}

void Histogram::Clear() { *this = Histogram(); }

std::int64_t Histogram::ValueAtRank(std::uint64_t rank) const {
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    running += buckets_[i];
    if (running >= rank) return std::clamp(BucketValue(i), min_, max_);
  }
  return max_;
}

double Histogram::PercentileMs(double q) const {
  if (count_ == 0) return 0.0;
  return static_cast<double>(ValueAtRank(RankOf(q, count_))) / 1000.0;
}

void Histogram::Fill(audio_worker::LinkTestDistribution& distribution) const {
  distribution.set_count(count_);
  if (count_ == 0) return;
  distribution.set_min_ms(static_cast<double>(min_) / 1000.0);
  distribution.set_avg_ms(sum_ / static_cast<double>(count_) / 1000.0);
  distribution.set_p50_ms(PercentileMs(0.5));
  distribution.set_p95_ms(PercentileMs(0.95));
  distribution.set_p99_ms(PercentileMs(0.99));
  distribution.set_max_ms(static_cast<double>(max_) / 1000.0);
}

}  // namespace orvex::linktest
