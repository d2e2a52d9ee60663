#include "video/core/VideoFormat.h"

#include <algorithm>
#include <limits>

namespace orvex::video {

const char* CodecName(Codec codec) {
  switch (codec) {
    case Codec::kVc2:
      return "VC-2";
    case Codec::kH264:
      return "H.264";
    case Codec::kH265:
      return "H.265";
    case Codec::kSt2110Raw:
      return "ST 2110-20";
    case Codec::kVp8:
      return "VP8";
    case Codec::kVp9:
      return "VP9";
    case Codec::kAv1:
      return "AV1";
    default:
      return "unknown";
  }
}

const char* SamplingName(Sampling sampling) {
  switch (sampling) {
    case Sampling::kYCbCr422:
      return "YCbCr-4:2:2";
    case Sampling::kYCbCr420:
      return "YCbCr-4:2:0";
    case Sampling::kYCbCr444:
      return "YCbCr-4:4:4";
    default:
      return "unknown";
  }
}

namespace {

// Keyframe interval of a format without a usable frame rate.
constexpr unsigned kDefaultKeyframeInterval = 60;

}  // namespace

unsigned KeyframeInterval(const Format& format) {
  if (format.gop != 0) return format.gop;
  if (format.fps_den == 0) return kDefaultKeyframeInterval;
  const double rate = static_cast<double>(format.fps_num) / format.fps_den;
  if (!(rate > 0)) return kDefaultKeyframeInterval;
  // Two seconds of frames, at least one (a rate below half a frame a second
  // makes every frame a keyframe) and at most what the libraries' 32-bit
  // distances hold.
  const std::uint64_t frames = 2 * static_cast<std::uint64_t>(format.fps_num) / format.fps_den;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(frames, 1, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t Format::ticks_per_frame() const {
  if (fps_num == 0) return 0;
  return (std::uint64_t{fps_den} * 90000 + fps_num / 2) / fps_num;
}

std::string PictureSizeProblem(std::uint32_t width, std::uint32_t height) {
  if (width > kMaxVideoSide || height > kMaxVideoSide) return "video is limited to 8192 x 8192";
  return {};
}

std::string Format::validation_error(bool complete) const {
  if (complete && (width == 0 || height == 0)) return "video format needs a width and height";
  if (std::string problem = PictureSizeProblem(width, height); !problem.empty()) return problem;
  if (width % 2 != 0 && sampling != Sampling::kYCbCr444) return "the width must be even for chroma subsampled video";
  if (height % 2 != 0 && sampling == Sampling::kYCbCr420) return "the height must be even for 4:2:0 video";
  if (complete && (fps_num == 0 || fps_den == 0)) return "video format needs a frame rate";
  if (bit_depth != 0 && bit_depth != 8 && bit_depth != 10 && bit_depth != 12) {
    return "video bit depth must be 8, 10 or 12";
  }
  // The name goes into announced session descriptions as a format parameter
  // value: a line break, blank or semicolon there would end the parameter or
  // the line and let the text add lines of its own.
  const bool plain_name = std::all_of(colorimetry.begin(), colorimetry.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
  if (!plain_name) return "a video colorimetry is a name of letters, digits, '-', '.' and '_'";
  return {};
}

}  // namespace orvex::video
