// audio_worker.OutboundAudioService: so far only the addition of streams,
// each started through the audio facade; the other methods answer
// UNIMPLEMENTED until the full service replaces this one.

#include <grpcpp/grpcpp.h>

#include "AES67Worker.h"
#include "AudioChannelManager.h"
#include "OutboundStreamManager.h"
#include "RpcServer/OutboundStreamServiceFactory.h"
#include "config/OutboundAudioStreamConfig.h"
#include "outbound_stream.grpc.pb.h"

namespace {

class OutboundStreamService final : public audio_worker::OutboundAudioService::Service {
 public:
  OutboundStreamService(std::shared_ptr<AudioChannelManager> channels, std::shared_ptr<OutboundStreamManager> outbound,
                        std::shared_ptr<AES67Worker> worker)
      : channels_(std::move(channels)), outbound_(std::move(outbound)), worker_(std::move(worker)) {}

  // With the synchronous API the library sends the response once this returns, so no reactor is
  // needed. OK only says that the request was worked through; whether a stream started is told by
  // the status at its index, and an empty request gets no statuses.
  grpc::Status AddOutboundAudioStreams(grpc::ServerContext*, const audio_worker::AddOutboundAudioStreamsRequest* request,
                                       audio_worker::AddOutboundAudioStreamsResponse* response) override {
    response->set_user_data(request->user_data());
    for (const auto& stream : request->streams()) {
      // The config is a temporary built only when there is a worker, and it lives until
      // StartOutboundStream returns.
      const bool started = worker_ && worker_->StartOutboundStream(OutboundAudioStreamConfig(stream));
      response->add_status(started ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
    }
    return grpc::Status::OK;
  }

 private:
  // Calls may run on several library threads at once; these pointers are set in the constructor
  // and never reseated, so they are read without a lock.
  const std::shared_ptr<AudioChannelManager> channels_;
  const std::shared_ptr<OutboundStreamManager> outbound_;
  const std::shared_ptr<AES67Worker> worker_;
};

}  // namespace

// The caller owns the result and must keep it alive while a server it is registered with runs.
std::unique_ptr<grpc::Service> MakeOutboundStreamService(std::shared_ptr<AudioChannelManager> channels,
                                                         std::shared_ptr<OutboundStreamManager> outbound,
                                                         std::shared_ptr<AES67Worker> worker) {
  return std::make_unique<OutboundStreamService>(std::move(channels), std::move(outbound), std::move(worker));
}
