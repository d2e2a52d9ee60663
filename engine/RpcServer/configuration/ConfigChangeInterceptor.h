#pragma once

// Marks the running configuration dirty (ConfigChangePublisher::MarkDirty)
// when a call that may change it ends with an OK status. Reading calls never
// mark: methods whose names begin with "Get", "List", "Stream", "Watch" or
// "Listen", "Check", and every method of the gRPC health and reflection
// services. A call that reports a failure inside an OK answer still marks:
// the rebuild finds out whether anything changed.

#include <string_view>

#include <grpcpp/support/server_interceptor.h>

class ConfigChangePublisher;

class ConfigChangeInterceptor : public grpc::experimental::Interceptor {
 public:
  ConfigChangeInterceptor(bool marks, ConfigChangePublisher& publisher) : marks_(marks), publisher_(publisher) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override;

  // Whether an OK end of the method (its full name, "/package.Service/Method") marks dirty.
  static bool Marks(std::string_view full_method);

 private:
  const bool marks_;
  ConfigChangePublisher& publisher_;
};
