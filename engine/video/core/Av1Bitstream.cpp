/*
 * Splits AV1 temporal units into OBUs, rewrites them, and reads enough of the sequence header to
 * give picture size, sampling, depth and the av1C record. ParseAv1Obus is the base of the
 * functions that take a whole temporal unit: it lists views into the caller's bytes, which must
 * stay alive while the list is used. Sequence header payloads then go through
 * ParseAv1SequenceHeader, a bit reader that must consume fields in exact bitstream order, even
 * those it discards. OBUs are written back through AppendAv1Obu. The functions share no state, and
 * malformed input ends in false, an empty result or, when stripping, an unchanged copy.
 */
#include "video/core/Av1Bitstream.h"

#include "video/core/HeaderBitReader.h"

namespace orvex::video {

namespace av1 {

using BitReader = HeaderBitReader;

// Masks for the OBU header byte, whose type sits in bits 3 to 6. For example 0x0A is type 1
// (sequence header) with a size field and no extension.
constexpr std::uint8_t kObuHeaderForbidden = 0x80;
constexpr std::uint8_t kObuHeaderExtension = 0x04;
constexpr std::uint8_t kObuHeaderSizeField = 0x02;

// Which bits are present depends on seq_profile and on flags read earlier, so the order of the
// reads is fixed. False means the data ran out.
bool ReadColorConfig(BitReader& bits, Av1SequenceHeader& header) {
  if (!bits.Flag(header.high_bitdepth)) return false;
  // The flag is read only when profile and depth call for it; otherwise no such bit is in the
  // stream and twelve_bit stays false. The same holds for mono_chrome, which profile 1 does not
  // carry.
  if (header.seq_profile == 2 && header.high_bitdepth && !bits.Flag(header.twelve_bit)) return false;
  if (header.seq_profile != 1 && !bits.Flag(header.mono_chrome)) return false;
  bool description = false;
  if (!bits.Flag(description)) return false;
  // These defaults keep the sRGB test below false when the stream carries no colour description.
  std::uint32_t primaries = 2, transfer = 2, matrix = 2;
  if (description && (!bits.Read(8, primaries) || !bits.Read(8, transfer) || !bits.Read(8, matrix))) return false;
  std::uint32_t value = 0;
  if (header.mono_chrome) {
    if (!bits.Read(1, value)) return false;  // color_range
    header.subsampling_x = header.subsampling_y = true;
    header.chroma_sample_position = 0;
    return true;
  }
  // This combination implies 4:4:4 and has no color_range bit, so it must be tested before that
  // bit is read.
  if (primaries == 1 && transfer == 13 && matrix == 0) {  // sRGB
    header.subsampling_x = header.subsampling_y = false;
    return true;
  }
  if (!bits.Read(1, value)) return false;  // color_range
  if (header.seq_profile == 0) {
    header.subsampling_x = header.subsampling_y = true;
  } else if (header.seq_profile == 1) {
    header.subsampling_x = header.subsampling_y = false;
  } else if (header.twelve_bit) {
    // Only 12-bit profile 2 spells out its subsampling, and the vertical flag follows only when
    // the horizontal one is set. Profile 2 at lower depths is 4:2:2 by definition.
    if (!bits.Flag(header.subsampling_x)) return false;
    if (header.subsampling_x && !bits.Flag(header.subsampling_y)) return false;
  } else {
    header.subsampling_x = true;
    header.subsampling_y = false;
  }
  // The sample position is coded for 4:2:0 alone; for other samplings it keeps its default of 0.
  if (header.subsampling_x && header.subsampling_y) {
    if (!bits.Read(2, value)) return false;
    header.chroma_sample_position = static_cast<std::uint8_t>(value);
  }
  return true;
}

}  // namespace av1

// Seven bits a byte, lowest group first, with the top bit set while more follow: AC 02 gives 0x2C
// + (2 << 7) = 300, length 2. On failure length is 0 and value must not be used.
bool ReadLeb128(const std::uint8_t* data, std::size_t size, std::uint64_t& value, std::size_t& length) {
  value = 0;
  length = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    if (data == nullptr || k >= size) return false;
    value |= std::uint64_t{data[k] & 0x7Fu} << (7 * k);
    if ((data[k] & 0x80) == 0) {
      length = k + 1;
      return true;
    }
  }
  value = 0;
  return false;
}

// The loop tests at its end, so 0 still writes one byte; 300 writes AC 02. A full 64-bit value
// takes 10 bytes, while ReadLeb128 accepts only 8, which covers values below 2^56.
std::size_t WriteLeb128(std::uint64_t value, std::uint8_t* out) {
  std::size_t n = 0;
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out[n++] = byte;
  } while (value != 0);
  return n;
}

