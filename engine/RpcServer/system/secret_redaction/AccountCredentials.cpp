/*
 * Finds and strips login data in automation rules and whole configurations, pairing a read-only
 * test with a removal that edits in place. The configuration overloads pass each rule to the rule
 * overloads. Test and removal must cover the same fields, or a stripped message could still test
 * true.
 */
#include "RpcServer/system/secret_redaction/AccountCredentials.h"

#include <algorithm>

#include "automation.pb.h"
#include "common/UrlUserInfo.h"
#include "system.pb.h"

namespace orvex {

bool HoldsAccountCredentials(const audio_worker::AutomationRule& rule) {
  return std::any_of(rule.actions().begin(), rule.actions().end(), [](const audio_worker::AutomationAction& action) {
    // An unset request reads as an empty default, so no presence check is needed.
    return !action.http_request().headers().empty() ||
           orvex::url::UserInfoEnd(action.http_request().url()) != std::string::npos ||
           !action.grpc_request().connection().metadata().empty();
  });
}

void RemoveAccountCredentials(audio_worker::AutomationRule* rule) {
  for (auto& action : *rule->mutable_actions()) {
    // The mutable accessor creates an absent request, so without this check a gRPC-only action
    // would gain an empty HTTP request.
    if (action.has_http_request()) {
      action.mutable_http_request()->clear_headers();
      action.mutable_http_request()->set_url(orvex::url::WithoutUserInfo(action.http_request().url()));
    }
    // The connection is checked too, so that clearing metadata doesn't add an empty one.
    if (action.has_grpc_request() && action.grpc_request().has_connection())
      action.mutable_grpc_request()->mutable_connection()->clear_metadata();
  }
}

bool HoldsAccountCredentials(const audio_worker::GetFullConfigurationResponse& configuration) {
  for (const auto& account : configuration.sip_accounts())
    if (!account.password().empty()) return true;
  for (const auto& profile : configuration.http_auth_profiles())
    if (!profile.login_headers().empty() || !profile.login_body().empty() ||
        orvex::url::UserInfoEnd(profile.login_url()) != std::string::npos)
      return true;
  for (const auto& rule : configuration.automation_rules())
    if (HoldsAccountCredentials(rule)) return true;
  return false;
}

// Accounts, profiles and rules keep their places in the lists; only their credential fields
// change.
void RemoveAccountCredentials(audio_worker::GetFullConfigurationResponse* configuration) {
  for (auto& account : *configuration->mutable_sip_accounts()) account.clear_password();
  for (auto& profile : *configuration->mutable_http_auth_profiles()) {
    profile.clear_login_headers();
    profile.clear_login_body();
    profile.set_login_url(orvex::url::WithoutUserInfo(profile.login_url()));
  }
  for (auto& rule : *configuration->mutable_automation_rules()) RemoveAccountCredentials(&rule);
}

}  // namespace orvex
