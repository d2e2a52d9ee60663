#pragma once

// The gRPC service audio_worker.ChannelService: free-text labels of the
// engine's audio channels (the slots of the channel pool). SetChannelLabels
// answers SUCCESS or FAIL per entry; GetChannelLabels lists every enabled,
// labelled channel in pool slot order. Synchronous API. Included only by
// .cpp files (it pulls in the generated API); the RPC thread builds it
// through MakeChannelService (ChannelServiceFactory.h).

#include <memory>

#include "channel.grpc.pb.h"

class AudioChannelManager;

class ChannelService final : public audio_worker::ChannelService::Service {
 public:
  explicit ChannelService(std::shared_ptr<AudioChannelManager> manager);

  grpc::Status SetChannelLabels(grpc::ServerContext* context, const audio_worker::SetChannelLabelsRequest* request,
                                audio_worker::SetChannelLabelsResponse* response) override;
  grpc::Status GetChannelLabels(grpc::ServerContext* context, const audio_worker::GetChannelLabelsRequest* request,
                                audio_worker::GetChannelLabelsResponse* response) override;

  // Appends every enabled channel with a label, in slot order (the listing and
  // the configuration save); false only without a manager.
  static bool ExtractAes67WorkerLabeledAudioChannels(
      const std::shared_ptr<AudioChannelManager>& manager,
      google::protobuf::RepeatedPtrField<audio_worker::LabeledAudioChannel>* out);

 private:
  std::shared_ptr<AudioChannelManager> manager_;
};
