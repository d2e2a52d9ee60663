#pragma once

// Keeps a local device's position (the media-clock index of the block it plays
// or captures) on the media clock, judged on the device's timing rather than
// on one callback. A sound server delivers callbacks in bursts: several blocks
// in quick succession, then a pause. So the check never compares one sample of
// the clock with the position; it gathers the offset of every block over a
// window and works on the window's median (what the device does) and spread
// (how bursty its callbacks come).
//
// After an open the position is placed on the clock and settles: short windows
// re-place it until the offset stays put (a server's start-up stall passes
// here), then it locks with the burst inside the playout delay: a reader never
// runs ahead of the expected point, a writer never behind it, with a quarter
// of the spread to spare. From then on a
// window every `interval` blocks compares its median with the one at the lock.
// A device whose clock really drifts moves that median; past the tolerance in
// two windows running, the position is slipped back one frame at a time, a
// frame every kSlipEveryBlocks blocks (no gap, no jump). Only an offset past
// the hard limit (a stalled device) places the position anew. A change of the
// expected point (the playout delay) moves the position by the change at once.
//
// Called from the device callback only: no lock, no allocation after
// construction.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class DeviceClockCheck {
 public:
  // The media-clock index now; nothing while the clock cannot be read (PTP
  // not synchronised).
  using MediaClock = std::function<std::optional<std::uint32_t>()>;

  // A reader (an output device) plays what others wrote: its position must not
  // run ahead of the expected point. A writer (an input device) writes what
  // others read: its position must not fall behind it.
  enum class Side { kReader, kWriter };

  enum class Action {
    kNone,
    kSettle,  // a placement while settling (the first one included)
    kLock,    // the placement that ends settling
    kDelay,   // the expected point moved (a playout delay change)
    kDrift,   // a drift was found; slipping starts with the next blocks
    kSlip,    // one frame slipped
    kResync,  // past the hard limit: placed anew, settling again
  };

  struct Step {
    Action action = Action::kNone;
    // The position to use for this block.
    std::uint32_t position = 0;
    // Frames the position moved by (kSettle after the first, kLock, kDelay,
    // kSlip, kResync), or the drift found (kDrift).
    std::int32_t moved = 0;
  };

  // Blocks between slips while a drift is corrected: at 1 ms blocks a slip
  // every 8 ms, far faster than any device drifts and far too sparse to hear.
  static constexpr std::uint32_t kSlipEveryBlocks = 8;
  // The least time a settling window covers.
  static constexpr std::uint32_t kSettleWindowMs = 100;
  // Settling ends after this long even on a device that never keeps still.
  static constexpr std::uint32_t kSettleLimitMs = 3000;
  // An offset jump between two blocks beyond this is a stall: while settling
  // the window starts again.
  static constexpr std::uint32_t kStallMs = 20;
  // The least hard limit: past it a drift is not slipped but placed anew.
  static constexpr std::uint32_t kHardLimitMs = 100;
  // The most block offsets a window keeps (the last ones of a longer window).
  static constexpr std::uint32_t kMaxWindow = 4096;

  DeviceClockCheck(std::uint32_t sample_rate, std::uint32_t interval, Side side, MediaClock clock);

  // The least drift corrected, in frames: the resync threshold (a negative
  // one counts as 0) at the rate.
  static std::uint32_t ToleranceFrames(std::int64_t threshold_ms, std::uint32_t sample_rate);

  // The device was (re)opened: the next block is placed anew.
  void Restart();

  // At the start of every block of `frames` at `position`. The expected point
  // is `lead` frames behind the clock; `min_tolerance` the least drift in
  // frames that is corrected.
  Step Check(std::uint32_t position, std::uint32_t lead, std::uint32_t frames, std::uint32_t min_tolerance);

  bool locked() const { return state_ == State::kLocked; }
  // The median offset at the lock (frames ahead of the expected point).
  std::int32_t reference() const { return reference_; }
  // The spread of the offsets at the lock: how bursty the device is.
  std::int32_t spread() const { return spread_; }

 private:
  enum class State { kUnplaced, kSettling, kLocked };
  struct Summary {
    std::int32_t median = 0, low = 0, high = 0;
  };

  Summary Summarise();
  void StartWindow();

  const std::uint32_t rate_;
  const std::uint32_t interval_;
  const Side side_;
  const MediaClock clock_;

  State state_ = State::kUnplaced;
  std::uint32_t lead_ = 0;
  std::vector<std::int32_t> window_;
  std::uint32_t count_ = 0;
  std::uint32_t settled_frames_ = 0;
  std::optional<std::int32_t> previous_;
  std::int32_t reference_ = 0;
  std::int32_t spread_ = 0;
  std::uint32_t misses_ = 0;
  std::int32_t slip_left_ = 0;
  std::uint32_t since_slip_ = 0;
};
