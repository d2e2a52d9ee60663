/*
 * Keeps one camera captured on a worker thread: Run opens it through TryOpen, sleeps until a stop
 * or a failure report, then closes it and, unless stopping, opens it again. The session calls
 * OnImage and OnError back; OnError only leaves a report in reopen_ and wakes Run, which does the
 * closing. The callbacks, the worker and the status readers share their state under mutex_.
 * Sessions are opened and destroyed with mutex_ released, because both callbacks take it.
 */
#include "video/capture/WebcamStream.h"

#include <chrono>
#include <sstream>

#include "logging/Log.h"
#include "video/capture/CaptureBackends.h"
#include "video/capture/CaptureFrames.h"
#include "video/capture/CaptureModes.h"
#include "video/streams/VideoProto.h"

namespace orvex::video {
namespace {

std::int64_t WallMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

WebcamStream::WebcamStream(audio_worker::Webcam config, std::shared_ptr<VideoChannel> channel, Options options)
    : config_(std::move(config)), channel_(std::move(channel)), options_(options) {
  config_.clear_live_status();
  started_unix_ms_ = WallMilliseconds();
  // Started last, when the fields Run reads are set, since the thread may run before the
  // constructor returns.
  thread_ = std::thread([this] { Run(); });
}

WebcamStream::~WebcamStream() {
  {
    // stop_ changes under mutex_, so Run cannot find it false and then miss the notification
    // before it sleeps. The join below waits out a TryOpen already under way.
    std::lock_guard hold(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::string WebcamStream::device_id() const {
  std::lock_guard hold(mutex_);
  return active_device_id_.empty() ? config_.device_id() : active_device_id_;
}

void WebcamStream::FillStatus(audio_worker::WebcamLiveStatus* status) const {
  std::lock_guard hold(mutex_);
  // A reported failure counts as stopped at once, although session_ stays set until Run gets to
  // close it.
  status->set_running(session_ != nullptr && !reopen_);
  status->set_device_present(device_present_);
  status->set_active_device(active_device_name_);
  if (session_) {
    auto* mode = status->mutable_mode();
    mode->set_width(mode_.width);
    mode->set_height(mode_.height);
    mode->set_fps_num(mode_.fps_num);
    mode->set_fps_den(mode_.fps_den);
    mode->set_pixel_format(capture::PixelFormatName(mode_.pixel_format));
  }
  status->set_frames(frames_);
  status->set_dropped(dropped_);
  status->set_last_error(last_error_);
  status->set_last_frame_unix_ms(last_frame_unix_ms_);
  status->set_started_unix_ms(started_unix_ms_);
}

void WebcamStream::Run() {
  std::unique_lock lock(mutex_);
  const auto wait_retry_interval = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.retry_interval_ms);
    // Only stop_ ends this wait early: an OnError that notifies meanwhile finds the predicate
    // still false, so the interval is kept.
    wake_.wait_until(lock, deadline, [this] { return stop_; });
  };
  std::uint64_t frames_at_open = 0;
  while (!stop_) {
    if (reopen_ && session_) {
      // A capture that failed before its first picture is tried again like
      // a camera that would not open: a camera that hangs up at every start
      // is not reopened over and over.
      const bool sent = frames_ != frames_at_open;
      std::unique_ptr<capture::ICaptureSession> closing = std::move(session_);
      lock.unlock();
      // Destroyed unlocked, so that a callback still in progress can take mutex_ and finish.
      closing.reset();
      lock.lock();
      if (!sent) {
        wait_retry_interval();
        continue;
      }
    }
    if (session_) {
      wake_.wait(lock, [this] { return stop_ || reopen_; });
      continue;
    }
    // No capture runs, so no report is pending; one the capture about to be
    // opened makes while it starts, before it is installed, is kept.
    reopen_ = false;
    frames_at_open = frames_;
    lock.unlock();
    const bool opened = TryOpen();
    lock.lock();
    // A report made during the opening left reopen_ set, so the next pass closes the new session.
    // frames_at_open was taken before TryOpen, so pictures sent meanwhile count as sent.
    if (stop_ || opened) continue;
    wait_retry_interval();
  }
  std::unique_ptr<capture::ICaptureSession> closing = std::move(session_);
  lock.unlock();
  closing.reset();
}

bool WebcamStream::TryOpen() {
  capture::ICaptureBackend* backend = capture::CaptureBackends::Current();
  std::string listing_error;
  const std::vector<capture::CaptureDevice> cameras = backend->Devices(listing_error);
  const capture::CaptureDevice* camera = capture::FindDevice(cameras, config_.device_id(), config_.device_name());
  if (camera == nullptr) {
    std::lock_guard hold(mutex_);
    device_present_ = false;
    last_error_ = !listing_error.empty()
                      ? listing_error
                      : (config_.device_name().empty() ? std::string("the camera") : config_.device_name()) +
                            " is not connected";
    return false;
  }
  const capture::CaptureMode mode =
      capture::ChooseMode(camera->modes, config_.width(), config_.height(), config_.fps_num(), config_.fps_den());
  if (mode.width == 0) {
    std::lock_guard hold(mutex_);
    device_present_ = true;
    last_error_ = camera->name + " offers no mode this core can use";
    return false;
  }
  std::string error;
  // The callbacks may run before Open returns, while session_ is still empty; mode is captured by
  // value because the local ends with this call.
  std::unique_ptr<capture::ICaptureSession> session = backend->Open(
      *camera, mode, [this, mode](const capture::CapturedImage& image) { OnImage(image, mode); },
      [this](const std::string& text) { OnError(text); }, error);
  std::unique_lock lock(mutex_);
  device_present_ = true;
  if (!session) {
    last_error_ = camera->name + ": " + error;
    return false;
  }
  // The destructor may have asked for a stop while the camera was opening; the new session is then
  // closed here and never installed.
  if (stop_) {
    lock.unlock();
    session.reset();
    return false;
  }
  std::unique_ptr<capture::ICaptureSession> previous = std::move(session_);
  session_ = std::move(session);
  active_device_name_ = camera->name;
  active_device_id_ = camera->id;
  mode_ = mode;
  // Text left by a failed open is cleared, such as "is not connected" with failure_ empty. Text
  // that still equals failure_ stays until OnImage converts a picture.
  if (failure_.empty() || last_error_ != failure_) {
    failure_.clear();
    last_error_.clear();
  }
  std::ostringstream rate;
  rate << (mode.fps_den == 0 ? 0.0 : static_cast<double>(mode.fps_num) / mode.fps_den);
  LOG(INFO) << "Webcams: " << config_.session_id() << " capturing " << camera->name << " at " << mode.width << "x"
            << mode.height << " " << rate.str() << " fps " << capture::PixelFormatName(mode.pixel_format);
  lock.unlock();
  previous.reset();
  return true;
}

void WebcamStream::OnImage(const capture::CapturedImage& image, const capture::CaptureMode& mode) {
  std::string error;
  const std::shared_ptr<Frame> frame = capture::ToFrame(image, error);
  if (!frame) {
    // Shown until a picture converts again, as a failure report is: the
    // count of dropped pictures keeps the record.
    std::lock_guard hold(mutex_);
    ++dropped_;
    last_error_ = error;
    failure_ = error;
    return;
  }
  frame->timestamp = PtpNow90k();
  frame->capture_time_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Conversion and publishing run without mutex_, so status readers do not wait for them.
  if (channel_) channel_->PublishFrame(frame, mode.fps_num, mode.fps_den);
  std::lock_guard hold(mutex_);
  ++frames_;
  last_frame_unix_ms_ = WallMilliseconds();
  if (!failure_.empty()) {
    if (last_error_ == failure_) last_error_.clear();
    failure_.clear();
  }
}

void WebcamStream::OnError(const std::string& text) {
  bool repeated = false;
  {
    std::lock_guard hold(mutex_);
    repeated = failure_ == text && last_error_ == text;
    reopen_ = true;
    failure_ = text;
    last_error_ = text;
  }
  if (!repeated) LOG(WARNING) << "Webcams: " << config_.session_id() << " " << text;
  wake_.notify_all();
}

}  // namespace orvex::video
