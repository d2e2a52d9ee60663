#include "timing/GptpServo.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvex::gptp {

namespace {

std::int64_t RoundServoNs(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(v)) return 0;
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::round(v));
}

}  // namespace

std::int64_t Servo::OffsetAt(std::int64_t local_ns) const {
  const double age = static_cast<double>(local_ns) - static_cast<double>(anchor_time_);
  return RoundServoNs(anchor_offset_ + rate_ * age * 1e-9);
}

void Servo::Anchor(std::int64_t local_ns, std::int64_t offset_ns) {
  anchor_time_ = local_ns;
  anchor_offset_ = static_cast<double>(offset_ns);
  good_count_ = 0;
  locked_ = false;
}

bool Servo::Update(std::int64_t measured_offset_ns, std::int64_t local_ns) {
  if (!initialised_) {
    initialised_ = true;
    Anchor(local_ns, measured_offset_ns);
    rate_ = 0.0;
    last_error_ = 0;
    return false;
  }
  const double dt = static_cast<double>(local_ns) - static_cast<double>(anchor_time_);
  const std::int64_t predicted = OffsetAt(local_ns);
  const double error = static_cast<double>(measured_offset_ns) - static_cast<double>(predicted);
  last_error_ = RoundServoNs(error);
  if (std::fabs(error) > kStepThresholdNs || dt <= 0) {
    Anchor(local_ns, measured_offset_ns);
    return false;
  }
  anchor_offset_ = static_cast<double>(predicted) + kPhaseGain * error;
  rate_ = std::clamp(rate_ + kRateGain * error / (dt * 1e-9), -kRateLimit, kRateLimit);
  anchor_time_ = local_ns;
  if (std::fabs(error) < kGoodErrorNs) {
    ++good_count_;
    if (good_count_ >= kLockSamples) locked_ = true;
  } else {
    good_count_ = 0;
    if (std::fabs(error) > kUnlockErrorNs) locked_ = false;
  }
  return locked_;
}

}  // namespace orvex::gptp
