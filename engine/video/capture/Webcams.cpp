#include "video/capture/Webcams.h"

#include <system_error>

#include "common/ConfigurationGeneration.h"
#include "config/delta/RequestCheck.h"

#include "logging/Log.h"
#include "video/core/VideoChannelRegistry.h"
#include "video/capture/CaptureBackends.h"

namespace orvex::video {
namespace {

constexpr std::uint32_t kMaxWidth = 7680;
constexpr std::uint32_t kMaxHeight = 4320;
constexpr std::uint64_t kMaxFps = 240;
// No camera offers a smaller picture, and no codec the engine sends takes
// every size below it (AV1 takes no side under 64).
constexpr std::uint32_t kMinSide = 64;
// The finest frame interval cameras report is 100 ns (UVC), so a wish
// divides a second into at most ten million parts.
constexpr std::uint32_t kMaxFpsDen = 10000000;
// Each webcam runs a thread of its own, whether its camera is there or not;
// far more than a host has cameras, far fewer than one request could ask for.
constexpr std::size_t kMaxWebcams = 64;

// A webcam as it is kept: without its live status, and without what a newer
// client sent that this engine does not know, at any depth. Neither runs,
// and the stored file keeps neither, so a webcam compared with either would
// be opened again after every restart.
audio_worker::Webcam WithoutStatus(const audio_worker::Webcam& webcam) {
  audio_worker::Webcam copy = webcam;
  copy.DiscardUnknownFields();
  copy.clear_live_status();
  return copy;
}

// The refusal Add gives webcam for a camera the loaded record already claims:
// the device id when it has one, else its device name.
std::string ClaimRefusal(const audio_worker::Webcam& webcam, const audio_worker::Webcam& loaded,
                         std::uint32_t loaded_id) {
  const bool same = !webcam.device_id().empty()
                        ? webcam.device_id() == loaded.device_id()
                        : !webcam.device_name().empty() && webcam.device_name() == loaded.device_name();
  if (!same) return {};
  return (webcam.device_name().empty() ? std::string("this camera") : webcam.device_name()) +
         " is already used by webcam " + std::to_string(loaded_id);
}

}  // namespace

Webcams& Webcams::Instance() {
  static Webcams instance;
  return instance;
}

// The channel registry and the back-end slot outlive the registry, so that
// streams stopped at process exit still find them.
Webcams::Webcams() {
  (void)VideoChannelRegistry::Instance();
  (void)capture::CaptureBackends::Mutex();
  (void)capture::CaptureBackends::Slot();
}

Webcams::~Webcams() { StopAll(); }

void Webcams::UseOptions(WebcamStream::Options options) {
  std::lock_guard hold(mutex_);
  options_ = options;
}

std::string Webcams::ValidationError(const audio_worker::Webcam& webcam) {
  if (webcam.session_id() == 0) return "a webcam needs a session id";
  // Texts and lists within what a listing carries, judged as a stored webcam is.
  if (std::string problem = RequestCheck::StoredProblem(webcam); !problem.empty()) return problem;
  if (webcam.name().empty()) return "a webcam needs a name";
  if (webcam.device_id().empty() && webcam.device_name().empty()) return "choose a camera";
  if ((webcam.width() == 0) != (webcam.height() == 0)) return "set both the width and the height, or neither";
  if (webcam.width() > kMaxWidth || webcam.height() > kMaxHeight) return "the picture size is too large";
  if (webcam.fps_num() != 0 && webcam.fps_den() == 0) return "the frame rate needs a denominator";
  if (webcam.fps_den() != 0 && webcam.fps_num() > static_cast<std::uint64_t>(webcam.fps_den()) * kMaxFps)
    return "the frame rate is too high";
  if (webcam.width() != 0 && (webcam.width() < kMinSide || webcam.height() < kMinSide))
    return "the picture size is below " + std::to_string(kMinSide) + " x " + std::to_string(kMinSide);
  if (webcam.fps_num() != 0 && webcam.fps_den() > kMaxFpsDen)
    return "the frame rate denominator is above " + std::to_string(kMaxFpsDen);
  if (webcam.fps_num() != 0 && webcam.fps_num() < webcam.fps_den()) return "the frame rate is below 1 frame a second";
  return {};
}

int Webcams::Add(const audio_worker::Webcam& webcam, std::string& error) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  if (std::string refusal = ValidationError(webcam); !refusal.empty()) {
    error = std::move(refusal);
    return audio_worker::AUDIO_ACTION_STATUS_INVALID;
  }
  std::lock_guard hold(mutex_);
  if (streams_.contains(webcam.session_id())) {
    error = "webcam " + std::to_string(webcam.session_id()) + " is already loaded";
    return audio_worker::AUDIO_ACTION_STATUS_INVALID;
  }
  for (const auto& [id, stream] : streams_) {
    if (std::string refusal = ClaimRefusal(webcam, stream->config(), id); !refusal.empty()) {
      error = std::move(refusal);
      return audio_worker::AUDIO_ACTION_STATUS_INVALID;
    }
  }
  if (streams_.size() >= kMaxWebcams) {
    error = "this core runs at most " + std::to_string(kMaxWebcams) + " webcams";
    return audio_worker::AUDIO_ACTION_STATUS_INVALID;
  }
  const auto channel = VideoChannelRegistry::Instance().Acquire(WebcamChannelName(webcam.session_id()));
  try {
    streams_.emplace(webcam.session_id(), std::make_unique<WebcamStream>(WithoutStatus(webcam), channel, options_));
  } catch (const std::system_error& failure) {
    error = std::string("the webcam's thread could not start: ") + failure.what();
    return audio_worker::AUDIO_ACTION_STATUS_FAIL;
  }
  LOG(INFO) << "Webcams: loaded " << webcam.session_id() << " (" << webcam.name() << ") on " << webcam.device_name();
  error.clear();
  return audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
}

