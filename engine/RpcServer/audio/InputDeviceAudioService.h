#pragma once

// The gRPC service audio_worker.InputDeviceAudioService: streams that capture
// local input devices into engine channels (ENTITYTYPE_INPUT_DEVICE, the
// stream's session id), optionally with a direct out to the network, and the
// input devices the audio back end offers (output-only devices as loopback
// inputs where the provider can capture them). Each item answers its own
// AudioActionStatus; every call ends OK; AdjustInputMasterVolume is not
// served (UNIMPLEMENTED). Synchronous API. Included only by .cpp files; the
// RPC thread builds it through MakeInputDeviceAudioService
// (InputDeviceAudioServiceFactory.h).

#include <memory>
#include <string>
#include <vector>

#include "audio_devices/AudioBackend.h"
#include "input_device_audio.grpc.pb.h"

class AES67Worker;
class InputAudioDeviceConfig;
class InputDeviceAudioStream;

class InputDeviceAudioService final : public audio_worker::InputDeviceAudioService::Service {
 public:
  // backends opens the audio back end of a provider name for the listings
  // (RtAudio when empty).
  InputDeviceAudioService(const std::string& audio_provider, std::shared_ptr<AES67Worker> worker,
                          orvex::audio_devices::AudioBackendFactory backends = {});

  grpc::Status AddInputDeviceAudioStreams(grpc::ServerContext* context,
                                          const audio_worker::AddInputDeviceAudioStreamsRequest* request,
                                          audio_worker::AddInputDeviceAudioStreamsResponse* response) override;
  grpc::Status RemoveInputDeviceAudioStreams(grpc::ServerContext* context,
                                             const audio_worker::RemoveInputDeviceAudioStreamsRequest* request,
                                             audio_worker::RemoveInputDeviceAudioStreamsResponse* response) override;
  grpc::Status GetInputDeviceAudioStreams(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                          audio_worker::GetInputDeviceAudioStreamsResponse* response) override;
  grpc::Status GetInputAudioDevices(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                    audio_worker::GetInputAudioDevicesResponse* response) override;

  // The running device streams as GetInputDeviceAudioStreams lists them, each
  // direct out's destinations with their live status since the last
  // statistics reset; also what a statistics reset lists.
  void BuildInputDeviceAudioStreams(audio_worker::GetInputDeviceAudioStreamsResponse* response) const;

  // The provider the audio engine uses, or the configured one while it has none.
  std::string current_audio_provider() const;
  // A new back end for the provider, its error reports going to the
  // rate-limited RtAudio log; nothing when no back end could be opened.
  orvex::audio_devices::AudioBackendPtr get_rtaudio(const std::string& provider) const;

  // The start-up restore: every record started in order, failures ignored.
  static void ApplyConfig(const std::vector<InputAudioDeviceConfig>& records, std::shared_ptr<AES67Worker> worker);
  // One running device stream as its message (no live status); also for the
  // configuration builder. Always true.
  static bool ExtractAes67WorkerInputDeviceAudioStream(std::shared_ptr<::InputDeviceAudioStream> stream,
                                                       audio_worker::InputDeviceAudioStream* out);

 private:
  const std::string audio_provider_;
  std::shared_ptr<AES67Worker> worker_;
  orvex::audio_devices::AudioBackendFactory backends_;
};
