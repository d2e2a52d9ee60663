// SIP account passwords through the running engine in required access-control
// mode over TLS: a viewer lists the accounts and follows the configuration
// stream without them, and cannot add accounts; an administrator sees them.
// A viewer's stream opened in permissive mode, which shows every caller
// everything, leaves them out once the mode becomes required.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <grpcpp/grpcpp.h>

#include "auth.grpc.pb.h"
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

// Permissive mode shows every caller the passwords; a viewer's configuration
// stream opened then leaves them out of every revision once access control
// becomes required, as a stream opened after. It used to go on showing them,
// a password added later included.
TEST_F(SipPasswordsProcessTest, AViewersOpenStreamLeavesThemOutOnceAccessControlIsRequired) {
  const auto auth = audio_worker::AuthService::NewStub(local_);
  const auto set_mode = [&](audio_worker::GrpcAuthMode mode) {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::SetAuthModeRequest request;
    request.set_mode(mode);
    audio_worker::SetAuthModeResponse response;
    ASSERT_TRUE(auth->SetAuthMode(&context, request, &response).ok());
    ASSERT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << response.error();
  };
  const std::string viewer = Key(audio_worker::AUTH_ROLE_VIEWER);
  ASSERT_NO_FATAL_FAILURE(set_mode(audio_worker::GRPC_AUTH_MODE_PERMISSIVE));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  context.AddMetadata("authorization", "Bearer " + viewer);
  auto stream = audio_worker::SystemService::NewStub(tcp_)->GetConfigStream(&context, {});
  audio_worker::GetConfigStreamResponse revision;
  ASSERT_TRUE(stream->Read(&revision));
  ASSERT_EQ(revision.configuration().sip_accounts_size(), 1);
  ASSERT_EQ(revision.configuration().sip_accounts(0).password(), kPassword);

  ASSERT_NO_FATAL_FAILURE(set_mode(audio_worker::GRPC_AUTH_MODE_REQUIRED));
  audio_worker::AddSipAccountsRequest request;
  auto* account = request.add_accounts();
  account->set_session_id(6);
  account->set_username("later");
  account->set_password("a-later-password");
  account->set_domain("127.0.0.1:9");
  account->set_skip_registration(true);
  audio_worker::AddSipAccountsResponse added;
  grpc::ClientContext add_context;
  CallDeadline(add_context);
  ASSERT_TRUE(audio_worker::SipUserAgentService::NewStub(local_)->AddSipAccounts(&add_context, request, &added).ok());
  ASSERT_EQ(added.status_size(), 1);
  ASSERT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // The revision of the mode change (none) or of the new account: read to the latter.
  do {
    ASSERT_TRUE(stream->Read(&revision)) << stream->Finish().error_message();
  } while (revision.configuration().sip_accounts_size() < 2);
  for (const auto& shown : revision.configuration().sip_accounts())
    EXPECT_EQ(shown.password(), "") << shown.username();
  context.TryCancel();
  stream->Finish();
}

}  // namespace sip_passwords_process_test
