#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio_devices/AudioBackend.h"

namespace orvex::audio_devices {

// The stream of a fake back end, shared by every copy of it so that a test can
// play the library's part: deliver callbacks, fail or lose the device.
struct FakeStreamState {
  mutable std::mutex lock;
  // Set by the test.
  BackendResult openResult = BackendResult::kNoError;
  std::string openError;        // text handed to the error callback on a failed open
  uint32_t grantedFrames = 0;   // buffer size the "library" grants; 0 keeps the asked one
  // Seen by the test.
  int opens = 0;
  bool open = false;
  bool running = false;
  StreamSide output, input;
  bool hasOutput = false, hasInput = false;
  uint32_t sampleRate = 0;
  uint32_t bufferFrames = 0;
  std::string provider;
  StreamCallback callback = nullptr;
  void* userData = nullptr;
  BackendErrorCallback onError;

  // Runs the stream's callback as the library's thread would; false without a running stream.
  bool Deliver(float* output_buffer, const float* input_buffer, unsigned frames, unsigned status = 0) {
    StreamCallback cb;
    void* user;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!running) return false;
      cb = callback;
      user = userData;
    }
    cb(output_buffer, const_cast<float*>(input_buffer), frames, 0.0, status, user);
    return true;
  }
  // The library reports a failure of the running stream.
  void Fail(const std::string& text) {
    BackendErrorCallback cb;
    {
      std::lock_guard<std::mutex> guard(lock);
      cb = onError;
    }
    if (cb) cb(BackendResult::kFailure, text);
  }
  // The device disappears without a message.
  void Vanish() {
    std::lock_guard<std::mutex> guard(lock);
    running = false;
  }
  bool Running() const {
    std::lock_guard<std::mutex> guard(lock);
    return running;
  }
  int Opens() const {
    std::lock_guard<std::mutex> guard(lock);
    return opens;
  }
};

// A back end with a device table set by the test; devices listed in
// undescribable fail their description as a real library's can.
class FakeAudioBackend : public AudioBackend {
 public:
  // The back end it is; empty: the one the factory was asked for, as on a
  // host that has every back end.
  std::string provider;
  std::vector<AudioDeviceInfo> devices;
  std::set<uint32_t> undescribable;
  std::string requestedProvider;  // the name the factory was asked for
  // False plays a sound server that moves a stream whose device goes away.
  bool reportsLoss = true;
  // Set: the listing fails with this warning and lists nothing, as a sound
  // server that cannot be reached.
  std::string listingWarning;
  std::shared_ptr<FakeStreamState> stream = std::make_shared<FakeStreamState>();

  std::string providerName() const override { return provider.empty() ? requestedProvider : provider; }

  std::vector<uint32_t> getDeviceIds() override {
    if (!listingWarning.empty()) {
      BackendErrorCallback cb;
      {
        std::lock_guard<std::mutex> guard(stream->lock);
        cb = stream->onError;
      }
      if (cb) cb(BackendResult::kWarning, listingWarning);
      return {};
    }
    std::vector<uint32_t> ids;
    for (const auto& device : devices) ids.push_back(device.id);
    return ids;
  }

  AudioDeviceInfo getDeviceInfo(uint32_t id) override {
    if (undescribable.count(id) != 0) return {};
    const auto it = std::find_if(devices.begin(), devices.end(),
                                 [id](const AudioDeviceInfo& d) { return d.id == id; });
    return it == devices.end() ? AudioDeviceInfo{} : *it;
  }

  void setErrorCallback(BackendErrorCallback callback) override {
    std::lock_guard<std::mutex> guard(stream->lock);
    stream->onError = std::move(callback);
  }

  BackendResult openStream(const StreamSide* output, const StreamSide* input, uint32_t sampleRate,
                           uint32_t* bufferFrames, StreamCallback callback, void* userData, int) override {
    BackendErrorCallback cb;
    std::string error;
    {
      std::lock_guard<std::mutex> guard(stream->lock);
      ++stream->opens;
      stream->provider = requestedProvider;
      if (stream->openResult != BackendResult::kNoError) {
        cb = stream->onError;
        error = stream->openError;
      } else {
        stream->open = true;
        stream->hasOutput = output != nullptr;
        stream->hasInput = input != nullptr;
        if (output != nullptr) stream->output = *output;
        if (input != nullptr) stream->input = *input;
        stream->sampleRate = sampleRate;
        if (stream->grantedFrames != 0) *bufferFrames = stream->grantedFrames;
        stream->bufferFrames = *bufferFrames;
        stream->callback = callback;
        stream->userData = userData;
        return BackendResult::kNoError;
      }
    }
    if (cb && !error.empty()) cb(BackendResult::kFailure, error);
    return BackendResult::kFailure;
  }
  BackendResult startStream() override {
    std::lock_guard<std::mutex> guard(stream->lock);
    if (!stream->open) return BackendResult::kFailure;
    stream->running = true;
    return BackendResult::kNoError;
  }
  void abortStream() override {
    std::lock_guard<std::mutex> guard(stream->lock);
    stream->running = false;
  }
  void closeStream() override {
    std::lock_guard<std::mutex> guard(stream->lock);
    stream->running = false;
    stream->open = false;
    stream->callback = nullptr;
  }
  bool isStreamOpen() const override {
    std::lock_guard<std::mutex> guard(stream->lock);
    return stream->open;
  }
  bool isStreamRunning() const override {
    std::lock_guard<std::mutex> guard(stream->lock);
    return stream->running;
  }
  bool reportsDeviceLoss() const override { return reportsLoss; }

  // A factory that opens a copy of this back end and records the provider asked for,
  // or fails with the given text.
  AudioBackendFactory Factory(std::string* requested = nullptr, std::string failure = {}) const {
    return [copy = *this, requested, failure](const std::string& name)
               -> std::expected<AudioBackendPtr, std::string> {
      if (requested != nullptr) *requested = name;
      if (!failure.empty()) return std::unexpected(failure);
      auto backend = std::make_unique<FakeAudioBackend>(copy);
      backend->requestedProvider = name;
      return backend;
    };
  }
};

// A device with the given channel counts; its unique id is "uid-" and the number.
inline AudioDeviceInfo FakeDevice(uint32_t id, std::string name, uint32_t inputs, uint32_t outputs) {
  AudioDeviceInfo info;
  info.id = id;
  info.name = std::move(name);
  info.inputChannels = inputs;
  info.outputChannels = outputs;
  info.duplexChannels = std::min(inputs, outputs);
  info.sampleRates = {48000};
  info.preferredSampleRate = 48000;
  info.uniqueId = "uid-" + std::to_string(id);
  return info;
}

}  // namespace orvex::audio_devices
