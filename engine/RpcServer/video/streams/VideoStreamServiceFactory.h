#pragma once

// The video stream service and the video streams' start-up restore for the
// RPC thread, without the generated API (the class is in VideoStreamService.h).

#include <memory>

class ConfigurationManager;

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeVideoStreamService();
// Brings the video stream registry in line with the stored lists: every
// stream stopped, then the stored ones started; false when one did not start.
bool RestoreVideoStreams(const ConfigurationManager& configuration);
