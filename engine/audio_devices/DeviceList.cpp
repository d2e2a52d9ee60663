/*
 * Turns a back end's device numbers into descriptors and can extend such a list with capture
 * entries for output-only devices.
 */
#include "audio_devices/DeviceList.h"

#include "audio_devices/AudioBackend.h"

namespace orvex::audio_devices {

std::vector<DeviceDescriptor> Enumerate(AudioBackend& backend) {
  std::vector<DeviceDescriptor> devices;
  for (const uint32_t id : backend.getDeviceIds()) {
    const AudioDeviceInfo info = backend.getDeviceInfo(id);
    // A description carrying another id than the one asked for counts as a failed one, and the
    // device is skipped.
    if (info.id != id) continue;
    DeviceDescriptor descriptor;
    descriptor.number = id;
    descriptor.name = info.name;
    descriptor.inputChannels = info.inputChannels;
    descriptor.outputChannels = info.outputChannels;
    if (info.inputChannels > 0) descriptor.inputUniqueId = info.uniqueId;
    if (info.outputChannels > 0) descriptor.outputUniqueId = info.uniqueId;
    devices.push_back(std::move(descriptor));
  }
  return devices;
}

bool SupportsLoopback(const AudioBackend& backend) { return backend.providerName() == "WINDOWS_WASAPI"; }

std::vector<DeviceDescriptor> WithLoopbackInputs(std::vector<DeviceDescriptor> devices) {
  // Fixed before the loop, so the entries appended below are not visited themselves.
  const size_t given = devices.size();
  for (size_t i = 0; i < given; ++i) {
    const DeviceDescriptor& device = devices[i];
    if (device.outputChannels == 0 || device.inputChannels != 0) continue;
    DeviceDescriptor loopback;
    // The loopback keeps the output's number: output 3 with 2 channels gains an input 3 with 2
    // channels.
    loopback.number = device.number;
    loopback.name = device.name + " (loopback)";
    loopback.inputChannels = device.outputChannels;
    loopback.loopback = true;
    // Without an output id this stays empty, so the bare prefix never serves as an id.
    loopback.inputUniqueId =
        device.outputUniqueId.empty() ? std::string() : "loopback:" + device.outputUniqueId;
    devices.push_back(std::move(loopback));
  }
  return devices;
}

}  // namespace orvex::audio_devices
