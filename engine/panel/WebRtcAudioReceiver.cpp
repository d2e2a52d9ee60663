#include "panel/WebRtcAudioReceiver.h"

#include <algorithm>

#include "timing/RtpTimestamp.h"

namespace orvex {

namespace {

std::int32_t Signed(std::uint32_t value) { return static_cast<std::int32_t>(value); }

// How far a lies past b on the 32-bit circle of transits and offsets: a
// browser's timestamps start anywhere, so a transit may lie on either side
// of 2^31 and two of them are compared by their difference only.
std::int32_t Past(std::int32_t a, std::int32_t b) {
  return Signed(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

std::uint32_t ClampedStart(const WebRtcAudioReceiver::Options& options) {
  const std::uint32_t maximum = std::max(options.minMarginFrames, options.maxMarginFrames);
  return std::clamp(options.startMarginFrames, options.minMarginFrames, maximum);
}

}  // namespace

WebRtcAudioReceiver::WebRtcAudioReceiver(const Options& options)
    : options_(options),
      placementRate_(options.sampleRate),
      jitter_(options.minMarginFrames, std::max(options.minMarginFrames, options.maxMarginFrames),
              ClampedStart(options)),
      assembler_(options.slotFrames, options.gridReference),
      decodeBuffer_(static_cast<std::size_t>(options.maxGapFrames) + kDecodeHeadroom, 0.0f),
      fillBuffer_(options.maxGapFrames, 0.0f) {}

std::uint32_t WebRtcAudioReceiver::FrameIndex(const PtpTime& now, std::uint32_t rate) {
  if (rate == 0) return 0;
  return orvex::MediaClockIndex(now, rate);
}

std::uint32_t WebRtcAudioReceiver::GuardFrames() const {
  const std::uint32_t last = lastPacketFrames_ == 0 ? options_.slotFrames : lastPacketFrames_;
  const std::uint32_t shortBy = last < options_.slotFrames ? options_.slotFrames - last : 0;
  return options_.sampleRate / 1000 + shortBy;
}

std::int32_t WebRtcAudioReceiver::PlacementOffset(std::uint32_t timestamp, std::int32_t transit, std::uint32_t margin,
                                                  std::uint32_t delayFrames) const {
  // A packet that straddles two slots leaves its tail in the open slot until
  // the next packet completes it: placed off the slot grid, every slot would
  // reach the readers up to a slot later than the margin allows, and a packet
  // arriving on time would lose its tail. The packet one margin ahead moves
  // later to the next slot boundary, so that the margin holds for whole slots.
  const std::uint32_t offset = static_cast<std::uint32_t>(transit) + margin - delayFrames;
  const std::uint32_t slot = assembler_.slotFrames();
  const std::uint32_t phase = assembler_.PhaseOf(timestamp + offset);
  return Signed(phase == 0 ? offset : offset + (slot - phase));
}

void WebRtcAudioReceiver::PlaceOnPacket(std::uint32_t timestamp, std::int32_t transit, std::uint32_t margin,
                                        std::uint32_t delayFrames, std::int64_t arrival) {
  placementOffset_ = PlacementOffset(timestamp, transit, margin, delayFrames);
  onePacketPlacement_ = true;
  anchorTransit_ = transit;
  lastCheck_ = arrival;
  minTransit_ = transit;
  lateAtCheck_ = LateArrivals();
  lateRun_ = 0;
}

void WebRtcAudioReceiver::Reset() {
  anchored_ = false;
  onePacketPlacement_ = false;
  lastCheck_ = 0;
  reanchors_ = 0;
  lateRun_ = 0;
  assembler_.Reset();
  expectedValid_ = false;
  lastPacketFrames_ = 0;
}

void WebRtcAudioReceiver::Receive(const PtpTime& now, std::int64_t arrival, std::uint32_t delayFrames,
                                  std::uint32_t timestamp, const std::uint8_t* data, std::size_t length,
                                  ReceiveDecoder& decoder, SlotSink emit) {
  const std::uint32_t nowFrames = FrameIndex(now, options_.sampleRate);
  jitter_.Observe(Signed(nowFrames - timestamp), arrival);

  const std::uint32_t margin = jitter_.MarginFrames(GuardFrames());
  marginFrames.store(margin, std::memory_order_relaxed);
  spreadFrames.store(jitter_.SpreadFrames(), std::memory_order_relaxed);

  std::int32_t gap = 0;
  if (expectedValid_) {
    gap = Signed(timestamp - expectedTimestamp_);
    if (gap < 0) {
      Bump(stalePackets);
      return;
    }
  }

  const std::uint32_t placementNow = FrameIndex(now, placementRate_);
  const std::int32_t transit = Signed(placementNow - timestamp);
  if (!anchored_) {
    anchored_ = true;
    PlaceOnPacket(timestamp, transit, margin, delayFrames, arrival);
  } else {
    if (Past(transit, minTransit_) < 0) minTransit_ = transit;
    if (arrival - lastCheck_ >= 1'000'000'000) {
      // The placement's move to a slot boundary adds up to a slot to the lead.
      const std::int64_t lead = static_cast<std::int64_t>(Past(placementOffset_, minTransit_)) + delayFrames;
      // Packets dropped as late since the last check while even the earliest
      // arrivals had less than the margin: the placement lags the margin
      // (their transit rose, or the margin rose less than twofold) and would
      // go on dropping packets the margin allows for.
      const std::uint64_t late = LateArrivals();
      const bool lagging = late != lateAtCheck_ && lead < static_cast<std::int64_t>(margin);
      // A placement taken on one packet's transit (a call's first packet, or
      // one that came far ahead) keeps whatever that packet was delayed by,
      // as when a call's first packets arrive in one backlog: its lead rises
      // by that delay while the backlog's spread raises the margin, so the
      // band above need not catch it. The first check moves it onto the
      // earliest arrivals when that packet came more than a slot after them.
      const bool delayedAnchor =
          onePacketPlacement_ && Past(anchorTransit_, minTransit_) > static_cast<std::int32_t>(assembler_.slotFrames());
      if (lead < static_cast<std::int64_t>(margin / 2) ||
          lead > 2 * static_cast<std::int64_t>(margin) + assembler_.slotFrames() || lagging || delayedAnchor) {
        placementOffset_ = PlacementOffset(timestamp, minTransit_, margin, delayFrames);
        ++reanchors_;
      }
      onePacketPlacement_ = false;
      lateAtCheck_ = late;
      lastCheck_ = arrival;
      minTransit_ = transit;
    }
  }

  const std::uint32_t write = timestamp + static_cast<std::uint32_t>(placementOffset_);
  const std::int32_t lead = Signed(write - (nowFrames - delayFrames));
  leadFrames.store(lead, std::memory_order_relaxed);
  // Far ahead of the readers: dropped before it can move the expected
  // timestamp or discard the open slot, so that one wild timestamp does not
  // make every following packet stale.
  if (static_cast<std::int64_t>(lead) > static_cast<std::int64_t>(delayFrames) + 2 * options_.maxMarginFrames) {
    Bump(earlyPackets);
    // A packet that continues the stream and still comes this far ahead
    // means the anchor was taken on a delayed packet, as when a call's first
    // packets arrive in one backlog: the placement moves to this packet's
    // transit at once, so the packets after it are placed instead of being
    // dropped until the next check. A wild timestamp (a jump larger than any
    // filled gap) leaves the placement alone.
    if (gap <= static_cast<std::int64_t>(options_.maxGapFrames)) {
      PlaceOnPacket(timestamp, transit, margin, delayFrames, arrival);
      ++reanchors_;
    }
    return;
  }

  if (gap > 0) {
    const auto g = static_cast<std::uint32_t>(gap);
    if (g > options_.maxGapFrames || lastPacketFrames_ == 0) {
      // Nothing fills the gap: the stream starts again at this packet, and the
      // decoder with it (a talker whose audio comes back after a cut would
      // otherwise be heard first with the last few milliseconds before it).
      Bump(droppedGaps);
      assembler_.Reset();
      decoder.Reset();
    } else {
      const std::uint32_t recovered = std::min(g, lastPacketFrames_);
      int concealed = 0;
      if (g > recovered) concealed = std::max(0, decoder.Conceal(fillBuffer_.data(), static_cast<int>(g - recovered)));
      const int rebuilt = std::max(
          0, decoder.Recover(data, length, fillBuffer_.data() + concealed, static_cast<int>(recovered)));
      const auto filled = static_cast<std::uint32_t>(concealed + rebuilt);
      Bump(gapFills);
      Bump(filledFrames, filled);
      // The filler's frames behind the readers are dropped; those still
      // ahead of them are written, so that a gap closed by a late packet
      // leaves silence only where the readers have already been.
      const std::uint32_t behind =
          static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(gap) - lead, 0, gap));
      if (filled > behind) assembler_.Add(write - g + behind, fillBuffer_.data() + behind, filled - behind, emit);
    }
  }

