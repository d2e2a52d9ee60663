#include "audio_devices/RtAudioBackend.h"

#include <RtAudio.h>
#include <alsa/asoundlib.h>

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "logging/Log.h"

namespace orvex::audio_devices {
namespace {

struct ProviderApi {
  std::string_view name;
  RtAudio::Api api;
};

constexpr std::array<ProviderApi, 5> kProviders{{
    {"MACOSX_CORE", RtAudio::MACOSX_CORE},
    {"LINUX_ALSA", RtAudio::LINUX_ALSA},
    {"LINUX_PULSE", RtAudio::LINUX_PULSE},
    {"LINUX_OSS", RtAudio::LINUX_OSS},
    {"WINDOWS_WASAPI", RtAudio::WINDOWS_WASAPI},
}};

RtAudio::Api ApiOf(const std::string& provider) {
  for (const auto& entry : kProviders) {
    if (entry.name == provider) return entry.api;
  }
  return RtAudio::UNSPECIFIED;
}

std::string NameOf(RtAudio::Api api) {
  for (const auto& entry : kProviders) {
    if (entry.api == api) return std::string(entry.name);
  }
  return RtAudio::getApiName(api);
}

// The ALSA library prints its complaints (no card, no default device) straight
// to standard error; they belong in the log, at debug verbosity.
void AlsaErrorToLog(const char* file, int line, const char* function, int err, const char* fmt,
                    ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  VLOG(1) << "ALSA: " << text << " (" << file << ":" << line << " " << function
          << (err != 0 ? ", error " + std::to_string(err) : std::string()) << ")";
}

// The packaged RtAudio 5.2's error types as the engine's failure kinds.
BackendResult KindOf(RtAudioError::Type type) {
  switch (type) {
    case RtAudioError::WARNING:
    case RtAudioError::DEBUG_WARNING: return BackendResult::kWarning;
    case RtAudioError::NO_DEVICES_FOUND: return BackendResult::kNoDevicesFound;
    case RtAudioError::INVALID_DEVICE: return BackendResult::kInvalidDevice;
    case RtAudioError::MEMORY_ERROR: return BackendResult::kMemoryError;
    case RtAudioError::INVALID_PARAMETER: return BackendResult::kInvalidParameter;
    case RtAudioError::INVALID_USE: return BackendResult::kInvalidUse;
    case RtAudioError::DRIVER_ERROR: return BackendResult::kDriverError;
    case RtAudioError::SYSTEM_ERROR: return BackendResult::kSystemError;
    case RtAudioError::THREAD_ERROR: return BackendResult::kThreadError;
    default: return BackendResult::kFailure;
  }
}

void RouteAlsaErrorsToLog() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&AlsaErrorToLog); });
}

// Some back ends of the library print their complaints to std::cerr. While a
// call into the library runs, std::cerr is caught and its text goes to the log
// at debug verbosity. The engine itself never writes to std::cerr (its log uses
// the C stream), so nothing else is caught; the mutex keeps captures apart.
class CerrToLog {
 public:
  CerrToLog() : lock_(Mutex()), saved_(std::cerr.rdbuf(captured_.rdbuf())) {}
  ~CerrToLog() {
    std::cerr.rdbuf(saved_);
    const std::string text = Captured();
    if (!text.empty()) VLOG(1) << "RtAudio: " << text;
  }
  CerrToLog(const CerrToLog&) = delete;
  CerrToLog& operator=(const CerrToLog&) = delete;

  // What the library printed so far, without the blank lines around it.
  std::string Captured() const {
    std::string text = captured_.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.erase(0, 1);
    return text;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  std::lock_guard<std::mutex> lock_;
  std::ostringstream captured_;
  std::streambuf* saved_;
};

}  // namespace

RtAudioBackend::RtAudioBackend(std::unique_ptr<RtAudio> audio) : audio_(std::move(audio)) {
  audio_->showWarnings(false);
}

