#pragma once

// What a thread that produces audio on the media clock (a sending thread, a
// tone generator) does on a pass that finds its next period more than the
// resync threshold away from the clock.
//
// Each pass reads the clock once: an instant of the steady clock and the PTP
// time at that instant. Their difference changes only when the PTP clock is
// stepped or slewed, never with the time that passes, so two readings tell a
// step of the clock from a thread that simply ran late:
// - behind, while the clock kept its pace (it moved less than a period
//   against the steady clock), by up to kLongestCatchUpMs: the host left the
//   thread waiting to run; it produces what it owes back to back, and no
//   audio is skipped (the rings it reads still hold it);
// - a step of the clock either way, or a longer stall: the thread moves to
//   the clock (a resync);
// - kResyncsBeforePause resyncs in a row: the thread waits a second, and its
//   first pass after that moves to the clock quietly.
//
// One instance per thread, used by that thread only.

#include <cstdint>

#include "timing/PtpTime.h"

namespace orvex {

class MediaClockCatchUp {
 public:
  enum class Action : std::uint8_t {
    kOnTime,   // within the threshold: produce what is due
    kCatchUp,  // ran late, the clock kept its pace: produce all that is owed
    kResync,   // a step of the clock or a stall too long: move to the clock
    kRestart,  // the first pass after the pause: move to the clock quietly
    kPause,    // too many resyncs in a row: wait a second, then Paused()
  };

  // The media clock at one instant.
  struct Reading {
    std::int64_t steady_ns = 0;
    PtpTime ptp;
    std::uint32_t index = 0;  // the media-clock index at the thread's rate
  };

  struct Verdict {
    Action action = Action::kOnTime;
    // |due - next| in frames, on the wrapping timeline.
    std::uint32_t lag = 0;
    // How far the PTP clock moved against the steady clock since the last pass.
    std::int64_t clock_moved_ns = 0;
  };

  static constexpr std::uint32_t kLongestCatchUpMs = 200;
  static constexpr std::uint32_t kResyncsBeforePause = 10;

  // period_frames: the frames of one pass's unit (a packet, a block).
  MediaClockCatchUp(std::uint32_t sample_rate, std::uint32_t period_frames);

  // Reads the clock (PtpClockSource's steady clock and the PTP time at it).
  Reading Read() const;
  // Judges a pass: `due` is the start of the period the clock is in, `next`
  // the first frame the thread has not produced yet.
  Verdict Judge(const Reading& now, std::uint32_t due, std::uint32_t next, std::uint32_t threshold_frames);
  // The pause is over: the next pass that is off the clock restarts from it.
  void Paused() { after_pause_ = true; }

  std::uint32_t longest_catch_up_frames() const { return longest_catch_up_frames_; }

 private:
  const std::uint32_t sample_rate_;
  const std::int64_t period_ns_;
  const std::uint32_t longest_catch_up_frames_;
  bool has_offset_ = false;
  // The PTP time minus the steady time at the last pass.
  std::int64_t last_offset_ns_ = 0;
  bool after_pause_ = false;
  std::uint32_t consecutive_resyncs_ = 0;
};

}  // namespace orvex
