#include "video/core/VpxBitstream.h"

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
  const std::size_t frames = (marker & 7) + 1;
  const std::size_t size_bytes = ((marker >> 3) & 3) + 1;
  const std::size_t index_size = 2 + size_bytes * frames;
  if (size < index_size || data[size - index_size] != marker) return size;
  std::size_t first = 0;
  for (std::size_t i = 0; i < size_bytes; ++i) first |= std::size_t{data[size - index_size + 1 + i]} << (8 * i);
  if (first >= 1 && first <= size - index_size) return first;
  return size;
}

// Reads the VP9 frame marker, profile, the reserved bit of profile 3,
// show_existing_frame and frame_type; true for a key frame.
bool Vp9KeyframeStart(HeaderBitReader& bits, std::uint32_t& profile) {
  std::uint32_t marker = 0, low = 0, high = 0, value = 0;
  if (!bits.Read(2, marker) || marker != 2 || !bits.Read(1, low) || !bits.Read(1, high)) return false;
  profile = high * 2 + low;
  if (profile == 3 && !bits.Read(1, value)) return false;
  if (!bits.Read(1, value) || value != 0) return false;  // show_existing_frame
  return bits.Read(1, value) && value == 0;             // frame_type KEY_FRAME
}

}  // namespace

bool Vp8IsKeyframe(const std::uint8_t* data, std::size_t size) {
  return data != nullptr && size >= 3 && (data[0] & 1) == 0;
}

std::optional<PictureSize> Vp8KeyframeSize(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < 10 || (data[0] & 1) != 0) return std::nullopt;
  if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return std::nullopt;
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
  HeaderBitReader bits(data, Vp9FirstFrameSize(data, size));
  std::uint32_t profile = 0, value = 0;
  if (!Vp9KeyframeStart(bits, profile)) return std::nullopt;
  if (!bits.Read(1, value) || !bits.Read(1, value)) return std::nullopt;  // show_frame, error_resilient_mode
  if (!bits.Read(24, value) || value != kVp9SyncCode) return std::nullopt;
  if (profile >= 2 && !bits.Read(1, value)) return std::nullopt;  // ten_or_twelve_bit
  std::uint32_t color_space = 0;
  if (!bits.Read(3, color_space)) return std::nullopt;
  const bool extra_subsampling = profile == 1 || profile == 3;
  if (color_space != kVp9ColorSpaceRgb) {
    if (!bits.Read(1, value)) return std::nullopt;  // color_range
    if (extra_subsampling && !bits.Read(3, value)) return std::nullopt;  // subsampling x, y, reserved
  } else if (extra_subsampling && !bits.Read(1, value)) {
    return std::nullopt;
  }
  std::uint32_t width_minus_1 = 0, height_minus_1 = 0;
  if (!bits.Read(16, width_minus_1) || !bits.Read(16, height_minus_1)) return std::nullopt;
  return PictureSize{width_minus_1 + 1, height_minus_1 + 1};
}

}  // namespace orvex::video
