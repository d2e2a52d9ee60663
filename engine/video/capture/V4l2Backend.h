#pragma once

// The Linux capture back end, "V4L2": the capture nodes /dev/video* that can
// stream, their modes from the format, frame-size and frame-interval
// enumerations (YUYV as YUY2, UYVY, NV12, YU12 as I420, ABGR32 as BGRA;
// MJPEG listed for the record), and capture through memory-mapped buffers on
// a thread of the session's own. Every device call goes through V4l2Calls.

#include <memory>
#include <string>
#include <vector>

#include "video/capture/ICaptureBackend.h"
#include "video/capture/V4l2Calls.h"

namespace orvex::video::capture {

class V4l2Backend final : public ICaptureBackend {
 public:
  // The sentence a capture that stops on its own reports.
  static constexpr char kStopped[] = "the camera stopped sending video; it may have been unplugged";
  // Buffers asked of the driver; at least two are needed to stream.
  static constexpr unsigned kBuffers = 4;

  explicit V4l2Backend(std::shared_ptr<V4l2Calls> calls = std::make_shared<V4l2Calls>());

  std::string Name() const override { return "V4L2"; }
  bool Supported() const override { return true; }
  std::vector<CaptureDevice> Devices(std::string& error) override;
  std::unique_ptr<ICaptureSession> Open(const CaptureDevice& device, const CaptureMode& mode, ImageCallback on_image,
                                        ErrorCallback on_error, std::string& error) override;

 private:
  struct Node {
    std::string path;
    CaptureDevice device;
  };
  std::vector<Node> Scan(std::string& error);

  std::shared_ptr<V4l2Calls> calls_;
};

}  // namespace orvex::video::capture
