#pragma once

// What the RPC thread needs to build audio_worker.OutputDeviceAudioService,
// without the generated API: the class is in OutputDeviceAudioService.h.

#include <memory>
#include <string>
#include <vector>

class AES67Worker;
class OutputAudioDeviceConfig;
class RemoteChannelToOutputDeviceConfig;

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
