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

// Whether the back end can capture what an output device plays: judged on
// the back end in use ("WINDOWS_WASAPI"), not on the provider asked for, as a
// provider this host lacks gives the default back end instead.
bool SupportsLoopback(const AudioBackend& backend);

// The list with a loopback input appended for every output-only device.
std::vector<DeviceDescriptor> WithLoopbackInputs(std::vector<DeviceDescriptor> devices);

}  // namespace orvex::audio_devices
