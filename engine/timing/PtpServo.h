#pragma once

#include <cstdint>
#include <vector>

namespace orvex {

// The PTP slave's offset filter. Offsets below the step threshold go into a
// window of the last three; with three, the correction is half their median.
// An offset at or beyond the threshold empties the window and is corrected
// whole (a step). Not thread-safe: the slave runs it under its measurement lock.
class PtpServo {
 public:
  static constexpr std::int64_t kStepThresholdNs = 100'000'000;
  static constexpr std::size_t kWindow = 3;

  struct Result {
    std::int64_t correction_ns = 0;  // 0: nothing to apply
    bool step = false;
  };

  Result AddSample(std::int64_t offset_ns);
  void Reset() { window_.clear(); }
  const std::vector<std::int64_t>& window() const { return window_; }

 private:
  std::vector<std::int64_t> window_;
};

}  // namespace orvex
