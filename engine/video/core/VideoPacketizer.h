#pragma once

// Cuts encoded pictures into the RTP packets of their codec's payload format
// (H.264 RFC 6184, H.265 RFC 7798, VC-2 HQ RFC 8450, uncompressed RFC 4175,
// VP8 RFC 7741, VP9 RFC 9628, AV1 RTP payload). One packetizer serves one
// outgoing stream: it owns the sequence numbering, SSRC, payload type and
// the per-stream counters some formats carry. Every packet is a complete RTP
// packet; the last packet of a picture carries the marker. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/core/AnnexB.h"
#include "video/core/Av1Bitstream.h"
#include "video/core/EncodedPicture.h"
#include "video/core/Vc2Syntax.h"

namespace orvex::video {

class VideoPacketizer {
 public:
  using Packet = std::vector<std::uint8_t>;
  // The smallest payload a packetizer aims for; smaller requests are raised.
  static constexpr std::size_t kMinPayload = 200;

  VideoPacketizer(Codec codec, std::uint8_t payload_type, std::uint32_t ssrc, std::size_t max_payload);

  // Appends the picture's packets, all with the given RTP timestamp; false
  // when the picture cannot be carried (unknown codec, a VC-2 picture that
  // cannot be analysed, uncompressed data without pixel groups or too short).
  bool Packetize(const EncodedPicture& picture, std::uint32_t rtp_timestamp, std::vector<Packet>& packets);

  // Takes back the buffers of packets sent, for the packets to come, and
  // empties the list (which keeps its own capacity): a stream whose pictures
  // keep their size then makes its packets without allocating. At most
  // kSparePackets buffers are kept.
  void Recycle(std::vector<Packet>& packets);
  static constexpr std::size_t kSparePackets = 4096;

  std::size_t max_payload() const { return max_payload_; }
  // The counter whose low 16 bits the next packet's sequence number are.
  std::uint32_t sequence() const { return sequence_; }

 private:
  Packet& Begin(std::vector<Packet>& packets, std::uint32_t rtp_timestamp);
  // The high 16 bits of the counter the last begun packet used.
  std::uint16_t ExtendedSequence() const { return static_cast<std::uint16_t>((sequence_ - 1) >> 16); }
  void PacketizeNals(const EncodedPicture& picture, std::uint32_t rtp_timestamp, std::vector<Packet>& packets,
                     bool h265);
  bool PacketizeVc2(const EncodedPicture& picture, std::uint32_t rtp_timestamp, std::vector<Packet>& packets);
  bool PacketizeRaw(const EncodedPicture& picture, std::uint32_t rtp_timestamp, std::vector<Packet>& packets);
  void PacketizeVp8(const EncodedPicture& picture, std::uint32_t rtp_timestamp, std::vector<Packet>& packets);
  void PacketizeVp9(const EncodedPicture& picture, std::uint32_t rtp_timestamp, std::vector<Packet>& packets);
  void PacketizeAv1(const EncodedPicture& picture, std::uint32_t rtp_timestamp, std::vector<Packet>& packets);

  Codec codec_;
  std::uint8_t payload_type_;
  std::uint32_t ssrc_;
  std::size_t max_payload_;
  std::uint32_t sequence_ = 0;
  std::uint32_t vc2_major_version_ = 3;
  std::uint16_t vp8_picture_id_ = 0;
  std::uint16_t vp9_picture_id_ = 0;
  std::uint8_t vp9_tl0_pic_idx_ = 0;
  std::uint32_t vp9_width_ = 0;
  std::uint32_t vp9_height_ = 0;
  std::vector<Packet> spare_;  // buffers of sent packets, reused by Begin
  // One segment of a line of uncompressed video in a packet.
  struct RawSegment {
    std::uint32_t line;
    std::uint64_t offset;
    std::uint64_t length;
  };
  // One OBU as an AV1 packet carries it: a new header, no size field.
  struct Av1Element {
    std::uint8_t header[2];
    std::size_t header_size;
    const std::uint8_t* payload;
    std::size_t payload_size;
    std::size_t size() const { return header_size + payload_size; }
    // Appends the element's bytes [from, from + n).
    void CopyTo(Packet& out, std::size_t from, std::size_t n) const;
  };
  // Working lists of the picture being cut, kept so that cutting allocates nothing.
  std::vector<NalView> nals_;
  std::vector<RawSegment> segments_;
  std::vector<Av1Obu> obus_;
  std::vector<Av1Element> elements_;
  std::vector<vc2::DataUnit> vc2_units_;
  vc2::PictureLayout vc2_layout_;
};

}  // namespace orvex::video
