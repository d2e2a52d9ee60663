// The configuration stream over a real gRPC connection: an idle stream gets
// the current revision at once and nothing more; revisions published while
// one is still being written to a slow reader reach it as that one, then the
// newest; a viewer's copy leaves out account credentials.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "RpcServer/configuration/ConfigStreamReactor.h"
#include "support/WaitUntil.h"
#include "system.grpc.pb.h"

namespace config_stream_reactor_test {

using namespace std::chrono_literals;
using orvex::testing::WaitUntil;

// Each revision is far larger than a connection's flow-control window, so a
// client that does not read holds the write in flight.
constexpr std::size_t kRevisionBytes = 8 * 1024 * 1024;

class StreamOnly final : public audio_worker::SystemService::CallbackService {
 public:
  explicit StreamOnly(ConfigChangePublisher& publisher) : publisher_(publisher) {}
  grpc::ServerWriteReactor<audio_worker::GetConfigStreamResponse>* GetConfigStream(
      grpc::CallbackServerContext*, const google::protobuf::Empty*) override {
    auto* reactor = new ConfigStreamReactor(publisher_, [] { return true; });
    reactor->Open();
    return reactor;
  }

 private:
  ConfigChangePublisher& publisher_;
};

class ConfigStreamReactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    publisher_.Start([this](audio_worker::GetFullConfigurationResponse* response) {
      std::lock_guard hold(mutex_);
      response->set_configuration_name(std::string(large_ ? kRevisionBytes : 16, 'c'));
      response->set_configuration_version(version_);
    });
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    builder.SetMaxSendMessageSize(-1);
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    server_ = builder.BuildAndStart();
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(-1);
    stub_ = audio_worker::SystemService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), arguments));
  }
  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
    publisher_.Stop();
  }
  // A new configuration version, published as the next revision.
  void Change() {
    {
      std::lock_guard hold(mutex_);
      ++version_;
    }
    publisher_.MarkDirty();
  }

  std::mutex mutex_;
  bool large_ = false;
  int version_ = 1;
  ConfigChangePublisher publisher_{ConfigChangePublisher::Timing{1ms, 60s}};
  StreamOnly service_{publisher_};
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<audio_worker::SystemService::Stub> stub_;
};

TEST_F(ConfigStreamReactorTest, AnIdleStreamGetsTheCurrentRevisionAtOnceAndThenNothing) {
  grpc::ClientContext context;
  auto reader = stub_->GetConfigStream(&context, google::protobuf::Empty());
  audio_worker::GetConfigStreamResponse first;
  ASSERT_TRUE(reader->Read(&first));
  EXPECT_EQ(first.revision(), 1u);
  EXPECT_EQ(first.configuration().configuration_version(), 1);
  EXPECT_GT(first.changed_at_unix_ms(), 0);
  std::thread cancel([&context] {
    std::this_thread::sleep_for(300ms);
    context.TryCancel();
  });
  audio_worker::GetConfigStreamResponse more;
  EXPECT_FALSE(reader->Read(&more));
  cancel.join();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(ConfigStreamReactorTest, RevisionsPublishedDuringASlowWriteArriveAsTheNewest) {
  {
    std::lock_guard hold(mutex_);
    large_ = true;
  }
  // An observer of the publisher beside the stream sees every revision.
  std::mutex seen_mutex;
  std::vector<std::uint64_t> seen;
  publisher_.Subscribe(1, [&](const ConfigChangePublisher::Snapshot& revision) {
    std::lock_guard hold(seen_mutex);
    seen.push_back(revision->revision());
  });
  grpc::ClientContext context;
  auto reader = stub_->GetConfigStream(&context, google::protobuf::Empty());
  // The headers come with the first write: the stream has subscribed.
  reader->WaitForInitialMetadata();
  // Revision 1 is being written; the client reads nothing while 2, 3 and 4 come.
  for (std::uint64_t next = 2; next <= 4; ++next) {
    Change();
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard hold(seen_mutex);
          return !seen.empty() && seen.back() == next;
        },
        10s));
  }
  // The last offer reaches the stream after the observer's.
  std::this_thread::sleep_for(100ms);
  std::vector<std::uint64_t> received;
  audio_worker::GetConfigStreamResponse revision;
  for (int i = 0; i < 2 && reader->Read(&revision); ++i) received.push_back(revision.revision());
  EXPECT_EQ(received, (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(revision.configuration().configuration_version(), 4);
  context.TryCancel();
  while (reader->Read(&revision)) received.push_back(revision.revision());
  EXPECT_EQ(received, (std::vector<std::uint64_t>{1, 4}));
  reader->Finish();
  publisher_.Unsubscribe(1);
}

TEST(ConfigStreamCredentialsTest, AViewersCopyLeavesOutSipPasswordsAndLoginSecrets) {
  auto revision = std::make_shared<audio_worker::GetConfigStreamResponse>();
  revision->set_revision(3);
  auto* account = revision->mutable_configuration()->add_sip_accounts();
  account->set_username("desk");
  account->set_password("sip secret");
  auto* profile = revision->mutable_configuration()->add_http_auth_profiles();
  profile->set_login_url("https://login.example/token");
  (*profile->mutable_login_headers())["X-Api-Key"] = "header secret";
  profile->set_login_body("{\"password\":\"body secret\"}");
  const ConfigChangePublisher::Snapshot shared = revision;

  const auto copy = ConfigStreamReactor::WithoutCredentials(shared);
  ASSERT_NE(copy, shared);
  EXPECT_EQ(copy->revision(), 3u);
  EXPECT_EQ(copy->configuration().sip_accounts(0).username(), "desk");
  EXPECT_EQ(copy->configuration().sip_accounts(0).password(), "");
  EXPECT_TRUE(copy->configuration().http_auth_profiles(0).login_headers().empty());
  EXPECT_EQ(copy->configuration().http_auth_profiles(0).login_body(), "");
  EXPECT_EQ(copy->configuration().http_auth_profiles(0).login_url(), "https://login.example/token");
  // The shared revision keeps them for the callers who may configure.
  EXPECT_EQ(shared->configuration().sip_accounts(0).password(), "sip secret");

  auto plain = std::make_shared<audio_worker::GetConfigStreamResponse>();
  plain->mutable_configuration()->add_sip_accounts()->set_username("no password");
  const ConfigChangePublisher::Snapshot without = plain;
  EXPECT_EQ(ConfigStreamReactor::WithoutCredentials(without), without);
}

}  // namespace config_stream_reactor_test
