#pragma once

// The gRPC service audio_worker.VideoDeviceService over the webcam registry.
// Its class lives in VideoDeviceService.h, included only by its .cpp and its
// tests.

#include <memory>

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeVideoDeviceService();
