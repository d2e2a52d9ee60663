#pragma once

// What a capture back end says of a camera: its pixel layouts, the modes it
// offers, the camera itself and one captured image (which borrows the
// camera's memory for the length of the image callback).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::video::capture {

enum class PixelFormat : std::uint32_t { Unknown = 0, NV12 = 1, YUY2 = 2, UYVY = 3, I420 = 4, MJPEG = 5, BGRA = 6 };

// "NV12", "YUY2", "UYVY", "I420", "MJPEG", "BGRA"; "unknown" for anything else.
const char* PixelFormatName(PixelFormat format);
// Case-blind; "yuyv" is YUY2, "yu12" I420, "mjpg" MJPEG; anything else Unknown.
PixelFormat PixelFormatFromName(const std::string& name);
// The engine has no JPEG decoder for camera pictures.
bool MjpegSupported();

// One way a camera delivers pictures; width 0 stands for no mode.
struct CaptureMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps_num = 0;
  std::uint32_t fps_den = 1;
  PixelFormat pixel_format = PixelFormat::Unknown;

  bool operator==(const CaptureMode&) const = default;
};

struct CaptureDevice {
  std::string id;       // stable across listings
  std::string name;     // display name
  std::string backend;  // the back end that found it
  std::vector<CaptureMode> modes;
};

struct CapturedImage {
  PixelFormat format = PixelFormat::Unknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* plane0 = nullptr;
  const std::uint8_t* plane1 = nullptr;  // NV12's chroma plane when apart
  std::uint32_t stride0 = 0;
  std::uint32_t stride1 = 0;
  std::size_t bytes = 0;  // readable from plane0
};

}  // namespace orvex::video::capture
