#pragma once

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio_devices/AudioBackend.h"

namespace orvex::audio_devices {

// A back end with a device table set by the test; devices listed in
// undescribable fail their description as a real library's can.
class FakeAudioBackend : public AudioBackend {
 public:
  std::string provider = "FAKE";
  std::vector<AudioDeviceInfo> devices;
  std::set<uint32_t> undescribable;

  std::string providerName() const override { return provider; }

  std::vector<uint32_t> getDeviceIds() override {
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

  // A factory that opens a copy of this back end and records the provider asked for,
  // or fails with the given text.
  AudioBackendFactory Factory(std::string* requested = nullptr, std::string failure = {}) const {
    return [copy = *this, requested, failure](const std::string& name)
               -> std::expected<AudioBackendPtr, std::string> {
      if (requested != nullptr) *requested = name;
      if (!failure.empty()) return std::unexpected(failure);
      return std::make_unique<FakeAudioBackend>(copy);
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
