#pragma once

// What the RPC thread needs of audio_worker.LinkTestService, without the
// generated API: the class is in LinkTestService.cpp.

#include <functional>
#include <memory>

#include "config/ArcRwLock.h"
#include "config/SystemConfig.h"

namespace grpc {
class Service;
}  // namespace grpc

// live_streams: whether this core carries live remote streams (then test load
// is sent only when a plan allows it).
std::unique_ptr<grpc::Service> MakeLinkTestService(std::function<bool()> live_streams,
                                                   orvex::ArcRwLock<orvex::SystemConfig> settings);
