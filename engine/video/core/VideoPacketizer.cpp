/*
 * Cuts one encoded picture at a time into RTP packets, laid out as the codec's payload format
 * asks. Packetize picks the routine for the codec; each routine opens its packets through Begin,
 * which writes the RTP header and advances the sequence number, and then appends descriptor and
 * payload. The marker goes onto the picture's last packet once the routine is done. Sequence
 * numbers, picture ids, the VC-2 version and the last VP9 size carry over from picture to picture,
 * so pictures must be passed in sending order. Recycle takes used packets back so that Begin can
 * reuse their memory.
 */
#include "video/core/VideoPacketizer.h"

#include <algorithm>
#include <string>

#include "video/core/AnnexB.h"
#include "video/core/Av1Bitstream.h"
#include "video/core/Pgroups.h"
#include "video/core/RtpVideoPayloads.h"
#include "video/core/Vc2Syntax.h"
#include "video/core/VpxBitstream.h"

namespace orvex::video {

namespace {

using namespace rtp;

// Version 2 with no padding, extension or contributing sources.
constexpr std::uint8_t kRtpVersion2 = 0x80;
// What the packetizer puts before a VP8 and a VP9 chunk, and the VP9
// scalability structure it adds to keyframes.
constexpr std::size_t kVp8DescriptorBytes = 4;
// These sizes must equal the bytes PacketizeVp9 pushes, since its chunk limit is worked out from
// them: 1 + 2 + 1 + 1 for the descriptor and 1 + 2 + 2 + 1 + 1 + 1 for the structure.
constexpr std::size_t kVp9DescriptorBytes = 5;
constexpr std::size_t kVp9StructureBytes = 8;

// Network byte order. Bits above the lower 16 are dropped, so callers limit or mask values that
// could be larger.
void Put16(VideoPacketizer::Packet& p, std::uint32_t v) {
  p.push_back(static_cast<std::uint8_t>(v >> 8));
  p.push_back(static_cast<std::uint8_t>(v));
}
void Put32(VideoPacketizer::Packet& p, std::uint32_t v) {
  Put16(p, v >> 16);
  Put16(p, v & 0xFFFF);
}

}  // namespace

// The payload limit is raised to kMinPayload because the routines subtract their descriptor sizes
// from it without checking for a wrap.
VideoPacketizer::VideoPacketizer(Codec codec, std::uint8_t payload_type, std::uint32_t ssrc,
                                 std::size_t max_payload)
    : codec_(codec), payload_type_(payload_type), ssrc_(ssrc), max_payload_(std::max(max_payload, kMinPayload)) {}

// The returned reference points into packets and holds only until the next Begin, which may move
// the vector's elements.
VideoPacketizer::Packet& VideoPacketizer::Begin(std::vector<Packet>& packets, std::uint32_t rtp_timestamp) {
  Packet& p = packets.emplace_back();
  if (!spare_.empty()) {
    // The swap hands the new packet a used buffer, and clear empties it but keeps its capacity.
    p.swap(spare_.back());
    spare_.pop_back();
    p.clear();
  }
  p.reserve(max_payload_ + 28);
  p.push_back(kRtpVersion2);
  // The top bit of this byte is the marker, left clear here and set by Packetize.
  p.push_back(payload_type_ & 0x7F);
  Put16(p, sequence_ & 0xFFFF);
  Put32(p, rtp_timestamp);
  Put32(p, ssrc_);
  // Advanced before the payload is written, so ExtendedSequence, which the VC-2 and raw routines
  // call after Begin, is read with the count already moved on.
  ++sequence_;
  return p;
}

// To be called once the packets are no longer needed, as it empties the list. Buffers beyond
// kSparePackets are freed rather than kept.
void VideoPacketizer::Recycle(std::vector<Packet>& packets) {
  for (Packet& packet : packets) {
    if (spare_.size() >= kSparePackets) break;
    spare_.push_back(std::move(packet));
  }
  packets.clear();
}

bool VideoPacketizer::Packetize(const EncodedPicture& picture, std::uint32_t rtp_timestamp,
                                std::vector<Packet>& packets) {
  const std::size_t before = packets.size();
  switch (codec_) {
    case Codec::kVc2:
      if (!PacketizeVc2(picture, rtp_timestamp, packets)) return false;
      break;
    case Codec::kH264:
      PacketizeNals(picture, rtp_timestamp, packets, false);
      break;
    case Codec::kH265:
      PacketizeNals(picture, rtp_timestamp, packets, true);
      break;
    case Codec::kSt2110Raw:
      if (!PacketizeRaw(picture, rtp_timestamp, packets)) return false;
      break;
    case Codec::kVp8:
      PacketizeVp8(picture, rtp_timestamp, packets);
      break;
    case Codec::kVp9:
      PacketizeVp9(picture, rtp_timestamp, packets);
      break;
    case Codec::kAv1:
      PacketizeAv1(picture, rtp_timestamp, packets);
      break;
    default:
      return false;
  }
  // A picture can yield no packets, for instance an AV1 one with nothing to send. Without the
  // comparison the marker would then land on an earlier picture's packet, or on none at all in an
  // empty list.
  if (packets.size() > before) packets.back()[1] |= kMarker;
  return true;
}

void VideoPacketizer::PacketizeNals(const EncodedPicture& picture, std::uint32_t rtp_timestamp,
                                    std::vector<Packet>& packets, bool h265) {
  const std::size_t header = h265 ? 2 : 1;
  // A fragment carries 2 bytes ahead of its data in H.264 and 3 in H.265, where the NAL header is
  // two bytes long.
  const std::size_t chunk_limit = max_payload_ - (h265 ? 3 : 2);
  SplitAnnexB(picture.data.data(), picture.data.size(), nals_);
  for (const NalView& nal : nals_) {
    // A unit with nothing behind its header is not sent.
    if (nal.size <= header) continue;
    if (nal.size <= max_payload_) {
      Packet& p = Begin(packets, rtp_timestamp);
      p.insert(p.end(), nal.data, nal.data + nal.size);
      continue;
    }
    // The NAL header itself is not copied; its fields travel in the fragment's own header bytes.
    // With a limit of 1200, an H.264 unit of 3000 bytes leaves 2999 to send, as 1198, 1198 and
    // 603. A unit that gets here always needs at least two fragments, so start and end never share
    // a packet.
    for (std::size_t at = header; at < nal.size;) {
      const std::size_t n = std::min(chunk_limit, nal.size - at);
      std::uint8_t flags = 0;
      if (at == header) flags |= kFuStart;
      if (at + n == nal.size) flags |= kFuEnd;
      Packet& p = Begin(packets, rtp_timestamp);
      if (h265) {
        // Keeps the forbidden bit and the top bit of the layer id and replaces the six type bits
        // between them; the real type goes into the third byte.
        p.push_back(static_cast<std::uint8_t>((nal.data[0] & 0x81) | (kH265Fu << 1)));
        p.push_back(nal.data[1]);
        p.push_back(static_cast<std::uint8_t>(flags | ((nal.data[0] >> 1) & 0x3F)));
      } else {
        // Keeps the forbidden bit and the reference importance; the unit's own type moves to the
        // next byte.
        p.push_back(static_cast<std::uint8_t>((nal.data[0] & 0xE0) | kH264FuA));
        p.push_back(static_cast<std::uint8_t>(flags | (nal.data[0] & 0x1F)));
      }
      p.insert(p.end(), nal.data + at, nal.data + at + n);
      at += n;
    }
  }
}

bool VideoPacketizer::PacketizeVc2(const EncodedPicture& picture, std::uint32_t rtp_timestamp,
                                   std::vector<Packet>& packets) {
  auto common = [this](Packet& p, std::uint8_t parse_code) {
    Put16(p, ExtendedSequence());
    p.push_back(0);
    p.push_back(parse_code);
  };
  // Only sequence headers and high-quality pictures are sent; other data units are passed over.
  vc2::SplitDataUnits(picture.data.data(), picture.data.size(), vc2_units_);
  for (const vc2::DataUnit& unit : vc2_units_) {
    if (unit.parse_code == vc2::kParseHighQualityPicture) {
      std::string error;
      vc2::PictureLayout* const layout = &vc2_layout_;
      // The layout is read with the major version of the last sequence header, which may have come
      // with an earlier picture.
      if (!vc2::AnalyzePicture(unit.payload, unit.payload_size, vc2_major_version_, *layout, error)) return false;
      const vc2::TransformParameters& tp = layout->parameters;
      auto fragment_header = [&](Packet& p, std::uint32_t fragment_length, std::uint32_t slices) {
        common(p, kVc2Fragment);
        Put32(p, layout->picture_number);
        Put16(p, tp.slice_prefix_bytes);
        Put16(p, tp.slice_size_scaler);
        Put16(p, fragment_length);
        Put16(p, slices);
      };
      {
        const std::size_t length = layout->slice_data_offset - layout->transform_offset;
        Packet& p = Begin(packets, rtp_timestamp);
        // A slice count of 0 marks the fragment that carries the transform parameters. It goes
        // ahead of the slices, which cannot be decoded without them.
        fragment_header(p, static_cast<std::uint32_t>(length), 0);
        p.insert(p.end(), unit.payload + layout->transform_offset, unit.payload + layout->slice_data_offset);
      }
      const std::size_t count = layout->slice_sizes.size();
      const std::size_t budget = max_payload_ - kVc2SlicesAt;
      const std::uint32_t slices_x = std::max<std::uint32_t>(tp.slices_x, 1);
      // Packs whole slices, as many as fit. The first is taken whatever its size because slices
      // are not split. With a budget of 1200 and slices of 500 bytes each, two share a packet and
      // the third starts the next. The count also stops at 65535, the most its 16-bit field holds.
      for (std::size_t first = 0; first < count;) {
        std::size_t total = layout->slice_sizes[first];
        std::size_t last = first + 1;
        while (last < count && last - first < 65535 && total + layout->slice_sizes[last] <= budget) {
          total += layout->slice_sizes[last++];
        }
        Packet& p = Begin(packets, rtp_timestamp);
        fragment_header(p, static_cast<std::uint32_t>(std::min<std::size_t>(total, 65535)),
                        static_cast<std::uint32_t>(last - first));
        // The position of the first slice in the grid: with 120 slices across, slice 250 is at x
        // 10, y 2.
        Put16(p, static_cast<std::uint32_t>(first % slices_x));
        Put16(p, static_cast<std::uint32_t>(first / slices_x));
        // One copy serves the whole run, as the slices lie back to back in the payload.
        const std::uint8_t* from = unit.payload + layout->slice_offsets[first];
        p.insert(p.end(), from, from + total);
        first = last;
      }
    } else if (unit.parse_code == vc2::kParseSequenceHeader) {
      if (const auto header = vc2::ParseSequenceHeader(unit.payload, unit.payload_size)) {
        // Remembered for the pictures that follow; a header that does not parse leaves the version
        // as it was, and is still sent.
        vc2_major_version_ = header->major_version;
      }
      Packet& p = Begin(packets, rtp_timestamp);
      common(p, vc2::kParseSequenceHeader);
      p.insert(p.end(), unit.payload, unit.payload + unit.payload_size);
    }
  }
  return true;
}

bool VideoPacketizer::PacketizeRaw(const EncodedPicture& picture, std::uint32_t rtp_timestamp,
                                   std::vector<Packet>& packets) {
  const Format& f = picture.format;
  const std::uint64_t line_bytes = PackedLineBytes(f.width, f.sampling, f.bit_depth);
  const std::uint32_t group_bytes = PgroupBytes(f.sampling, f.bit_depth);
  const std::uint32_t group_pixels = PgroupPixels(f.sampling, f.bit_depth);
  // Refuses a format without a pixel group layout and a picture shorter than its lines, which the
  // copy below would otherwise read past.
  if (line_bytes == 0 || group_bytes == 0 || picture.data.size() < line_bytes * f.height) return false;
  std::vector<RawSegment>& segments = segments_;
  std::uint32_t line = 0;
  std::uint64_t offset = 0;
  while (line < f.height) {
    Packet& p = Begin(packets, rtp_timestamp);
    Put16(p, ExtendedSequence());
    std::size_t room = max_payload_ - 2;
    // All line headers of a packet stand before its first sample, so the segments are planned
    // first and written in two passes.
    segments.clear();
    while (line < f.height && room >= group_bytes + kRawLineHeaderBytes) {
      // Segments end on whole pixel groups. For 1920 pixels of 10-bit 4:2:2, with 5-byte groups of
      // 2 pixels and 4800-byte lines, a limit of 1400 leaves 1398 bytes; after a 6-byte line
      // header 278 groups fit, or 1390 bytes. The next packet resumes that line at pixel 556.
      const std::uint64_t length =
          std::min<std::uint64_t>(group_bytes * ((room - kRawLineHeaderBytes) / group_bytes), line_bytes - offset);
      segments.push_back({line, offset, length});
      room -= length + kRawLineHeaderBytes;
      offset += length;
      if (offset >= line_bytes) {
        ++line;
        offset = 0;
      }
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const RawSegment& s = segments[i];
      Put16(p, static_cast<std::uint32_t>(s.length));
      Put16(p, s.line & 0x7FFF);
      const std::uint32_t pixel_offset = static_cast<std::uint32_t>(group_pixels * (s.offset / group_bytes));
      // The top bit says that another line header follows, so the packet's last one leaves it
      // clear.
      Put16(p, (i + 1 < segments.size() ? 0x8000u : 0u) | (pixel_offset & 0x7FFF));
    }
    for (const RawSegment& s : segments) {
      const std::uint8_t* from = picture.data.data() + s.line * line_bytes + s.offset;
      p.insert(p.end(), from, from + s.length);
    }
  }
  return true;
}

void VideoPacketizer::PacketizeVp8(const EncodedPicture& picture, std::uint32_t rtp_timestamp,
                                   std::vector<Packet>& packets) {
  const std::uint16_t id = vp8_picture_id_;
  // The id has 15 bits and wraps from 32767 to 0; all packets of one picture share it.
  vp8_picture_id_ = static_cast<std::uint16_t>((vp8_picture_id_ + 1) % 32768);
  const std::size_t chunk_limit = max_payload_ - kVp8DescriptorBytes;
  const std::vector<std::uint8_t>& data = picture.data;
  std::size_t at = 0;
  // The body runs at least once, so an empty picture still gives one packet that can carry the
  // marker.
  do {
    const std::size_t n = std::min(chunk_limit, data.size() - at);
    Packet& p = Begin(packets, rtp_timestamp);
    p.push_back(at == 0 ? 0x90 : 0x80);  // X, and S on the first packet
    p.push_back(0x80);                   // I: PictureID present
    Put16(p, 0x8000u | id);              // M: 15-bit PictureID
    p.insert(p.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
             data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < data.size());
}

void VideoPacketizer::PacketizeVp9(const EncodedPicture& picture, std::uint32_t rtp_timestamp,
                                   std::vector<Packet>& packets) {
  const std::vector<std::uint8_t>& data = picture.data;
  const bool keyframe = picture.keyframe || Vp9IsKeyframe(data.data(), data.size());
  if (keyframe) {
    // The size in the bitstream goes before the format's. When neither gives one, the size of an
    // earlier keyframe stays in use.
    if (const auto size = Vp9KeyframeSize(data.data(), data.size())) {
      vp9_width_ = size->first;
      vp9_height_ = size->second;
    } else if (picture.format.width != 0 && picture.format.height != 0) {
      vp9_width_ = picture.format.width;
      vp9_height_ = picture.format.height;
    }
  }
  const bool structure = keyframe && vp9_width_ != 0 && vp9_height_ != 0;
  const std::uint16_t id = vp9_picture_id_;
  vp9_picture_id_ = static_cast<std::uint16_t>((vp9_picture_id_ + 1) % 32768);
  const std::uint8_t tl0 = vp9_tl0_pic_idx_++;

  std::size_t at = 0;
  do {
    const bool first = at == 0;
    const bool with_structure = first && structure;
    // Only the first packet of a keyframe gives up room for the structure. With a limit of 1200, a
    // 3000-byte keyframe is cut into 1187, 1195 and 618 bytes, with first descriptor bytes 0xAA,
    // 0xA0 and 0xA4.
    const std::size_t limit = max_payload_ - kVp9DescriptorBytes - (with_structure ? kVp9StructureBytes : 0);
    const std::size_t n = std::min(limit, data.size() - at);
    std::uint8_t descriptor = 0x80 | 0x20;  // I, L
    if (!keyframe) descriptor |= 0x40;      // P
    if (first) descriptor |= 0x08;          // B
    if (at + n == data.size()) descriptor |= 0x04;  // E
    if (with_structure) descriptor |= 0x02;         // V
    Packet& p = Begin(packets, rtp_timestamp);
    p.push_back(descriptor);
    Put16(p, 0x8000u | id);
    p.push_back(0);  // TID 0, U 0, SID 0, D 0
    p.push_back(tl0);
    if (with_structure) {
      p.push_back(0x18);  // N_S 0, Y, G
      Put16(p, vp9_width_);
      Put16(p, vp9_height_);
      p.push_back(1);     // N_G
      p.push_back(0x04);  // TID 0, U 0, R 1
      p.push_back(1);     // P_DIFF
    }
    p.insert(p.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
             data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < data.size());
}

// Copies n bytes of the element from position from, treating the rebuilt header and the payload as
// one run, so a fragment may begin in either.
void VideoPacketizer::Av1Element::CopyTo(Packet& out, std::size_t from, std::size_t n) const {
  for (; n != 0 && from < header_size; --n) out.push_back(header[from++]);
  const std::uint8_t* body = payload + (from - header_size);
  out.insert(out.end(), body, body + n);
}

void VideoPacketizer::PacketizeAv1(const EncodedPicture& picture, std::uint32_t rtp_timestamp,
                                   std::vector<Packet>& packets) {
  std::vector<Av1Obu>& obus = obus_;
  if (!ParseAv1Obus(picture.data.data(), picture.data.size(), obus)) return;
  std::vector<Av1Element>& elements = elements_;
  elements.clear();
  bool sequence_header = false;
  for (const Av1Obu& obu : obus) {
    // Temporal delimiters, tile lists and padding are left out of the RTP stream.
    if (obu.type == kObuTemporalDelimiter || obu.type == kObuTileList || obu.type == kObuPadding) continue;
    Av1Element e{};
    // The has-size bit stays 0, since the element length written in front of it already tells
    // where the unit ends.
    e.header[0] = static_cast<std::uint8_t>((obu.type << 3) | (obu.has_extension ? 0x04 : 0));
    e.header_size = 1;
    if (obu.has_extension) e.header[e.header_size++] = obu.extension;
    e.payload = obu.payload;
    e.payload_size = obu.size;
    elements.push_back(e);
    sequence_header |= obu.type == kObuSequenceHeader;
  }
  if (elements.empty()) return;

  const std::size_t budget = max_payload_ - 1;
  std::size_t current = packets.size();
  // The N bit announces a new coded video sequence, so it needs both a keyframe and a sequence
  // header in this picture. The element count stays 0, which means that every element is preceded
  // by its length.
  Begin(packets, rtp_timestamp).push_back(picture.keyframe && sequence_header ? kAv1N : 0x00);
  const std::size_t header_at = kHeaderBytes;
  std::size_t used = 0;
  std::uint8_t length[kMaxLeb128Bytes];
  for (const Av1Element& e : elements) {
    for (std::size_t p = 0; p < e.size();) {
      std::size_t room = budget - used;
      // Two bytes or fewer would hold hardly more than a length, so the element starts in a new
      // packet.
      if (room <= 2) {
        current = packets.size();
        Begin(packets, rtp_timestamp).push_back(0x00);
        used = 0;
        room = budget;
      }
      // Reserves the length bytes that the whole room would need, which is enough for any smaller
      // n. This can leave a byte unused: a room of 128 reserves 2, so n is 126 and its length
      // takes only 1.
      const std::size_t n = std::min(room - WriteLeb128(room, length), e.size() - p);
      const std::size_t length_bytes = WriteLeb128(n, length);
      Packet& packet = packets[current];
      packet.insert(packet.end(), length, length + length_bytes);
      e.CopyTo(packet, p, n);
      p += n;
      if (p < e.size()) {
        // Y on this packet and Z on the next mark one element running across both. With a limit of
        // 1200, an element of 2000 bytes puts 1197 here and 803 in the next packet, where 394
        // bytes remain for the elements after it.
        packets[current][header_at] |= kAv1Y;
        current = packets.size();
        Begin(packets, rtp_timestamp).push_back(kAv1Z);
        used = 0;
      } else {
        used += length_bytes + n;
      }
    }
  }
}

}  // namespace orvex::video
