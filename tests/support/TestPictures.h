#pragma once

// Frames with smooth, detailed content for the video suites: diagonal
// gradients with a pattern, so that wavelet bands and chroma all carry
// something, at any size, sampling and depth.

#include <cmath>
#include <cstdint>
#include <memory>

#include "video/core/VideoFrame.h"

namespace orvex::testing {

inline std::shared_ptr<orvex::video::Frame> PatternFrame(std::uint32_t width, std::uint32_t height,
                                                         orvex::video::Sampling sampling, std::uint32_t depth,
                                                         std::uint32_t seed = 0) {
  auto frame = orvex::video::Frame::Allocate(width, height, sampling, depth);
  const double top = static_cast<double>((1u << depth) - 1);
  for (int p = 0; p < 3; ++p) {
    const std::uint32_t w = frame->plane_width(p), h = frame->plane_height(p);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const double v = 0.5 + 0.3 * std::sin((x + seed) * 0.05 * (p + 1)) * std::cos(y * 0.07) +
                         0.15 * std::sin((x * 3 + y * 2 + seed) * 0.01);
        frame->planes[p][std::size_t{y} * frame->stride[p] + x] =
            static_cast<std::uint16_t>(std::lround(std::fmin(std::fmax(v, 0.0), 1.0) * top));
      }
    }
  }
  return frame;
}

// Frame i of a moving 8-bit 4:2:0 sequence, its times those of frame i at
// ticks_per_frame (90 kHz) and a millisecond a frame.
inline std::shared_ptr<orvex::video::Frame> SequenceFrame(std::uint32_t width, std::uint32_t height, std::uint32_t i,
                                                          std::uint32_t ticks_per_frame) {
  auto frame = PatternFrame(width, height, orvex::video::Sampling::kYCbCr420, 8, i * 3);
  frame->timestamp = ticks_per_frame * (i + 1);
  frame->capture_time_ns = 1'000'000 * std::int64_t{i + 1};
  return frame;
}

// Peak signal-to-noise ratio of two equal-sized frames over all planes.
inline double FramePsnr(const orvex::video::Frame& a, const orvex::video::Frame& b) {
  double sum = 0;
  std::size_t count = 0;
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = 0; i < a.planes[p].size() && i < b.planes[p].size(); ++i) {
      const double d = static_cast<double>(a.planes[p][i]) - b.planes[p][i];
      sum += d * d;
      ++count;
    }
  }
  if (sum == 0) return 200.0;
  const double top = static_cast<double>((1u << a.depth) - 1);
  return 10.0 * std::log10(top * top / (sum / static_cast<double>(count)));
}

}  // namespace orvex::testing
