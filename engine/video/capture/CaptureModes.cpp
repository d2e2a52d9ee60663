/*
 * Ranks a camera's modes by a sum of penalties and keeps the lowest, and looks a camera up in a
 * listing. ChooseMode first fills in the open parts of the wish, so that ModeScore gets a target
 * above zero to divide by, then scores each mode that qualifies.
 */
#include "video/capture/CaptureModes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvex::video::capture {
namespace {

// Conversion cost of each layout; NV12 and I420 are the frames' own.
double FormatPenalty(PixelFormat format) {
  switch (format) {
    case PixelFormat::NV12:
    case PixelFormat::I420: return 0.0;
    case PixelFormat::YUY2:
    case PixelFormat::UYVY: return 0.1;
    case PixelFormat::BGRA: return 0.5;
    default: return 100.0;
  }
}

// The size, aspect and rate aimed at when the wish leaves them open.
constexpr std::uint32_t kDefaultWidth = 1280;
constexpr std::uint32_t kDefaultHeight = 720;
constexpr double kDefaultFps = 30.0;

}  // namespace

double ModeScore(const CaptureMode& mode, double width, double height, double fps) {
  const double w = mode.width;
  const double h = mode.height;
  // The logarithm makes twice the pixels cost as much as half of them: about 6.9 either way.
  double score = 10.0 * std::fabs(std::log((w * h) / (width * height)));
  score += 2.0 * std::fabs(w / h - width / height);
  const double rate = mode.fps_den == 0 ? 0.0 : static_cast<double>(mode.fps_num) / mode.fps_den;
  // The rate's error is relative: 15 against a wish of 30 costs 2.5, 60 costs 5, and so does an
  // unknown rate.
  score += rate > 0 ? 5.0 * std::fabs(rate - fps) / fps : 5.0;
  return score + FormatPenalty(mode.pixel_format);
}

CaptureMode ChooseMode(const std::vector<CaptureMode>& modes, std::uint32_t width, std::uint32_t height,
                       std::uint32_t fps_num, std::uint32_t fps_den) {
  const double fps = fps_num != 0 ? static_cast<double>(fps_num) / std::max<std::uint32_t>(fps_den, 1) : kDefaultFps;
  const double target_width = width != 0 ? width : kDefaultWidth;
  const double target_height = height != 0 ? height : kDefaultHeight;
  CaptureMode best;
  double best_score = std::numeric_limits<double>::max();
  for (const CaptureMode& mode : modes) {
    if (mode.pixel_format == PixelFormat::Unknown || mode.pixel_format == PixelFormat::MJPEG || mode.width == 0 ||
        mode.height == 0)
      continue;
    const double score = ModeScore(mode, target_width, target_height, fps);
    // The strict comparison keeps the first of equally good modes, so the listing order settles
    // ties.
    if (score < best_score) {
      best_score = score;
      best = mode;
    }
  }
  return best;
}

const CaptureDevice* FindDevice(const std::vector<CaptureDevice>& devices, const std::string& id,
                                const std::string& name) {
  // The pointer returned points into the caller's vector and is valid only while that stays
  // unchanged.
  if (!id.empty())
    for (const CaptureDevice& device : devices)
      if (device.id == id) return &device;
  if (!name.empty())
    for (const CaptureDevice& device : devices)
      if (device.name == name) return &device;
  return nullptr;
}

}  // namespace orvex::video::capture
