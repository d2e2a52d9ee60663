#pragma once

// Interarrival jitter of one received phase: the RFC 3550 running estimate and
// the delay variation of one-second windows (each stored transit time minus
// the window's smallest), thinned by doubling a stride so that a window never
// stores more than 4096 transits. A transit is the arrival time minus the
// sender's clock stamp; the clocks are unrelated, so only differences count.

#include <cstdint>
#include <vector>

#include "linktest/Histogram.h"

namespace orvex::linktest {

class TransitJitter {
 public:
  static constexpr std::size_t kMaxStored = 4096;
  static constexpr std::int64_t kWindowNs = 1000000000;

  TransitJitter() { stored_.reserve(kMaxStored); }

  // sample: a second histogram that gets the same delay-variation values, or null.
  void Add(std::int64_t arrival_ns, std::int64_t transit_ns, Histogram* sample);
  void Flush(Histogram* sample);

  const Histogram& histogram() const { return histogram_; }
  // Mean of the RFC 3550 estimate after each update, in ms; 0 without any.
  double Rfc3550JitterMs() const;
  double estimate_ns() const { return jitter_ns_; }
  std::size_t stored() const { return stored_.size(); }

 private:
  Histogram histogram_;
  bool open_ = false;
  std::int64_t window_start_ = 0;
  std::int64_t smallest_ = 0;
  std::vector<std::int64_t> stored_;
  std::uint64_t stride_ = 1;
  std::uint64_t seen_ = 0;
  bool has_previous_ = false;
  std::int64_t previous_ = 0;
  double jitter_ns_ = 0.0;
  double jitter_sum_ = 0.0;
  std::uint64_t updates_ = 0;
};

}  // namespace orvex::linktest
