#pragma once

// What the RPC thread needs to build audio_worker.SdpService, without the
// generated API: the class is in SdpService.h.

#include <memory>

#include "config/ArcRwLock.h"
#include "config/SystemConfig.h"

class SdpWorker;

namespace grpc {
class Service;
}  // namespace grpc

// worker may be null (safe mode, witness): the scans then do nothing and the
// record lists stay empty.
std::unique_ptr<grpc::Service> MakeSdpService(std::shared_ptr<SdpWorker> worker,
                                              orvex::ArcRwLock<orvex::SystemConfig> settings);
