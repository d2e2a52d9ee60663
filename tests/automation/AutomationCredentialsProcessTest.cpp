// The keys and tokens of automation rules through the running engine in
// required access-control mode over TLS: a viewer lists the rules and follows
// the configuration stream without the HTTP actions' headers and the gRPC
// actions' call metadata; a caller who may configure sees them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <string>

#include <grpcpp/grpcpp.h>

#include "auth.grpc.pb.h"
#include "automation.grpc.pb.h"
#include "support/RequiredAuthEngine.h"
#include "system.grpc.pb.h"

namespace automation_credentials_process_test {

using orvex::testing::CallDeadline;
using orvex::testing::TempFolder;
using namespace std::chrono_literals;

constexpr char kToken[] = "Bearer static-api-token";

class AutomationCredentialsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core_.Started());
    local_ = core_.local();
    tcp_ = core_.tcp();
    audio_worker::AddAutomationRulesRequest request;
    auto* rule = request.add_rules();
    rule->set_rule_id(7);
    rule->set_rule_name("tally");
    auto* http = rule->add_actions();
    http->set_type(audio_worker::ACTION_TYPE_HTTP_REQUEST);
    http->mutable_http_request()->set_url("http://tally:pw123@127.0.0.1:9/tally");
    (*http->mutable_http_request()->mutable_headers())["Authorization"] = kToken;
    auto* call = rule->add_actions();
    call->set_type(audio_worker::ACTION_TYPE_GRPC_REQUEST);
    call->mutable_grpc_request()->mutable_connection()->set_target("127.0.0.1:9");
    (*call->mutable_grpc_request()->mutable_connection()->mutable_metadata())["authorization"] = kToken;
    audio_worker::AddAutomationRulesResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::AutomationService::NewStub(local_)->AddAutomationRules(&context, request, &response).ok());
  }

  std::string Key(audio_worker::AuthRole role) { return core_.Key(role); }

  // The two credentials as the rule shows them, joined by "|"; "-" for one left out.
  static std::string Shown(const audio_worker::AutomationRule& rule) {
    if (rule.actions_size() != 2) return "actions: " + std::to_string(rule.actions_size());
    const auto& headers = rule.actions(0).http_request().headers();
    const auto& metadata = rule.actions(1).grpc_request().connection().metadata();
    const auto header = headers.find("Authorization");
    const auto entry = metadata.find("authorization");
    return (header == headers.end() ? "-" : header->second) + "|" + (entry == metadata.end() ? "-" : entry->second);
  }

  orvex::testing::RequiredAuthEngine core_;
  std::shared_ptr<grpc::Channel> local_;
  std::shared_ptr<grpc::Channel> tcp_;
};

TEST_F(AutomationCredentialsProcessTest, OnlyCallersThatMayConfigureSeeTheActionsCredentials) {
  const std::string both = std::string(kToken) + "|" + kToken;
  struct Case {
    audio_worker::AuthRole role;
    std::string shown;
  };
  for (const Case& c : {Case{audio_worker::AUTH_ROLE_VIEWER, "-|-"}, Case{audio_worker::AUTH_ROLE_ADMIN, both}}) {
    SCOPED_TRACE(c.role);
    const std::string key = Key(c.role);
    const auto automation = audio_worker::AutomationService::NewStub(tcp_);
    {
      grpc::ClientContext context;
      CallDeadline(context);
      context.AddMetadata("authorization", "Bearer " + key);
      audio_worker::GetAutomationRulesResponse response;
      ASSERT_TRUE(automation->GetAutomationRules(&context, {}, &response).ok());
      ASSERT_EQ(response.rules_size(), 1);
      EXPECT_EQ(Shown(response.rules(0)), c.shown);
    }
    {
      grpc::ClientContext context;
      CallDeadline(context);
      context.AddMetadata("authorization", "Bearer " + key);
      audio_worker::GetAutomationRuleRequest request;
      request.set_rule_id(7);
      audio_worker::GetAutomationRuleResponse response;
      ASSERT_TRUE(automation->GetAutomationRule(&context, request, &response).ok());
      EXPECT_EQ(Shown(response.rule()), c.shown);
      EXPECT_EQ(response.rule().actions(0).http_request().url(),
                c.role == audio_worker::AUTH_ROLE_VIEWER ? "http://...@127.0.0.1:9/tally"
                                                         : "http://tally:pw123@127.0.0.1:9/tally");
    }
    {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      context.AddMetadata("authorization", "Bearer " + key);
      auto stream = audio_worker::SystemService::NewStub(tcp_)->GetConfigStream(&context, {});
      audio_worker::GetConfigStreamResponse first;
      ASSERT_TRUE(stream->Read(&first));
      ASSERT_EQ(first.configuration().automation_rules_size(), 1);
      EXPECT_EQ(Shown(first.configuration().automation_rules(0)), c.shown);
      context.TryCancel();
    }
  }
}

