#pragma once

// What the RPC thread needs to build audio_worker.SystemService, without the
// generated API: the class itself is in SystemService.h.

#include <memory>

#include "config/EngineConfigs.h"

namespace grpc {
class Service;
}  // namespace grpc

// The settings are kept for the life of the service; their safe-mode reason
// is the one decided at start.
std::unique_ptr<grpc::Service> MakeSystemService(orvex::EngineConfigs settings);
