#pragma once

// Gives every server call its ConfigChangeInterceptor, with the rule of
// ConfigChangeInterceptor::Marks for the call's method.

#include <grpcpp/support/server_interceptor.h>

class ConfigChangePublisher;

class ConfigChangeInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit ConfigChangeInterceptorFactory(ConfigChangePublisher& publisher) : publisher_(publisher) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override;

 private:
  ConfigChangePublisher& publisher_;
};
