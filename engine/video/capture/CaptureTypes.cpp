/*
 * Turns pixel layouts into names and back, and answers whether MJPEG can be decoded. Each name
 * PixelFormatName gives is read back by PixelFormatFromName as the same layout.
 */
#include "video/capture/CaptureTypes.h"

namespace orvex::video::capture {

const char* PixelFormatName(PixelFormat format) {
  switch (format) {
    case PixelFormat::NV12: return "NV12";
    case PixelFormat::YUY2: return "YUY2";
    case PixelFormat::UYVY: return "UYVY";
    case PixelFormat::I420: return "I420";
    case PixelFormat::MJPEG: return "MJPEG";
    case PixelFormat::BGRA: return "BGRA";
    default: return "unknown";
  }
}

PixelFormat PixelFormatFromName(const std::string& name) {
  std::string lower = name;
  // Folding only ASCII letters by hand keeps the result the same under every process locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "nv12") return PixelFormat::NV12;
  if (lower == "yuy2" || lower == "yuyv") return PixelFormat::YUY2;
  if (lower == "uyvy") return PixelFormat::UYVY;
  if (lower == "i420" || lower == "yu12") return PixelFormat::I420;
  if (lower == "mjpeg" || lower == "mjpg") return PixelFormat::MJPEG;
  if (lower == "bgra") return PixelFormat::BGRA;
  return PixelFormat::Unknown;
}

bool MjpegSupported() { return false; }

}  // namespace orvex::video::capture
