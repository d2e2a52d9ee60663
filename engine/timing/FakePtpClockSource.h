#pragma once

#include <atomic>
#include <cstdint>

#include "timing/PtpClockSource.h"

namespace orvex {

// A clock for tests: time stands still until the test advances it. Installing it
// makes the PTP clock and the PTP slave read it; the destructor uninstalls it.
class FakePtpClockSource final : public PtpClockSource {
 public:
  explicit FakePtpClockSource(std::int64_t steady_ns = 1'000'000'000'000,
                              std::int64_t system_us = 1'700'000'000'000'000)
      : steady_ns_(steady_ns), system_us_(system_us) {
    PtpClockSource::Install(this);
  }
  ~FakePtpClockSource() override { PtpClockSource::Install(nullptr); }
  FakePtpClockSource(const FakePtpClockSource&) = delete;
  FakePtpClockSource& operator=(const FakePtpClockSource&) = delete;

  std::int64_t SteadyNowNs() const override { return steady_ns_.load(); }
  std::int64_t SystemNowUs() const override { return system_us_.load(); }

  // Moves both clocks on by the same amount.
  void Advance(std::int64_t ns) {
    steady_ns_ += ns;
    system_us_ += ns / 1000;
  }
  void AdvanceSeconds(double seconds) { Advance(static_cast<std::int64_t>(seconds * 1e9)); }

 private:
  std::atomic<std::int64_t> steady_ns_;
  std::atomic<std::int64_t> system_us_;
};

}  // namespace orvex
