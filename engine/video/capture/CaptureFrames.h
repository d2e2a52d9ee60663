#pragma once

// One captured image converted into an 8-bit 4:2:0 frame of the image's own
// size, through a per-thread scratch buffer.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "video/core/VideoFrame.h"
#include "video/capture/CaptureTypes.h"

namespace orvex::video::capture {

// The conversion's scratch planes; grows, never shrinks its storage.
struct I420Buffer {
  std::vector<std::uint8_t> y, u, v;
  std::uint32_t stride_y = 0;
  std::uint32_t stride_uv = 0;

  void Allocate(std::uint32_t width, std::uint32_t height);
};

// Null with error set when the image can't be converted: empty, shorter than
// its size and strides need, rows narrower than the picture, MJPEG or an
// unknown layout.
std::shared_ptr<Frame> ToFrame(const CapturedImage& image, std::string& error);

}  // namespace orvex::video::capture
