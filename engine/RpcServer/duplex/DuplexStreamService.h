#pragma once

// audio_worker.DuplexStreamService: duplex streams added, removed and listed
// through the process's registry. Every call ends OK; outcomes are statuses.

#include <memory>

#include "duplex_stream.grpc.pb.h"

class AES67Worker;
class AudioChannelManager;

class DuplexStreamService final : public audio_worker::DuplexStreamService::CallbackService {
 public:
  DuplexStreamService(std::shared_ptr<AES67Worker> worker, std::shared_ptr<AudioChannelManager> channels);

  grpc::ServerUnaryReactor* AddDuplexStreams(grpc::CallbackServerContext* context,
                                             const audio_worker::AddDuplexStreamsRequest* request,
                                             audio_worker::AddDuplexStreamsResponse* response) override;
  grpc::ServerUnaryReactor* RemoveDuplexStreams(grpc::CallbackServerContext* context,
                                                const audio_worker::RemoveDuplexStreamsRequest* request,
                                                audio_worker::RemoveDuplexStreamsResponse* response) override;
  grpc::ServerUnaryReactor* GetDuplexStreams(grpc::CallbackServerContext* context,
                                             const google::protobuf::Empty* request,
                                             audio_worker::GetDuplexStreamsResponse* response) override;

 private:
  std::shared_ptr<AES67Worker> worker_;
  std::shared_ptr<AudioChannelManager> channels_;
};
