#pragma once

// What automation asks of gRPC servers, in the terms of its stored records:
// the connection of an action becomes a reflection connection (its login
// profile is the caller's business) and every outcome is passed on unchanged.
// A cut-off, when given, cancels the network operations under way when its
// owner stops.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "automation/CutOffExchanges.h"
#include "automation/GrpcReflection.h"
#include "config/AutomationActionBodies.h"

namespace orvex::automation {

class GrpcDynamicClient {
 public:
  using Header = reflection::AuthorizationHeader;

  static reflection::ReflectionOutcome<std::vector<std::string>> ListServices(const GrpcConnectionConfig& connection,
                                                                              const Header& authorization,
                                                                              CutOffExchanges* cut_off = nullptr);
  static reflection::ReflectionOutcome<std::string> FetchServiceDescriptors(const GrpcConnectionConfig& connection,
                                                                            const Header& authorization,
                                                                            const std::string& service,
                                                                            CutOffExchanges* cut_off = nullptr);
  static std::optional<std::string> DescribeService(const std::string& descriptor_set, const std::string& service,
                                                    audio_worker::DescribeGrpcServerResponse* response);
  static reflection::ReflectionOutcome<std::string> BuildRequest(const std::string& descriptor_set,
                                                                 const std::string& service, const std::string& method,
                                                                 const reflection::FieldBindings& bindings);
  static reflection::ReflectionOutcome<reflection::GrpcCallResult> Invoke(
      const GrpcConnectionConfig& connection, const Header& authorization, const std::string& descriptor_set,
      const std::string& service, const std::string& method, const std::string& request,
      const std::map<std::string, std::string>& metadata, CutOffExchanges* cut_off = nullptr);

 private:
  static reflection::GrpcReflectionConnection ConnectionOf(const GrpcConnectionConfig& connection,
                                                           CutOffExchanges* cut_off);
};

}  // namespace orvex::automation
