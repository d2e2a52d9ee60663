// SIP accounts as part of the whole configuration of the running engine: what
// GetFullConfiguration reads comes back through FullConfiguration and through
// ApplyConfigurationChanges, which keeps, changes, adds and removes accounts.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include <grpcpp/grpcpp.h>

#include "sip_user_agent.grpc.pb.h"
#include "support/RunningEngine.h"
#include "system.grpc.pb.h"

namespace sip_configuration_process_test {

using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

audio_worker::SipAccount Account(std::uint32_t session, const std::string& username) {
  audio_worker::SipAccount account;
  account.set_session_id(session);
  account.set_username(username);
  account.set_password("password-of-" + username);
  account.set_display_name(username);
  account.set_domain("127.0.0.1:9");
  account.set_skip_registration(true);
  return account;
}

class SipConfigurationProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.WaitForLog("SipUserAgentManager initialized successfully", 30s)) << engine_.Log();
    system_ = audio_worker::SystemService::NewStub(engine_.Channel());
    sip_ = audio_worker::SipUserAgentService::NewStub(engine_.Channel());
  }

  audio_worker::GetFullConfigurationResponse Running() {
    audio_worker::GetFullConfigurationResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(system_->GetFullConfiguration(&context, {}, &response).ok());
    return response;
  }

  std::set<std::string> Usernames() {
    audio_worker::GetSipAccountsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(sip_->GetSipAccounts(&context, {}, &response).ok());
    std::set<std::string> names;
    for (const auto& account : response.accounts()) names.insert(account.username());
    return names;
  }

  audio_worker::ApplyConfigurationChangesResponse Apply(const audio_worker::FullConfigurationRequest& desired) {
    audio_worker::ApplyConfigurationChangesRequest request;
    *request.mutable_configuration() = desired;
    audio_worker::ApplyConfigurationChangesResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 30s);
    EXPECT_TRUE(system_->ApplyConfigurationChanges(&context, request, &response).ok());
    return response;
  }

  RunningEngine engine_;
  std::unique_ptr<audio_worker::SystemService::Stub> system_;
  std::unique_ptr<audio_worker::SipUserAgentService::Stub> sip_;
};

TEST_F(SipConfigurationProcessTest, AccountsReadBackComeBackThroughBothWaysOfApplying) {
  {
    audio_worker::AddSipAccountsRequest request;
    *request.add_accounts() = Account(5, "first");
    audio_worker::AddSipAccountsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(sip_->AddSipAccounts(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_.Log();
  }
  const auto read = Running();
  ASSERT_EQ(read.sip_accounts_size(), 1);
  EXPECT_EQ(read.sip_accounts(0).password(), "password-of-first");

  audio_worker::FullConfigurationRequest desired;
  *desired.mutable_sip_accounts() = read.sip_accounts();
  // What runs is kept.
  auto answer = Apply(desired);
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  EXPECT_EQ(answer.kept(), 1u);
  EXPECT_EQ(answer.added() + answer.changed() + answer.removed(), 0u);

  // A changed account is replaced, a new one added.
  desired.mutable_sip_accounts(0)->set_display_name("first, renamed");
  *desired.add_sip_accounts() = Account(6, "second");
  answer = Apply(desired);
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  EXPECT_EQ(answer.changed(), 1u);
  EXPECT_EQ(answer.added(), 1u);
  EXPECT_EQ(Usernames(), (std::set<std::string>{"first", "second"}));
  const auto changed = Running();
  ASSERT_EQ(changed.sip_accounts_size(), 2);
  for (const auto& account : changed.sip_accounts())
    if (account.session_id() == 5) {
      EXPECT_EQ(account.display_name(), "first, renamed");
    }

  // An empty configuration removes them.
  answer = Apply({});
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  EXPECT_EQ(answer.removed(), 2u);
  EXPECT_TRUE(Usernames().empty());

  // A full replacement with what was read brings the account back.
  audio_worker::FullConfigurationRequest full;
  full.set_configuration_name("read back");
  *full.mutable_sip_accounts() = read.sip_accounts();
  audio_worker::FullConfigurationResponse replaced;
  grpc::ClientContext context;
  CallDeadline(context, 30s);
  ASSERT_TRUE(system_->FullConfiguration(&context, full, &replaced).ok());
  EXPECT_EQ(replaced.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  EXPECT_EQ(Usernames(), (std::set<std::string>{"first"}));
}

}  // namespace sip_configuration_process_test
