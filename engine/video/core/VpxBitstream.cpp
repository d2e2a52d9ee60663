/*
 * Reads VP8 and VP9 frame headers just far enough to tell keyframes, picture sizes and colour
 * formats. VP8 fields sit at fixed byte offsets, while VP9 fields are pulled in sequence from a
 * HeaderBitReader, so even unused ones must be read to reach those behind them. The VP9 keyframe
 * functions first narrow the data to the first frame of a superframe; Vp9LargestDeclaredSize walks
 * all frames the index lists until an entry does not fit. A failed read or an unexpected value
 * ends in false or an empty result.
 */
#include "video/core/VpxBitstream.h"

#include <algorithm>

#include "video/core/HeaderBitReader.h"

namespace orvex::video {

namespace {

constexpr std::uint32_t kVp9SyncCode = 0x498342;
constexpr std::uint32_t kVp9ColorSpaceRgb = 7;

// The first frame of a VP9 superframe; the data itself when it is none.
std::size_t Vp9FirstFrameSize(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return size;
  const std::uint8_t marker = data[size - 1];
  if ((marker & 0xE0) != 0xC0) return size;
  // The index ends the data: a marker byte, the frame sizes, the same marker again. Marker 0xC9
  // means 2 frames with 2-byte sizes, an index of 6 bytes.
  const std::size_t frames = (marker & 7) + 1;
  const std::size_t size_bytes = ((marker >> 3) & 3) + 1;
  const std::size_t index_size = 2 + size_bytes * frames;
  // The length is compared first, so that the subtraction cannot wrap.
  if (size < index_size || data[size - index_size] != marker) return size;
  std::size_t first = 0;
  // Sizes are little-endian: bytes 0x34 0x12 give 0x1234.
  for (std::size_t i = 0; i < size_bytes; ++i) first |= std::size_t{data[size - index_size + 1 + i]} << (8 * i);
  // A first size of zero, or one reaching into the index, makes the whole data count as one frame.
  if (first >= 1 && first <= size - index_size) return first;
  return size;
}

// Reads the VP9 frame marker, profile, the reserved bit of profile 3,
// show_existing_frame and frame_type; true for a key frame.
bool Vp9KeyframeStart(HeaderBitReader& bits, std::uint32_t& profile) {
  // On success the reader stands at show_frame, where Vp9KeyframeColour goes on reading. The
  // profile's low bit comes first: bits 1, 0 mean profile 1.
  std::uint32_t marker = 0, low = 0, high = 0, value = 0;
  if (!bits.Read(2, marker) || marker != 2 || !bits.Read(1, low) || !bits.Read(1, high)) return false;
  profile = high * 2 + low;
  if (profile == 3 && !bits.Read(1, value)) return false;
  if (!bits.Read(1, value) || value != 0) return false;  // show_existing_frame
  return bits.Read(1, value) && value == 0;             // frame_type KEY_FRAME
}

// The sync code and the colour configuration of a key or intra-only frame
// (an intra-only frame of profile 0 carries no colour configuration).
bool Vp9SkipSyncAndColour(HeaderBitReader& bits, std::uint32_t profile, bool colour) {
  // Leaves the reader just behind the colour fields: at the size in a key frame, at the refresh
  // flags in an intra-only frame.
  std::uint32_t value = 0;
  if (!bits.Read(24, value) || value != kVp9SyncCode) return false;
  if (!colour) return true;
  if (profile >= 2 && !bits.Read(1, value)) return false;  // ten_or_twelve_bit
  std::uint32_t color_space = 0;
  if (!bits.Read(3, color_space)) return false;
  const bool extra_subsampling = profile == 1 || profile == 3;
  // RGB carries neither a range bit nor subsampling, only one reserved bit in profiles 1 and 3.
  if (color_space != kVp9ColorSpaceRgb) {
    if (!bits.Read(1, value)) return false;  // color_range
    if (extra_subsampling && !bits.Read(3, value)) return false;  // subsampling x, y, reserved
  } else if (extra_subsampling && !bits.Read(1, value)) {
    return false;
  }
  return true;
}

std::optional<PictureSize> Vp9ReadSize(HeaderBitReader& bits) {
  // Stored less one, so 1919 means 1920 and a size read here is never 0.
  std::uint32_t width_minus_1 = 0, height_minus_1 = 0;
  if (!bits.Read(16, width_minus_1) || !bits.Read(16, height_minus_1)) return std::nullopt;
  return PictureSize{width_minus_1 + 1, height_minus_1 + 1};
}

// The size one VP9 frame's header writes out: a key frame's, an intra-only
// frame's, or an inter frame's that takes its size from no reference.
std::optional<PictureSize> Vp9FrameSize(const std::uint8_t* data, std::size_t size) {
  // Starts again at the frame marker with a reader of its own, so callers pass the frame's first
  // byte, not a position within the header.
  HeaderBitReader bits(data, size);
  std::uint32_t marker = 0, low = 0, high = 0, value = 0;
  if (!bits.Read(2, marker) || marker != 2 || !bits.Read(1, low) || !bits.Read(1, high)) return std::nullopt;
  const std::uint32_t profile = high * 2 + low;
  if (profile == 3 && !bits.Read(1, value)) return std::nullopt;
  if (!bits.Read(1, value) || value != 0) return std::nullopt;  // show_existing_frame
  std::uint32_t frame_type = 0, show_frame = 0, error_resilient = 0;
  if (!bits.Read(1, frame_type) || !bits.Read(1, show_frame) || !bits.Read(1, error_resilient)) return std::nullopt;
  if (frame_type == 0) {
    if (!Vp9SkipSyncAndColour(bits, profile, true)) return std::nullopt;
    return Vp9ReadSize(bits);
  }
  std::uint32_t intra_only = 0;
  // The bit is present only in frames that are not shown; otherwise intra_only keeps its 0.
  if (show_frame == 0 && !bits.Read(1, intra_only)) return std::nullopt;
  if (error_resilient == 0 && !bits.Read(2, value)) return std::nullopt;  // reset_frame_context
  if (intra_only != 0) {
    // The refresh flags, which a key frame does not carry, lie between the colour fields and the
    // size.
    if (!Vp9SkipSyncAndColour(bits, profile, profile > 0) || !bits.Read(8, value)) return std::nullopt;
    return Vp9ReadSize(bits);
  }
  if (!bits.Read(8, value)) return std::nullopt;  // refresh_frame_flags
  for (int i = 0; i < 3; ++i) {
    if (!bits.Read(4, value)) return std::nullopt;  // ref_frame_idx, sign bias
  }
  // One bit for each reference; an explicit size follows only after three zeros.
  for (int i = 0; i < 3; ++i) {
    if (!bits.Read(1, value)) return std::nullopt;
    if (value != 0) return std::nullopt;  // found_ref: the size of a frame already judged
  }
  return Vp9ReadSize(bits);
}

}  // namespace

// Looks at the frame tag alone, so a true result does not promise that Vp8KeyframeSize finds a
// size.
bool Vp8IsKeyframe(const std::uint8_t* data, std::size_t size) {
  return data != nullptr && size >= 3 && (data[0] & 1) == 0;
}

std::optional<PictureSize> Vp8KeyframeSize(const std::uint8_t* data, std::size_t size) {
  // Ten bytes cover the 3-byte tag, the 3-byte start code and two 16-bit sizes.
  if (data == nullptr || size < 10 || (data[0] & 1) != 0) return std::nullopt;
  if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return std::nullopt;
  // The top two bits are a scaling hint, not size: bytes 0x80 0x47 read as 0x4780 and are masked
  // to 0x0780, which is 1920.
  const std::uint32_t width = (data[6] | (std::uint32_t{data[7]} << 8)) & 0x3FFF;
  const std::uint32_t height = (data[8] | (std::uint32_t{data[9]} << 8)) & 0x3FFF;
  if (width == 0 || height == 0) return std::nullopt;
  return PictureSize{width, height};
}

bool Vp9IsKeyframe(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return false;
  HeaderBitReader bits(data, Vp9FirstFrameSize(data, size));
  std::uint32_t profile = 0;
  return Vp9KeyframeStart(bits, profile);
}

std::optional<PictureSize> Vp9KeyframeSize(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return std::nullopt;
  const std::size_t first = Vp9FirstFrameSize(data, size);
  HeaderBitReader bits(data, first);
  std::uint32_t profile = 0;
  // Needed because Vp9FrameSize also returns the sizes of intra-only and inter frames.
  if (!Vp9KeyframeStart(bits, profile)) return std::nullopt;
  return Vp9FrameSize(data, first);
}

std::optional<PictureColour> Vp9KeyframeColour(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return std::nullopt;
  HeaderBitReader bits(data, Vp9FirstFrameSize(data, size));
  std::uint32_t profile = 0, value = 0;
  if (!Vp9KeyframeStart(bits, profile)) return std::nullopt;
  if (!bits.Read(2, value)) return std::nullopt;  // show_frame, error_resilient_mode
  if (!bits.Read(24, value) || value != kVp9SyncCode) return std::nullopt;
  PictureColour colour;
  if (profile >= 2) {
    if (!bits.Read(1, value)) return std::nullopt;
    colour.bit_depth = value != 0 ? 12 : 10;
  }
  // The defaults stand for 4:2:0, as profiles 0 and 2 carry no subsampling bits.
  std::uint32_t color_space = 0, subsampling_x = 1, subsampling_y = 1;
  if (!bits.Read(3, color_space)) return std::nullopt;
  if (color_space == kVp9ColorSpaceRgb) {
    subsampling_x = subsampling_y = 0;
  } else {
    if (!bits.Read(1, value)) return std::nullopt;  // color_range
    if ((profile == 1 || profile == 3) && (!bits.Read(1, subsampling_x) || !bits.Read(1, subsampling_y))) {
      return std::nullopt;
    }
  }
  // Horizontal subsampling decides first, so 4:4:0 (x 0, y 1) lands in 4:4:4.
  colour.sampling = subsampling_x == 0 ? Sampling::kYCbCr444
                    : subsampling_y == 0 ? Sampling::kYCbCr422
                                         : Sampling::kYCbCr420;
  return colour;
}

std::optional<PictureSize> Vp9LargestDeclaredSize(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return std::nullopt;
  std::optional<PictureSize> largest;
  const auto take = [&largest](const std::optional<PictureSize>& frame) {
    if (!frame) return;
    if (!largest) largest = PictureSize{0, 0};
    // Width and height grow separately: 1920x1080 and 1080x1920 give 1920x1920, a bound that need
    // not be any one frame's size.
    largest->first = std::max(largest->first, frame->first);
    largest->second = std::max(largest->second, frame->second);
  };
  const std::uint8_t marker = data[size - 1];
  const std::size_t frames = (marker & 7) + 1;
  const std::size_t size_bytes = ((marker >> 3) & 3) + 1;
  const std::size_t index_size = 2 + size_bytes * frames;
  if ((marker & 0xE0) != 0xC0 || size < index_size || data[size - index_size] != marker) {
    take(Vp9FrameSize(data, size));
    return largest;
  }
  // A superframe: every frame it holds is examined, as the decoder decodes each.
  std::size_t at = 0;
  const std::size_t end = size - index_size;
  for (std::size_t f = 0; f < frames && at < end; ++f) {
    std::size_t frame_size = 0;
    for (std::size_t i = 0; i < size_bytes; ++i) {
      // With 2-byte sizes, the entry of frame 1 is at end + 3 and end + 4, behind the marker and
      // the entry of frame 0.
      frame_size |= std::size_t{data[end + 1 + f * size_bytes + i]} << (8 * i);
    }
    // An empty or overrunning entry ends the walk and keeps the largest size so far. The loop
    // holds at below end, so the subtraction cannot wrap.
    if (frame_size == 0 || frame_size > end - at) break;
    take(Vp9FrameSize(data + at, frame_size));
    at += frame_size;
  }
  return largest;
}

}  // namespace orvex::video
