/*
 * Turns the registry's ender into an atomic flag, which the handler's loop polls through Ended()
 * and Status() reads afterwards.
 */
#include "RpcServer/reactors/SyncStreamEnd.h"

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "RpcServer/reactors/OpenServerStreams.h"

SyncStreamEnd::SyncStreamEnd()
    : token_(OpenServerStreams::Instance().Add([this](const grpc::Status&) { stopping_.store(true); })) {}

SyncStreamEnd::~SyncStreamEnd() { OpenServerStreams::Instance().Remove(token_); }

bool SyncStreamEnd::Ended(grpc::ServerContext* context) const {
  return stopping_.load() || context->IsCancelled();
}

grpc::Status SyncStreamEnd::Status() const {
  // The stop wins when the caller has cancelled as well.
  if (stopping_.load()) return {grpc::StatusCode::UNAVAILABLE, kEngineStoppingMessage};
  return grpc::Status::OK;
}
