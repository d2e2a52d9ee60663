#include "video/capture/CaptureFrames.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

namespace orvex::video::capture {

void I420Buffer::Allocate(std::uint32_t width, std::uint32_t height) {
  stride_y = width;
  stride_uv = (width + 1) / 2;
  const std::size_t chroma = static_cast<std::size_t>(stride_uv) * ((height + 1) / 2);
  y.resize(static_cast<std::size_t>(width) * height);
  u.resize(chroma);
  v.resize(chroma);
}

std::shared_ptr<Frame> ToFrame(const CapturedImage& image, std::string& error) {
  const std::uint64_t w = image.width;
  const std::uint64_t h = image.height;
  const std::uint64_t s = image.stride0;
  if (image.plane0 == nullptr || (image.format != PixelFormat::MJPEG && (w == 0 || h == 0))) {
    error = "the camera sent an empty frame";
    return nullptr;
  }
  if (image.format == PixelFormat::MJPEG) {
    error = "this core cannot decode MJPEG camera modes";
    return nullptr;
  }
  // Bytes one row of chroma pairs (NV12) or of packed pixel pairs (YUY2, UYVY)
  // takes: an odd width still reads a whole last pair.
  const std::uint64_t pairs = (w + 1) / 2;
  thread_local I420Buffer buffer;
  int result = 0;
  const int width = static_cast<int>(w);
  const int height = static_cast<int>(h);
  switch (image.format) {
    case PixelFormat::NV12: {
      const std::uint64_t chroma_stride = image.plane1 != nullptr ? image.stride1 : s;
      const std::uint64_t chroma_rows = (h + 1) / 2;
      const bool short_plane =
          image.plane1 == nullptr && (image.bytes < h * s * 3 / 2 || image.bytes < h * s + chroma_rows * s);
      if (short_plane || s < w || chroma_stride < pairs * 2) {
        error = "the camera sent a short NV12 frame";
        return nullptr;
      }
      buffer.Allocate(image.width, image.height);
      const std::uint8_t* chroma = image.plane1 != nullptr ? image.plane1 : image.plane0 + h * s;
      result = libyuv::NV12ToI420(image.plane0, static_cast<int>(s), chroma, static_cast<int>(chroma_stride),
                                  buffer.y.data(), static_cast<int>(buffer.stride_y), buffer.u.data(),
                                  static_cast<int>(buffer.stride_uv), buffer.v.data(),
                                  static_cast<int>(buffer.stride_uv), width, height);
      break;
    }
    case PixelFormat::YUY2:
    case PixelFormat::UYVY: {
      if (image.bytes < h * s || s < pairs * 4) {
        error = "the camera sent a short frame";
        return nullptr;
      }
      buffer.Allocate(image.width, image.height);
      const auto convert = image.format == PixelFormat::YUY2 ? libyuv::YUY2ToI420 : libyuv::UYVYToI420;
      result = convert(image.plane0, static_cast<int>(s), buffer.y.data(), static_cast<int>(buffer.stride_y),
                       buffer.u.data(), static_cast<int>(buffer.stride_uv), buffer.v.data(),
                       static_cast<int>(buffer.stride_uv), width, height);
      break;
    }
    case PixelFormat::I420: {
      const std::uint64_t c = (s + 1) / 2;
      const std::uint64_t p = c * ((h + 1) / 2);
      if (image.bytes < h * s + 2 * p || s < w) {
        error = "the camera sent a short I420 frame";
        return nullptr;
      }
      buffer.Allocate(image.width, image.height);
      const std::uint8_t* cb = image.plane0 + h * s;
      const std::uint8_t* cr = cb + p;
      result = libyuv::I420Copy(image.plane0, static_cast<int>(s), cb, static_cast<int>(c), cr, static_cast<int>(c),
                                buffer.y.data(), static_cast<int>(buffer.stride_y), buffer.u.data(),
                                static_cast<int>(buffer.stride_uv), buffer.v.data(),
                                static_cast<int>(buffer.stride_uv), width, height);
      break;
    }
    case PixelFormat::BGRA: {
      if (image.bytes < h * s || s < w * 4) {
        error = "the camera sent a short frame";
        return nullptr;
      }
      buffer.Allocate(image.width, image.height);
      result = libyuv::ARGBToI420(image.plane0, static_cast<int>(s), buffer.y.data(),
                                  static_cast<int>(buffer.stride_y), buffer.u.data(),
                                  static_cast<int>(buffer.stride_uv), buffer.v.data(),
                                  static_cast<int>(buffer.stride_uv), width, height);
      break;
    }
    default:
      error = std::string("the camera's ") + PixelFormatName(image.format) + " frames are not supported";
      return nullptr;
  }
  if (result != 0) {
    error = std::string("a ") + PixelFormatName(image.format) + " camera frame could not be converted";
    return nullptr;
  }
  return FrameFromI420(buffer.y.data(), static_cast<std::int32_t>(buffer.stride_y), buffer.u.data(),
                       static_cast<std::int32_t>(buffer.stride_uv), buffer.v.data(),
                       static_cast<std::int32_t>(buffer.stride_uv), image.width, image.height);
}

}  // namespace orvex::video::capture
