#pragma once

// What grpc.health.v1.Health/Check answers for the whole server ("" service)
// on a channel, within a second.

#include <chrono>
#include <memory>
#include <ostream>

#include <grpcpp/grpcpp.h>

#include "grpc_health_v1.grpc.pb.h"

namespace orvex::testing {

enum class Health { kNoAnswer, kServing, kNotServing, kOther };

// As GoogleTest prints it in a failure.
inline void PrintTo(Health health, std::ostream* out) {
  constexpr const char* kNames[] = {"no answer", "SERVING", "NOT_SERVING", "another status"};
  *out << kNames[static_cast<int>(health)];
}

inline Health CheckHealth(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  grpc::health::v1::HealthCheckResponse response;
  if (!grpc::health::v1::Health::NewStub(channel)->Check(&context, {}, &response).ok()) return Health::kNoAnswer;
  if (response.status() == grpc::health::v1::HealthCheckResponse::SERVING) return Health::kServing;
  if (response.status() == grpc::health::v1::HealthCheckResponse::NOT_SERVING) return Health::kNotServing;
  return Health::kOther;
}

}  // namespace orvex::testing
