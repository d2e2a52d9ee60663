#include "timing/PtpServo.h"

#include <algorithm>

namespace orvex {

PtpServo::Result PtpServo::AddSample(std::int64_t offset_ns) {
  const bool step = offset_ns >= kStepThresholdNs || offset_ns <= -kStepThresholdNs;
  if (step) {
    window_.clear();
    return Result{offset_ns, true};
  }
  window_.push_back(offset_ns);
  if (window_.size() > kWindow) window_.erase(window_.begin());
  if (window_.size() < kWindow) return Result{};
  // The window is not emptied after a correction: the median of the three
  // newest offsets keeps one outlier from moving the clock.
  std::int64_t sorted[kWindow] = {window_[0], window_[1], window_[2]};
  std::sort(sorted, sorted + kWindow);
  // Half the median, truncated toward zero (integer division does that).
  return Result{sorted[1] / 2, false};
}

}  // namespace orvex
