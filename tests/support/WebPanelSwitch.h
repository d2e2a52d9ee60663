#pragma once

// The running engine's browser panel switched on or off with
// SetWebPanelEnabled over its local socket, as an administration client
// does; the answer. A call that fails throws (the case fails with why).
// Needs the suite's generated API (orvex_proto).

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <stdexcept>

#include "support/RunningEngine.h"
#include "system.grpc.pb.h"

namespace orvex::testing {

inline audio_worker::WebPanelActionResponse SetWebPanelEnabled(RunningEngine& engine, bool enabled) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  audio_worker::SetWebPanelEnabledRequest request;
  request.set_enabled(enabled);
  audio_worker::WebPanelActionResponse answer;
  const grpc::Status status =
      audio_worker::SystemService::NewStub(engine.Channel())->SetWebPanelEnabled(&context, request, &answer);
  if (!status.ok()) throw std::runtime_error("SetWebPanelEnabled failed: " + status.error_message());
  return answer;
}

}  // namespace orvex::testing
