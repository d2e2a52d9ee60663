#pragma once

// The playout margin a browser's packets need: the spread of their transit
// times (media-clock now minus RTP timestamp) over one-second windows, the
// last five windows remembered. The margin rises at once when the need grows
// and falls only when it drops below three quarters of the margin; before
// the first window ends it can only rise. All values are frames.

#include <array>
#include <cstdint>

namespace orvex {

class ArrivalJitter {
 public:
  ArrivalJitter(std::uint32_t minimum, std::uint32_t maximum, std::uint32_t start);

  void Observe(std::int32_t transit, std::int64_t arrivalNanoseconds);
  void NoteLate();
  std::uint32_t SpreadFrames() const;
  std::uint32_t MarginFrames(std::uint32_t guard);

  std::uint32_t minimum() const { return minimum_; }
  std::uint32_t maximum() const { return maximum_; }
  std::uint32_t targetFrames() const { return targetFrames_; }

 private:
  void StartWindow(std::int32_t transit, std::int64_t arrival);

  std::uint32_t minimum_;
  std::uint32_t maximum_;
  std::uint32_t targetFrames_;
  bool started_ = false;
  std::int32_t anchorTransit_ = 0;
  std::int64_t windowStart_ = 0;
  std::int32_t windowMin_ = 0;
  std::int32_t windowMax_ = 0;
  std::array<std::uint32_t, 5> spreadHistory_{};
  std::size_t historyCount_ = 0;
  std::size_t historyNext_ = 0;
};

}  // namespace orvex
