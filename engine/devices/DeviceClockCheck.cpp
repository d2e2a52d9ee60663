/*
 * Each Check turns the clock reading into an offset of the block's position from the expected
 * point and collects it in a window. A full window is reduced to median and spread, which drive
 * the state from unplaced through settling to locked. Once locked, the median is compared with the
 * one stored at the lock, and a confirmed drift is worked off by single-frame slips. The returned
 * position must be used for the block, since the next offset builds on it.
 */
#include "devices/DeviceClockCheck.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {

// The product is taken in 64 bits and the result rounded down: 20 ms at 44100 Hz are 882 frames.
std::uint32_t FramesOf(std::uint32_t ms, std::uint32_t rate) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms) * rate / 1000);
}

}  // namespace

DeviceClockCheck::DeviceClockCheck(std::uint32_t sample_rate, std::uint32_t interval, Side side, MediaClock clock)
    : rate_(sample_rate), interval_(std::max(8u, interval)), side_(side), clock_(std::move(clock)) {
  // Sized for the worst case of one-frame blocks, then capped: 100 ms at 48 kHz would be 4800
  // entries, so 4096 are kept.
  const std::uint32_t settle_most = std::max(8u, FramesOf(kSettleWindowMs, rate_));
  window_.assign(std::min(kMaxWindow, std::max(interval_, settle_most)), 0);
}

std::uint32_t DeviceClockCheck::ToleranceFrames(std::int64_t threshold_ms, std::uint32_t sample_rate) {
  const std::int64_t frames = std::max<std::int64_t>(0, threshold_ms) * sample_rate / 1000;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(frames, std::numeric_limits<std::int32_t>::max()));
}

void DeviceClockCheck::Restart() {
  state_ = State::kUnplaced;
  slip_left_ = 0;
  misses_ = 0;
  StartWindow();
}

void DeviceClockCheck::StartWindow() {
  count_ = 0;
  previous_.reset();
}

DeviceClockCheck::Summary DeviceClockCheck::Summarise() {
  const std::uint32_t n = std::min<std::uint32_t>(count_, static_cast<std::uint32_t>(window_.size()));
  Summary s;
  if (n == 0) return s;
  const auto end = window_.begin() + n;
  // low and high must be copied before nth_element, which reorders the window under their
  // iterators.
  const auto [low, high] = std::minmax_element(window_.begin(), end);
  s.low = *low;
  s.high = *high;
  const auto middle = window_.begin() + n / 2;
  std::nth_element(window_.begin(), middle, end);
  s.median = *middle;
  return s;
}

