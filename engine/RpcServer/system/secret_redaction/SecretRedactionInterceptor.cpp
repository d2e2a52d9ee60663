/*
 * Swaps an outgoing message that holds secrets for a redacted copy just before it is serialised,
 * then lets the call's batch go on.
 */
#include "RpcServer/system/secret_redaction/SecretRedactionInterceptor.h"

#include <google/protobuf/message.h>

#include "RpcServer/system/secret_redaction/SecretRedaction.h"

SecretRedactionInterceptor::SecretRedactionInterceptor() = default;

SecretRedactionInterceptor::~SecretRedactionInterceptor() = default;

void SecretRedactionInterceptor::Intercept(grpc::experimental::InterceptorBatchMethods* methods) {
  if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_MESSAGE)) {
    // The factory gives interceptors only to calls whose messages are
    // generated protobuf messages.
    const auto* outgoing = static_cast<const google::protobuf::Message*>(methods->GetSendMessage());
    if (outgoing != nullptr && orvex::ContainsSecrets(*outgoing)) {
      // New() gives an empty message of the outgoing one's own type, which CopyFrom needs.
      copy_.reset(outgoing->New());
      copy_->CopyFrom(*outgoing);
      orvex::RedactSecrets(copy_.get());
      methods->ModifySendMessage(copy_.get());
    }
  }
  // Reached at every hook point, as the batch waits until Proceed is called.
  methods->Proceed();
}
