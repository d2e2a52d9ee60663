#pragma once

#include <cstdint>

namespace orvex::gptp {

// The gPTP port's proportional-integral servo: it turns the measured offsets
// (gPTP time minus local time at a Sync's receipt) into a local-to-gPTP offset
// that drifts at the learned rate, and tells when it is locked. It never
// steers a clock. Not thread-safe: the gPTP worker runs it under its lock.
class Servo {
 public:
  // Share of the error taken into the offset at each update.
  static constexpr double kPhaseGain = 0.3;
  // Share of the error per second of anchor age added to the rate.
  static constexpr double kRateGain = 0.05;
  // The rate never leaves +-500 ppm.
  static constexpr double kRateLimit = 500'000.0;
  // Above this error the servo starts over from the new sample.
  static constexpr double kStepThresholdNs = 1'000'000.0;
  // Below this error a sample counts towards the lock.
  static constexpr double kGoodErrorNs = 20'000.0;
  static constexpr int kLockSamples = 8;
  // Above this error the lock is lost.
  static constexpr double kUnlockErrorNs = 200'000.0;

  void Reset() { *this = Servo{}; }
  // The offset to add to a local time t (nanoseconds) to get gPTP time.
  std::int64_t OffsetAt(std::int64_t local_ns) const;
  // Takes one measured offset at local time t; returns whether it is locked.
  bool Update(std::int64_t measured_offset_ns, std::int64_t local_ns);

  bool initialised() const { return initialised_; }
  bool locked() const { return locked_; }
  double rate() const { return rate_; }
  std::int64_t last_error() const { return last_error_; }
  int good_count() const { return good_count_; }

 private:
  void Anchor(std::int64_t local_ns, std::int64_t offset_ns);

  bool initialised_ = false;
  bool locked_ = false;
  std::int64_t anchor_time_ = 0;
  double anchor_offset_ = 0.0;
  double rate_ = 0.0;  // ns per second
  std::int64_t last_error_ = 0;
  int good_count_ = 0;
};

}  // namespace orvex::gptp
