#pragma once

// The vocabulary of the video core: codecs, chroma samplings and the format
// record that a channel, codec, sender or recorder knows of its pictures. The
// numbers of Codec and Sampling are those of the API's VideoCodec and
// VideoSampling. A zero width, height, frame rate, sampling or bit depth in a
// Format means "take it from the source".

#include <cstdint>
#include <string>

namespace orvex::video {

enum class Codec : std::uint32_t {
  kUnknown = 0,
  kVc2 = 1,      // SMPTE ST 2042, high-quality profile
  kH264 = 2,
  kH265 = 3,
  kSt2110Raw = 4,  // uncompressed, SMPTE ST 2110-20 pixel groups
  kVp8 = 5,
  kVp9 = 6,
  kAv1 = 7,
};

enum class Sampling : std::uint32_t {
  kUnknown = 0,
  kYCbCr422 = 1,
  kYCbCr420 = 2,
  kYCbCr444 = 3,
};

// "VC-2", "H.264", ..., "unknown" for anything outside 1..7.
const char* CodecName(Codec codec);
// "YCbCr-4:2:2", "YCbCr-4:2:0", "YCbCr-4:4:4" (also the SDP names), else "unknown".
const char* SamplingName(Sampling sampling);

// Chroma plane size for a luma size: half width (rounded up) except for
// 4:4:4, half height (rounded up) only for 4:2:0.
constexpr std::uint32_t ChromaWidth(std::uint32_t width, Sampling sampling) {
  return sampling == Sampling::kYCbCr444 ? width : (width + 1) / 2;
}
constexpr std::uint32_t ChromaHeight(std::uint32_t height, Sampling sampling) {
  return sampling == Sampling::kYCbCr420 ? (height + 1) / 2 : height;
}

// The largest picture side the video core handles.
constexpr std::uint32_t kMaxVideoSide = 8192;

// Why a picture of this size is refused, empty when it is handled. Every
// size the engine accepts is judged here: a configured format as much as
// the size a received bitstream declares before it is decoded.
std::string PictureSizeProblem(std::uint32_t width, std::uint32_t height);

struct Format {
  std::uint32_t width = 0;   // pixels per line
  std::uint32_t height = 0;  // lines per picture
  std::uint32_t fps_num = 0;  // 0: no frame rate
  std::uint32_t fps_den = 1;
  Sampling sampling = Sampling::kYCbCr422;
  std::uint32_t bit_depth = 10;  // bits per sample
  std::string colorimetry = "BT709";
  std::uint32_t bitrate_kbps = 0;  // encoder target; 0 = encoder default
  std::uint32_t gop = 0;           // keyframe interval in frames; 0 = encoder default
  std::string profile;
  bool interlaced = false;

  // 90 kHz ticks per frame, rounded to nearest; 0 without a frame rate.
  std::uint64_t ticks_per_frame() const;
  // The first problem of the format, empty when it is acceptable; complete
  // also asks for a size and a frame rate.
  std::string validation_error(bool complete) const;
};

// An encoder's keyframe interval: the format's gop, else two seconds of
// frames (at least one, at most the largest 32-bit count), else 60 without a
// usable frame rate.
unsigned KeyframeInterval(const Format& format);

// An encoder's target in bits per second: the format's kbit/s, or fallback
// when it leaves the rate 0, held to largest so that a library's rate field
// never wraps; a wish beyond what the library takes is then refused or capped
// by the library like any other rate past its range.
inline std::uint64_t TargetBitsPerSecond(const Format& format, std::uint64_t fallback, std::uint64_t largest) {
  const std::uint64_t wanted = format.bitrate_kbps != 0 ? std::uint64_t{format.bitrate_kbps} * 1000 : fallback;
  return wanted < largest ? wanted : largest;
}

}  // namespace orvex::video
