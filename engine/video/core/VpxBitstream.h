#pragma once

// VP8 and VP9 frame headers read without decoding: whether a frame is a
// keyframe and the picture size and colour format a keyframe announces. Used
// by the RTP payloads and the video file and recording code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "video/core/VideoFormat.h"

namespace orvex::video {

using PictureSize = std::pair<std::uint32_t, std::uint32_t>;  // width, height
// The sampling and depth of the frames a stream decodes to.
struct PictureColour {
  Sampling sampling = Sampling::kYCbCr420;
  std::uint32_t bit_depth = 8;
};

// At least 3 bytes and the frame tag's frame-type bit clear.
bool Vp8IsKeyframe(const std::uint8_t* data, std::size_t size);
// The size a keyframe header announces; empty when it cannot be read or is 0.
std::optional<PictureSize> Vp8KeyframeSize(const std::uint8_t* data, std::size_t size);
// For a superframe, only its first frame is examined.
bool Vp9IsKeyframe(const std::uint8_t* data, std::size_t size);
std::optional<PictureSize> Vp9KeyframeSize(const std::uint8_t* data, std::size_t size);
// A keyframe's colour configuration: 4:2:0 for profiles 0 and 2, the coded
// subsampling for 1 and 3 (4:4:0 as the 4:4:4 it decodes to), 10 or 12 bits
// for profiles 2 and 3; empty when it cannot be read.
std::optional<PictureColour> Vp9KeyframeColour(const std::uint8_t* data, std::size_t size);
// The largest width and height that any frame of a VP9 frame or superframe
// writes into its header (key frames, intra-only frames and inter frames of
// a new size); empty when none does.
std::optional<PictureSize> Vp9LargestDeclaredSize(const std::uint8_t* data, std::size_t size);

}  // namespace orvex::video
