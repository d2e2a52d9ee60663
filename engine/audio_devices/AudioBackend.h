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
  // The device's persistent identity (stable across restarts and re-plugging
  // where the platform allows); empty when the platform gives none.
  std::string uniqueId;
};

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
};

using AudioBackendPtr = std::unique_ptr<AudioBackend>;

// Opens the back end of a provider name, or says in a sentence fragment why it cannot.
using AudioBackendFactory =
    std::function<std::expected<AudioBackendPtr, std::string>(const std::string& provider)>;

}  // namespace orvex::audio_devices
