// The gRPC request action and the server description.

#include "automation.pb.h"
#include "automation/AutomationManager.h"
#include "automation/AutomationTemplate.h"
#include "automation/GrpcDynamicClient.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"

using orvex::automation::GrpcDynamicClient;

namespace {

// The most bytes of a reply's JSON a run's result shows. The cut lands on a
// character's start: a result is a protobuf string, and one ending inside a
// character would make the run's answer, its event and its system event
// unreadable to every client.
constexpr std::size_t kReplyShown = 512;

// A reflection stream the server refused as unauthenticated, in the words the
// reflection client reports it with.
bool RefusedAsUnauthenticated(const std::string& error) {
  return error == "gRPC status 16" || error.starts_with("gRPC status 16: ");
}

}  // namespace

std::string AutomationManager::ExecuteGrpcRequest(const GrpcRequestActionConfig& action, const Variables& variables,
                                                  bool& success) {
  using orvex::automation::ExpandTemplate;
  success = false;
  const std::string label = "gRPC " + action.service + "/" + action.method;
  const std::string& profile = action.connection.auth_profile_id;
  GrpcDynamicClient::Header header;
  if (!profile.empty()) {
    header = ResolveAuthorizationHeader(profile);
    if (!header) {
      LOG(ERROR) << "AutomationManager::ExecuteGrpcRequest auth profile '" << profile << "' could not provide a token";
      return label + ": auth profile '" + profile + "' could not provide a token";
    }
  }
  // A token the server refuses is replaced once per run, whichever of the
  // run's exchanges it refuses: a server that checks tokens on its
  // reflection service too refuses a revoked one there, before the call.
  bool logged_in_again = false;
  const auto log_in_again = [&] {
    LOG(INFO) << "AutomationManager::ExecuteGrpcRequest " << label
              << " was refused as unauthenticated, logging in again";
    logged_in_again = true;
    InvalidateToken(profile);
    header = ResolveAuthorizationHeader(profile);
    return header.has_value();
  };
  std::string descriptors = action.descriptor_set;
  if (descriptors.empty()) {
    auto fetched = GrpcDynamicClient::FetchServiceDescriptors(action.connection, header, action.service, &cut_off_);
    if (!fetched && header && RefusedAsUnauthenticated(fetched.error())) {
      if (!log_in_again()) return label + ": auth profile '" + profile + "' could not provide a token";
      fetched = GrpcDynamicClient::FetchServiceDescriptors(action.connection, header, action.service, &cut_off_);
    }
    if (!fetched) {
      LOG(ERROR) << "AutomationManager::ExecuteGrpcRequest could not describe " << action.service << ": "
                 << fetched.error();
      return label + ": " + fetched.error();
    }
    descriptors = std::move(*fetched);
  }
  orvex::automation::reflection::FieldBindings bindings;
  for (const GrpcFieldBindingConfig& binding : action.bindings)
    bindings.emplace_back(binding.field_path, ExpandTemplate(binding.value, variables));
  auto request = GrpcDynamicClient::BuildRequest(descriptors, action.service, action.method, bindings);
  if (!request) {
    LOG(ERROR) << "AutomationManager::ExecuteGrpcRequest " << label << ": " << request.error();
    return label + ": " + request.error();
  }
  std::map<std::string, std::string> metadata;
  for (const auto& [key, value] : action.connection.metadata) metadata[key] = ExpandTemplate(value, variables);

  auto outcome = GrpcDynamicClient::Invoke(action.connection, header, descriptors, action.service, action.method,
                                           *request, metadata, &cut_off_);
  if (outcome && outcome->status_code == 16 && header && !logged_in_again) {
    if (!log_in_again()) return label + ": auth profile '" + profile + "' could not provide a token";
    outcome = GrpcDynamicClient::Invoke(action.connection, header, descriptors, action.service, action.method,
                                        *request, metadata, &cut_off_);
  }
  if (!outcome) {
    LOG(ERROR) << "AutomationManager::ExecuteGrpcRequest " << label << ": " << outcome.error();
    return label + ": " + outcome.error();
  }
  if (outcome->status_code == 0) {
    LOG(INFO) << "AutomationManager::ExecuteGrpcRequest " << label << " target=" << action.connection.target << " OK";
    success = true;
    std::string reply = outcome->reply_json;
    if (reply.size() > kReplyShown) reply = reply.substr(0, Utf8CutPoint(reply, kReplyShown)) + "...";
    return label + ": OK " + reply;
  }
  LOG(WARNING) << "AutomationManager::ExecuteGrpcRequest " << label << " target=" << action.connection.target
               << " status=" << outcome->status_code << " " << outcome->status_message;
  std::string text = label + ": status " + std::to_string(outcome->status_code);
  if (!outcome->status_message.empty()) text += " " + outcome->status_message;
  return text;
}

std::optional<std::string> AutomationManager::DescribeGrpcServer(const GrpcConnectionConfig& connection,
                                                                 const std::optional<HttpAuthProfileConfig>& profile,
                                                                 const std::string& service,
                                                                 audio_worker::DescribeGrpcServerResponse* response) {
  GrpcDynamicClient::Header header;
  if (profile && !profile->login_url.empty()) {
    // A profile the client carries is tried now, without the token cache.
    header = LoginForToken(*profile);
    if (!header) return "the auth profile could not log in";
  } else if (!connection.auth_profile_id.empty()) {
    header = ResolveAuthorizationHeader(connection.auth_profile_id);
    if (!header) return "auth profile '" + connection.auth_profile_id + "' could not provide a token";
  }
  auto services = GrpcDynamicClient::ListServices(connection, header, &cut_off_);
  if (!services) return services.error();
  for (const std::string& name : *services) response->add_services(name);
  if (service.empty()) return std::nullopt;
  auto descriptors = GrpcDynamicClient::FetchServiceDescriptors(connection, header, service, &cut_off_);
  if (!descriptors) return descriptors.error();
  return GrpcDynamicClient::DescribeService(*descriptors, service, response);
}
