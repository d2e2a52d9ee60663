#pragma once

// The gRPC service audio_worker.AuthService: the front end of API security.
// An administration application reads the authentication status, switches
// the mode, makes, lists and revokes API keys, revokes client certificates,
// restarts the core in two steps, records or clears the controlling Admin,
// manages the stream partner CAs and lists the open streaming calls. The
// handlers name the caller, log the request, call the owning object
// (GrpcAuth, CoreRestart, ControllerStore, StreamPartners, ActiveRpcStreams)
// and copy its answer; outcomes travel in the response.

#include <memory>

namespace grpc {
class Service;
}  // namespace grpc

#include "config/ArcRwLock.h"
#include "config/SystemConfig.h"

std::unique_ptr<grpc::Service> MakeAuthService(orvex::ArcRwLock<orvex::SystemConfig> settings);
