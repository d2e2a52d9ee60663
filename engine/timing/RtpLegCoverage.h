#pragma once

// Per redundant leg of one RTP source: the packets that leg failed to deliver
// before their playout time, whether or not another leg delivered them. Not
// thread-safe; the owner locks it.

#include <bitset>
#include <cstdint>
#include <map>

#include "timing/RtpTimestamp.h"

namespace orvex {

class RtpLegCoverage {
 public:
  static constexpr std::int64_t kWindow = 4096;

  struct Leg {
    bool started = false;
    std::int64_t next = 0;  // next unsettled extended sequence number
    std::uint64_t missed = 0;
    std::bitset<kWindow> received;
  };

  std::uint32_t addLeg();
  void removeLeg(std::uint32_t id);
  // 0 for an id that was never added.
  std::uint64_t missed(std::uint32_t id) const;
  void note(std::uint32_t leg, std::uint16_t sequence, RtpTimestamp timestamp, std::uint32_t frames_per_packet,
            RtpTimestamp playout);
  void resolve(RtpTimestamp playout);
  // The next packet starts a new timeline.
  void stopTracking() { tracking_ = false; }
  std::uint32_t framesPerPacket() const { return frames_per_packet_; }

 private:
  std::int64_t extend(std::uint16_t sequence) const;
  void restart(std::int64_t ext);
  void advance(std::int64_t ext);
  // Counts unreceived numbers below `upto` as missed.
  static void settle(Leg& leg, std::int64_t upto);
  void settleDue(RtpTimestamp playout);

  std::map<std::uint32_t, Leg> legs_;
  std::uint32_t next_leg_id_ = 0;
  bool tracking_ = false;
  std::int64_t highest_ = 0;
  bool have_reference_ = false;
  std::int64_t reference_ext_ = 0;
  RtpTimestamp reference_timestamp_ = 0;
  std::uint32_t frames_per_packet_ = 0;
};

}  // namespace orvex
