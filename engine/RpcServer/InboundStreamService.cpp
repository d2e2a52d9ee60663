// audio_worker.InboundStreamService: so far only the addition of streams,
// each started through the audio facade; the other methods answer
// UNIMPLEMENTED until the full service replaces this one.

#include <grpcpp/grpcpp.h>

#include "AES67Worker.h"
#include "AudioChannelManager.h"
#include "RpcServer/InboundStreamServiceFactory.h"
#include "config/InboundAudioStreamConfig.h"
#include "inbound_stream.grpc.pb.h"
#include "logging/Log.h"

namespace {

class InboundStreamService final : public audio_worker::InboundStreamService::CallbackService {
 public:
  InboundStreamService(std::shared_ptr<AES67Worker> worker, std::shared_ptr<AudioChannelManager> channels)
      : worker_(std::move(worker)), channels_(std::move(channels)) {}

  // Adds one status per requested stream, in request order, so a caller matches them by index. A
  // stream that fails does not end the loop: with three streams of which the second fails, the
  // answer is SUCCESS, FAIL, SUCCESS, and the call itself still finishes OK.
  grpc::ServerUnaryReactor* AddInboundAudioStreams(grpc::CallbackServerContext* context,
                                                   const audio_worker::AddInboundAudioStreamsRequest* request,
                                                   audio_worker::AddInboundAudioStreamsResponse* response) override {
    response->set_user_data(request->user_data());
    for (const auto& stream : request->inbound_streams()) {
      const InboundAudioStreamConfig config(stream);
      // Without a worker the && stops before the call, so the stream is answered with FAIL instead
      // of a null pointer being dereferenced.
      const bool started = worker_ && worker_->StartInboundStream(config);
      response->add_status(started ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
    }
    auto* reactor = context->DefaultReactor();
    // Finish comes after the last write to the response, since the library may send and release it
    // from then on. The context owns the default reactor, so nothing here deletes it.
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  const std::shared_ptr<AES67Worker> worker_;
  const std::shared_ptr<AudioChannelManager> channels_;
};

}  // namespace

std::unique_ptr<grpc::Service> MakeInboundStreamService(std::shared_ptr<AES67Worker> worker,
                                                        std::shared_ptr<AudioChannelManager> channels) {
  return std::make_unique<InboundStreamService>(std::move(worker), std::move(channels));
}
