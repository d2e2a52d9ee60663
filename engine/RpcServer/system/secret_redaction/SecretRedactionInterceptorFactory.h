#pragma once

// Gives every call of the engine's own services (package audio_worker, whose
// messages are generated protobuf messages) whose answers can hold stream
// settings with secrets (SrtSettings, StreamSecurity, at any depth of the
// answer's type) a SecretRedactionInterceptor; what a method's answers can
// hold is learnt from the schema once. The gRPC library's health and
// reflection services and the reflection relay, which passes raw bytes,
// carry no stream definitions and get none.

#include <grpcpp/support/server_interceptor.h>

class SecretRedactionInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override;

  // Whether calls of the method (its full name, "/package.Service/Method") are redacted.
  static bool Redacts(const char* full_method);
};
