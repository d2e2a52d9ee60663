#pragma once

// The gRPC service audio_worker.MlkemKeyExchangeService, through which other
// engines key this engine's encrypted stream legs: a thin front that hands
// each call, with its caller and peer text, to the key exchange manager and
// finishes it with the manager's status. The manager is kept until the
// service goes.

#include <memory>

namespace grpc {
class Service;
}  // namespace grpc

class MlkemKeyExchangeManager;

std::unique_ptr<grpc::Service> MakeMlkemKeyExchangeService(std::shared_ptr<MlkemKeyExchangeManager> manager);
