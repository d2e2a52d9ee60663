#include "RpcServer/audio/RemoteChannelRefusal.h"

#include <grpcpp/support/status.h>

#include <cstdint>

#include "logging/Log.h"
#include "mesh/MeshChannels.h"

grpc::Status RemoteChannelRefusal(std::string_view what, const google::protobuf::Message& request) {
  const MeshChannels& mesh = MeshChannels::Instance();
  const std::int32_t core = mesh.RemoteCoreIn(request).value_or(0);
  LOG(ERROR) << what << ": refusing the request, its AudioChannel.core_id " << core
             << " is neither 0 nor this core's id (" << mesh.Self()
             << "), and this call doesn't route other cores' channels";
  return {grpc::StatusCode::INVALID_ARGUMENT,
          "this request names another core's channel (AudioChannel.core_id), which this RPC doesn't route; "
          "outbound stream source channels, panel keys and party line joins (JoinPartyLineRequest.core_id) do"};
}
