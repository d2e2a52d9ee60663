#pragma once

// A local audio device as the device services list it. The input and output
// listings have messages of their own with the same fields, so this is a
// template over the message and needs none of the generated headers.

#include <cstdint>

#include "audio_devices/AudioBackend.h"

namespace orvex {

template <typename DeviceMessage>
void FillAudioDeviceMessage(const audio_devices::AudioDeviceInfo& info, DeviceMessage* out) {
  out->set_id(static_cast<std::int32_t>(info.id));
  out->set_name(info.name);
  out->set_output_channels(static_cast<std::int32_t>(info.outputChannels));
  out->set_input_channels(static_cast<std::int32_t>(info.inputChannels));
  out->set_duplex_channels(static_cast<std::int32_t>(info.duplexChannels));
  out->set_is_default_ouput(info.isDefaultOutput);
  out->set_is_default_input(info.isDefaultInput);
  for (const std::uint32_t rate : info.sampleRates) out->add_sample_rates(static_cast<std::int32_t>(rate));
  // RtAudio 5.2 does not report a device's current rate.
  out->set_current_sample_rate(0);
  out->set_preferred_sample_rate(static_cast<std::int32_t>(info.preferredSampleRate));
  out->set_native_formats(static_cast<std::int64_t>(info.nativeFormats));
  out->set_uid(info.uniqueId);
}

}  // namespace orvex
