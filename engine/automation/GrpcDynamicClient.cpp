/*
 * Translates stored gRPC connections into reflection connections and forwards each request to the
 * reflection function that does the work. A call normally takes three steps:
 * FetchServiceDescriptors yields a serialized descriptor set, BuildRequest turns that set and the
 * bindings into request bytes, and Invoke sends those bytes with the same set. Nothing is kept
 * between calls, so the caller carries the set and the bytes from one step to the next.
 */
#include "automation/GrpcDynamicClient.h"

namespace orvex::automation {

// The cut-off is passed on as a bare pointer, null for none, so its owner must outlive the
// exchange that uses the result.
reflection::GrpcReflectionConnection GrpcDynamicClient::ConnectionOf(const GrpcConnectionConfig& connection,
                                                                     CutOffExchanges* cut_off) {
  reflection::GrpcReflectionConnection out;
  out.target = connection.target;
  out.use_tls = connection.use_tls;
  out.skip_tls_verify = connection.skip_tls_verify;
  out.metadata = connection.metadata;
  out.timeout_ms = connection.timeout_ms;
  out.cut_off = cut_off;
  return out;
}

reflection::ReflectionOutcome<std::vector<std::string>> GrpcDynamicClient::ListServices(
    const GrpcConnectionConfig& connection, const Header& authorization, CutOffExchanges* cut_off) {
  return reflection::ListServices(ConnectionOf(connection, cut_off), authorization);
}

reflection::ReflectionOutcome<std::string> GrpcDynamicClient::FetchServiceDescriptors(
    const GrpcConnectionConfig& connection, const Header& authorization, const std::string& service,
    CutOffExchanges* cut_off) {
  return reflection::FetchServiceDescriptors(ConnectionOf(connection, cut_off), authorization, service);
}

// Works on the descriptor set alone: no server is contacted, hence no connection and no cut-off.
std::optional<std::string> GrpcDynamicClient::DescribeService(const std::string& descriptor_set,
                                                              const std::string& service,
                                                              audio_worker::DescribeGrpcServerResponse* response) {
  return reflection::DescribeService(descriptor_set, service, response);
}

reflection::ReflectionOutcome<std::string> GrpcDynamicClient::BuildRequest(const std::string& descriptor_set,
                                                                           const std::string& service,
                                                                           const std::string& method,
                                                                           const reflection::FieldBindings& bindings) {
  return reflection::BuildRequest(descriptor_set, service, method, bindings);
}

// The call's own metadata stays apart from the connection's, which travels inside the converted
// connection; the descriptor set must describe the method, since the reply is decoded with it.
reflection::ReflectionOutcome<reflection::GrpcCallResult> GrpcDynamicClient::Invoke(
    const GrpcConnectionConfig& connection, const Header& authorization, const std::string& descriptor_set,
    const std::string& service, const std::string& method, const std::string& request,
    const std::map<std::string, std::string>& metadata, CutOffExchanges* cut_off) {
  return reflection::Invoke(ConnectionOf(connection, cut_off), authorization, descriptor_set, service, method, request,
                            metadata);
}

}  // namespace orvex::automation
