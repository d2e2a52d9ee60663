#pragma once

// The callback implementation of the test service: every unary method answers
// with its caller as CallerOf names it (text) and its role (count); Watch
// streams count messages through a QueuedWriteReactor and stays open until
// the client cancels.

#include <atomic>

#include "guarded_test_service.grpc.pb.h"

namespace orvex::testing {

class GuardedTestService : public orvex_test::GuardedService::CallbackService {
 public:
  grpc::ServerUnaryReactor* View(grpc::CallbackServerContext* c, const orvex_test::Ping*, orvex_test::Ping* r) override;
  grpc::ServerUnaryReactor* Operate(grpc::CallbackServerContext* c, const orvex_test::Ping*, orvex_test::Ping* r) override;
  grpc::ServerUnaryReactor* Configure(grpc::CallbackServerContext* c, const orvex_test::Ping*, orvex_test::Ping* r) override;
  grpc::ServerUnaryReactor* Administer(grpc::CallbackServerContext* c, const orvex_test::Ping*, orvex_test::Ping* r) override;
  grpc::ServerUnaryReactor* Peer(grpc::CallbackServerContext* c, const orvex_test::Ping*, orvex_test::Ping* r) override;
  grpc::ServerUnaryReactor* Public(grpc::CallbackServerContext* c, const orvex_test::Ping*, orvex_test::Ping* r) override;
  grpc::ServerUnaryReactor* KeyExchange(grpc::CallbackServerContext* c, const orvex_test::Ping*, orvex_test::Ping* r) override;
  grpc::ServerUnaryReactor* Undeclared(grpc::CallbackServerContext* c, const orvex_test::Ping*, orvex_test::Ping* r) override;
  grpc::ServerUnaryReactor* WhoAmI(grpc::CallbackServerContext* c, const orvex_test::Ping*, orvex_test::Ping* r) override;
  grpc::ServerWriteReactor<orvex_test::Ping>* Watch(grpc::CallbackServerContext* c, const orvex_test::Ping* request) override;

  // Calls that reached a handler.
  std::atomic<int> handled{0};

 private:
  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* context, orvex_test::Ping* reply);
};

}  // namespace orvex::testing
