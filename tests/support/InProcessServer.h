#pragma once

// A gRPC service served in process for a test, with a stub of its kind on
// the in-process channel; shut down when it goes. Declare it after the
// members the service's methods read, so that it stops first.

#include <grpcpp/grpcpp.h>

#include <memory>

namespace orvex::testing {

template <typename Grpc>
class InProcessServer {
 public:
  explicit InProcessServer(grpc::Service* service) {
    grpc::ServerBuilder builder;
    builder.RegisterService(service);
    server_ = builder.BuildAndStart();
    stub_ = Grpc::NewStub(server_->InProcessChannel({}));
  }
  ~InProcessServer() { server_->Shutdown(); }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  typename Grpc::Stub& stub() { return *stub_; }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<typename Grpc::Stub> stub_;
};

}  // namespace orvex::testing
