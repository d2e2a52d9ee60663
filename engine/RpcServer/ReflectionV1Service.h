#pragma once

// The server-reflection protocol under its current name, grpc.reflection.v1.
// The gRPC library serves reflection only as grpc.reflection.v1alpha, whose
// messages are identical on the wire, so each v1 call is relayed message by
// message to the v1alpha method over an in-process channel of the running
// server. The messages are passed on as raw bytes, never parsed here. The RPC
// thread builds it through MakeReflectionV1Service (ReflectionV1ServiceFactory.h).

#include <functional>
#include <memory>

#include <grpcpp/impl/service_type.h>

#include "RpcServer/ReflectionV1ServiceFactory.h"

namespace grpc {
class Channel;
class CallbackServerContext;
class ByteBuffer;
template <class Request, class Response>
class ServerBidiReactor;
}  // namespace grpc

class ReflectionV1Service final : public grpc::Service {
 public:
  static constexpr const char* kMethod = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
  static constexpr const char* kV1AlphaMethod = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

  // Gives a channel to the server whose v1alpha service answers, or null when
  // none runs (the call then ends with UNAVAILABLE).
  using ChannelSource = ReflectionChannelSource;

  explicit ReflectionV1Service(ChannelSource channel);
  ReflectionV1Service(const ReflectionV1Service&) = delete;
  ReflectionV1Service& operator=(const ReflectionV1Service&) = delete;

 private:
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Open(grpc::CallbackServerContext* context);

  ChannelSource channel_;
};
