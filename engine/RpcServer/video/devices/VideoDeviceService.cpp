#include "RpcServer/video/devices/VideoDeviceService.h"

#include <string>
#include <utility>

#include "config/UnrestoredRemovals.h"

#include "RpcServer/video/devices/VideoDeviceServiceFactory.h"
#include "logging/Log.h"
#include "video/capture/Webcams.h"

namespace {

using orvex::video::Webcams;

grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* context, grpc::Status status = grpc::Status::OK) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

// The refusal of a request naming more webcams than one answer should hold.
grpc::Status TooMany(const char* method, int count) {
  if (static_cast<std::size_t>(count) <= VideoDeviceService::kMaxRequestItems) return grpc::Status::OK;
  const grpc::Status refusal(grpc::StatusCode::RESOURCE_EXHAUSTED,
                             std::string(method) + " names at most " +
                                 std::to_string(VideoDeviceService::kMaxRequestItems) + " webcams a request, not " +
                                 std::to_string(count));
  LOG(WARNING) << refusal.error_message();
  return refusal;
}

}  // namespace

grpc::ServerUnaryReactor* VideoDeviceService::GetVideoDevices(grpc::CallbackServerContext* context,
                                                              const google::protobuf::Empty* /*request*/,
                                                              audio_worker::GetVideoDevicesResponse* response) {
  *response = Webcams::Instance().Devices();
  return Done(context);
}

grpc::ServerUnaryReactor* VideoDeviceService::AddWebcams(grpc::CallbackServerContext* context,
                                                         const audio_worker::AddWebcamsRequest* request,
                                                         audio_worker::WebcamActionResponse* response) {
  if (grpc::Status refusal = TooMany("AddWebcams", request->webcams_size()); !refusal.ok())
    return Done(context, std::move(refusal));
  for (const auto& webcam : request->webcams()) {
    std::string error;
    const int status = Webcams::Instance().Add(webcam, error);
    if (status != audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      LOG(ERROR) << "AddWebcams: " << webcam.session_id() << " refused: " << error;
    response->add_status(static_cast<audio_worker::AudioActionStatus>(status));
    response->add_errors(error);
  }
  return Done(context);
}

grpc::ServerUnaryReactor* VideoDeviceService::RemoveWebcams(grpc::CallbackServerContext* context,
                                                            const audio_worker::WebcamIdsRequest* request,
                                                            audio_worker::WebcamActionResponse* response) {
  if (grpc::Status refusal = TooMany("RemoveWebcams", request->session_ids_size()); !refusal.ok())
    return Done(context, std::move(refusal));
  for (const std::uint32_t id : request->session_ids()) {
    const bool removed = UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kWebcam, id, Webcams::Instance().Remove(id));
    response->add_status(removed ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
    response->add_errors(removed ? "" : "no webcam " + std::to_string(id));
  }
  return Done(context);
}

grpc::ServerUnaryReactor* VideoDeviceService::GetWebcams(grpc::CallbackServerContext* context,
                                                         const google::protobuf::Empty* /*request*/,
                                                         audio_worker::GetWebcamsResponse* response) {
  for (auto& webcam : Webcams::Instance().List(true)) *response->add_webcams() = std::move(webcam);
  return Done(context);
}

std::unique_ptr<grpc::Service> MakeVideoDeviceService() { return std::make_unique<VideoDeviceService>(); }
