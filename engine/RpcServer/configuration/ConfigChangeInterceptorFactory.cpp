#include "RpcServer/configuration/ConfigChangeInterceptorFactory.h"

#include "RpcServer/configuration/ConfigChangeInterceptor.h"

grpc::experimental::Interceptor* ConfigChangeInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  const char* method = info->method();
  return new ConfigChangeInterceptor(method != nullptr && ConfigChangeInterceptor::Marks(method), publisher_);
}
