// The PTP status service through a real gRPC server and client on loopback.

#include "RpcServer/services/PtpService.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "timing/PtpWorker.h"

namespace {

using audio_worker::PtpStatusResponse;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PtpServiceTest : public ::testing::Test {
 protected:
  void StartServer(std::chrono::milliseconds tick = 1s) {
    service_ = std::make_unique<PtpService>(
        [this] {
          std::lock_guard hold(settings_lock_);
          return settings_;
        },
        [this] {
          std::lock_guard hold(settings_lock_);
          return gptp_;
        },
        tick);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    stub_ = audio_worker::PtpService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
    service_.reset();
    worker_.Stop();
  }

  std::unique_ptr<grpc::ClientReader<PtpStatusResponse>> OpenStream(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    return stub_->StreamPtpStatus(&context, google::protobuf::Empty());
  }

  void SetSettings(PtpService::Settings settings) {
    std::lock_guard hold(settings_lock_);
    settings_ = std::move(settings);
  }

  bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + 5s;
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  PtpWorker worker_{nullptr, false};
  std::mutex settings_lock_;
  PtpService::Settings settings_;
  orvex::GptpSnapshot gptp_;
  std::unique_ptr<PtpService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<audio_worker::PtpService::Stub> stub_;
  int port_ = 0;
};

TEST_F(PtpServiceTest, GetPtpStatusReportsClockSettingsAndGptp) {
  StartServer();
  worker_.Start("192.0.2.7", 3, 100, true, 8, 50051, false);
  SetSettings({false, "192.0.2.7"});  // the setting is reported as it is

  grpc::ClientContext context;
  PtpStatusResponse status;
  ASSERT_TRUE(stub_->GetPtpStatus(&context, google::protobuf::Empty(), &status).ok());
  EXPECT_EQ(status.ptp_master(), "02-C0-00-02-07-C3-83-FE:3");
  EXPECT_TRUE(status.synced());
  EXPECT_FALSE(status.free_running());
  EXPECT_EQ(status.fault(), audio_worker::PTP_FAULT_NONE);
  EXPECT_EQ(status.domain(), 3u);
  EXPECT_EQ(status.interface_address(), "192.0.2.7");
  EXPECT_EQ(status.ptp_interface_name(), "192.0.2.7");
  EXPECT_EQ(status.unsynced_seconds(), 0);
  EXPECT_EQ(status.steps_removed(), 0u);
  ASSERT_TRUE(status.has_gptp()) << "present even when gPTP is not enabled";
  EXPECT_FALSE(status.gptp().enabled());

  {
    std::lock_guard hold(settings_lock_);
    settings_.free_running = true;
    gptp_.running = true;
    gptp_.synced = true;
    gptp_.grandmaster_identity = "00-11-22-FF-FE-33-44-55";
    gptp_.detail = "following";
    gptp_.timestamping = "software";
    gptp_.offset_ns = -42;
    gptp_.domain = 2;
  }
  grpc::ClientContext again;
  ASSERT_TRUE(stub_->GetPtpStatus(&again, google::protobuf::Empty(), &status).ok());
  EXPECT_TRUE(status.free_running());
  EXPECT_TRUE(status.gptp().enabled());
  EXPECT_TRUE(status.gptp().synced());
  EXPECT_EQ(status.gptp().grandmaster_identity(), "00-11-22-FF-FE-33-44-55");
  EXPECT_EQ(status.gptp().detail(), "following (software timestamps)");
  EXPECT_EQ(status.gptp().offset_ns(), -42.0);
  EXPECT_EQ(status.gptp().domain(), 2u);
}

TEST_F(PtpServiceTest, StreamSendsAtOnceThenEachTickAndExtraOnLockChange) {
  StartServer(1s);
  grpc::ClientContext context;
  auto reader = OpenStream(context);
  PtpStatusResponse status;
  const auto opened = Clock::now();
  ASSERT_TRUE(reader->Read(&status));
  EXPECT_LT(Clock::now() - opened, 500ms) << "the first status comes at once";
  EXPECT_FALSE(status.synced());

  // A lock change between ticks is sent at once, not at the next tick.
  const auto changed = Clock::now();
  worker_.Start("", 0, 100, true, 8, 50051, false);
  do {
    ASSERT_TRUE(reader->Read(&status));
  } while (!status.synced());
  EXPECT_LT(Clock::now() - changed, 500ms);
  EXPECT_EQ(status.ptp_master(), PtpWorker::GetPtpMaster());

  context.TryCancel();
  while (reader->Read(&status)) {
  }
  EXPECT_TRUE(WaitFor([&] { return service_->OpenStreams() == 0 && !service_->TickerRunning(); }))
      << "the ticker stops with the last stream";
}

TEST_F(PtpServiceTest, TickerSendsPeriodicallyAndRestartsForTheNextStream) {
  StartServer(100ms);
  EXPECT_FALSE(service_->TickerRunning());
  for (int round = 0; round < 2; ++round) {
    grpc::ClientContext context;
    auto reader = OpenStream(context);
    PtpStatusResponse status;
    ASSERT_TRUE(reader->Read(&status));
    const auto first = Clock::now();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(reader->Read(&status));
    const auto elapsed = Clock::now() - first;
    EXPECT_GE(elapsed, 350ms) << "one status per tick, round " << round;
    EXPECT_LT(elapsed, 1500ms) << "round " << round;
    EXPECT_TRUE(service_->TickerRunning());
    context.TryCancel();
    while (reader->Read(&status)) {
    }
    EXPECT_TRUE(WaitFor([&] { return !service_->TickerRunning(); })) << "round " << round;
  }
}

TEST_F(PtpServiceTest, AStreamOpenedWhileTheLastOneClosesKeepsTheTicker) {
  StartServer(50ms);
  // The closing stream has found no stream left; before it wakes the ticker to
  // stop, the next stream opens. The check holds one of the library's
  // threads, so it waits for the next stream to join the list, not for its
  // first status (on a host of one or two processors the library may have no
  // other thread to send it), and for 2 s at most: where the library has no
  // other thread to open the stream either, it opens after the check.
  std::promise<void> closing_found_idle;
  std::atomic<bool> armed{true};
  service_->SetIdleCheckHookForTesting([&] {
    if (!armed.exchange(false)) return;
    closing_found_idle.set_value();
    const auto until = Clock::now() + 2s;
    while (service_->OpenStreams() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  });

  grpc::ClientContext first_context;
  auto first = OpenStream(first_context);
  PtpStatusResponse status;
  ASSERT_TRUE(first->Read(&status));
  first_context.TryCancel();
  ASSERT_EQ(closing_found_idle.get_future().wait_for(10s), std::future_status::ready);

  grpc::ClientContext next_context;
  next_context.set_deadline(std::chrono::system_clock::now() + 5s);
  auto next = stub_->StreamPtpStatus(&next_context, google::protobuf::Empty());
  ASSERT_TRUE(next->Read(&status)) << "the status sent at once";
  while (first->Read(&status)) {
  }

  // The ticker judged the list after the new stream joined it, so the new
  // stream gets the periodic statuses, not only the first.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next->Read(&status)) << "periodic status " << i;
  EXPECT_TRUE(service_->TickerRunning());
  EXPECT_EQ(service_->OpenStreams(), 1u);
  next_context.TryCancel();
  while (next->Read(&status)) {
  }
  EXPECT_TRUE(WaitFor([&] { return !service_->TickerRunning(); })) << "the ticker stops with the last stream";
}

TEST_F(PtpServiceTest, SlowReaderGetsTheNewestStatusNotABacklog) {
  StartServer(std::chrono::hours(1));  // only the first status and the changes below
  // Large statuses fill the transport's flow-control window quickly, so the
  // server really has to wait for this client.
  SetSettings({false, std::string(64 * 1024, 'x')});
  grpc::ClientContext context;
  auto reader = OpenStream(context);
  PtpStatusResponse status;
  ASSERT_TRUE(reader->Read(&status));

  constexpr int kChanges = 200;
  for (int i = 1; i <= kChanges; ++i) {
    PtpWorker::SetGrandmaster(orvex::PtpClockDomain{0x1234, 0}, static_cast<std::uint16_t>(i));
    PtpService::NotifyPtpChanged();
  }
  int received = 0;
  std::uint32_t last = 0;
  while (last != kChanges && reader->Read(&status)) {
    ++received;
    EXPECT_GT(status.steps_removed(), last) << "statuses arrive in order";
    last = status.steps_removed();
  }
  EXPECT_EQ(last, static_cast<std::uint32_t>(kChanges)) << "the newest status arrives";
  EXPECT_LT(received, kChanges / 2) << "statuses queued behind a slow client are dropped";
  context.TryCancel();
  while (reader->Read(&status)) {
  }
  PtpWorker::SetGrandmaster(std::nullopt, 0);
}

}  // namespace
