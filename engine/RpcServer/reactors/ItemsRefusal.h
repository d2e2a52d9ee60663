#pragma once

// The refusal of a unary call naming more items than one answer should hold
// (RequestCheck::ItemsProblem): the call ends RESOURCE_EXHAUSTED with the
// problem's text, logged once as a WARNING, before the service changes
// anything. A service that answers each item of a request with a record of
// its own asks it first.

#include <string_view>

namespace grpc {
class CallbackServerContext;
class ServerUnaryReactor;
}  // namespace grpc

// The finished reactor of the refused call, or nullptr when the request may
// be answered item by item.
grpc::ServerUnaryReactor* RefuseTooManyItems(grpc::CallbackServerContext* context, std::string_view method,
                                             std::string_view what, int count);
