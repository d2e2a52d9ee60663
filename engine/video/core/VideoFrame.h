#pragma once

// One decoded picture in planar Y'CbCr form, 16-bit samples right-aligned in
// their words, and the pixel operations on frames: size, sampling and depth
// conversion and the exchange with the 8-bit I420 buffers of the codec
// libraries. Frames travel between threads as std::shared_ptr<Frame>.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "video/core/VideoFormat.h"

namespace orvex::video {

struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Sampling sampling = Sampling::kYCbCr422;
  std::uint32_t depth = 10;  // bits per sample, 8 to 16
  std::array<std::vector<std::uint16_t>, 3> planes;  // Y', Cb, Cr
  std::array<std::uint32_t, 3> stride{};            // samples between lines
  std::uint32_t timestamp = 0;        // 90 kHz media time; 0 = not set
  std::int64_t capture_time_ns = 0;   // system clock, Unix epoch; 0 = none

  // A tightly packed frame, all samples 0, both times 0.
  static std::shared_ptr<Frame> Allocate(std::uint32_t width, std::uint32_t height, Sampling sampling,
                                         std::uint32_t depth);
  // Video black: luma 16 and chroma 128, scaled to the depth.
  void FillBlack();
  // Plane i's size; plane 0 is luma, any other index chroma.
  std::uint32_t plane_width(int plane) const { return plane == 0 ? width : ChromaWidth(width, sampling); }
  std::uint32_t plane_height(int plane) const { return plane == 0 ? height : ChromaHeight(height, sampling); }
};

// Moves every sample of a plane from one depth to another: left shifts to
// widen, round-to-nearest right shifts to narrow; clamped to the new range.
void ShiftDepth(std::vector<std::uint16_t>& samples, std::uint32_t from, std::uint32_t to);

// A new frame of the given size, sampling and depth: equal planes copied,
// others scaled bilinearly, then samples shifted to the new depth (rounded
// to nearest when narrowing). Never fails.
std::shared_ptr<Frame> ConvertFrame(const Frame& source, std::uint32_t width, std::uint32_t height,
                                    Sampling sampling, std::uint32_t depth);

// An encoder's target: the configured format with the frame's own width,
// height, sampling and depth wherever the configuration leaves them 0.
Format TargetFormat(const Format& configured, const Frame& frame);
// The frame itself when it already has the target's size, sampling and
// depth, else its conversion, kept alive by holder.
const Frame& FrameFor(const Frame& frame, const Format& target, std::shared_ptr<Frame>& holder);

// The frame as gapless 8-bit 4:2:0 planes (converted first when it is not).
void FrameToI420(const Frame& frame, std::vector<std::uint8_t>& y, std::vector<std::uint8_t>& u,
                 std::vector<std::uint8_t>& v);
// The same at the given size: a frame of another size is converted to it
// first, as the library encoders take their pictures.
void FrameToI420(const Frame& frame, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& y,
                 std::vector<std::uint8_t>& u, std::vector<std::uint8_t>& v);
// A 4:2:0 8-bit frame of 8-bit planes read at their strides (bytes); both times 0.
std::shared_ptr<Frame> FrameFromI420(const std::uint8_t* y, std::int32_t y_stride, const std::uint8_t* u,
                                     std::int32_t u_stride, const std::uint8_t* v, std::int32_t v_stride,
                                     std::uint32_t width, std::uint32_t height);

}  // namespace orvex::video
