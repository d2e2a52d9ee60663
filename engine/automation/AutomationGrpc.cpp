// The gRPC request action and the server description.

#include "automation.pb.h"
#include "automation/AutomationManager.h"
#include "automation/AutomationTemplate.h"
#include "logging/Log.h"

std::string AutomationManager::ExecuteGrpcRequest(const GrpcRequestActionConfig& action, const Variables& variables,
                                                  bool& success) {
  success = false;
  (void)variables;
  return "gRPC " + action.connection.target + " " + action.service + "/" + action.method +
         ": calls to gRPC servers are not available in this engine";
}

std::optional<std::string> AutomationManager::DescribeGrpcServer(const GrpcConnectionConfig& connection,
                                                                 const std::optional<HttpAuthProfileConfig>& profile,
                                                                 const std::string& service,
                                                                 audio_worker::DescribeGrpcServerResponse* response) {
  (void)connection;
  (void)profile;
  (void)service;
  (void)response;
  return "describing gRPC servers is not available in this engine";
}
