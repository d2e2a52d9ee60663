#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio_devices/AudioBackend.h"
#include "audio_devices/DeviceAvailability.h"
#include "audio_devices/DeviceResolution.h"
#include "audio_devices/ProviderSelection.h"

namespace orvex::audio_devices {

// The time a device stream's retry loop runs on; tests give their own.
struct DeviceLoopClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static DeviceLoopClock Steady();
};

// Everything RunDeviceStream needs.
struct DeviceStreamRequest {
  std::string providerName;  // used only without a selection
  std::shared_ptr<const ProviderSelection> selection;
  DeviceRef ref;
  Direction direction = Direction::kInput;
  uint32_t channels = 0;
  std::string label;  // first word of the library's error lines
  // Opens the back end of a provider; CreateRtAudio when empty.
  AudioBackendFactory backends;
  // The steady clock when empty.
  DeviceLoopClock clock;
  // Called on the stream's thread each time a running device stream has been
  // closed (the device went away or failed, the provider changed, a stop),
  // once the back end calls its callback no more; may be empty.
  std::function<void()> closed;
};

// Opens the device on the back end and starts it; kNoError when it runs.
using DeviceOpenFunction = std::function<BackendResult(AudioBackend& backend, uint32_t number)>;

// How often a running stream's device is looked for in a fresh listing, on a
// back end that does not report the loss of a device (a sound server that
// moves the stream elsewhere).
inline constexpr std::chrono::milliseconds kDeviceLookInterval{1000};

// Opens, watches and reopens the device until the stop flag is set: a failed
// attempt is retried 3 s later; a running stream is checked every 10 ms for a
// stop, a library failure, a stopped stream or a provider change (which reopens
// at once), and, on a back end that does not report a device's loss, every
// kDeviceLookInterval for its device missing from a listing (the device went
// away).
void RunDeviceStream(const DeviceStreamRequest& request, DeviceAvailability& availability,
                     const std::atomic<bool>& stop, const DeviceOpenFunction& open);

}  // namespace orvex::audio_devices
