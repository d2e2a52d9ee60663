#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvex::audio_devices {

// What the back end reports about one device.
struct AudioDeviceInfo {
  // The back end's device number; 0 when the device could not be described.
  uint32_t id = 0;
  std::string name;
  uint32_t outputChannels = 0;
  uint32_t inputChannels = 0;
  uint32_t duplexChannels = 0;
  bool isDefaultOutput = false;
  bool isDefaultInput = false;
  std::vector<uint32_t> sampleRates;
  uint32_t preferredSampleRate = 0;
  // The library's bit mask of the device's native sample formats.
  uint64_t nativeFormats = 0;
  // The device's persistent identity (stable across restarts and re-plugging
  // where the platform allows); empty when the platform gives none.
  std::string uniqueId;
};

// The outcome of a back-end call, as the audio library classes its errors:
// no error, a warning (never stops a stream), or a failure.
// Anything from kFailure on is a failure; kFailure itself is one of no known
// kind, and the kinds after it are the library's error types (numbered as
// RtAudio 6 numbers them, which the engine's RtAudio error log names).
enum class BackendResult : int {
  kNoError = 0,
  kWarning = 1,
  kFailure = 2,
  kNoDevicesFound = 3,
  kInvalidDevice = 4,
  kDeviceDisconnect = 5,
  kMemoryError = 6,
  kInvalidParameter = 7,
  kInvalidUse = 8,
  kDriverError = 9,
  kSystemError = 10,
  kThreadError = 11,
};

// One side (input or output) of a device stream.
struct StreamSide {
  uint32_t device = 0;
  uint32_t channels = 0;
  uint32_t firstChannel = 0;
  // How many buffers of the stream's size the back end may hold for this side;
  // 0 leaves it to the back end (a sound server's default can be far larger
  // than a playout delay, and it then pulls its buffer in bursts of as much).
  uint32_t buffers = 0;
};

// The audio callback: interleaved 32-bit float buffers, the frame count, the
// stream time and a non-zero status on an underflow or overflow; returns 0 to go on.
using StreamCallback = int (*)(void* output, void* input, unsigned int frames, double streamTime,
                               unsigned int status, void* userData);

// Receives the library's error messages of a back end, on any thread.
using BackendErrorCallback = std::function<void(BackendResult type, const std::string& text)>;

// One audio back end (an audio library opened on one provider). Device numbers
// are stable for the life of the back end and never 0, so a failed description
// can be told apart from a real device.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // The provider name of the back end actually opened ("LINUX_ALSA", ...).
  virtual std::string providerName() const = 0;

  // The numbers of the devices the back end sees, in its own order.
  virtual std::vector<uint32_t> getDeviceIds() = 0;

  // The device's description; its id differs from the one asked for when the
  // back end could not describe the device.
  virtual AudioDeviceInfo getDeviceInfo(uint32_t id) = 0;

  // Installs the receiver of the library's error messages (before opening).
  virtual void setErrorCallback(BackendErrorCallback callback) = 0;

  // Opens one stream of 32-bit float samples; either side may be absent. The
  // library may change *bufferFrames and writes the granted size back. A failure
  // is reported to the error callback with its text too.
  virtual BackendResult openStream(const StreamSide* output, const StreamSide* input, uint32_t sampleRate,
                                   uint32_t* bufferFrames, StreamCallback callback, void* userData,
                                   int priority) = 0;
  virtual BackendResult startStream() = 0;
  virtual void abortStream() = 0;
  virtual void closeStream() = 0;
  virtual bool isStreamOpen() const = 0;
  virtual bool isStreamRunning() const = 0;
  // Whether the loss of a running stream's device reaches the stream (as an
  // error or a stopped stream). A sound server that moves the stream of a
  // device that went away onto another device tells its client nothing: such
  // a back end says false, and the device's presence is then judged from
  // listings.
  virtual bool reportsDeviceLoss() const { return true; }
};

using AudioBackendPtr = std::unique_ptr<AudioBackend>;

// Opens the back end of a provider name, or says in a sentence fragment why it cannot.
using AudioBackendFactory =
    std::function<std::expected<AudioBackendPtr, std::string>(const std::string& provider)>;

}  // namespace orvex::audio_devices
