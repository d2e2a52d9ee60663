#pragma once

// Places a browser's decoded packets on the engine's media clock. The first
// packet is written one margin ahead of the readers (now minus the playout
// delay D), moved later to the next slot boundary so that whole slots keep
// the margin; the placement is re-anchored at most once a second when the
// earliest arrivals would have had a lead outside half to twice the margin
// (plus the slot the boundary may add) or less than the margin while packets
// were dropped as late, and at once when a packet that continues the stream
// would land too far ahead (the anchor was taken on a delayed packet). A
// placement taken on one packet (the first, or one that came far ahead) is
// moved at its first check when that packet came more than a slot after the
// earliest arrivals since: that packet's own delay is not kept.
// Small gaps are filled (concealed, then recovered from the next packet's
// redundancy) as far as the readers have not passed them; packets that would
// land behind the readers or far ahead of them are counted and dropped; whole
// slots reach the caller through emit; after a gap too long to fill the
// decoder starts afresh.
// All positions are 32-bit media-clock frame indexes compared wrap-safe.
// One caller at a time; nothing allocates after construction.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "panel/ArrivalJitter.h"
#include "panel/ReceiveDecoder.h"
#include "panel/SlotAssembler.h"
#include "timing/PtpTime.h"

namespace orvex {

class WebRtcAudioReceiver {
 public:
  struct Options {
    std::uint32_t sampleRate = 48000;
    std::uint32_t slotFrames = 480;
    std::uint32_t minMarginFrames = 96;
    std::uint32_t maxMarginFrames = 2880;
    std::uint32_t startMarginFrames = 960;
    std::uint32_t maxGapFrames = 5760;
    // The grid reference of the receiver that wrote the channel before
    // (SlotAssembler::reference), for one that takes its channel over: the
    // slots go on on that channel's grid of blocks. None: the first packet's
    // position is taken as it is, as a channel's first write is.
    std::optional<std::int64_t> gridReference;
  };
  static constexpr int kDecodeHeadroom = 5760;
  // Packets dropped as late one after another before the placement moves onto
  // their transit.
  static constexpr int kLateRunToPlace = 3;

  explicit WebRtcAudioReceiver(const Options& options);

  // One packet: the RTP timestamp in sampleRate units, the payload without
  // its RTP header, the decoder of its payload type.
  void Receive(const PtpTime& now, std::int64_t arrivalNanoseconds, std::uint32_t delayFrames,
               std::uint32_t timestamp, const std::uint8_t* data, std::size_t length, ReceiveDecoder& decoder,
               SlotSink emit);
  std::uint32_t GuardFrames() const;
  void Reset();

  // The media-clock frame index of a PTP time at this rate.
  static std::uint32_t FrameIndex(const PtpTime& now, std::uint32_t rate);

  const Options& options() const { return options_; }
  const ArrivalJitter& jitter() const { return jitter_; }
  const SlotAssembler& assembler() const { return assembler_; }
  bool anchored() const { return anchored_; }
  std::uint64_t reanchors() const { return reanchors_; }

  // Counters and last values; written by the caller's thread, readable by status readers.
  // trimmedPackets: late packets placed from the readers' position on, the
  // frames the readers had passed cut (they count as placed, not as late).
  std::atomic<std::uint64_t> placedPackets{0}, latePackets{0}, earlyPackets{0}, stalePackets{0}, decodeFailures{0},
      gapFills{0}, filledFrames{0}, droppedGaps{0}, trimmedPackets{0};
  std::atomic<std::uint32_t> marginFrames{0}, spreadFrames{0};
  std::atomic<std::int32_t> leadFrames{0};

 private:
  // The offset from RTP timestamps to write positions that puts a packet of
  // that transit one margin ahead of the readers, on a slot boundary.
  std::int32_t PlacementOffset(std::uint32_t timestamp, std::int32_t transit, std::uint32_t margin,
                               std::uint32_t delayFrames) const;
  // Places from this packet's transit on (the first packet's anchor, or a move
  // before a second of arrivals has been seen); the next check may move the
  // placement onto the earliest of them.
  void PlaceOnPacket(std::uint32_t timestamp, std::int32_t transit, std::uint32_t margin, std::uint32_t delayFrames,
                     std::int64_t arrival);
  // Packets that came behind the readers, dropped or trimmed.
  std::uint64_t LateArrivals() const {
    return latePackets.load(std::memory_order_relaxed) + trimmedPackets.load(std::memory_order_relaxed);
  }
  static void Bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }

  const Options options_;
  const std::uint32_t placementRate_;
  bool anchored_ = false;
  // The placement was taken on one packet's transit (anchorTransit_), not
  // yet checked against a second of arrivals.
  bool onePacketPlacement_ = false;
  std::int32_t anchorTransit_ = 0;
  std::int32_t placementOffset_ = 0;
  std::int64_t lastCheck_ = 0;
  std::int32_t minTransit_ = 0;
  std::uint64_t lateAtCheck_ = 0;
  std::uint64_t reanchors_ = 0;
  // Packets dropped as late since the last one placed.
  int lateRun_ = 0;
  ArrivalJitter jitter_;
  SlotAssembler assembler_;
  bool expectedValid_ = false;
  std::uint32_t expectedTimestamp_ = 0;
  std::uint32_t lastPacketFrames_ = 0;
  std::vector<float> decodeBuffer_;
  std::vector<float> fillBuffer_;
};

}  // namespace orvex
