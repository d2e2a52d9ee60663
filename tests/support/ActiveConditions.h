#pragma once

// One condition of the running engine as GetActiveConditions lists it over
// its local socket; nothing when it is not raised. A call that fails throws
// (the case fails with why), so it never reads as "not raised". Needs the
// suite's generated API (orvex_proto).

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/RunningEngine.h"
#include "system_events.grpc.pb.h"

namespace orvex::testing {

inline std::optional<audio_worker::SystemEvent> ActiveCondition(RunningEngine& engine, const std::string& id) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  audio_worker::GetActiveConditionsResponse active;
  const grpc::Status status =
      audio_worker::SystemEventService::NewStub(engine.Channel())->GetActiveConditions(&context, {}, &active);
  if (!status.ok()) throw std::runtime_error("GetActiveConditions failed: " + status.error_message());
  for (const auto& condition : active.conditions())
    if (condition.condition_id() == id) return condition;
  return std::nullopt;
}

}  // namespace orvex::testing
