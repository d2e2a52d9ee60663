#pragma once

// Rebuilds whole encoded pictures from the RTP packets of one received
// stream, for every payload format the packetizer sends and the packet types
// other senders add (aggregation packets, flexible-mode VP9, AV1 elements
// without length). A picture completes on its marker, or on the first packet
// of the next timestamp when the marker was lost. Sequence gaps (within one
// SSRC: a sender started again numbers afresh, and its pictures wait for its
// keyframe) damage the open picture. A packet that comes before the ones
// sent ahead of it waits, within 32 places, until they come (networks
// reorder packets) or until packets of two later pictures have come, when
// the missing ones count as lost; a repeated packet, or one arriving after
// later ones were taken, is dropped; damaged pictures are dropped and, for
// the inter-coded codecs, so is everything up to the next keyframe. RTCP that the sender puts on the
// RTP port is skipped, uncounted. A picture's format is the stream's, with
// the size and colour format the last VP8, VP9 or AV1 keyframe announced.
// Not thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/core/EncodedPicture.h"
#include "video/core/VpxBitstream.h"

namespace orvex::video {

class VideoDepacketizer {
 public:
  // Bytes one picture may gather before it is dropped as damaged: a sender
  // that never sets the marker must not grow the buffer without end.
  // Generous for uncompressed 8K 4:4:4 at 10 bits.
  static constexpr std::size_t kMaxPictureBytes = 256u << 20;
  // How far behind the newest a packet may arrive and still be taken for a
  // late or repeated one (dropped) rather than a sender numbering afresh.
  static constexpr std::uint16_t kMaxMisorder = 100;
  // How far ahead of the next one due a packet may arrive and wait for the
  // packets before it; further ahead, those count as lost at once.
  static constexpr std::uint16_t kReorderPackets = 32;

  VideoDepacketizer(Codec codec, const Format& format, std::size_t max_picture_bytes = kMaxPictureBytes);

  // True when a picture was completed into out; after false, out is not to
  // be used. A packet that fills a gap can complete several pictures that
  // waited behind it: the first comes out here, the others from Next.
  bool Push(const std::uint8_t* packet, std::size_t size, EncodedPicture& out);
  // The next picture the last Push completed besides the one it gave; false
  // when there is none. An owner takes them all before its next Push.
  bool Next(EncodedPicture& out);

  const Format& format() const { return format_; }
  std::uint64_t packets_received() const { return packets_received_; }
  std::uint64_t packets_lost() const { return packets_lost_; }
  std::uint64_t pictures_completed() const { return pictures_completed_; }
  std::uint64_t pictures_dropped() const { return pictures_dropped_; }
  std::uint64_t packets_malformed() const { return packets_malformed_; }
  // Repeated packets and packets that came after later ones, dropped.
  std::uint64_t packets_late() const { return packets_late_; }

 private:
  struct Header {
    std::size_t length = 0;  // of the RTP header, extension included
    std::size_t end = 0;     // where the payload ends, before any padding
    bool marker = false;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
  };
  // A packet that came ahead of its turn; its buffer is kept for the next.
  struct Held {
    bool used = false;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::vector<std::uint8_t> bytes;
  };
  static constexpr std::size_t kReadyPictures = 4;

  static bool Parse(const std::uint8_t* packet, std::size_t size, Header& header);
  // Takes the packet in its turn, holds it for its turn, or drops it.
  void Order(const std::uint8_t* packet, std::size_t size, const Header& header);
  // One packet in its turn: gaps counted, the payload gathered, a picture
  // finished into the ready ones.
  void Take(const std::uint8_t* packet, const Header& header);
  void TakeSlot(Held& slot);
  // The waiting packets that follow on from the last one taken.
  void TakeHeldInOrder();
  // Every waiting packet, in order, the gaps between them counted lost.
  void TakeHeld();
  bool HeldPastAPicture() const;
  EncodedPicture* ReadySlot();
  // Completes the open picture into the next free place: the caller's
  // picture, or the ready ones after it.
  void FinishInto();
  bool Finish(EncodedPicture& out);
  void Reset();
  void PushH264(const std::uint8_t* payload, std::size_t n);
  void PushH265(const std::uint8_t* payload, std::size_t n);
  void PushVc2(const std::uint8_t* payload, std::size_t n);
  void PushRaw(const std::uint8_t* payload, std::size_t n);
  void PushVp8(const std::uint8_t* payload, std::size_t n);
  void PushVp9(const std::uint8_t* payload, std::size_t n);
  void PushAv1(const std::uint8_t* payload, std::size_t n);
  void FinishAv1Element();
  void AppendNal(const std::uint8_t* nal, std::size_t n);
  // Aggregated units from offset, each behind its 16-bit size.
  void PushAggregate(const std::uint8_t* payload, std::size_t n, std::size_t offset);
  void Malformed(bool damaging);
  // Appends to buffer_ unless that would pass the picture bound.
  void Append(const std::uint8_t* bytes, std::size_t n);
  std::size_t PictureBytes() const;
  bool InterCoded() const;

  Codec codec_;
  Format format_;
  // Of the last VP8, VP9 or AV1 keyframe that gave one (8-bit 4:2:0 before).
  PictureColour coded_colour_;
  std::size_t max_picture_bytes_;
  std::uint64_t packets_received_ = 0;
  std::uint64_t packets_lost_ = 0;
  std::uint64_t pictures_completed_ = 0;
  std::uint64_t pictures_dropped_ = 0;
  std::uint64_t packets_malformed_ = 0;
  std::uint64_t packets_late_ = 0;
  bool have_last_sequence_ = false;
  std::uint16_t last_sequence_ = 0;
  std::uint32_t last_ssrc_ = 0;  // of the packet last_sequence_ numbers
  bool picture_open_ = false;
  std::uint32_t picture_timestamp_ = 0;
  bool damaged_ = false;
  bool awaiting_keyframe_ = true;
  std::vector<std::uint8_t> buffer_;
  bool started_ = false;
  std::vector<std::uint8_t> vc2_sequence_header_;
  std::uint32_t vc2_picture_number_ = 0;
  std::vector<std::uint8_t> vc2_transform_parameters_;
  std::vector<std::uint8_t> vc2_slices_;
  bool vc2_have_transform_parameters_ = false;
  std::uint64_t raw_line_bytes_ = 0;
  bool raw_data_seen_ = false;
  std::vector<std::uint8_t> av1_element_;
  bool av1_fragment_pending_ = false;
  std::array<Held, kReorderPackets> held_;
  std::size_t held_count_ = 0;
  // Pictures completed and not yet handed out, oldest first.
  std::array<EncodedPicture, kReadyPictures> ready_;
  std::size_t ready_first_ = 0;
  std::size_t ready_count_ = 0;
  // The picture Push was given, while it runs, and whether a picture went into it.
  EncodedPicture* direct_ = nullptr;
  bool direct_filled_ = false;
};

}  // namespace orvex::video
