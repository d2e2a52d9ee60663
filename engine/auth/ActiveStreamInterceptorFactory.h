#pragma once

// Registers each streaming call of the server in orvex::ActiveRpcStreams from
// its start to its end, identifies its caller once the initial metadata has
// arrived and counts its messages both ways. Unary calls are only counted
// while they run.

#include <grpcpp/support/server_interceptor.h>

namespace orvex {

class ActiveStreamInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override;
};

}  // namespace orvex
