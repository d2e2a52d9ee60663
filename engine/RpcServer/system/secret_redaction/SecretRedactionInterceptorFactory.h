#pragma once

// Gives every call of the engine's own services (package audio_worker, whose
// messages are generated protobuf messages) a SecretRedactionInterceptor. The
// gRPC library's health and reflection services and the reflection relay,
// which passes raw bytes, carry no stream definitions and get none.

#include <grpcpp/support/server_interceptor.h>

class SecretRedactionInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override;

  // Whether calls of the method (its full name, "/package.Service/Method") are redacted.
  static bool Redacts(const char* full_method);
};