bool Webcams::Remove(std::uint32_t session_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::unique_ptr<WebcamStream> taken;
  {
    std::lock_guard hold(mutex_);
    const auto it = streams_.find(session_id);
    if (it == streams_.end()) return false;
    taken = std::move(it->second);
    streams_.erase(it);
  }
  taken.reset();
  // Streams, recordings and panels watching the webcam keep its channel and
  // its name for a reload; a channel nobody watches ends with its thread.
  VideoChannelRegistry::Instance().EndSource(WebcamChannelName(session_id));
  return true;
}

void Webcams::StopAll() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::map<std::uint32_t, std::unique_ptr<WebcamStream>> taken;
  {
    std::lock_guard hold(mutex_);
    taken.swap(streams_);
  }
  while (!taken.empty()) {
    const std::uint32_t id = taken.begin()->first;
    taken.erase(taken.begin());
    VideoChannelRegistry::Instance().EndSource(WebcamChannelName(id));
  }
}

bool Webcams::Reconcile(const google::protobuf::RepeatedPtrField<audio_worker::Webcam>& webcams) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::map<std::uint32_t, std::string> wanted;
  for (const auto& webcam : webcams) wanted[webcam.session_id()] = WithoutStatus(webcam).SerializeAsString();
  for (const auto& loaded : List(false)) {
    const auto it = wanted.find(loaded.session_id());
    if (it == wanted.end() || it->second != loaded.SerializeAsString()) Remove(loaded.session_id());
  }
  bool all = true;
  for (const auto& webcam : webcams) {
    {
      std::lock_guard hold(mutex_);
      if (streams_.contains(webcam.session_id())) continue;
    }
    std::string error;
    if (Add(webcam, error) != audio_worker::AUDIO_ACTION_STATUS_SUCCESS) {
      LOG(ERROR) << "Webcams: " << webcam.session_id() << " did not load: " << error;
      all = false;
    }
  }
  return all;
}

std::string Webcams::ReconcileProblem(const google::protobuf::RepeatedPtrField<audio_worker::Webcam>& webcams,
                                      bool afresh) const {
  std::map<std::uint32_t, const audio_worker::Webcam*> last;
  for (const auto& webcam : webcams) last[webcam.session_id()] = &webcam;
  std::vector<const audio_worker::Webcam*> kept;
  std::vector<const audio_worker::Webcam*> added;
  {
    std::lock_guard hold(mutex_);
    for (const auto& webcam : webcams) {
      if (last.at(webcam.session_id()) != &webcam) continue;
      const auto loaded = streams_.find(webcam.session_id());
      const bool stays = !afresh && loaded != streams_.end() &&
                         loaded->second->config().SerializeAsString() == WithoutStatus(webcam).SerializeAsString();
      (stays ? kept : added).push_back(&webcam);
    }
  }
  std::vector<const audio_worker::Webcam*> loaded = kept;
  for (const audio_worker::Webcam* webcam : added) {
    for (const audio_worker::Webcam* earlier : loaded)
      if (std::string refusal = ClaimRefusal(*webcam, *earlier, earlier->session_id()); !refusal.empty())
        return "webcam " + std::to_string(webcam->session_id()) + ": " + refusal;
    if (loaded.size() >= kMaxWebcams) return "this core runs at most " + std::to_string(kMaxWebcams) + " webcams";
    loaded.push_back(webcam);
  }
  return {};
}

std::vector<audio_worker::Webcam> Webcams::List(bool with_status) const {
  std::lock_guard hold(mutex_);
  std::vector<audio_worker::Webcam> list;
  list.reserve(streams_.size());
  for (const auto& [id, stream] : streams_) {
    audio_worker::Webcam webcam = stream->config();
    if (with_status) stream->FillStatus(webcam.mutable_live_status());
    list.push_back(std::move(webcam));
  }
  return list;
}

audio_worker::GetVideoDevicesResponse Webcams::Devices() const {
  audio_worker::GetVideoDevicesResponse response;
  capture::ICaptureBackend* backend = capture::CaptureBackends::Current();
  response.set_supported(backend->Supported());
  std::string error;
  const std::vector<capture::CaptureDevice> cameras = backend->Devices(error);
  response.set_error(error);
  std::map<std::string, std::uint32_t> users;
  {
    std::lock_guard hold(mutex_);
    for (const auto& [id, stream] : streams_) users[stream->device_id()] = id;
  }
  for (const capture::CaptureDevice& camera : cameras) {
    auto* device = response.add_devices();
    device->set_device_id(camera.id);
    device->set_name(camera.name);
    device->set_backend(camera.backend);
    for (const capture::CaptureMode& mode : camera.modes) {
      if (mode.pixel_format == capture::PixelFormat::MJPEG && !capture::MjpegSupported()) continue;
      auto* out = device->add_modes();
      out->set_width(mode.width);
      out->set_height(mode.height);
      out->set_fps_num(mode.fps_num);
      out->set_fps_den(mode.fps_den);
      out->set_pixel_format(capture::PixelFormatName(mode.pixel_format));
    }
    if (const auto it = users.find(camera.id); it != users.end()) device->set_in_use_by(it->second);
  }
  return response;
}

}  // namespace orvex::video
