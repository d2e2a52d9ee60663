#pragma once

// The gRPC service audio_worker.OutputDeviceAudioService: the playback streams
// of local output devices (add, remove, list), the output devices the audio
// back end offers, the routes of this engine's channels onto device channels
// (made here with the system tag), their views with every holder, and the
// stream of route changes (ActivatorNotifier: CREATE per device at the start,
// then UPDATE per change). A request naming another core's channel is
// refused whole; every other call ends OK with one status per item.
// AdjustOutputMasterVolume answers OK and changes nothing. Callback API.
// Included only by .cpp files; the RPC thread builds it through
// MakeOutputDeviceAudioService (OutputDeviceAudioServiceFactory.h).

#include <memory>
#include <string>
#include <vector>

#include "audio_devices/AudioBackend.h"
#include "output_device_audio.grpc.pb.h"

class AES67Worker;
class OutputAudioDeviceConfig;
class OutputDeviceAudioStream;
class RemoteChannelToOutputDeviceConfig;

class OutputDeviceAudioService final : public audio_worker::OutputDeviceAudioService::CallbackService {
 public:
  // backends opens the audio back end of a provider name for the listing
  // (RtAudio when empty).
  OutputDeviceAudioService(std::shared_ptr<AES67Worker> worker, const std::string& audio_provider,
                           orvex::audio_devices::AudioBackendFactory backends = {});

  // --- Streams ---
  grpc::ServerUnaryReactor* AddOutputDeviceAudioStreams(
      grpc::CallbackServerContext* context, const audio_worker::AddOutputDeviceAudioStreamsRequest* request,
      audio_worker::AddOutputDeviceAudioStreamsResponse* response) override;
  grpc::ServerUnaryReactor* RemoveOutputDeviceAudioStreams(
      grpc::CallbackServerContext* context, const audio_worker::RemoveOutputDeviceAudioStreamsRequest* request,
      audio_worker::RemoveOutputDeviceAudioStreamsResponse* response) override;
  grpc::ServerUnaryReactor* GetOutputDeviceAudioStreams(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request,
      audio_worker::GetOutputDeviceAudioStreamsResponse* response) override;
  grpc::ServerUnaryReactor* GetOutputAudioDevices(grpc::CallbackServerContext* context,
                                                  const google::protobuf::Empty* request,
                                                  audio_worker::GetOutputAudioDevicesResponse* response) override;
  grpc::ServerUnaryReactor* AdjustOutputMasterVolume(grpc::CallbackServerContext* context,
                                                     const audio_worker::AdjustOutputMasterVolumeRequest* request,
                                                     audio_worker::AdjustOutputMasterVolumeResponse* response) override;

  // --- Routes ---
  grpc::ServerUnaryReactor* AddRemoteChannelsToOutputDeviceAudioStreams(
      grpc::CallbackServerContext* context,
      const audio_worker::AddRemoteChannelsToOutputDeviceAudioStreamsRequest* request,
      audio_worker::AddRemoteChannelsToOutputDeviceAudioStreamsResponse* response) override;
  grpc::ServerUnaryReactor* RemoveRemoteChannelFromOutputDeviceAudioStreams(
      grpc::CallbackServerContext* context,
      const audio_worker::RemoveRemoteChannelFromOutputDeviceAudioStreamsRequest* request,
      audio_worker::RemoveRemoteChannelFromOutputDeviceAudioStreamsResponse* response) override;
  grpc::ServerUnaryReactor* AdjustLevelOfRemoteChannelToOutputDeviceAudioStreams(
      grpc::CallbackServerContext* context,
      const audio_worker::AdjustLevelOfRemoteChannelToOutputDeviceAudioStreamsRequest* request,
      audio_worker::AdjustLevelOfRemoteChannelToOutputDeviceAudioStreamsResponse* response) override;
  grpc::ServerUnaryReactor* GetRemoteChannelsToOutputDeviceAudioStreams(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request,
      audio_worker::GetRemoteChannelsToOutputDeviceAudioStreamsResponse* response) override;
  grpc::ServerUnaryReactor* GetRemoteChannelsToOutputDeviceAudioStream(
      grpc::CallbackServerContext* context, const google::protobuf::Int32Value* request,
      audio_worker::GetRemoteChannelsToOutputDeviceAudioStreamResponse* response) override;
  grpc::ServerUnaryReactor* GetOutputDeviceAudioActivators(
      grpc::CallbackServerContext* context, const audio_worker::GetOutputDeviceAudioActivatorsRequest* request,
      audio_worker::GetOutputDeviceAudioActivatorsResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::StreamOutputDeviceAudioActivatorsResponse>* StreamOutputDeviceAudioActivators(
      grpc::CallbackServerContext* context, const audio_worker::GetOutputDeviceAudioActivatorsRequest* request) override;

  // A new back end for the provider, its error reports going to the
  // rate-limited RtAudio log; nothing when no back end could be opened.
  orvex::audio_devices::AudioBackendPtr get_rtaudio(const std::string& provider) const;

  // The start-up restore of stored device streams: each started in order, failures ignored.
  static void ApplyConfig(std::shared_ptr<AES67Worker> worker, const std::vector<OutputAudioDeviceConfig>& configs);
  // The start-up restore of stored routes (each with the system tag), results ignored.
  static void ApplyRemoteChannelToOutputDeviceConfig(std::shared_ptr<AES67Worker> worker,
                                                     const std::vector<RemoteChannelToOutputDeviceConfig>& routes);
  // A running device stream as its message; also for the configuration builder. Always true.
  static bool ExtractAes67WorkerOutputDeviceAudio(std::shared_ptr<OutputDeviceAudioStream> stream,
                                                  audio_worker::OutputDeviceAudio* out);
  // Every route of the stream, whoever holds it, in channel and mixing order
  // (source key, device, device channel, level truncated to whole dB); with
  // only_saved, for the configuration builder, not those that only panel
  // keys, party lines or the NMOS channel map hold (they keep their own, as
  // for outbound streams). Always true.
  static bool ExtractAes67WorkerRemoteChannelsToOutputDevice(
      std::shared_ptr<OutputDeviceAudioStream> stream,
      google::protobuf::RepeatedPtrField<audio_worker::RemoteChannelToOutputDeviceAudio>* out,
      bool only_saved = false);
  // Every device channel with its sources and their holders.
  static void ExtractOutputDeviceAudioActivator(OutputDeviceAudioStream& stream,
                                                audio_worker::OutputDeviceAudioActivator* out);

 private:
  std::shared_ptr<AES67Worker> worker_;
  const std::string audio_provider_;
  orvex::audio_devices::AudioBackendFactory backends_;
};
