#pragma once

// Whether an independent sender's timeline jumped: the media-clock time of
// each packet's arrival minus its RTP timestamp (its lag) stays put for one
// sender, moving only with the path's jitter and the host's stalls. A sender
// that restarts stamps from a new base, so the lag jumps by an arbitrary
// amount. A jump counts once a second packet confirms it: a later packet lag
// more than `late` ticks above the previous one, or more than `early` ticks
// below it (stalls only ever make packets late, bursts after a stall come
// in nearer and nearer), and the next packet lagging as the first did.
// Wrap-safe in 32-bit ticks; constant work, no allocation; one caller at a
// time (the stream's receive lock).

#include <cstdint>
#include <optional>

#include "timing/RtpTimestamp.h"

class SenderTimeline {
 public:
  SenderTimeline(std::int32_t late_ticks, std::int32_t early_ticks) : late_(late_ticks), early_(early_ticks) {}

  // The lag of the next packet; true when it confirms a jump.
  bool Jumped(orvex::RtpTimestamp lag);
  // Forgets the timeline (a new measurement starts from the next packet).
  void Reset();

 private:
  bool Apart(orvex::RtpTimestamp lag, orvex::RtpTimestamp from) const;

  const std::int32_t late_;
  const std::int32_t early_;
  std::optional<orvex::RtpTimestamp> lag_;
  std::optional<orvex::RtpTimestamp> candidate_;
};
