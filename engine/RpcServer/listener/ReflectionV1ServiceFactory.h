#pragma once

// What the RPC thread needs to build the grpc.reflection.v1 relay, without
// the gRPC service headers: the class itself is in ReflectionV1Service.h.

#include <functional>
#include <memory>

namespace grpc {
class Channel;
class Service;
}  // namespace grpc

// Gives a channel to the server whose v1alpha service answers, or null when
// none runs (the call then ends with UNAVAILABLE).
using ReflectionChannelSource = std::function<std::shared_ptr<grpc::Channel>()>;

std::unique_ptr<grpc::Service> MakeReflectionV1Service(ReflectionChannelSource channel);
