#pragma once

#include <array>
#include <atomic>
#include <cstdint>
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
// device and on PulseAudio is the server's description of the device, such as
// "Monitor of Twin", not its device name: the library lists two devices of one
// description once, and that name opens the one it kept).
//
// The library reports a device that fails while its stream runs (a sound
// server that ended, a card that was pulled) only as a warning after each
// read or write, and goes on calling back at once without waiting on the
// device: its stream stays "running" in a busy loop. A stream whose every
// callback for kFailingCallbacks in a row followed such a warning is taken
// as stopped: isStreamRunning() is then false and the error callback gets
// the library's last warning, as a disconnected device.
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
  // False on PulseAudio, which moves a stream whose device goes away.
  bool reportsDeviceLoss() const override;

  // Callbacks in a row, each after a warning of the library, that end a
  // stream: far more than the underruns of a loaded host give in a row, and
  // a few milliseconds of a failed device's busy loop.
  static constexpr std::uint32_t kFailingCallbacks = 128;

 private:
  // The library's audio callback: judges the warnings since the previous one,
  // then calls the stream's own. On the stream's thread; touches no lock.
  static int Deliver(void* output, void* input, unsigned int frames, double streamTime, unsigned int status,
                     void* self);

  // Hands a failure of a call to the error callback; gives its kind.
  BackendResult Failed(const std::string& text, BackendResult kind = BackendResult::kFailure);
  // A failure the library threw, of the kind its type names.
  BackendResult Failed(const RtAudioError& error);

  std::unique_ptr<RtAudio> audio_;
  BackendErrorCallback on_error_;
  StreamCallback callback_ = nullptr;
  void* user_data_ = nullptr;
  std::uint32_t failing_callbacks_ = 0;  // the stream's thread only
  // Written once on the stream's thread before failed_ is set.
  std::array<char, 256> failure_text_{};
  std::atomic<bool> failed_{false};
  mutable std::atomic<bool> failure_told_{false};
};

// Opens RtAudio on the back end a provider name selects: "MACOSX_CORE",
// "LINUX_ALSA", "LINUX_PULSE", "LINUX_OSS" or "WINDOWS_WASAPI" (exactly, case
// matters); any other name, the empty one included, lets the library choose its
// default, and so does a named provider that this system's library lacks
// (with a WARNING). Fails only when the library can open no back end at all.
std::expected<AudioBackendPtr, std::string> CreateRtAudio(const std::string& provider);

}  // namespace orvex::audio_devices
