#pragma once

// What the RPC thread needs to build audio_worker.OutputDeviceAudioService,
// without the generated API: the class is in OutputDeviceAudioService.h.

#include <memory>
#include <string>
#include <vector>

class AES67Worker;
class OutputAudioDeviceConfig;
class OutputDeviceAudioStream;
class RemoteChannelToOutputDeviceConfig;

namespace audio_worker {
class OutputDeviceAudio;
class RemoteChannelToOutputDeviceAudio;
}  // namespace audio_worker

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace grpc {
class Service;
}  // namespace grpc

// audio_provider: the provider named in the settings, used for listings while
// the audio engine has none selected.
std::unique_ptr<grpc::Service> MakeOutputDeviceAudioService(std::shared_ptr<AES67Worker> worker,
                                                            const std::string& audio_provider);

// The start-up restore of stored output device streams, then (after the
// outbound and tone routes) of their stored routes; each record in order,
// refusals logged by the audio engine.
void ApplyOutputDeviceAudioConfig(const std::shared_ptr<AES67Worker>& worker,
                                  const std::vector<OutputAudioDeviceConfig>& records);
void ApplyRemoteChannelToOutputDeviceConfig(const std::shared_ptr<AES67Worker>& worker,
                                            const std::vector<RemoteChannelToOutputDeviceConfig>& routes);

// A running device stream as its message, and the routes into it that are
// configuration (not those only a panel key, party line or the NMOS channel
// map holds), for the configuration builder.
void ExtractOutputDeviceAudio(const std::shared_ptr<OutputDeviceAudioStream>& stream, audio_worker::OutputDeviceAudio* out);
void ExtractRemoteChannelsToOutputDevice(
    const std::shared_ptr<OutputDeviceAudioStream>& stream,
    google::protobuf::RepeatedPtrField<audio_worker::RemoteChannelToOutputDeviceAudio>* out);
