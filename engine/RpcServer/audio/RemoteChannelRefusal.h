#pragma once

// The answer of a service that does not route other cores' channels to a
// request that names one (an AudioChannel whose core_id is neither 0 nor this
// core's id): INVALID_ARGUMENT before anything is applied.

#include <grpcpp/support/status.h>

inline grpc::Status RemoteChannelRefusal() {
  return {grpc::StatusCode::INVALID_ARGUMENT,
          "this request names another core's channel (AudioChannel.core_id), which this RPC doesn't route; "
          "outbound stream source channels, panel keys and party line joins (JoinPartyLineRequest.core_id) do"};
}
