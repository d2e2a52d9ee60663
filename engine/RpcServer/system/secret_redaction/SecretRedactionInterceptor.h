#pragma once

// Sends a redacted copy (orvex::RedactSecrets) of every outgoing message of
// its call that holds a stream secret; the service's own message is never
// changed and a message without secrets goes out as it is. The copy is held
// until the next redacted message of the call replaces it or the call ends,
// because the library serialises it after Intercept returns. Incoming
// messages are never touched.

#include <memory>

#include <grpcpp/support/server_interceptor.h>

namespace google::protobuf {
class Message;
}

class SecretRedactionInterceptor : public grpc::experimental::Interceptor {
 public:
  SecretRedactionInterceptor();
  ~SecretRedactionInterceptor() override;
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override;

 private:
  std::unique_ptr<google::protobuf::Message> copy_;
};
