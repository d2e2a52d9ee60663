#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "system.grpc.pb.h"

namespace orvex::test_support {

// The engine's side of the health check: a system service that answers
// GetServerInfo as it is told, or refuses it with the given status. A test
// tells it between calls a tool process makes, an order the test's own
// threads never see, so the answer is kept under a lock.
class AnsweringSystemService : public audio_worker::SystemService::Service {
 public:
  struct Answer {
    int64_t uptime_seconds = 90061;
    std::string startup_error;
    grpc::Status refusal = grpc::Status::OK;
  };

  grpc::Status GetServerInfo(grpc::ServerContext*, const google::protobuf::Empty*,
                             audio_worker::ServerInfo* info) override {
    std::lock_guard hold(mutex_);
    if (!answer_.refusal.ok()) return answer_.refusal;
    info->set_semver("0.6.7");
    info->set_uptime_seconds(answer_.uptime_seconds);
    info->set_startup_error(answer_.startup_error);
    return grpc::Status::OK;
  }

  // Changes the answer of the calls after this one returns.
  template <typename Change>
  void Tell(Change change) {
    std::lock_guard hold(mutex_);
    change(answer_);
  }

 private:
  std::mutex mutex_;
  Answer answer_;
};

}  // namespace orvex::test_support
