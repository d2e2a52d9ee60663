#include "RpcServer/duplex/DuplexStreamService.h"
#include "config/UnrestoredRemovals.h"

#include "RpcServer/duplex/DuplexStreamServiceFactory.h"
#include "RpcServer/audio/DuplexHalves.h"
#include "config/delta/RequestCheck.h"
#include "logging/Log.h"
#include "mesh/MeshChannels.h"

namespace {

grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* context) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace

DuplexStreamService::DuplexStreamService(std::shared_ptr<AES67Worker> worker,
                                         std::shared_ptr<AudioChannelManager> channels)
    : worker_(std::move(worker)), channels_(std::move(channels)) {}

grpc::ServerUnaryReactor* DuplexStreamService::AddDuplexStreams(grpc::CallbackServerContext* context,
                                                                const audio_worker::AddDuplexStreamsRequest* request,
                                                                audio_worker::AddDuplexStreamsResponse* response) {
  response->set_user_data(request->user_data());
  for (const auto& stream : request->streams()) {
    // Both halves with the checks every stream of the audio services passes.
    if (!RequestCheck::Passes(stream, "AddDuplexStreams", "duplex stream " + std::to_string(stream.session_id()))) {
      response->add_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
      continue;
    }
    response->add_status(
        static_cast<audio_worker::AudioActionStatus>(DuplexStreams::Instance().Start(stream, channels_, worker_, StreamServiceHalves())));
  }
  return Done(context);
}

grpc::ServerUnaryReactor* DuplexStreamService::RemoveDuplexStreams(
    grpc::CallbackServerContext* context, const audio_worker::RemoveDuplexStreamsRequest* request,
    audio_worker::RemoveDuplexStreamsResponse* response) {
  response->set_user_data(request->user_data());
  for (const std::uint32_t id : request->session_ids()) {
    const bool stopped = DuplexStreams::Instance().Stop(id, worker_);
    // The routes into its send side went with it, those still waiting for another core too.
    if (const std::size_t dropped = stopped ? MeshChannels::Instance().DropPendingInto(id) : 0; dropped != 0)
      LOG(INFO) << "DuplexStreamService::RemoveDuplexStreams: dropped " << dropped << " pending route(s) into stream "
                << id;
    const bool removed = UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kDuplexStream, id, stopped);
    response->add_status(removed ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
  }
  return Done(context);
}

grpc::ServerUnaryReactor* DuplexStreamService::GetDuplexStreams(grpc::CallbackServerContext* context,
                                                                const google::protobuf::Empty* /*request*/,
                                                                audio_worker::GetDuplexStreamsResponse* response) {
  for (const auto& stream : DuplexStreams::Instance().All()) *response->add_streams() = stream;
  return Done(context);
}

std::unique_ptr<grpc::Service> MakeDuplexStreamService(std::shared_ptr<AES67Worker> worker,
                                                       std::shared_ptr<AudioChannelManager> channels) {
  return std::make_unique<DuplexStreamService>(std::move(worker), std::move(channels));
}
