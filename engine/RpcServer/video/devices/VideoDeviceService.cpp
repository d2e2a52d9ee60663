/*
 * Answers the camera and webcam calls by passing each one straight to the shared Webcams registry,
 * which holds all the state; the service keeps none itself. The batch calls handle their items one
 * at a time, in request order, so an item that fails leaves the others in effect. Each handler
 * fills the response first and ends through Done, or returns early with the reactor of a size
 * refusal.
 */
#include "RpcServer/video/devices/VideoDeviceService.h"

#include "config/UnrestoredRemovals.h"

#include "RpcServer/reactors/ItemsRefusal.h"
#include "RpcServer/video/devices/VideoDeviceServiceFactory.h"
#include "logging/Log.h"
#include "video/capture/Webcams.h"

namespace {

using orvex::video::Webcams;

// The response must be complete before this is called, since Finish lets gRPC send it. The reactor
// belongs to the context, so nobody here frees it.
grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* context) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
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
  if (auto* refused = RefuseTooManyItems(context, "AddWebcams", "webcams", request->webcams_size())) return refused;
  for (const auto& webcam : request->webcams()) {
    std::string error;
    const int status = Webcams::Instance().Add(webcam, error);
    if (status != audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      LOG(ERROR) << "AddWebcams: " << webcam.session_id() << " refused: " << error;
    // One status and one text are added per webcam, so index i in both lists answers webcam i.
    // With three webcams and the second refused, both lists still have three entries and errors[1]
    // holds the reason.
    response->add_status(static_cast<audio_worker::AudioActionStatus>(status));
    response->add_errors(error);
  }
  return Done(context);
}

grpc::ServerUnaryReactor* VideoDeviceService::RemoveWebcams(grpc::CallbackServerContext* context,
                                                            const audio_worker::WebcamIdsRequest* request,
                                                            audio_worker::WebcamActionResponse* response) {
  if (auto* refused = RefuseTooManyItems(context, "RemoveWebcams", "webcams", request->session_ids_size())) return refused;
  for (const std::uint32_t id : request->session_ids()) {
    // Remove runs first, as an argument; UnrestoredRemovals then gets its result, and what Removed
    // returns decides the status reported.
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
