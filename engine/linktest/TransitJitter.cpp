/*
 * Measures how transit times vary in two ways: a smoothed difference between successive records,
 * averaged over its updates, and each stored record's distance above its window's smallest
 * transit, in microseconds. The last window reaches the histograms only through a final Flush.
 */
#include "linktest/TransitJitter.h"

#include <algorithm>

namespace orvex::linktest {
namespace {

// |a - b| without overflow: the true difference of two int64 values always
// fits in 64 unsigned bits.
std::uint64_t Distance(std::int64_t a, std::int64_t b) {
  return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

}  // namespace

void TransitJitter::Add(std::int64_t arrival_ns, std::int64_t transit_ns, Histogram* sample) {
  if (has_previous_) {
    const double difference = static_cast<double>(Distance(transit_ns, previous_));
    // Moves a sixteenth of the way: from 0, two differences of 1600 ns give 100, then 193.75.
    jitter_ns_ += (difference - jitter_ns_) / 16.0;
    jitter_sum_ += jitter_ns_;
    ++updates_;
  }
  has_previous_ = true;
  previous_ = transit_ns;

  // The record that ends a window is counted in the next, which starts at its arrival.
  if (open_ && arrival_ns - window_start_ >= kWindowNs) Flush(sample);
  if (!open_) {
    open_ = true;
    window_start_ = arrival_ns;
    smallest_ = transit_ns;
    stride_ = 1;
    seen_ = 0;
  }
  // Taken from every record, including those the stride leaves out.
  smallest_ = std::min(smallest_, transit_ns);
  const std::uint64_t before = seen_++;
  if (before % stride_ == 0) {
    stored_.push_back(transit_ns);
    if (stored_.size() >= kMaxStored) {
      std::size_t kept = 0;
      // Dropping every second value matches the doubled stride: of records 0 to 3, 0 and 2 stay.
      for (std::size_t i = 0; i < stored_.size(); i += 2) stored_[kept++] = stored_[i];
      stored_.resize(kept);
      stride_ *= 2;
    }
  }
}

void TransitJitter::Flush(Histogram* sample) {
  if (!open_) return;
  for (const std::int64_t transit : stored_) {
    const auto value = static_cast<std::int64_t>(Distance(transit, smallest_) / 1000);
    histogram_.Add(value);
    if (sample != nullptr) sample->Add(value);
  }
  stored_.clear();
  open_ = false;
}

double TransitJitter::Rfc3550JitterMs() const {
  if (updates_ == 0) return 0.0;
  return jitter_sum_ / static_cast<double>(updates_) / 1000000.0;
}

}  // namespace orvex::linktest
