/*
 * Turns each packet's transit into an offset from the first transit of its window and sizes a
 * playout target from the widest spread of those offsets. Observe feeds the windows, MarginFrames
 * reads them and moves the target, and NoteLate raises the target without touching them. Nothing
 * here locks, so calls on one object must not overlap.
 */
#include "panel/ArrivalJitter.h"

#include <algorithm>

namespace orvex {

ArrivalJitter::ArrivalJitter(std::uint32_t minimum, std::uint32_t maximum, std::uint32_t start)
    : minimum_(minimum), maximum_(std::max(minimum, maximum)), targetFrames_(std::clamp(start, minimum_, maximum_)) {}

void ArrivalJitter::StartWindow(std::int32_t transit, std::int64_t arrival) {
  anchorTransit_ = transit;
  windowStart_ = arrival;
  windowMin_ = 0;
  windowMax_ = 0;
}

void ArrivalJitter::Observe(std::int32_t transit, std::int64_t arrivalNanoseconds) {
  if (!started_) {
    started_ = true;
    StartWindow(transit, arrivalNanoseconds);
    return;
  }
  // A window closes only when a packet arrives, so a silence stretches it. The closing packet
  // anchors the next window and does not count in the spread just stored.
  if (arrivalNanoseconds - windowStart_ >= 1'000'000'000) {
    spreadHistory_[historyNext_] = static_cast<std::uint32_t>(windowMax_) - static_cast<std::uint32_t>(windowMin_);
    historyNext_ = (historyNext_ + 1) % spreadHistory_.size();
    historyCount_ = std::min(historyCount_ + 1, spreadHistory_.size());
    StartWindow(transit, arrivalNanoseconds);
    return;
  }
  // Wrap-safe: the difference of two transits as a signed 32-bit value.
  const auto relative = static_cast<std::int32_t>(static_cast<std::uint32_t>(transit) -
                                                  static_cast<std::uint32_t>(anchorTransit_));
  windowMin_ = std::min(windowMin_, relative);
  windowMax_ = std::max(windowMax_, relative);
}

std::uint32_t ArrivalJitter::SpreadFrames() const {
  // Both ends start at 0, so the minimum is never above the maximum, and -480 with 960 gives 1440.
  std::uint32_t spread = static_cast<std::uint32_t>(windowMax_) - static_cast<std::uint32_t>(windowMin_);
  for (std::size_t i = 0; i < historyCount_; ++i) spread = std::max(spread, spreadHistory_[i]);
  return spread;
}

std::uint32_t ArrivalJitter::MarginFrames(std::uint32_t guard) {
  const std::uint64_t spread = SpreadFrames();
  const std::uint64_t need = spread + guard + spread / 4;
  if (historyCount_ == 0) {
    targetFrames_ = std::max<std::uint64_t>(targetFrames_, std::min<std::uint64_t>(need, maximum_));
    return targetFrames_;
  }
  const std::uint64_t clamped = std::clamp<std::uint64_t>(need, minimum_, maximum_);
  // With a target of 4000, a need of 3000 leaves it alone and 2999 lowers it.
  if (clamped > targetFrames_ || 4 * clamped < 3 * static_cast<std::uint64_t>(targetFrames_))
    targetFrames_ = static_cast<std::uint32_t>(clamped);
  return targetFrames_;
}

void ArrivalJitter::NoteLate() {
  // Summed in 64 bits so that a large target cannot wrap before the clamp; 960 becomes 1440 when
  // the maximum allows.
  const std::uint64_t raised = static_cast<std::uint64_t>(targetFrames_) + targetFrames_ / 2;
  targetFrames_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(raised, minimum_, maximum_));
}

}  // namespace orvex