DeviceClockCheck::Step DeviceClockCheck::Check(std::uint32_t position, std::uint32_t lead, std::uint32_t frames,
                                               std::uint32_t min_tolerance) {
  const std::optional<std::uint32_t> now = clock_ ? clock_() : std::nullopt;
  if (!now) return {Action::kNone, position, 0};
  frames = std::max(1u, frames);
  // Unsigned arithmetic wraps with the media clock, and so does the signed offset taken from it
  // below.
  const std::uint32_t expected = *now - lead;
  if (state_ == State::kUnplaced) {
    lead_ = lead;
    state_ = State::kSettling;
    settled_frames_ = 0;
    StartWindow();
    return {Action::kSettle, expected, 0};
  }
  // If lead grows from 480 to 720, the expected point and the position both move back 240 frames,
  // and the offset stays as it was.
  if (lead != lead_) {
    // The expected point moved by the change; the offsets seen so far stay
    // valid once the position moves with it.
    const auto by = static_cast<std::int32_t>(lead_ - lead);
    lead_ = lead;
    return {Action::kDelay, position + static_cast<std::uint32_t>(by), by};
  }
  // No offsets are gathered while slipping, as the position is moving on purpose.
  if (slip_left_ != 0) {
    if (++since_slip_ < kSlipEveryBlocks) return {Action::kNone, position, 0};
    since_slip_ = 0;
    const std::int32_t by = slip_left_ > 0 ? 1 : -1;
    slip_left_ -= by;
    if (slip_left_ == 0) StartWindow();
    return {Action::kSlip, position + static_cast<std::uint32_t>(by), by};
  }

  // Frames the position is ahead of the expected point (wrap-safe).
  const auto offset = static_cast<std::int32_t>(position - expected);
  if (state_ == State::kSettling) {
    settled_frames_ += frames;
    const std::int64_t stall = static_cast<std::int64_t>(FramesOf(kStallMs, rate_)) + frames;
    if (previous_ && std::llabs(static_cast<std::int64_t>(offset) - *previous_) > stall) StartWindow();
  }
  previous_ = offset;
  window_[count_ % window_.size()] = offset;
  ++count_;
  // At 48 kHz, 48-frame blocks make a settling window of 100 blocks; 1024-frame blocks would make
  // 5, so the minimum of 8 applies.
  const std::uint32_t length =
      state_ == State::kSettling ? std::max(8u, (FramesOf(kSettleWindowMs, rate_) + frames - 1) / frames) : interval_;
  if (count_ < length) return {Action::kNone, position, 0};

  const Summary s = Summarise();
  StartWindow();
  const std::int64_t spread = static_cast<std::int64_t>(s.high) - s.low;
  const std::int64_t block2 = 2 * static_cast<std::int64_t>(frames);
  if (state_ == State::kSettling) {
    const bool limit = settled_frames_ >= FramesOf(kSettleLimitMs, rate_);
    if (!limit && std::llabs(s.median) > std::max(block2, spread)) {
      // Still moving (a start-up stall, say): centre on what the device does now.
      return {Action::kSettle, position - static_cast<std::uint32_t>(s.median), -s.median};
    }
    // Keep the whole burst inside the playout delay, with a quarter of the
    // spread to spare for a callback later (or earlier) than any this window saw.
    const auto margin = static_cast<std::int32_t>(std::min<std::int64_t>(spread / 4, FramesOf(kStallMs, rate_)));
    const std::int32_t by = side_ == Side::kReader ? -s.high - margin : -s.low + margin;
    reference_ = s.median + by;
    spread_ = static_cast<std::int32_t>(std::min<std::int64_t>(spread, std::numeric_limits<std::int32_t>::max()));
    misses_ = 0;
    state_ = State::kLocked;
    return {Action::kLock, position + static_cast<std::uint32_t>(by), by};
  }

  const std::int64_t drift = static_cast<std::int64_t>(s.median) - reference_;
  // With 48-frame blocks, a min_tolerance of 240 and a spread of 120, the tolerance is max(96,
  // 240, 60) = 240. The hard limit at 48 kHz is then max(960, 4800) = 4800 frames.
  const std::int64_t tolerance =
      std::max({block2, static_cast<std::int64_t>(min_tolerance), static_cast<std::int64_t>(spread_) / 2});
  const std::int64_t hard = std::max<std::int64_t>(4 * tolerance, FramesOf(kHardLimitMs, rate_));
  if (std::llabs(drift) > hard) {
    state_ = State::kSettling;
    settled_frames_ = 0;
    misses_ = 0;
    return {Action::kResync, expected, static_cast<std::int32_t>(expected - position)};
  }
  if (std::llabs(drift) <= tolerance) {
    misses_ = 0;
    return {Action::kNone, position, 0};
  }
  // One window past the tolerance may be chance; one within it clears the count.
  if (++misses_ < 2) return {Action::kNone, position, 0};
  misses_ = 0;
  // Slips run against the drift: 300 frames ahead become 300 slips back, spread over 2400 blocks.
  slip_left_ = static_cast<std::int32_t>(-drift);
  since_slip_ = 0;
  return {Action::kDrift, position, static_cast<std::int32_t>(drift)};
}
