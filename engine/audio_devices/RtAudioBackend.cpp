#include "audio_devices/RtAudioBackend.h"

#include <RtAudio.h>
#include <alsa/asoundlib.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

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

void RouteAlsaErrorsToLog() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&AlsaErrorToLog); });
}

}  // namespace

RtAudioBackend::RtAudioBackend(std::unique_ptr<RtAudio> audio) : audio_(std::move(audio)) {
  audio_->showWarnings(false);
}

RtAudioBackend::~RtAudioBackend() = default;

std::string RtAudioBackend::providerName() const { return NameOf(audio_->getCurrentApi()); }

std::vector<uint32_t> RtAudioBackend::getDeviceIds() {
  unsigned count = 0;
  try {
    count = audio_->getDeviceCount();
  } catch (const RtAudioError&) {
    return {};
  }
  std::vector<uint32_t> ids(count);
  for (unsigned i = 0; i < count; ++i) ids[i] = i + 1;
  return ids;
}

AudioDeviceInfo RtAudioBackend::getDeviceInfo(uint32_t id) {
  AudioDeviceInfo info;
  if (id == 0) return info;
  RtAudio::DeviceInfo raw;
  try {
    raw = audio_->getDeviceInfo(id - 1);
  } catch (const RtAudioError&) {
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
  info.uniqueId = raw.name;
  return info;
}

std::expected<AudioBackendPtr, std::string> CreateRtAudio(const std::string& provider) {
  RouteAlsaErrorsToLog();
  const RtAudio::Api api = ApiOf(provider);
  if (api != RtAudio::UNSPECIFIED) {
    std::vector<RtAudio::Api> compiled;
    RtAudio::getCompiledApi(compiled);
    if (std::find(compiled.begin(), compiled.end(), api) == compiled.end()) {
      return std::unexpected(provider + " is not available on this system");
    }
  }
  try {
    return std::make_unique<RtAudioBackend>(std::make_unique<RtAudio>(api));
  } catch (const RtAudioError& error) {
    return std::unexpected(error.getMessage());
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace orvex::audio_devices
