#pragma once

// Receive statistics of one RTP stream (or of the combination of its redundant
// legs): packets counted, 16-bit sequence numbers extended to a 64-bit
// timeline, each packet placed against the playout deadline of the media clock
// (on time, late, early, duplicate), packets declared lost once their playout
// time has passed, gaps, reordering, timestamp anomalies and resyncs, and the
// largest arrival gap. Placement also tells the receiver which stretch of audio
// ahead of the playout point to fill with silence when packets are missing.
//
// The counters and arrival fields are lock-free (receive thread writes, any
// thread reads); placement, resolution and sequence tracking run under the
// object's lock.

#include <atomic>
#include <bitset>
#include <cstdint>
#include <mutex>

#include "timing/RtpTimestamp.h"

namespace orvex {

class RtpStreamStats {
 public:
  static constexpr std::int64_t kWindow = 4096;          // sequence numbers tracked
  static constexpr std::int64_t kTimelineBase = 1LL << 32;  // extended numbers start here

  struct Deadline {
    RtpTimestamp playout = 0;  // the media-clock time being played out now
    std::uint32_t horizon = 0;  // frames beyond playout a packet may lie and still be placed
  };

  enum class PlacementKind : std::uint8_t { kPlaced = 0, kLate = 1, kEarly = 2, kDuplicate = 3 };

  struct Placement {
    PlacementKind kind = PlacementKind::kPlaced;
    // The stretch between the end of the last packet placed and this one,
    // as far as the numbers between leave room for it; never before playout
    // and at most the horizon.
    RtpTimestamp gap_start = 0;
    std::uint64_t gap_frames = 0;  // 0: nothing to fill
    // The packet began a new timeline: the first one, the first after a
    // discontinuity, or a resync (a jump past the window, or a sender that
    // started again). Nothing before it is comparable with it.
    bool restarted = false;
  };

  struct Counters {
    std::int64_t rx = 0;
    std::int64_t lost = 0;
    std::int64_t gaps = 0;
    std::int64_t reordered = 0;
    std::int64_t duplicated = 0;
    std::int64_t late = 0;
    std::int64_t early = 0;
    std::int64_t resyncs = 0;
    std::int64_t lost_frames = 0;
    std::int64_t timestamp_anomalies = 0;
    std::int64_t max_late_frames = 0;
    std::int64_t max_arrival_gap_us = 0;
    bool is_rtp = false;
  };

  // 0: the frames per packet given with each packet are used.
  explicit RtpStreamStats(std::uint32_t configured_frames_per_packet = 0)
      : configured_fpp_(configured_frames_per_packet) {}
  RtpStreamStats(const RtpStreamStats&) = delete;
  RtpStreamStats& operator=(const RtpStreamStats&) = delete;

  // Every datagram, before placement. bytes may be null.
  void notePacket(const std::uint8_t* bytes, std::size_t length, std::int64_t arrival_ns);
  Placement notePlacement(std::uint16_t sequence, RtpTimestamp timestamp, std::uint32_t frames_per_packet,
                          Deadline deadline);
  // Sequence tracking without placement, for receivers without a playout deadline.
  void markReceived(std::uint16_t sequence);
  // Declares due packets lost.
  void resolve(RtpTimestamp playout);

  Counters counters() const;
  std::int64_t takeWindowMaxArrivalGapUs();
  std::int64_t takeWindowMaxLateFrames();
  // The next packet starts a new timeline (source restarted or resumed).
  void markDiscontinuity();
  // Clears tracking and every counter; keeps is-RTP and the configured frames per packet.
  void reset();

  void setConfiguredFramesPerPacket(std::uint32_t fpp);
  std::uint32_t configuredFramesPerPacket() const { return configured_fpp_.load(std::memory_order_relaxed); }

 private:
  std::int64_t extendLocked(std::uint16_t sequence) const;
  void restartLocked(std::int64_t ext);
  // A packet numbered at or below the highest whose timestamp does not fit
  // the run: the sender started again.
  bool startsNewRunLocked(std::int64_t ext, RtpTimestamp timestamp) const;
  void advanceLocked(std::int64_t ext);
  void resolveLocked(RtpTimestamp playout);
  void clearBitsLocked(std::int64_t from, std::int64_t to);

  std::atomic<std::int64_t> rx_{0}, lost_{0}, gaps_{0}, reordered_{0}, duplicated_{0}, late_{0}, early_{0},
      resyncs_{0}, lost_frames_{0}, timestamp_anomalies_{0};
  std::atomic<std::int64_t> max_late_frames_{0}, window_max_late_frames_{0};
  std::atomic<std::int64_t> max_arrival_gap_ns_{0}, window_max_arrival_gap_ns_{0};
  std::atomic<bool> is_rtp_{false};
  std::atomic<std::uint32_t> configured_fpp_{0};
  std::atomic<std::int64_t> last_arrival_ns_{0};

  mutable std::mutex lock_;
  bool tracking_ = false;
  std::int64_t highest_ = 0;
  std::int64_t next_unresolved_ = 0;
  bool have_last_ = false;
  std::int64_t last_placed_ = 0;
  RtpTimestamp last_placed_timestamp_ = 0;
  std::uint32_t last_placed_frames_ = 0;  // its frames, 0 while none were known
  std::uint32_t fpp_in_use_ = 0;
  std::uint32_t measured_fpp_ = 0;
  std::bitset<kWindow> received_;
};

// Per-window figures: the first ten fields subtracted; maxima and is-RTP from newer.
RtpStreamStats::Counters deltaCounters(const RtpStreamStats::Counters& newer,
                                       const RtpStreamStats::Counters& older);
bool hasAnomaly(const RtpStreamStats::Counters& c);
// Nothing arrived in window a on a stream that had received before (b).
bool hasStalled(const RtpStreamStats::Counters& a, const RtpStreamStats::Counters& b);

}  // namespace orvex