RtAudioBackend::~RtAudioBackend() {
  CerrToLog quiet;
  audio_.reset();
}

std::string RtAudioBackend::providerName() const { return NameOf(audio_->getCurrentApi()); }


std::vector<uint32_t> RtAudioBackend::getDeviceIds() {
  // The PulseAudio back end keeps the devices of its last listing when it
  // cannot reach the sound server, and says so only as a warning (printed,
  // as no stream is open to take it): such a listing is no listing.
  const bool pulse = audio_->getCurrentApi() == RtAudio::LINUX_PULSE;
  unsigned count = 0;
  std::string unreachable;
  {
    CerrToLog quiet;
    if (pulse) audio_->showWarnings(true);
    try {
      count = audio_->getDeviceCount();
    } catch (const RtAudioError& error) {
      audio_->showWarnings(false);
      Failed(error);
      return {};
    }
    if (pulse) {
      audio_->showWarnings(false);
      unreachable = quiet.Captured();
    }
  }
  if (!unreachable.empty()) {
    Failed(unreachable, BackendResult::kWarning);
    return {};
  }
  std::vector<uint32_t> ids(count);
  for (unsigned i = 0; i < count; ++i) ids[i] = i + 1;
  return ids;
}

AudioDeviceInfo RtAudioBackend::getDeviceInfo(uint32_t id) {
  AudioDeviceInfo info;
  if (id == 0) return info;
  CerrToLog quiet;
  RtAudio::DeviceInfo raw;
  try {
    raw = audio_->getDeviceInfo(id - 1);
  } catch (const RtAudioError& error) {
    Failed(error);
    return info;
  }
  if (!raw.probed) return info;
  info.id = id;
  info.name = raw.name;
  info.outputChannels = raw.outputChannels;
  info.inputChannels = raw.inputChannels;
  info.duplexChannels = raw.duplexChannels;
  info.isDefaultOutput = raw.isDefaultOutput;
  info.isDefaultInput = raw.isDefaultInput;
  info.sampleRates.assign(raw.sampleRates.begin(), raw.sampleRates.end());
  info.preferredSampleRate = raw.preferredSampleRate;
  info.nativeFormats = raw.nativeFormats;
  info.uniqueId = raw.name;
  return info;
}

// The library's own error callback carries no user data, so it cannot tell whose
// stream a run-time message is about; it goes to the log. Failures of the calls
// themselves arrive as exceptions and reach the backend's error callback.
namespace {
// A warning of the library on this thread since its last audio callback, and
// the text of the last one. On a stream's own thread the warnings come from
// the reads and writes of the device between two callbacks (Deliver).
thread_local bool tWarned = false;
thread_local std::array<char, 256> tWarning{};

void LibraryErrorToLog(RtAudioError::Type type, const std::string& text) {
  if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) {
    tWarned = true;
    const std::size_t kept = std::min(text.size(), tWarning.size() - 1);
    std::copy_n(text.data(), kept, tWarning.data());
    tWarning[kept] = '\0';
    VLOG(1) << "RtAudio: " << text;
  } else {
    LOG(WARNING) << "RtAudio: " << text;
  }
}
}  // namespace

void RtAudioBackend::setErrorCallback(BackendErrorCallback callback) { on_error_ = std::move(callback); }

BackendResult RtAudioBackend::Failed(const std::string& text, BackendResult kind) {
  if (on_error_) on_error_(kind, text);
  return kind;
}

BackendResult RtAudioBackend::Failed(const RtAudioError& error) { return Failed(error.getMessage(), KindOf(error.getType())); }

