#pragma once

// The gRPC service audio_worker.VideoFileService over the video file library
// and the video file registry. Its class lives in VideoFileService.h, included
// only by its .cpp and its tests.

#include <memory>

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeVideoFileService();
