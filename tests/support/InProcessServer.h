#pragma once

// A gRPC service served in process for a test, with a stub of its kind on
// the in-process channel; shut down when it goes. Declare it after the
// members the service's methods read, so that it stops first.
//
// A test sets its fake's state, then calls; the handler reads it on one of
// gRPC's threads, and the test reads what the handler recorded once the call
// returned. gRPC orders both by locks a race detector does not see, so an
// interceptor on each side states the order: the caller releases before its
// call leaves and acquires once its status arrived, the handler's thread
// acquires as the call arrives and releases before its status leaves.

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/server_interceptor.h>

#include <atomic>
#include <memory>
#include <vector>

namespace orvex::testing {

template <typename Grpc>
class InProcessServer {
 public:
  explicit InProcessServer(grpc::Service* service) {
    grpc::ServerBuilder builder;
    builder.RegisterService(service);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> server_side;
    server_side.push_back(std::make_unique<ServerHandOverInterceptorFactory>(handed_));
    builder.experimental().SetInterceptorCreators(std::move(server_side));
    server_ = builder.BuildAndStart();
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> client_side;
    client_side.push_back(std::make_unique<ClientHandOverInterceptorFactory>(handed_));
    channel_ = server_->experimental().InProcessChannelWithInterceptors({}, std::move(client_side));
    stub_ = Grpc::NewStub(channel_);
  }
  ~InProcessServer() { server_->Shutdown(); }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  typename Grpc::Stub& stub() { return *stub_; }
  // The in-process channel, for code under test that makes its own stubs.
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

 private:
  using Hook = grpc::experimental::InterceptionHookPoints;

  class HandOverInterceptor final : public grpc::experimental::Interceptor {
   public:
    HandOverInterceptor(std::atomic<unsigned>& handed, Hook release_at, Hook acquire_at)
        : handed_(handed), release_at_(release_at), acquire_at_(acquire_at) {}
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
      if (methods->QueryInterceptionHookPoint(acquire_at_)) (void)handed_.load(std::memory_order_acquire);
      if (methods->QueryInterceptionHookPoint(release_at_)) handed_.fetch_add(1, std::memory_order_acq_rel);
      methods->Proceed();
    }

   private:
    std::atomic<unsigned>& handed_;
    const Hook release_at_;
    const Hook acquire_at_;
  };
  class ClientHandOverInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
   public:
    explicit ClientHandOverInterceptorFactory(std::atomic<unsigned>& handed) : handed_(handed) {}
    grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
      return new HandOverInterceptor(handed_, Hook::PRE_SEND_INITIAL_METADATA, Hook::POST_RECV_STATUS);
    }

   private:
    std::atomic<unsigned>& handed_;
  };
  class ServerHandOverInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
   public:
    explicit ServerHandOverInterceptorFactory(std::atomic<unsigned>& handed) : handed_(handed) {}
    grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
      return new HandOverInterceptor(handed_, Hook::PRE_SEND_STATUS, Hook::POST_RECV_INITIAL_METADATA);
    }

   private:
    std::atomic<unsigned>& handed_;
  };

  std::atomic<unsigned> handed_{0};
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<typename Grpc::Stub> stub_;
};

}  // namespace orvex::testing
