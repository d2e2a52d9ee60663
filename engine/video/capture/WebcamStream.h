#pragma once

// One loaded webcam: a thread of its own finds the camera through the capture
// back end, chooses the mode nearest the wish, opens it, and every picture the
// camera sends is converted, stamped with the PTP clock and published into
// the channel "webcam/" + session id. A missing, refused or unplugged camera
// is tried again: at once after a running capture that had sent pictures
// failed, retry_interval_ms after a failed open or a capture that failed
// before its first picture (a report made while the capture starts counts).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "video/core/VideoChannel.h"
#include "video/capture/CaptureTypes.h"
#include "video/capture/ICaptureBackend.h"
#include "video_device.pb.h"

namespace orvex::video {

class WebcamStream {
 public:
  struct Options {
    std::int64_t retry_interval_ms = 3000;
  };

  WebcamStream(audio_worker::Webcam config, std::shared_ptr<VideoChannel> channel, Options options);
  // Stops the thread, which closes the camera.
  ~WebcamStream();
  WebcamStream(const WebcamStream&) = delete;
  WebcamStream& operator=(const WebcamStream&) = delete;

  const audio_worker::Webcam& config() const { return config_; }
  // The camera last opened, else the configured one.
  std::string device_id() const;
  void FillStatus(audio_worker::WebcamLiveStatus* status) const;

 private:
  void Run();
  bool TryOpen();
  // mode: the camera mode the session was opened in, whose rate the channel learns.
  void OnImage(const capture::CapturedImage& image, const capture::CaptureMode& mode);
  void OnError(const std::string& text);

  audio_worker::Webcam config_;
  std::shared_ptr<VideoChannel> channel_;
  Options options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool reopen_ = false;
  std::unique_ptr<capture::ICaptureSession> session_;
  std::string active_device_name_;
  std::string active_device_id_;
  capture::CaptureMode mode_;
  bool device_present_ = false;
  std::uint64_t frames_ = 0;
  std::uint64_t dropped_ = 0;
  std::string last_error_;
  // The text of a failure report of a running capture, or of a picture that
  // could not be converted, until a picture comes again. When the reopen finds the camera, the text stays the last error
  // until a picture shows that the camera sends again, so a camera that keeps
  // stopping is shown stopped, and reported once, not at every reopen.
  std::string failure_;
  std::int64_t last_frame_unix_ms_ = 0;
  std::int64_t started_unix_ms_ = 0;
  std::thread thread_;
};

}  // namespace orvex::video
