#pragma once

// What the RPC thread needs to build audio_worker.SchedulerService, without
// the generated API: the class is in SchedulerService.h.

#include <memory>

namespace grpc {
class Service;
}  // namespace grpc

namespace orvex {
class EventManager;
}  // namespace orvex

#include <string>

// unavailable: why this core runs no events, when it is given no manager.
std::unique_ptr<grpc::Service> MakeSchedulerService(std::shared_ptr<orvex::EventManager> manager,
                                                    std::string unavailable = {});
