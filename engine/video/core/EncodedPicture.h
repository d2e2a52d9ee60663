#pragma once

// One picture in coded or packed form: an access unit (H.264/H.265 Annex B),
// a VC-2 sequence of data units, a VP8/VP9 frame, an AV1 temporal unit or
// ST 2110-20 pixel-group lines. Copied and moved by value.

#include <cstdint>
#include <vector>

#include "video/core/VideoFormat.h"

namespace orvex::video {

struct EncodedPicture {
  Codec codec = Codec::kUnknown;
  std::vector<std::uint8_t> data;
  bool keyframe = false;  // decodable without earlier pictures
  std::uint32_t timestamp = 0;       // 90 kHz media time; 0 = not set
  std::int64_t capture_time_ns = 0;  // 0 = no time
  Format format;  // width and height 0 when the producer does not know them
};

}  // namespace orvex::video
