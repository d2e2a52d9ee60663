#pragma once

// A fixed-bucket histogram of times in microseconds: five linear bands from
// 10 µs to 100 ms wide and one overflow bucket, with percentiles read off the
// buckets. No allocation and no locking; the owner serialises the calls.

#include <array>
#include <cstddef>
#include <cstdint>

namespace audio_worker {
class LinkTestDistribution;
}

namespace orvex::linktest {

class Histogram {
 public:
  static constexpr std::size_t kBuckets = 461;
  static constexpr std::size_t kOverflow = 460;

  // Bucket index of a value (negative counts as 0).
  static std::size_t Bucket(std::int64_t value);
  // The value a bucket stands for: its middle; 10000000 for the overflow.
  static std::int64_t BucketValue(std::size_t index);

  void Add(std::int64_t value);
  void Merge(const Histogram& other);
  void Clear();
  // The q-th quantile (0..1) in milliseconds; 0 when empty.
  double PercentileMs(double q) const;
  void Fill(audio_worker::LinkTestDistribution& distribution) const;

  std::uint64_t count() const { return count_; }
  std::int64_t min() const { return min_; }
  std::int64_t max() const { return max_; }
  double sum() const { return sum_; }

 private:
  std::int64_t ValueAtRank(std::uint64_t rank) const;

  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  double sum_ = 0.0;  // µs; each value may be as large as the type holds
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
};

}  // namespace orvex::linktest
