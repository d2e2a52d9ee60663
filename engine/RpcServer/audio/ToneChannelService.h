#pragma once

// The gRPC service audio_worker.ToneChannelService: test-tone generators of
// the audio engine, each writing into one channel (ENTITYTYPE_TONE_CHANNEL,
// its session id, channel 0). Adds and removes answer one status per item;
// gains are clamped to -72..+18 dB; the mesh share mark follows the tone.
// AdjustLevelOfToneChannels is served and changes nothing. Synchronous API.
// Included only by .cpp files; the RPC thread builds it through
// MakeToneChannelService (ToneChannelServiceFactory.h).

#include <memory>

#include "tone_channel.grpc.pb.h"

class AES67Worker;
class ToneChannel;

class ToneChannelService final : public audio_worker::ToneChannelService::Service {
 public:
  explicit ToneChannelService(std::shared_ptr<AES67Worker> worker);

  grpc::Status AddToneChannels(grpc::ServerContext* context, const audio_worker::AddToneChannelsRequest* request,
                               audio_worker::AddToneChannelsResponse* response) override;
  grpc::Status RemoveToneChannels(grpc::ServerContext* context,
                                  const audio_worker::RemoveToneChannelsRequest* request,
                                  audio_worker::RemoveToneChannelsResponse* response) override;
  grpc::Status AdjustLevelOfToneChannels(grpc::ServerContext* context,
                                         const audio_worker::AdjustLevelOfToneChannelsRequest* request,
                                         audio_worker::AdjustLevelOfToneChannelsResponse* response) override;
  grpc::Status GetToneChannels(grpc::ServerContext* context, const google::protobuf::Empty* request,
                               audio_worker::GetToneChannelsResponse* response) override;

  // A running tone as its message (the settings it was added with, the gain
  // after clamping, and its mesh share mark); also used by the configuration
  // builder. Always true.
  static bool ExtractAes67WorkerToneChannel(const std::shared_ptr<ToneChannel>& tone, audio_worker::ToneChannel* out);

 private:
  std::shared_ptr<AES67Worker> worker_;
};
