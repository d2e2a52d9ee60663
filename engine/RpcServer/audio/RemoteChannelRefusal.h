#pragma once

// The answer of a service that does not route other cores' channels to a
// request that names one (an AudioChannel whose core_id is neither 0 nor this
// core's id): INVALID_ARGUMENT before anything is applied, and an ERROR line
// naming the call and the core_id it sent, as the service's other refusals
// are logged.

#include <string_view>

namespace google::protobuf {
class Message;
}
namespace grpc {
class Status;
}

grpc::Status RemoteChannelRefusal(std::string_view what, const google::protobuf::Message& request);
