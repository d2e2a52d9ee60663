#pragma once

// audio_worker.VideoDeviceService: the host's cameras listed with their modes
// and the webcam using each, and webcams added, removed and listed through
// the webcam registry. Every call answers OK; outcomes travel in the response,
// but for a request naming more webcams than RequestCheck::ItemsProblem
// lets one answer hold, which is refused whole as RESOURCE_EXHAUSTED before
// anything changes.

#include "video_device.grpc.pb.h"

class VideoDeviceService final : public audio_worker::VideoDeviceService::CallbackService {
 public:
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
