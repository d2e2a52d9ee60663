#include "RpcServer/system/secret_redaction/SecretRedactionInterceptorFactory.h"

#include <string_view>

#include "RpcServer/system/secret_redaction/SecretRedactionInterceptor.h"

bool SecretRedactionInterceptorFactory::Redacts(const char* full_method) {
  return full_method != nullptr && std::string_view(full_method).starts_with("/audio_worker.");
}

grpc::experimental::Interceptor* SecretRedactionInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  return Redacts(info->method()) ? new SecretRedactionInterceptor() : nullptr;
}