bool ParseAv1Obus(const std::uint8_t* data, std::size_t size, std::vector<Av1Obu>& obus) {
  obus.clear();
  if (data == nullptr || size == 0) return false;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t header = data[at++];
    if ((header & av1::kObuHeaderForbidden) != 0) return false;
    Av1Obu obu;
    obu.type = (header >> 3) & 0x0F;
    obu.has_extension = (header & av1::kObuHeaderExtension) != 0;
    if (obu.has_extension) {
      if (at >= size) return false;
      obu.extension = data[at++];
    }
    // Without a size field the payload runs to the end of the data, so such an OBU can only be the
    // last one.
    std::size_t payload_size = size - at;
    if ((header & av1::kObuHeaderSizeField) != 0) {
      std::uint64_t value = 0;
      std::size_t length = 0;
      if (!ReadLeb128(data + at, size - at, value, length)) return false;
      at += length;
      // Compared with the bytes left rather than added to at, so a huge size cannot wrap around.
      // It also makes the narrowing cast below lossless.
      if (value > size - at) return false;
      payload_size = static_cast<std::size_t>(value);
    }
    obu.payload = data + at;
    obu.size = payload_size;
    obus.push_back(obu);
    at += payload_size;
  }
  return !obus.empty();
}

void AppendAv1Obu(std::vector<std::uint8_t>& out, std::uint8_t header, const std::uint8_t* extension,
                  const std::uint8_t* payload, std::size_t size) {
  // The size bit is forced on because a size is always written below, whatever the caller's header
  // said.
  out.push_back(header | av1::kObuHeaderSizeField);
  if ((header & av1::kObuHeaderExtension) != 0 && extension != nullptr) out.push_back(*extension);
  std::uint8_t length[kMaxLeb128Bytes];
  out.insert(out.end(), length, length + WriteLeb128(size, length));
  if (size != 0) out.insert(out.end(), payload, payload + size);
}

std::vector<std::uint8_t> Av1StripTemporalDelimiters(const std::uint8_t* data, std::size_t size) {
  std::vector<Av1Obu> obus;
  if (!ParseAv1Obus(data, size, obus)) {
    return data == nullptr ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(data, data + size);
  }
  std::vector<std::uint8_t> out;
  // Only a first guess: an OBU that arrived without a size field gains one, so the output can grow
  // past the input.
  out.reserve(size);
  for (const Av1Obu& obu : obus) {
    if (obu.type == kObuTemporalDelimiter || obu.type == kObuPadding) continue;
    // Rebuilt from the parsed fields, so the reserved low bit is dropped and AppendAv1Obu adds the
    // size bit. A frame OBU (type 6) becomes 0x30 here and 0x32 in the output.
    const std::uint8_t header = static_cast<std::uint8_t>(obu.type << 3) | (obu.has_extension ? 0x04 : 0);
    AppendAv1Obu(out, header, &obu.extension, obu.payload, obu.size);
  }
  return out;
}

