// The engine program's hold on gRPC's library (GrpcLifetime): its release
// ends the library and the threads gRPC does not join, whether the last
// other reference went before it, goes while it waits, or outlives its
// bound, and leaves the program's own threads alone; a gRPC thread held up
// during the library's own clean-up holds End no longer than its bound. Each
// case runs in a process of its own (one per case under ctest), so that no
// other case's gRPC use is in it.

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "GrpcLifetime.h"
#include "support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A health check on the channel: the serving status byte, -1 when the call failed.
int HealthCheck(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1), response;
  grpc::CompletionQueue queue;
  auto call = stub.PrepareUnaryCall(&context, "/grpc.health.v1.Health/Check", request, &queue);
  call->StartCall();
  grpc::Status status;
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  queue.Next(&tag, &ok);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  if (!status.ok()) return -1;
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (response.Dump(&slices).ok())
    for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes.size() == 2 ? bytes[1] : 0;
}

TEST(GrpcLifetimeTest, AServerItsCallsAndAChannelGoneBeforeTheReleaseLeaveNoGrpcThread) {
  orvex::testing::TempFolder folder;
  GrpcLifetime hold;
  {
    grpc::EnableDefaultHealthCheckService(true);
    grpc::ServerBuilder builder;
    const std::string address = "unix:" + folder.file("api.sock");
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    for (int call = 0; call < 5; ++call) EXPECT_EQ(HealthCheck(channel), 1);
    EXPECT_FALSE(GrpcLifetime::GrpcThreads().empty()) << "gRPC's threads run and are recognised";
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
  }
  const auto released = Clock::now();
  EXPECT_TRUE(hold.End(2000ms)) << hold.Remaining();
  EXPECT_LT(Clock::now() - released, 1s);
  EXPECT_EQ(grpc_is_initialized(), 0);
  EXPECT_TRUE(GrpcLifetime::GrpcThreads().empty()) << ::testing::PrintToString(GrpcLifetime::GrpcThreads());
  EXPECT_TRUE(hold.End(0ms)) << "a second End repeats the first one's answer";
}

// The last other reference goes on another thread while End waits: End
// returns once the library's clean-up, run there, is over.
TEST(GrpcLifetimeTest, AChannelReleasedElsewhereDuringTheWaitIsWaitedFor) {
  orvex::testing::TempFolder folder;
  GrpcLifetime hold;
  static constexpr auto kHeld = 200ms;
  const auto started = Clock::now();
  std::thread holder(
      [kept = grpc::CreateChannel("unix:" + folder.file("nobody.sock"), grpc::InsecureChannelCredentials())]() mutable {
        std::this_thread::sleep_for(kHeld);
        kept.reset();
      });
  EXPECT_TRUE(hold.End(5000ms)) << hold.Remaining();
  EXPECT_GE(Clock::now() - started, kHeld) << "End returned before the channel went";
  EXPECT_EQ(grpc_is_initialized(), 0);
  EXPECT_TRUE(GrpcLifetime::GrpcThreads().empty()) << ::testing::PrintToString(GrpcLifetime::GrpcThreads());
  holder.join();
}

// A thread of the program's own, started from a gRPC callback, bears the
// name of the gRPC thread that started it and lives on past the library:
// End does not wait for it.
TEST(GrpcLifetimeTest, AThreadStartedFromAGrpcCallbackIsNotWaitedFor) {
  orvex::testing::TempFolder folder;
  GrpcLifetime hold;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, released = false;
  std::thread lingering;
  class Call : public grpc::ClientUnaryReactor {
   public:
    Call(const std::shared_ptr<grpc::Channel>& channel, std::function<void()> done) : done_(std::move(done)) {
      // Waiting for a server that never comes, the call fails at its deadline.
      context_.set_wait_for_ready(true);
      context_.set_deadline(std::chrono::system_clock::now() + 50ms);
      grpc::GenericStub(channel).PrepareUnaryCall(&context_, "/no.Such/Method", {}, &request_, &response_, this);
      StartCall();
    }
    void OnDone(const grpc::Status&) override {
      // The call's context goes first: the channel's last reference must go
      // on the test's thread, not in this callback (gRPC asserts on that).
      auto done = std::move(done_);
      delete this;
      done();
    }

   private:
    std::function<void()> done_;
    grpc::ClientContext context_;
    grpc::Slice empty_{""};
    grpc::ByteBuffer request_{&empty_, 1};
    grpc::ByteBuffer response_;
  };
  {
    auto channel = grpc::CreateChannel("unix:" + folder.file("nobody.sock"), grpc::InsecureChannelCredentials());
    new Call(channel, [&] {
      lingering = std::thread([&] {
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
      });
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started; }));
  }
  const auto release = Clock::now();
  EXPECT_TRUE(hold.End(2000ms)) << hold.Remaining();
  EXPECT_LT(Clock::now() - release, 1s);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  lingering.join();
}

