#pragma once

// The gRPC service audio_worker.VideoRecordingService over the video
// recording registry. Its class lives in VideoRecordingService.h, included
// only by its .cpp and its tests.

#include <memory>

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeVideoRecordingService();
