// The reset methods of the system service on a gRPC server of the test, its
// caller the local socket and the restart gate on injected clocks, so that a
// token can expire without waiting and no process restarts.

#include "RpcServer/system/SystemDataService.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "auth/CoreRestart.h"
#include "auth/GrpcAuth.h"
#include "auth/GrpcAuthCredentials.h"
#include "config/SystemConfig.h"
#include "support/TempFolder.h"
#include "system.grpc.pb.h"

namespace {

using namespace std::chrono_literals;

// The two reset methods of the engine's service, nothing else.
class ResetMethods final : public audio_worker::SystemService::CallbackService {
  grpc::ServerUnaryReactor* RequestResetToDefault(grpc::CallbackServerContext* context,
                                                  const audio_worker::RequestResetToDefaultRequest* request,
                                                  audio_worker::RequestResetToDefaultResponse* response) override {
    return SystemDataService::RequestResetToDefault(context, request, response);
  }
  grpc::ServerUnaryReactor* ConfirmResetToDefault(grpc::CallbackServerContext* context,
                                                  const audio_worker::ConfirmResetToDefaultRequest* request,
                                                  audio_worker::ConfirmResetToDefaultResponse* response) override {
    return SystemDataService::ConfirmResetToDefault(context, request, response);
  }
};

class SystemDataServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvex::GrpcAuth::Setup setup;
    setup.auth_folder = data_.path() / "auth";
    setup.mode = orvex::AuthMode::Required;
    orvex::GrpcAuth::Instance().Load(setup);
    orvex::CoreRestart::Instance().UseConfig(*orvex::SystemConfig::inMemory(orvex::SystemConfigData::defaults()));
    orvex::CoreRestart::Environment environment;
    environment.steady = [this] { return steady_.load(); };
    environment.auth_folder = [this] { return data_.path() / "auth"; };
    environment.restart_supported = [] { return true; };
    environment.schedule = [this] { ++restarts_; };
    environment.schedule_reset = [this] {
      ++resets_;
      return std::string();
    };
    orvex::CoreRestart::Instance().SetEnvironmentForTesting(std::move(environment));

    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + data_.file("test.sock"), orvex::AuthenticatedInsecureCredentials(true, ""));
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    stub_ = audio_worker::SystemService::NewStub(
        grpc::CreateChannel("unix:" + data_.file("test.sock"), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    if (server_) server_->Shutdown();
    orvex::GrpcAuth::Setup setup;
    setup.auth_folder = data_.path() / "auth";
    orvex::GrpcAuth::Instance().Load(setup);
  }

  audio_worker::RequestResetToDefaultResponse Request() {
    audio_worker::RequestResetToDefaultRequest request;
    request.set_reason("test");
    audio_worker::RequestResetToDefaultResponse response;
    grpc::ClientContext context;
    EXPECT_TRUE(stub_->RequestResetToDefault(&context, request, &response).ok());
    return response;
  }

  audio_worker::ConfirmResetToDefaultResponse Confirm(const std::string& token) {
    audio_worker::ConfirmResetToDefaultRequest request;
    request.set_token(token);
    request.set_user_data(21);
    audio_worker::ConfirmResetToDefaultResponse response;
    grpc::ClientContext context;
    EXPECT_TRUE(stub_->ConfirmResetToDefault(&context, request, &response).ok());
    EXPECT_EQ(response.user_data(), 21);
    return response;
  }

  orvex::testing::TempFolder data_;
  // Moved by the test between calls and read by the service on gRPC's
  // threads: the call orders the two through its socket, which a race
  // detector does not see, so the clock is atomic.
  std::atomic<std::chrono::steady_clock::time_point> steady_{std::chrono::steady_clock::time_point(std::chrono::hours(1))};
  std::atomic<int> restarts_{0};
  std::atomic<int> resets_{0};
  ResetMethods service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<audio_worker::SystemService::Stub> stub_;
};

TEST_F(SystemDataServiceTest, ATokenConfirmedAfterItsLifetimeIsRefusedAndRestartsNothing) {
  const auto late = Request();
  ASSERT_EQ(late.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << late.error();
  steady_.store(steady_.load() + 31s);
  const auto expired = Confirm(late.token());
  EXPECT_EQ(expired.status(), audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  EXPECT_EQ(expired.error(), "the token expired; call RequestResetToDefault again");
  EXPECT_EQ(restarts_ + resets_, 0);

  // Within its lifetime the same caller's token schedules the reset and the restart.
  const auto timely = Request();
  steady_.store(steady_.load() + 29s);
  const auto confirmed = Confirm(timely.token());
  EXPECT_EQ(confirmed.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << confirmed.error();
  EXPECT_EQ(resets_, 1);
  EXPECT_EQ(restarts_, 1);
}

}  // namespace
