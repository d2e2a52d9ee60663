#pragma once

// What the RPC thread needs to build audio_worker.InputDeviceAudioService,
// without the generated API: the class is in InputDeviceAudioService.h.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class AES67Worker;
class InputAudioDeviceConfig;
class InputDeviceAudioStream;

namespace audio_worker {
class GetInputDeviceAudioStreamsResponse;
class InputDeviceAudioStream;
}  // namespace audio_worker

namespace grpc {
class Service;
}  // namespace grpc

// audio_provider: the provider named in the settings, used for listings while
// the audio engine has none selected.
std::unique_ptr<grpc::Service> MakeInputDeviceAudioService(const std::string& audio_provider,
                                                           std::shared_ptr<AES67Worker> worker);

// The start-up restore of stored input device streams (each record started in
// order; refusals are logged by the audio engine).
void ApplyInputDeviceAudioConfig(const std::vector<InputAudioDeviceConfig>& records,
                                 const std::shared_ptr<AES67Worker>& worker);

// The device stream listing of a service MakeInputDeviceAudioService built
// (empty for any other service), as GetInputDeviceAudioStreams answers.
std::function<void(audio_worker::GetInputDeviceAudioStreamsResponse*)> InputDeviceListerOf(grpc::Service& service);

// A running device stream as its message (no live status), for the
// configuration builder.
void ExtractInputDeviceAudioStream(const std::shared_ptr<::InputDeviceAudioStream>& stream,
                                   audio_worker::InputDeviceAudioStream* out);
