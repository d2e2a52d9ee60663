#pragma once

// What of a browser's listen stream goes out, and with which timestamps. The
// stream stamps each packet with the media clock's index of its first frame
// and sends it once the clock reaches that index; a packet sent well after
// it was held up (a starved engine sends the packets it owes back to back).
// The browser's jitter buffer judges each packet's arrival against its
// timestamp: such packets raise its delay, and it forgets that delay only
// over a minute or more, long after the engine runs on time again. A packet
// later than the limit is left out instead, and the browser conceals the gap
// its timestamps show. The browser's timestamps are the stream's, counted
// from its first packet, so that a stream that moved on to the clock (frames
// it skipped) shows the browser that gap too, rather than packets that seem
// late for good. All positions are 32-bit indexes compared wrap-safe.

#include <atomic>
#include <cstdint>

namespace orvex {

class ListenPacing {
 public:
  struct Verdict {
    bool send = false;
    std::uint32_t timestamp = 0;  // the browser's RTP timestamp
  };
  // Packets later than lateLimitFrames after their first frame's instant are left out.
  explicit ListenPacing(std::uint32_t lateLimitFrames) : lateLimitFrames_(lateLimitFrames) {}

  // One packet of the stream stamped streamTimestamp, about to go out at
  // media-clock index clockNow (both at the stream's rate).
  Verdict Judge(std::uint32_t streamTimestamp, std::uint32_t clockNow);

  std::uint32_t lateLimitFrames() const { return lateLimitFrames_; }
  // Packets left out as late; readable by status readers.
  std::atomic<std::uint64_t> latePackets{0};

 private:
  const std::uint32_t lateLimitFrames_;
  // Atomic so that a stream started anew for the track (another sending
  // thread) may overlap the one it replaces.
  std::atomic<bool> started_{false};
  std::atomic<std::uint32_t> first_{0};
};

}  // namespace orvex