  const int decoded = decoder.Decode(data, length, decodeBuffer_.data(), static_cast<int>(decodeBuffer_.size()));
  if (decoded <= 0) {
    Bump(decodeFailures);
    expectedTimestamp_ = timestamp;
    expectedValid_ = true;
    return;
  }
  expectedTimestamp_ = timestamp + static_cast<std::uint32_t>(decoded);
  expectedValid_ = true;
  lastPacketFrames_ = static_cast<std::uint32_t>(decoded);

  if (lead < 0) {
    // Behind the readers by less than the margin and than the packet itself:
    // the frames the readers have passed are cut and the rest is placed, so
    // that a packet a little late loses only what nobody can hear any more.
    jitter_.NoteLate();
    const auto behind = static_cast<std::uint32_t>(-static_cast<std::int64_t>(lead));
    if (behind < static_cast<std::uint32_t>(decoded) && behind <= margin) {
      assembler_.Add(write + behind, decodeBuffer_.data() + behind, static_cast<std::size_t>(decoded) - behind, emit);
      Bump(trimmedPackets);
      Bump(placedPackets);
      lateRun_ = 0;
    } else {
      Bump(latePackets);
      // Packet after packet too late to place: their transit rose and stays
      // (a sender held up, a longer path). The placement moves onto it now,
      // as for a backlog far ahead, instead of dropping a talker's every
      // packet until the next check, up to a second of speech.
      if (++lateRun_ >= kLateRunToPlace) {
        PlaceOnPacket(timestamp, transit, jitter_.MarginFrames(GuardFrames()), delayFrames, arrival);
        ++reanchors_;
      }
    }
  } else {
    assembler_.Add(write, decodeBuffer_.data(), static_cast<std::size_t>(decoded), emit);
    Bump(placedPackets);
    lateRun_ = 0;
  }
}

}  // namespace orvex
