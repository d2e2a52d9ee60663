/*
 * Allocates planar pictures and changes their size, chroma sampling and bit depth, with
 * ConvertFrame as the one routine that does all three. FrameFor calls it for an encoder's target
 * and FrameToI420 for 8-bit output, in both cases only when the frame does not already match.
 * FrameFromI420 goes the other way and widens 8-bit planes into a new frame. Strides are counted
 * in samples, not bytes, and source planes are measured against their declared size before they
 * are read. No state is kept between calls.
 */
#include "video/core/VideoFrame.h"

#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>

namespace orvex::video {

// Each stride equals its plane's width, which FrameFromI420 relies on when it steps through rows.
// Odd sizes round chroma up: 1919 x 1079 in 4:2:0 gets 960 x 540 chroma planes.
std::shared_ptr<Frame> Frame::Allocate(std::uint32_t width, std::uint32_t height, Sampling sampling,
                                       std::uint32_t depth) {
  auto frame = std::make_shared<Frame>();
  frame->width = width;
  frame->height = height;
  frame->sampling = sampling;
  frame->depth = depth;
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t w = frame->plane_width(i);
    frame->stride[i] = w;
    frame->planes[i].assign(static_cast<std::size_t>(w) * frame->plane_height(i), 0);
  }
  return frame;
}

void Frame::FillBlack() {
  // At 10 bits the shift is 2, giving luma 64 and chroma 512.
  const int shift = depth > 8 ? static_cast<int>(depth - 8) : 0;
  std::fill(planes[0].begin(), planes[0].end(), static_cast<std::uint16_t>(16u << shift));
  std::fill(planes[1].begin(), planes[1].end(), static_cast<std::uint16_t>(128u << shift));
  std::fill(planes[2].begin(), planes[2].end(), static_cast<std::uint16_t>(128u << shift));
}

void ShiftDepth(std::vector<std::uint16_t>& samples, std::uint32_t from, std::uint32_t to) {
  const std::uint32_t top = to >= 16 ? 0xFFFFu : (1u << to) - 1;
  if (to > from) {
    const std::uint32_t shift = to - from;
    // Widening 8 to 10 bits turns 255 into 1020; the clamp only catches samples that were already
    // beyond their old depth.
    for (auto& s : samples) s = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{s} << shift, top));
  } else if (to < from) {
    const std::uint32_t shift = from - to;
    // Adding half a step rounds to nearest. It can carry past the top: 1023 from 10 to 8 bits
    // gives (1023 + 2) >> 2 = 256, which the clamp brings back to 255.
    const std::uint32_t half = 1u << (shift - 1);
    for (auto& s : samples) s = static_cast<std::uint16_t>(std::min<std::uint32_t>((s + half) >> shift, top));
  }
}

std::shared_ptr<Frame> ConvertFrame(const Frame& source, std::uint32_t width, std::uint32_t height,
                                    Sampling sampling, std::uint32_t depth) {
  auto out = Frame::Allocate(width, height, sampling, depth);
  out->timestamp = source.timestamp;
  out->capture_time_ns = source.capture_time_ns;
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t sw = source.plane_width(i), sh = source.plane_height(i);
    const std::uint32_t dw = out->plane_width(i), dh = out->plane_height(i);
    const std::uint16_t* src = source.planes[i].data();
    // The last line needs only its samples, not a full stride: stride 2048 with 1920 x 1080 needs
    // 2048 * 1079 + 1920 samples.
    const std::size_t needed = sh == 0 ? 0 : static_cast<std::size_t>(source.stride[i]) * (sh - 1) + sw;
    // A source plane that does not hold its declared lines leaves the destination at 0.
    if (dw == 0 || dh == 0 || sw == 0 || sh == 0 || source.planes[i].size() < needed) continue;
    std::uint16_t* dst = out->planes[i].data();
    // Decided per plane, so going from 4:2:2 to 4:2:0 at one size copies luma and scales only
    // chroma. Rows are copied one by one because the source stride may be wider than the packed
    // destination's.
    if (sw == dw && sh == dh) {
      for (std::uint32_t y = 0; y < dh; ++y) {
        std::memcpy(dst + static_cast<std::size_t>(y) * out->stride[i],
                    src + static_cast<std::size_t>(y) * source.stride[i], dw * sizeof(std::uint16_t));
      }
    } else {
      libyuv::ScalePlane_16(src, static_cast<int>(source.stride[i]), static_cast<int>(sw), static_cast<int>(sh), dst,
                            static_cast<int>(out->stride[i]), static_cast<int>(dw), static_cast<int>(dh),
                            libyuv::kFilterBilinear);
    }
    // Scaling ran at the source depth, so the shift comes last and works in place on the
    // destination.
    if (source.depth != depth) ShiftDepth(out->planes[i], source.depth, depth);
  }
  return out;
}

