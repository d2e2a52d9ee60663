#pragma once

// The Linux capture back end, "V4L2": the capture nodes /dev/video* that can
// stream, their modes from the format, frame-size and frame-interval
// enumerations (YUYV as YUY2, UYVY, NV12, YU12 as I420, ABGR32 as BGRA;
// MJPEG listed for the record), and capture through memory-mapped buffers on
// a thread of the session's own. Every device call goes through V4l2Calls.
// A camera's id is "v4l2:" and its bus (its node's path when the driver
// names no bus); the later capture nodes of one bus, such as the infrared
// sensor beside a laptop's colour camera, add "#2", "#3" in node order.
// A camera that stops handing out pictures without an error is given up after
// the stall limit (at least three frame intervals of its mode), reported
// like an unplugged one, so its webcam shows it and opens it again.

#include <chrono>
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

  // How long a capture waits for a picture before it reports the camera
  // stopped, unless three frame intervals of its mode are longer.
  static constexpr std::chrono::milliseconds kStallLimit{5000};

  explicit V4l2Backend(std::shared_ptr<V4l2Calls> calls = std::make_shared<V4l2Calls>(),
                       std::chrono::milliseconds stall_limit = kStallLimit);

  // The sentence of a capture that waited the limit for a picture in vain.
  static std::string StalledSentence(std::chrono::milliseconds limit);
  // The wait for a picture of the mode: the stall limit, or three frame
  // intervals when they are longer.
  static std::chrono::milliseconds PictureWait(const CaptureMode& mode, std::chrono::milliseconds stall_limit);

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
  std::chrono::milliseconds stall_limit_;
};

}  // namespace orvex::video::capture