// A thread of gRPC's held up while the library shuts down (here an alarm's
// callback of the program still running on it; in the field a poll that
// wakes only at its time-out): the library's clean-up joins that thread, so
// it waits as long as the thread is held. End gives up at its bound all the same, rather
// than after the clean-up, and says that the clean-up still ran and beside
// which threads, the held one among them with what it is blocked in.
TEST(GrpcLifetimeTest, AGrpcThreadHeldDuringTheLibrarysShutdownEndsTheWaitAtTheBoundAndIsNamed) {
  GrpcLifetime hold;
  // Long beside the bound, and still bounded: without the bound over the
  // clean-up, End would return only once the callback lets its thread go.
  static constexpr auto kHeld = 10s;
  static constexpr auto kBound = 500ms;
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool released = false;
    std::string thread;  // the name of the gRPC thread the callback runs on
  };
  auto held = std::make_shared<Held>();
  {
    // An alarm's callback runs on one of gRPC's executor threads, which the
    // clean-up joins.
    grpc::Alarm alarm;
    alarm.Set(std::chrono::system_clock::now(), [held](bool) {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::unique_lock lock(held->mutex);
      held->thread = name;
      held->running = true;
      held->changed.notify_all();
      held->changed.wait_for(lock, kHeld, [&] { return held->released; });
    });
    std::unique_lock lock(held->mutex);
    ASSERT_TRUE(held->changed.wait_for(lock, 10s, [&] { return held->running; }));
  }
  const auto released = Clock::now();
  EXPECT_FALSE(hold.End(kBound));
  const auto waited = Clock::now() - released;
  EXPECT_GE(waited, kBound);
  EXPECT_LT(waited, kHeld / 2) << "End waited for the held thread, not for its bound";
  const std::string remaining = hold.Remaining();
  EXPECT_TRUE(remaining.starts_with("the library's shutdown, still running beside ")) << remaining;
  EXPECT_NE(remaining.find(held->thread + " (in futex (a lock or a condition))"), std::string::npos)
      << held->thread << ": " << remaining;
  EXPECT_FALSE(hold.End(0ms)) << "a second End repeats the first one's answer";
  // Let go, the thread ends and the clean-up with it.
  {
    std::lock_guard lock(held->mutex);
    held->released = true;
  }
  held->changed.notify_all();
  const auto end = Clock::now() + 10s;
  while (grpc_is_initialized() != 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(grpc_is_initialized(), 0);
}

// A reference kept past the bound: End gives up then and says what was left,
// and the library still ends with that reference.
TEST(GrpcLifetimeTest, AChannelKeptPastTheBoundEndsTheWaitAndIsNamed) {
  orvex::testing::TempFolder folder;
  auto hold = std::make_unique<GrpcLifetime>();
  auto kept = grpc::CreateChannel("unix:" + folder.file("nobody.sock"), grpc::InsecureChannelCredentials());
  const auto released = Clock::now();
  EXPECT_FALSE(hold->End(100ms));
  const auto waited = Clock::now() - released;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 1s);
  EXPECT_EQ(hold->Remaining(), "the library");
  EXPECT_NE(grpc_is_initialized(), 0);
  kept.reset();
  EXPECT_EQ(grpc_is_initialized(), 0) << "the kept channel was the last reference";
}

}  // namespace
