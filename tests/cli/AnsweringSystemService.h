#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <string>

#include "system.grpc.pb.h"

namespace orvex::test_support {

// The engine's side of the health check: a system service that answers
// GetServerInfo as it is told, or refuses it with the given status.
class AnsweringSystemService : public audio_worker::SystemService::Service {
 public:
  grpc::Status GetServerInfo(grpc::ServerContext*, const google::protobuf::Empty*,
                             audio_worker::ServerInfo* info) override {
    if (!refusal.ok()) return refusal;
    info->set_semver("0.6.7");
    info->set_uptime_seconds(uptime_seconds);
    info->set_startup_error(startup_error);
    return grpc::Status::OK;
  }
  int64_t uptime_seconds = 90061;
  std::string startup_error;
  grpc::Status refusal = grpc::Status::OK;
};

}  // namespace orvex::test_support
