#pragma once

// A unary call's reactor that runs a step once the call is over: with true
// when the reply went out, with false when the call was cancelled first (the
// client gone, its deadline passed). The step runs on the thread gRPC ends the
// call on, then the reactor deletes itself. Created with new by the handler,
// which finishes the call through it.

#include <atomic>
#include <functional>

#include <grpcpp/support/server_callback.h>

class AfterReplyReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit AfterReplyReactor(std::function<void(bool replied)> after) : after_(std::move(after)) {}
  ~AfterReplyReactor() override;

  void OnDone() override;
  void OnCancel() override;

 private:
  std::function<void(bool replied)> after_;
  std::atomic<bool> cancelled_{false};
};