Format TargetFormat(const Format& configured, const Frame& frame) {
  Format target = configured;
  if (target.width == 0) target.width = frame.width;
  if (target.height == 0) target.height = frame.height;
  if (target.sampling == Sampling::kUnknown) target.sampling = frame.sampling;
  if (target.bit_depth == 0) target.bit_depth = frame.depth;
  return target;
}

// The result refers either to the frame or to what holder owns, so both must outlive its use. A
// match leaves holder untouched, whatever it held before.
const Frame& FrameFor(const Frame& frame, const Format& target, std::shared_ptr<Frame>& holder) {
  if (frame.width == target.width && frame.height == target.height && frame.sampling == target.sampling &&
      frame.depth == target.bit_depth) {
    return frame;
  }
  holder = ConvertFrame(frame, target.width, target.height, target.sampling, target.bit_depth);
  return *holder;
}

void FrameToI420(const Frame& frame, std::vector<std::uint8_t>& y, std::vector<std::uint8_t>& u,
                 std::vector<std::uint8_t>& v) {
  std::shared_ptr<Frame> converted;
  const Frame* f = &frame;
  if (frame.sampling != Sampling::kYCbCr420 || frame.depth != 8) {
    converted = ConvertFrame(frame, frame.width, frame.height, Sampling::kYCbCr420, 8);
    f = converted.get();
  }
  std::vector<std::uint8_t>* outs[3] = {&y, &u, &v};
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t w = f->plane_width(i), h = f->plane_height(i);
    std::vector<std::uint8_t>& out = *outs[i];
    out.resize(static_cast<std::size_t>(w) * h);
    const std::size_t needed = h == 0 ? 0 : static_cast<std::size_t>(f->stride[i]) * (h - 1) + w;
    if (f->planes[i].size() < needed) {
      // A plane too short for its declared lines comes out as zeros, while the other planes are
      // still copied.
      std::fill(out.begin(), out.end(), 0);
      continue;
    }
    for (std::uint32_t row = 0; row < h; ++row) {
      const std::uint16_t* src = f->planes[i].data() + static_cast<std::size_t>(row) * f->stride[i];
      std::uint8_t* dst = out.data() + static_cast<std::size_t>(row) * w;
      // The words can hold more than the declared 8 bits; without the clamp 256 would wrap to 0.
      for (std::uint32_t x = 0; x < w; ++x) dst[x] = static_cast<std::uint8_t>(std::min<std::uint16_t>(src[x], 255));
    }
  }
}

void FrameToI420(const Frame& frame, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& y,
                 std::vector<std::uint8_t>& u, std::vector<std::uint8_t>& v) {
  if (frame.width == width && frame.height == height) {
    FrameToI420(frame, y, u, v);
    return;
  }
  // One conversion settles size, sampling and depth together, so the inner call only copies. The
  // temporary frame lives until that call returns.
  FrameToI420(*ConvertFrame(frame, width, height, Sampling::kYCbCr420, 8), y, u, v);
}

std::shared_ptr<Frame> FrameFromI420(const std::uint8_t* y, std::int32_t y_stride, const std::uint8_t* u,
                                     std::int32_t u_stride, const std::uint8_t* v, std::int32_t v_stride,
                                     std::uint32_t width, std::uint32_t height) {
  auto frame = Frame::Allocate(width, height, Sampling::kYCbCr420, 8);
  const std::uint8_t* sources[3] = {y, u, v};
  const std::int32_t strides[3] = {y_stride, u_stride, v_stride};
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t w = frame->plane_width(i), h = frame->plane_height(i);
    if (sources[i] == nullptr) continue;
    for (std::uint32_t row = 0; row < h; ++row) {
      // The signed offset lets a negative stride walk upwards through a buffer stored bottom line
      // first.
      const std::uint8_t* src = sources[i] + static_cast<std::ptrdiff_t>(row) * strides[i];
      std::uint16_t* dst = frame->planes[i].data() + static_cast<std::size_t>(row) * w;
      for (std::uint32_t x = 0; x < w; ++x) dst[x] = src[x];
    }
  }
  return frame;
}

}  // namespace orvex::video
