#pragma once

#include <expected>
#include <memory>
#include <string>

#include "audio_devices/AudioBackend.h"

class RtAudio;
class RtAudioError;

namespace orvex::audio_devices {

// The RtAudio library behind the AudioBackend interface. The library numbers
// devices by their index; this adapter numbers them from 1 and gives each a
// persistent unique id (its RtAudio name, which on ALSA carries the card and
// device and on PulseAudio is the server's device name).
class RtAudioBackend : public AudioBackend {
 public:
  explicit RtAudioBackend(std::unique_ptr<RtAudio> audio);
  ~RtAudioBackend() override;

  std::string providerName() const override;
  std::vector<uint32_t> getDeviceIds() override;
  AudioDeviceInfo getDeviceInfo(uint32_t id) override;

  void setErrorCallback(BackendErrorCallback callback) override;
  BackendResult openStream(const StreamSide* output, const StreamSide* input, uint32_t sampleRate,
                           uint32_t* bufferFrames, StreamCallback callback, void* userData,
                           int priority) override;
  BackendResult startStream() override;
  void abortStream() override;
  void closeStream() override;
  bool isStreamOpen() const override;
  bool isStreamRunning() const override;

 private:
  // Hands a failure of a call to the error callback; gives its kind.
  BackendResult Failed(const std::string& text, BackendResult kind = BackendResult::kFailure);
  // A failure the library threw, of the kind its type names.
  BackendResult Failed(const RtAudioError& error);

  std::unique_ptr<RtAudio> audio_;
  BackendErrorCallback on_error_;
};

// Opens RtAudio on the back end a provider name selects: "MACOSX_CORE",
// "LINUX_ALSA", "LINUX_PULSE", "LINUX_OSS" or "WINDOWS_WASAPI" (exactly, case
// matters); any other name, the empty one included, lets the library choose its
// default, and so does a named provider that this system's library lacks
// (with a WARNING). Fails only when the library can open no back end at all.
std::expected<AudioBackendPtr, std::string> CreateRtAudio(const std::string& provider);

}  // namespace orvex::audio_devices
