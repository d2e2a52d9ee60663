#pragma once

// What the RPC thread and the system service need of
// audio_worker.AutomationService, without the generated API: the class is in
// AutomationService.h.

#include <memory>

class AutomationManager;

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeAutomationService(std::shared_ptr<AutomationManager> manager);
