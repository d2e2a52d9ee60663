// SIP account passwords through the running engine in required access-control
// mode over TLS: a viewer lists the accounts and follows the configuration
// stream without them, and cannot add accounts; an administrator sees them.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <grpcpp/grpcpp.h>

#include "sip_user_agent.grpc.pb.h"
#include "support/RequiredAuthEngine.h"
#include "system.grpc.pb.h"

namespace sip_passwords_process_test {

using orvex::testing::CallDeadline;
using namespace std::chrono_literals;

constexpr char kPassword[] = "sip-account-password";

class SipPasswordsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core_.Started());
    local_ = core_.local();
    tcp_ = core_.tcp();
    audio_worker::AddSipAccountsRequest request;
    auto* account = request.add_accounts();
    account->set_session_id(5);
    account->set_username("engine");
    account->set_password(kPassword);
    account->set_domain("127.0.0.1:9");
    account->set_skip_registration(true);
    audio_worker::AddSipAccountsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::SipUserAgentService::NewStub(local_)->AddSipAccounts(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << core_.engine().Log();
  }

  std::string Key(audio_worker::AuthRole role) { return core_.Key(role); }

  orvex::testing::RequiredAuthEngine core_;
  std::shared_ptr<grpc::Channel> local_;
  std::shared_ptr<grpc::Channel> tcp_;
};

TEST_F(SipPasswordsProcessTest, OnlyCallersThatMayConfigureSeeThePasswords) {
  struct Case {
    audio_worker::AuthRole role;
    std::string password;
  };
  for (const Case& c : {Case{audio_worker::AUTH_ROLE_VIEWER, ""}, Case{audio_worker::AUTH_ROLE_ADMIN, kPassword}}) {
    const std::string key = Key(c.role);
    const auto sip = audio_worker::SipUserAgentService::NewStub(tcp_);
    {
      grpc::ClientContext context;
      CallDeadline(context);
      context.AddMetadata("authorization", "Bearer " + key);
      audio_worker::GetSipAccountsResponse response;
      ASSERT_TRUE(sip->GetSipAccounts(&context, {}, &response).ok()) << "role " << c.role;
      ASSERT_EQ(response.accounts_size(), 1);
      EXPECT_EQ(response.accounts(0).username(), "engine");
      EXPECT_EQ(response.accounts(0).password(), c.password) << "role " << c.role;
      EXPECT_FALSE(response.accounts(0).intramesh_global());
    }
    {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      context.AddMetadata("authorization", "Bearer " + key);
      auto stream = audio_worker::SystemService::NewStub(tcp_)->GetConfigStream(&context, {});
      audio_worker::GetConfigStreamResponse first;
      ASSERT_TRUE(stream->Read(&first)) << "role " << c.role;
      ASSERT_EQ(first.configuration().sip_accounts_size(), 1);
      EXPECT_EQ(first.configuration().sip_accounts(0).password(), c.password) << "role " << c.role;
      context.TryCancel();
    }
  }
  grpc::ClientContext context;
  CallDeadline(context);
  context.AddMetadata("authorization", "Bearer " + Key(audio_worker::AUTH_ROLE_VIEWER));
  audio_worker::AddSipAccountsRequest request;
  audio_worker::AddSipAccountsResponse response;
  EXPECT_EQ(audio_worker::SipUserAgentService::NewStub(tcp_)->AddSipAccounts(&context, request, &response).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
}

}  // namespace sip_passwords_process_test
