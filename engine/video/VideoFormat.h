#pragma once

// The video format record of the video core: what a channel, codec, sender or
// recorder knows of its pictures. A copyable value owning its strings.

#include <cstdint>
#include <string>

namespace orvex::video {

// The chroma sampling of the pictures; the numbers of the API's VideoSampling.
enum class Sampling : std::uint8_t {
  kUnknown = 0,
  kYCbCr422 = 1,
  kYCbCr420 = 2,
  kYCbCr444 = 3,
};

struct Format {
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  // Frames per second as a fraction; a numerator of 0 means no frame rate.
  std::uint32_t fps_num = 0;
  std::uint32_t fps_den = 1;
  Sampling sampling = Sampling::kUnknown;
  std::uint32_t bit_depth = 0;  // bits per component
  std::string colorimetry = "BT709";
  std::uint32_t bitrate_kbps = 0;  // 0: none given
  std::uint32_t gop = 0;           // pictures; 0: none given
  std::string profile;
  bool interlaced = false;
};

}  // namespace orvex::video