BackendResult RtAudioBackend::openStream(const StreamSide* output, const StreamSide* input, uint32_t sampleRate,
                                         uint32_t* bufferFrames, StreamCallback callback, void* userData,
                                         int priority) {
  if ((output != nullptr && output->device == 0) || (input != nullptr && input->device == 0)) {
    return Failed("no such device", BackendResult::kInvalidDevice);
  }
  RtAudio::StreamParameters out_params;
  RtAudio::StreamParameters in_params;
  if (output != nullptr) {
    out_params.deviceId = output->device - 1;
    out_params.nChannels = output->channels;
    out_params.firstChannel = output->firstChannel;
  }
  if (input != nullptr) {
    in_params.deviceId = input->device - 1;
    in_params.nChannels = input->channels;
    in_params.firstChannel = input->firstChannel;
  }
  RtAudio::StreamOptions options;
  options.flags = 0;
  options.numberOfBuffers = std::max(output != nullptr ? output->buffers : 0u, input != nullptr ? input->buffers : 0u);
  options.priority = priority;
  unsigned int frames = *bufferFrames;
  callback_ = callback;
  user_data_ = userData;
  failing_callbacks_ = 0;
  failed_ = false;
  failure_told_ = false;
  CerrToLog quiet;
  try {
    audio_->openStream(output != nullptr ? &out_params : nullptr, input != nullptr ? &in_params : nullptr,
                       RTAUDIO_FLOAT32, sampleRate, &frames, &Deliver, this, &options, &LibraryErrorToLog);
  } catch (const RtAudioError& error) {
    return Failed(error);
  }
  *bufferFrames = frames;
  return BackendResult::kNoError;
}

BackendResult RtAudioBackend::startStream() {
  CerrToLog quiet;
  try {
    audio_->startStream();
  } catch (const RtAudioError& error) {
    return Failed(error);
  }
  return BackendResult::kNoError;
}

void RtAudioBackend::abortStream() {
  CerrToLog quiet;
  try {
    audio_->abortStream();
  } catch (const RtAudioError&) {
  }
}

void RtAudioBackend::closeStream() {
  CerrToLog quiet;
  try {
    audio_->closeStream();
  } catch (const RtAudioError&) {
  }
}

int RtAudioBackend::Deliver(void* output, void* input, unsigned int frames, double streamTime, unsigned int status,
                            void* self) {
  auto* backend = static_cast<RtAudioBackend*>(self);
  if (std::exchange(tWarned, false)) {
    if (++backend->failing_callbacks_ == kFailingCallbacks) {
      backend->failure_text_ = tWarning;
      backend->failed_.store(true, std::memory_order_release);
    }
  } else {
    backend->failing_callbacks_ = 0;
  }
  return backend->callback_(output, input, frames, streamTime, status, backend->user_data_);
}

bool RtAudioBackend::isStreamOpen() const { return audio_->isStreamOpen(); }

bool RtAudioBackend::isStreamRunning() const {
  if (!failed_.load(std::memory_order_acquire)) return audio_->isStreamRunning();
  // Told once, on the thread that watches the stream.
  if (!failure_told_.exchange(true) && on_error_) on_error_(BackendResult::kDeviceDisconnect, failure_text_.data());
  return false;
}

bool RtAudioBackend::reportsDeviceLoss() const { return audio_->getCurrentApi() != RtAudio::LINUX_PULSE; }

std::expected<AudioBackendPtr, std::string> CreateRtAudio(const std::string& provider) {
  RouteAlsaErrorsToLog();
  RtAudio::Api api = ApiOf(provider);
  if (api != RtAudio::UNSPECIFIED) {
    std::vector<RtAudio::Api> compiled;
    RtAudio::getCompiledApi(compiled);
    if (std::find(compiled.begin(), compiled.end(), api) == compiled.end()) {
      LOG(WARNING) << "RtAudioBackend: " << provider
                   << " is not available on this system, so the default audio back end is used.";
      api = RtAudio::UNSPECIFIED;
    }
  }
  CerrToLog quiet;
  try {
    return std::make_unique<RtAudioBackend>(std::make_unique<RtAudio>(api));
  } catch (const RtAudioError& error) {
    return std::unexpected(error.getMessage());
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace orvex::audio_devices
