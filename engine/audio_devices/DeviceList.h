#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::audio_devices {

class AudioBackend;

// One entry of a device list.
struct DeviceDescriptor {
  uint32_t number = 0;
  std::string name;
  // Set only when the device has input channels; for a loopback input
  // "loopback:" followed by the output unique id.
  std::string inputUniqueId;
  // Set only when the device has output channels.
  std::string outputUniqueId;
  uint32_t inputChannels = 0;
  uint32_t outputChannels = 0;
  // The capture side of an output device.
  bool loopback = false;
};

// The devices the back end sees, in its order; devices it fails to describe are left out.
std::vector<DeviceDescriptor> Enumerate(AudioBackend& backend);

// True for the providers that can capture what an output device plays ("WINDOWS_WASAPI").
bool SupportsLoopback(const std::string& provider);

// The list with a loopback input appended for every output-only device.
std::vector<DeviceDescriptor> WithLoopbackInputs(std::vector<DeviceDescriptor> devices);

}  // namespace orvex::audio_devices
