/*
 * Judges each pass of an audio thread by two differences: its lag behind or ahead of the clock,
 * and the PTP offset against that of the previous pass. The offset, the pause flag and the resync
 * count carry over, so Judge() runs once per pass, on a fresh Read().
 */
#include "timing/MediaClockCatchUp.h"

#include <algorithm>

#include "common/TimeUnits.h"
#include "timing/PtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace orvex {

// At 48000 Hz and 48 frames a period is 1,000,000 ns and the longest catch-up 9600 frames; the
// maximum keeps a rate of 0 from dividing by zero.
MediaClockCatchUp::MediaClockCatchUp(std::uint32_t sample_rate, std::uint32_t period_frames)
    : sample_rate_(sample_rate),
      period_ns_(std::int64_t{period_frames} * kNsPerSecond / std::max<std::uint32_t>(1, sample_rate)),
      longest_catch_up_frames_(static_cast<std::uint32_t>(std::uint64_t{sample_rate} * kLongestCatchUpMs / 1000)) {}

MediaClockCatchUp::Reading MediaClockCatchUp::Read() const {
  Reading now;
  // The PTP time is taken for this same instant, so time spent between the calls doesn't show as
  // clock movement.
  now.steady_ns = PtpClockSource::Current().SteadyNowNs();
  now.ptp = PtpWorker::PtpTimeAt(now.steady_ns);
  now.index = MediaClockIndex(now.ptp, sample_rate_);
  return now;
}

MediaClockCatchUp::Verdict MediaClockCatchUp::Judge(const Reading& now, std::uint32_t due, std::uint32_t next,
                                                    std::uint32_t threshold_frames) {
  Verdict verdict;
  const std::int64_t offset_ns = now.ptp.totalNanoseconds() - now.steady_ns;
  if (!has_offset_) {
    last_offset_ns_ = offset_ns;
    has_offset_ = true;
  }
  verdict.clock_moved_ns = offset_ns - last_offset_ns_;
  last_offset_ns_ = offset_ns;
  verdict.lag = RtpTimestampDistance(due, next);
  // One pass uses the flag up, even when it is on time.
  const bool after_pause = after_pause_;
  after_pause_ = false;
  if (verdict.lag <= threshold_frames) {
    consecutive_resyncs_ = 0;
    return verdict;
  }
  const bool clock_kept_pace = verdict.clock_moved_ns > -period_ns_ && verdict.clock_moved_ns < period_ns_;
  if (RtpTimestampDiff(due, next) > 0 && verdict.lag <= longest_catch_up_frames_ && clock_kept_pace &&
      !after_pause) {
    verdict.action = Action::kCatchUp;
    consecutive_resyncs_ = 0;
  } else if (after_pause) {
    verdict.action = Action::kRestart;
    consecutive_resyncs_ = 0;
  } else if (consecutive_resyncs_ >= kResyncsBeforePause) {
    // The count stays at its limit, so the next pass that would resync pauses again unless
    // Paused() came first.
    verdict.action = Action::kPause;
  } else {
    verdict.action = Action::kResync;
    ++consecutive_resyncs_;
  }
  return verdict;
}

}  // namespace orvex
