/*
 * Asks RequestCheck for a problem text and, if there is one, finishes the call with it.
 */
#include "RpcServer/reactors/ItemsRefusal.h"

#include <grpcpp/grpcpp.h>

#include <string>

#include "config/delta/RequestCheck.h"
#include "logging/Log.h"

grpc::ServerUnaryReactor* RefuseTooManyItems(grpc::CallbackServerContext* context, std::string_view method,
                                             std::string_view what, int count) {
  const std::string problem = RequestCheck::ItemsProblem(method, what, count);
  if (problem.empty()) return nullptr;
  LOG(WARNING) << problem;
  // The context owns this reactor, so nobody deletes it; the handler just returns it.
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, problem));
  return reactor;
}