// The engine's local socket gives every caller every right: an engineer's
// rule calling it made itself an administrator's API key (and showed it in
// the run's answer and event). A target that reaches the socket, however its
// path is written, is refused, by the action and by DescribeGrpcServer alike.
TEST_F(AutomationCredentialsProcessTest, AnActionCannotCallTheEnginesOwnLocalSocket) {
  const std::string socket = core_.engine().data().file("grpc.sock");
  TempFolder elsewhere;
  const std::string link = elsewhere.file("engine.sock");
  std::filesystem::create_symlink(socket, link);
  const std::string refusal = "the target is this engine's own local socket";
  const std::string key = Key(audio_worker::AUTH_ROLE_ENGINEER);
  const auto automation = audio_worker::AutomationService::NewStub(tcp_);
  const auto as_engineer = [&](grpc::ClientContext& context) {
    CallDeadline(context, 30s);
    context.AddMetadata("authorization", "Bearer " + key);
  };
  // The working folder is the data folder, as the packaged service runs it.
  // gRPC ends a target's path at a query or a fragment.
  const std::string targets[] = {"unix:grpc.sock", "unix:" + socket,        "unix://" + socket,
                                 "unix:" + link,   "unix:grpc.sock?x=1",    "unix://" + socket + "#x"};
  std::uint32_t rule_id = 20;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    ++rule_id;
    {
      audio_worker::AddAutomationRulesRequest request;
      auto* rule = request.add_rules();
      rule->set_rule_id(rule_id);
      rule->set_rule_name("own socket");
      rule->set_enabled(true);
      auto* action = rule->add_actions();
      action->set_type(audio_worker::ACTION_TYPE_GRPC_REQUEST);
      auto* call = action->mutable_grpc_request();
      call->mutable_connection()->set_target(target);
      call->set_service("audio_worker.AuthService");
      call->set_method("CreateApiKey");
      for (const auto& [path, value] : {std::pair{"name", "taken"}, std::pair{"role", "AUTH_ROLE_ADMIN"}}) {
        auto* binding = call->add_bindings();
        binding->set_field_path(path);
        binding->set_value(value);
      }
      grpc::ClientContext context;
      as_engineer(context);
      audio_worker::AddAutomationRulesResponse response;
      ASSERT_TRUE(automation->AddAutomationRules(&context, request, &response).ok());
    }
    {
      grpc::ClientContext context;
      as_engineer(context);
      audio_worker::TriggerAutomationRuleRequest request;
      request.set_rule_id(rule_id);
      audio_worker::TriggerAutomationRuleResponse response;
      ASSERT_TRUE(automation->TriggerAutomationRule(&context, request, &response).ok());
      EXPECT_EQ(response.status(), audio_worker::AUTOMATION_ACTION_STATUS_FAIL);
      EXPECT_NE(response.message().find(refusal), std::string::npos) << response.message();
    }
    {
      grpc::ClientContext context;
      as_engineer(context);
      audio_worker::DescribeGrpcServerRequest request;
      request.mutable_connection()->set_target(target);
      request.set_service("audio_worker.AuthService");
      audio_worker::DescribeGrpcServerResponse response;
      ASSERT_TRUE(automation->DescribeGrpcServer(&context, request, &response).ok());
      EXPECT_EQ(response.status(), audio_worker::AUTOMATION_ACTION_STATUS_FAIL);
      EXPECT_NE(response.message().find(refusal), std::string::npos) << response.message();
      EXPECT_EQ(response.services_size(), 0);
    }
  }
  grpc::ClientContext context;
  CallDeadline(context);
  audio_worker::ListApiKeysResponse keys;
  ASSERT_TRUE(audio_worker::AuthService::NewStub(local_)->ListApiKeys(&context, {}, &keys).ok());
  for (const auto& listed : keys.keys()) EXPECT_NE(listed.name(), "taken");
}

}  // namespace automation_credentials_process_test
