#pragma once

// VP8 and VP9 frame headers read without decoding: whether a frame is a
// keyframe and the picture size a keyframe announces. Used by the RTP
// payloads and the video file and recording code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace orvex::video {

using PictureSize = std::pair<std::uint32_t, std::uint32_t>;  // width, height

// At least 3 bytes and the frame tag's frame-type bit clear.
bool Vp8IsKeyframe(const std::uint8_t* data, std::size_t size);
// The size a keyframe header announces; empty when it cannot be read or is 0.
std::optional<PictureSize> Vp8KeyframeSize(const std::uint8_t* data, std::size_t size);
// For a superframe, only its first frame is examined.
bool Vp9IsKeyframe(const std::uint8_t* data, std::size_t size);
std::optional<PictureSize> Vp9KeyframeSize(const std::uint8_t* data, std::size_t size);
// The largest width and height that any frame of a VP9 frame or superframe
// writes into its header (key frames, intra-only frames and inter frames of
// a new size); empty when none does.
std::optional<PictureSize> Vp9LargestDeclaredSize(const std::uint8_t* data, std::size_t size);

}  // namespace orvex::video
