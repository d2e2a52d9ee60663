#include "RpcServer/configuration/ConfigChangeInterceptorFactory.h"

#include "RpcServer/configuration/ConfigChangeInterceptor.h"

grpc::experimental::Interceptor* ConfigChangeInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  // A call that never marks needs no interceptor.
  const char* method = info->method();
  if (method == nullptr || !ConfigChangeInterceptor::Marks(method)) return nullptr;
  return new ConfigChangeInterceptor(true, publisher_);
}