// Walks the header bit by bit; value receives fields that are read only to move past them. Running
// out of bits at any step gives nullopt, never a half-filled header.
std::optional<Av1SequenceHeader> ParseAv1SequenceHeader(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return std::nullopt;
  av1::BitReader bits(data, size);
  Av1SequenceHeader header;
  std::uint32_t value = 0;
  bool still = false;
  if (!bits.Read(3, header.seq_profile) || header.seq_profile > 2) return std::nullopt;
  if (!bits.Flag(still) || !bits.Flag(header.reduced_still_picture_header)) return std::nullopt;
  // A reduced still picture header carries a single level and no tier, timing or operating points,
  // so seq_tier_0 stays 0.
  if (header.reduced_still_picture_header) {
    if (!bits.Read(5, header.seq_level_idx_0)) return std::nullopt;
  } else {
    bool timing = false, decoder_model = false, display_delay = false;
    std::uint32_t buffer_delay_length_minus_1 = 0;
    if (!bits.Flag(timing)) return std::nullopt;
    if (timing) {
      bool equal_interval = false;
      if (!bits.Read(32, value) || !bits.Read(32, value) || !bits.Flag(equal_interval)) return std::nullopt;
      if (equal_interval && !bits.Uvlc()) return std::nullopt;
      if (!bits.Flag(decoder_model)) return std::nullopt;
      // The first field is kept because it sets the length of the delay fields of each operating
      // point below; the rest is skipped.
      if (decoder_model && (!bits.Read(5, buffer_delay_length_minus_1) || !bits.Read(32, value) ||
                            !bits.Read(5, value) || !bits.Read(5, value))) {
        return std::nullopt;
      }
    }
    std::uint32_t points_minus_1 = 0;
    if (!bits.Flag(display_delay) || !bits.Read(5, points_minus_1)) return std::nullopt;
    // The count is stored minus one, so the loop runs 1 to 32 times. Every point must be read to
    // reach the fields behind it, though only the first one's level and tier are kept.
    for (std::uint32_t i = 0; i <= points_minus_1; ++i) {
      std::uint32_t level = 0, tier = 0;
      if (!bits.Read(12, value) || !bits.Read(5, level)) return std::nullopt;
      // Levels up to 7 have no tier bit, and their tier is 0.
      if (level > 7 && !bits.Read(1, tier)) return std::nullopt;
      if (decoder_model) {
        bool present = false;
        if (!bits.Flag(present)) return std::nullopt;
        if (present) {
          // Two delays of equal length, skipped together in pieces of at most 16 bits. With
          // buffer_delay_length_minus_1 = 9, n is 20 and the loop reads 16, then 4; the largest n
          // is 64.
          const unsigned n = 2 * (buffer_delay_length_minus_1 + 1);
          for (unsigned b = 0; b < n; b += 16) {
            if (!bits.Read(n - b < 16 ? n - b : 16, value)) return std::nullopt;
          }
          if (!bits.Read(1, value)) return std::nullopt;
        }
      }
      if (display_delay) {
        bool present = false;
        if (!bits.Flag(present)) return std::nullopt;
        if (present && !bits.Read(4, value)) return std::nullopt;
      }
      if (i == 0) {
        header.seq_level_idx_0 = level;
        header.seq_tier_0 = tier;
      }
    }
  }
  std::uint32_t width_bits = 0, height_bits = 0, width_minus_1 = 0, height_minus_1 = 0;
  // The first two fields give the bit lengths, less one, of the next two. For a width of 1920,
  // width_bits may be 10, and the 11 bits that follow hold 1919.
  if (!bits.Read(4, width_bits) || !bits.Read(4, height_bits) || !bits.Read(width_bits + 1, width_minus_1) ||
      !bits.Read(height_bits + 1, height_minus_1)) {
    return std::nullopt;
  }
  header.max_frame_width = width_minus_1 + 1;
  header.max_frame_height = height_minus_1 + 1;
  bool flag = false;
  if (!header.reduced_still_picture_header) {
    if (!bits.Flag(flag)) return std::nullopt;  // frame_id_numbers_present_flag
    if (flag && !bits.Read(7, value)) return std::nullopt;
  }
  if (!bits.Read(3, value)) return std::nullopt;  // 128x128 superblock, filter intra, intra edge filter
  if (!header.reduced_still_picture_header) {
    bool order_hint = false;
    if (!bits.Read(4, value) || !bits.Flag(order_hint)) return std::nullopt;
    if (order_hint && !bits.Read(2, value)) return std::nullopt;  // jnt_comp, ref_frame_mvs
    bool choose = false;
    std::uint32_t screen_content = 2;  // SELECT_SCREEN_CONTENT_TOOLS
    if (!bits.Flag(choose)) return std::nullopt;
    // Reading the bit replaces the default of 2. Left at 2, or read as 1, it means the motion
    // vector choice follows; read as 0, that choice is absent from the stream.
    if (!choose && !bits.Read(1, screen_content)) return std::nullopt;
    if (screen_content > 0) {
      bool choose_mv = false;
      if (!bits.Flag(choose_mv)) return std::nullopt;
      if (!choose_mv && !bits.Read(1, value)) return std::nullopt;
    }
    if (order_hint && !bits.Read(3, value)) return std::nullopt;
  }
  if (!bits.Read(3, value)) return std::nullopt;  // superres, cdef, restoration
  if (!av1::ReadColorConfig(bits, header)) return std::nullopt;
  return header;
}

bool Av1IsKeyframe(const std::uint8_t* data, std::size_t size) {
  std::vector<Av1Obu> obus;
  if (data == nullptr || !ParseAv1Obus(data, size, obus)) return false;
  bool has_sequence_header = false;
  // A first pass over all OBUs, so a unit without a sequence header is refused before any frame is
  // looked at.
  for (const Av1Obu& obu : obus) has_sequence_header |= obu.type == kObuSequenceHeader;
  if (!has_sequence_header) return false;
  bool still = false;
  for (const Av1Obu& obu : obus) {
    if (obu.type == kObuSequenceHeader) {
      const auto header = ParseAv1SequenceHeader(obu.payload, obu.size);
      // The latest sequence header ahead of the frame decides; one that does not parse counts as
      // not still.
      still = header && header->reduced_still_picture_header;
    } else if (obu.type == kObuFrameHeader || obu.type == kObuFrame) {
      // show_existing_frame 0 and frame_type KEY_FRAME leave the top three bits clear.
      return still || (obu.size != 0 && obu.payload[0] < 0x20);
    }
  }
  return false;
}

