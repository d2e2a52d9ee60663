#pragma once

// Calls to gRPC servers whose schema is not compiled into the engine: their
// services and descriptors asked by server reflection (v1, then v1alpha), or a
// descriptor set stored with an action; requests built from textual field
// bindings; one unary call with its reply printed as JSON.
//
// Every function runs on the caller's thread, blocks until it is done and
// keeps nothing between calls: each opens its own channel, context and
// completion queue. None logs; the callers do.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace audio_worker {
class DescribeGrpcServerResponse;
}  // namespace audio_worker

namespace orvex::automation {
class CutOffExchanges;
}  // namespace orvex::automation

namespace orvex::automation::reflection {

struct GrpcReflectionConnection {
  std::string target;  // the channel target as configured, e.g. "host:port"
  bool use_tls = false;
  bool skip_tls_verify = false;
  std::map<std::string, std::string> metadata;
  std::int32_t timeout_ms = 5000;  // 0 or less: 5000 when a call is made
  // When given, its CutAll cancels the calls and streams under way, and
  // every later one fails at once as cancelled.
  CutOffExchanges* cut_off = nullptr;
};

struct GrpcCallResult {
  std::int32_t status_code = 0;
  std::string status_message;
  std::string reply_json;  // empty unless OK and the reply could be read
};

// A value, or the text saying why there is none.
template <class T>
using ReflectionOutcome = std::expected<T, std::string>;

// The complete "authorization" metadata value, prefix included, when there is one.
using AuthorizationHeader = std::optional<std::string>;
using FieldBindings = std::vector<std::pair<std::string, std::string>>;

// The services the server offers, without the reflection services, sorted.
ReflectionOutcome<std::vector<std::string>> ListServices(const GrpcReflectionConnection& connection,
                                                         const AuthorizationHeader& authorization);

// A serialized descriptor set with the file declaring `service` (full name)
// and every file it depends on.
ReflectionOutcome<std::string> FetchServiceDescriptors(const GrpcReflectionConnection& connection,
                                                       const AuthorizationHeader& authorization,
                                                       const std::string& service);

// The serialized request of the method's input type with the bindings
// (field path, value) applied in order.
ReflectionOutcome<std::string> BuildRequest(const std::string& descriptor_set, const std::string& service,
                                            const std::string& method, const FieldBindings& bindings);

// One unary call; `metadata` is sent in place of the connection's own. A
// status other than OK is a value too: the caller decides what it means.
ReflectionOutcome<GrpcCallResult> Invoke(const GrpcReflectionConnection& connection,
                                         const AuthorizationHeader& authorization, const std::string& descriptor_set,
                                         const std::string& service, const std::string& method,
                                         const std::string& request, const std::map<std::string, std::string>& metadata);

// Fills the service's full name, its methods with their flattened request
// fields, and the descriptor set; the error text when it cannot.
std::optional<std::string> DescribeService(const std::string& descriptor_set, const std::string& service,
                                           audio_worker::DescribeGrpcServerResponse* response);

// Why gRPC would refuse this metadata entry (and abort the process on it):
// keys of lower-case letters, digits, "-", "_" and "."; values of printable
// ASCII unless the key ends in "-bin". Empty when the entry can be sent.
std::string MetadataRefusal(const std::string& key, const std::string& value);

}  // namespace orvex::automation::reflection
