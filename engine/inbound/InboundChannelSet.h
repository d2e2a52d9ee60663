#pragma once

// The audio channels of one inbound session, shared by its legs (redundant
// paths of the same stream). The set owns the claim of the channels (its
// destructor releases them to the pool), combines the legs' statistics and
// remembers which packet slots a leg has written, so that one leg's gap fill
// never overwrites another leg's audio with silence.
//
// Locks: the set lock guards the combined placement and the coverage; the leg
// counts are atomics so that exactly one leg takes the 0 -> 1 revival and the
// 1 -> 0 death decisions; the written markers are relaxed atomics (a stale
// read only causes a redundant silence write).

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "timing/RtpLegCoverage.h"
#include "timing/RtpStreamStats.h"

class AudioChannel;

class InboundChannelSet {
 public:
  static constexpr std::size_t kMarkers = 4096;

  explicit InboundChannelSet(std::vector<AudioChannel*> channels);
  ~InboundChannelSet();
  InboundChannelSet(const InboundChannelSet&) = delete;
  InboundChannelSet& operator=(const InboundChannelSet&) = delete;

  const std::vector<AudioChannel*>& channels() const { return channels_; }

  // Under the set lock: the combined frames per packet, one more attached leg,
  // and the leg's id in the coverage.
  std::uint32_t leg_attached(std::uint32_t frames_per_packet);
  void leg_detached(std::uint32_t leg_id);
  void note_combined(std::uint32_t leg_id, const std::uint8_t* data, std::size_t length, std::int64_t arrival_ns,
                     std::uint16_t sequence, orvex::RtpTimestamp timestamp, std::uint32_t frames_per_packet,
                     orvex::RtpStreamStats::Deadline deadline);
  void resolve_combined(orvex::RtpTimestamp playout);
  void combined_discontinuity();
  // Clears every channel of the session and marks it lost.
  void all_legs_dead();
  // The leg's counters with the packets it missed (per the coverage) as lost.
  orvex::RtpStreamStats::Counters leg_counters(std::uint32_t leg_id, orvex::RtpStreamStats::Counters counters);
  orvex::RtpStreamStats::Counters combined_counters() const { return combined_.counters(); }

  // The marker of the packet slot at timestamp t.
  bool written(orvex::RtpTimestamp t, std::uint32_t frames_per_packet) const;
  void mark_written(orvex::RtpTimestamp t, std::uint32_t frames_per_packet);

  // When a leg last placed a packet on time (steady ns): a leg whose packets
  // all miss the window while another still places them is a slow path, not
  // a source whose timeline jumped.
  void note_on_time(std::int64_t now_ns) { last_on_time_ns_.store(now_ns, std::memory_order_relaxed); }
  std::int64_t last_on_time_ns() const { return last_on_time_ns_.load(std::memory_order_relaxed); }

  std::atomic<std::int32_t> live_legs{0};
  std::atomic<std::int32_t> attached_legs{0};
  // Reception switched off for the session: every leg drops its packets,
  // a leg added later too, until the session is switched on again.
  std::atomic<bool> receive_off{false};

 private:
  static std::size_t MarkerOf(orvex::RtpTimestamp t, std::uint32_t frames_per_packet);

  std::vector<AudioChannel*> channels_;
  std::mutex set_lock_;
  orvex::RtpStreamStats combined_;
  orvex::RtpLegCoverage coverage_;
  std::array<std::atomic<std::uint32_t>, kMarkers> written_{};
  std::atomic<std::int64_t> last_on_time_ns_{std::numeric_limits<std::int64_t>::min()};
};
