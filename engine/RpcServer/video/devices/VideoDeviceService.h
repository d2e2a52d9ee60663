#pragma once

// audio_worker.VideoDeviceService: the host's cameras listed with their modes
// and the webcam using each, and webcams added, removed and listed through
// the webcam registry. Every call answers OK; outcomes travel in the response,
// but for a request naming more than kMaxRequestItems webcams, which is
// refused whole as RESOURCE_EXHAUSTED before anything changes.

#include <cstddef>

#include "video_device.grpc.pb.h"

class VideoDeviceService final : public audio_worker::VideoDeviceService::CallbackService {
 public:
  // Far more than the 64 webcams a core runs, few enough that the answer (a
  // status and a text for each) stays well inside the 4 MiB a client takes:
  // an answer for each of the millions of ids one 4 MiB request can carry
  // was tens of MiB no client could receive, hundreds of MiB of the engine's.
  static constexpr std::size_t kMaxRequestItems = 1024;

  grpc::ServerUnaryReactor* GetVideoDevices(grpc::CallbackServerContext* context, const google::protobuf::Empty* request,
                                            audio_worker::GetVideoDevicesResponse* response) override;
  grpc::ServerUnaryReactor* AddWebcams(grpc::CallbackServerContext* context,
                                       const audio_worker::AddWebcamsRequest* request,
                                       audio_worker::WebcamActionResponse* response) override;
  grpc::ServerUnaryReactor* RemoveWebcams(grpc::CallbackServerContext* context,
                                          const audio_worker::WebcamIdsRequest* request,
                                          audio_worker::WebcamActionResponse* response) override;
  grpc::ServerUnaryReactor* GetWebcams(grpc::CallbackServerContext* context, const google::protobuf::Empty* request,
                                       audio_worker::GetWebcamsResponse* response) override;
};
