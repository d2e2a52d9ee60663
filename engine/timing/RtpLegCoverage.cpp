/*
 * Counts, for each leg, the packets of a shared RTP sequence that had not arrived by their playout
 * time. note() places a packet on a 64-bit timeline common to all legs and marks it in that leg's
 * ring of bits. settleDue() then moves each started leg's next, its first unjudged slot, up to the
 * playout time and counts unmarked slots as missed; resolve() does this without a packet.
 */
#include "timing/RtpLegCoverage.h"

#include <algorithm>

namespace orvex {

namespace {
std::size_t Bit(std::int64_t ext) { return static_cast<std::size_t>(FloorMod(ext, RtpLegCoverage::kWindow)); }
// The low 16 bits are zero, so an extended number keeps its sequence number there, as extend()
// needs.
constexpr std::int64_t kTimelineBase = 1LL << 32;
}  // namespace

std::uint32_t RtpLegCoverage::addLeg() {
  const std::uint32_t id = next_leg_id_++;
  legs_.try_emplace(id);
  return id;
}

void RtpLegCoverage::removeLeg(std::uint32_t id) { legs_.erase(id); }

std::uint64_t RtpLegCoverage::missed(std::uint32_t id) const {
  const auto it = legs_.find(id);
  return it == legs_.end() ? 0 : it->second.missed;
}

std::int64_t RtpLegCoverage::extend(std::uint16_t sequence) const {
  // The signed 16-bit distance survives the wrap: after 65535, sequence 2 gives +3, and 65534
  // gives -1.
  const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - static_cast<std::uint16_t>(highest_)));
  return highest_ + d;
}

void RtpLegCoverage::restart(std::int64_t ext) {
  tracking_ = true;
  highest_ = ext - 1;
  have_reference_ = false;
  for (auto& [id, leg] : legs_) {
    leg.received.reset();
    // Slots still unjudged on the old timeline are dropped, not counted as missed.
    if (leg.started) leg.next = ext;
  }
}

void RtpLegCoverage::settle(Leg& leg, std::int64_t upto) {
  for (; leg.next < upto; ++leg.next) {
    if (!leg.received.test(Bit(leg.next))) ++leg.missed;
  }
}

void RtpLegCoverage::advance(std::int64_t ext) {
  const std::int64_t window_start = ext - (kWindow - 1);
  for (auto& [id, leg] : legs_) {
    if (!leg.started) continue;
    // Slots leaving the window must be judged before their bits are cleared for new ones.
    settle(leg, std::min(highest_ + 1, window_start));
    for (std::int64_t i = std::max(highest_ + 1, window_start); i <= ext; ++i) leg.received.reset(Bit(i));
  }
  highest_ = ext;
}

void RtpLegCoverage::note(std::uint32_t leg_id, std::uint16_t sequence, RtpTimestamp timestamp,
                          std::uint32_t frames_per_packet, RtpTimestamp playout) {
  const auto it = legs_.find(leg_id);
  if (it == legs_.end()) return;
  if (frames_per_packet != 0) frames_per_packet_ = frames_per_packet;
  std::int64_t ext;
  if (!tracking_) {
    ext = kTimelineBase + sequence;
    restart(ext);
    advance(ext);
  } else {
    ext = extend(sequence);
    const std::int64_t d = ext - highest_;
    if (d < -(kWindow - 1) || d > kWindow) {
      restart(ext);
      advance(ext);
    } else if (ext > highest_) {
      advance(ext);
    }
  }
  if (!have_reference_ || ext > reference_ext_) {
    have_reference_ = true;
    reference_ext_ = ext;
    reference_timestamp_ = timestamp;
  }
  Leg& leg = it->second;
  if (!leg.started) {
    leg.started = true;
    leg.next = ext;
    leg.received.set(Bit(ext));
  } else if (ext >= leg.next) {
    // A packet behind next is ignored, its slot being already judged.
    leg.received.set(Bit(ext));
  }
  settleDue(playout);
}

void RtpLegCoverage::resolve(RtpTimestamp playout) {
  if (tracking_ && have_reference_) settleDue(playout);
}

void RtpLegCoverage::settleDue(RtpTimestamp playout) {
  if (frames_per_packet_ == 0) return;
  for (auto& [id, leg] : legs_) {
    if (!leg.started) continue;
    for (; leg.next <= highest_; ++leg.next) {
      // Unsigned wrap also serves slots before the reference: 48 frames, reference 100 at 4800,
      // slot 98 gives 4704.
      const RtpTimestamp expected =
          reference_timestamp_ +
          static_cast<RtpTimestamp>(static_cast<std::uint64_t>(frames_per_packet_) *
                                    static_cast<std::uint64_t>(leg.next - reference_ext_));
      if (!RtpTimestampBefore(expected, playout)) break;
      if (!leg.received.test(Bit(leg.next))) ++leg.missed;
    }
  }
}

}  // namespace orvex
