#pragma once

// AV1 bitstream functions shared by the AV1 codec, the RTP payload and the
// file and recording code: LEB128 numbers, OBUs split and written back,
// temporal delimiters removed, the sequence header read, keyframe temporal
// units told with their picture size, and the av1C configuration record.
// Temporal units inside the engine are in the low-overhead bitstream format
// (every OBU with its size field, no temporal delimiter).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "video/core/VpxBitstream.h"

namespace orvex::video {

constexpr std::uint8_t kObuSequenceHeader = 1;
constexpr std::uint8_t kObuTemporalDelimiter = 2;
constexpr std::uint8_t kObuFrameHeader = 3;
constexpr std::uint8_t kObuFrame = 6;
constexpr std::uint8_t kObuTileList = 8;
constexpr std::uint8_t kObuPadding = 15;
// Room WriteLeb128 needs at most.
constexpr std::size_t kMaxLeb128Bytes = 10;

// One OBU found by ParseAv1Obus: a view into the caller's bytes.
struct Av1Obu {
  std::uint8_t type = 0;
  bool has_extension = false;
  std::uint8_t extension = 0;
  const std::uint8_t* payload = nullptr;
  std::size_t size = 0;
};

struct Av1SequenceHeader {
  std::uint32_t seq_profile = 0;
  std::uint32_t seq_level_idx_0 = 0;
  std::uint32_t seq_tier_0 = 0;
  std::uint32_t max_frame_width = 0;
  std::uint32_t max_frame_height = 0;
  bool reduced_still_picture_header = false;
  bool high_bitdepth = false;
  bool twelve_bit = false;
  bool mono_chrome = false;
  bool subsampling_x = false;
  bool subsampling_y = false;
  std::uint8_t chroma_sample_position = 0;
};

// At most 8 bytes; false when the data ends first or the 8th continues.
bool ReadLeb128(const std::uint8_t* data, std::size_t size, std::uint64_t& value, std::size_t& length);
// Writes value into out (room for kMaxLeb128Bytes); returns the byte count.
std::size_t WriteLeb128(std::uint64_t value, std::uint8_t* out);
// True when at least one OBU was listed and all of the data parsed; the
// OBUs before a failure stay in the list.
bool ParseAv1Obus(const std::uint8_t* data, std::size_t size, std::vector<Av1Obu>& obus);
// Appends one OBU with a size field: the header (size bit set), the
// extension byte when the header says so and one is given, the size, the payload.
void AppendAv1Obu(std::vector<std::uint8_t>& out, std::uint8_t header, const std::uint8_t* extension,
                  const std::uint8_t* payload, std::size_t size);
// Every OBU but temporal delimiters and padding, rewritten with size fields;
// the input unchanged when it does not parse.
std::vector<std::uint8_t> Av1StripTemporalDelimiters(const std::uint8_t* data, std::size_t size);
// The fields of a sequence header OBU payload up to its colour configuration.
std::optional<Av1SequenceHeader> ParseAv1SequenceHeader(const std::uint8_t* data, std::size_t size);
// A sequence header present and the first frame a key frame (or a still picture).
bool Av1IsKeyframe(const std::uint8_t* data, std::size_t size);
std::optional<PictureSize> Av1KeyframeSize(const std::uint8_t* data, std::size_t size);
// The sampling and depth of the first sequence header of a keyframe temporal
// unit (monochrome as the 4:2:0 it decodes to); empty when it cannot be read.
std::optional<PictureColour> Av1KeyframeColour(const std::uint8_t* data, std::size_t size);
// The first sequence header OBU as it stands in a low-overhead bitstream.
std::vector<std::uint8_t> Av1SequenceHeaderObu(const std::uint8_t* data, std::size_t size);
// The av1C record of the ISO base media file binding; empty without a
// readable sequence header.
std::vector<std::uint8_t> Av1CodecConfiguration(const std::uint8_t* data, std::size_t size);

}  // namespace orvex::video
