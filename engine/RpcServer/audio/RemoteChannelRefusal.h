#pragma once

// The answer of a service that does not route other cores' channels to a
// request that names one (an AudioChannel whose core_id is neither 0 nor this
// core's id): INVALID_ARGUMENT before anything is applied, and an ERROR line
// naming the call and the core_id it sent, as the service's other refusals
// are logged.

#include <grpcpp/support/status.h>

#include <cstdint>
#include <string_view>

#include "logging/Log.h"
#include "mesh/MeshChannels.h"

inline grpc::Status RemoteChannelRefusal(std::string_view what, const google::protobuf::Message& request) {
  const MeshChannels& mesh = MeshChannels::Instance();
  const std::int32_t core = mesh.RemoteCoreIn(request).value_or(0);
  LOG(ERROR) << what << ": refusing the request, its AudioChannel.core_id " << core
             << " is neither 0 nor this core's id (" << mesh.Self()
             << "), and this call doesn't route other cores' channels";
  return {grpc::StatusCode::INVALID_ARGUMENT,
          "this request names another core's channel (AudioChannel.core_id), which this RPC doesn't route; "
          "outbound stream source channels, panel keys and party line joins (JoinPartyLineRequest.core_id) do"};
}