namespace {

// The sequence header a keyframe carries; none when it is no keyframe, holds
// none, or the first it holds does not read.
std::optional<Av1SequenceHeader> KeyframeSequenceHeader(const std::uint8_t* data, std::size_t size) {
  if (!Av1IsKeyframe(data, size)) return std::nullopt;
  std::vector<Av1Obu> obus;
  // The result needs no check: Av1IsKeyframe has just parsed the same bytes successfully.
  ParseAv1Obus(data, size, obus);
  for (const Av1Obu& obu : obus)
    if (obu.type == kObuSequenceHeader) return ParseAv1SequenceHeader(obu.payload, obu.size);
  return std::nullopt;
}

}  // namespace

std::optional<PictureSize> Av1KeyframeSize(const std::uint8_t* data, std::size_t size) {
  const auto header = KeyframeSequenceHeader(data, size);
  if (!header) return std::nullopt;
  // This is the sequence's maximum size; a frame header may code a smaller picture.
  return PictureSize{header->max_frame_width, header->max_frame_height};
}

std::optional<PictureColour> Av1KeyframeColour(const std::uint8_t* data, std::size_t size) {
  const auto header = KeyframeSequenceHeader(data, size);
  if (!header) return std::nullopt;
  PictureColour colour;
  colour.bit_depth = !header->high_bitdepth ? 8 : header->twelve_bit ? 12 : 10;
  // Horizontal subsampling alone is 4:2:2, none is 4:4:4.
  colour.sampling = header->mono_chrome || (header->subsampling_x && header->subsampling_y) ? Sampling::kYCbCr420
                    : header->subsampling_x                                                 ? Sampling::kYCbCr422
                                                                                            : Sampling::kYCbCr444;
  return colour;
}

std::vector<std::uint8_t> Av1SequenceHeaderObu(const std::uint8_t* data, std::size_t size) {
  std::vector<Av1Obu> obus;
  if (data == nullptr || !ParseAv1Obus(data, size, obus)) return {};
  for (const Av1Obu& obu : obus) {
    if (obu.type != kObuSequenceHeader) continue;
    std::vector<std::uint8_t> out;
    // Type 1 shifted into place, with or without the extension bit; AppendAv1Obu turns these into
    // 0x0E and 0x0A.
    AppendAv1Obu(out, obu.has_extension ? 0x0C : 0x08, &obu.extension, obu.payload, obu.size);
    return out;
  }
  return {};
}

std::vector<std::uint8_t> Av1CodecConfiguration(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> obu = Av1SequenceHeaderObu(data, size);
  if (obu.empty()) return {};
  std::vector<Av1Obu> parsed;
  // The OBU was just written with its size field, so this finds exactly one entry, and its payload
  // skips the header, extension and size bytes.
  if (!ParseAv1Obus(obu.data(), obu.size(), parsed)) return {};
  const auto header = ParseAv1SequenceHeader(parsed[0].payload, parsed[0].size);
  if (!header) return {};
  std::vector<std::uint8_t> record;
  record.reserve(4 + obu.size());
  record.push_back(0x81);  // marker 1, version 1
  // Profile in the top three bits, level in the low five: profile 0 at level index 8 gives 0x08.
  record.push_back(static_cast<std::uint8_t>((header->seq_profile << 5) | (header->seq_level_idx_0 & 0x1F)));
  // One bit each from the tier down to vertical subsampling, then two bits of sample position.
  // With tier 0 and position 0, 8-bit 4:2:0 gives 0x0C and 10-bit gives 0x4C.
  record.push_back(static_cast<std::uint8_t>((header->seq_tier_0 << 7) | (header->high_bitdepth << 6) |
                                             (header->twelve_bit << 5) | (header->mono_chrome << 4) |
                                             (header->subsampling_x << 3) | (header->subsampling_y << 2) |
                                             (header->chroma_sample_position & 3)));
  record.push_back(0x00);  // no initial presentation delay
  // The record ends with the whole OBU, header and size bytes included, not just its payload.
  record.insert(record.end(), obu.begin(), obu.end());
  return record;
}

}  // namespace orvex::video
