// The queued writer against a real gRPC server on loopback: order, the queue
// bound under a client that does not read, failed writes and cancellation.

#include "RpcServer/reactors/QueuedWriteReactor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "guarded_test_service.grpc.pb.h"

namespace {

using orvex_test::Ping;
using namespace std::chrono_literals;

// The producer side of the test: the writer registers here and unregisters in
// OnClosing, as the engine's services do with their own registries.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  class TestWriter* writer = nullptr;
  int closing_calls = 0;
  int unregistrations = 0;
};

class TestWriter : public QueuedWriteReactor<Ping> {
 public:
  TestWriter(std::size_t limit, Registry* registry) : QueuedWriteReactor<Ping>(limit), registry_(registry) {}

  void OnClosing() override {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    ++registry_->closing_calls;
    if (!closed_) {
      closed_ = true;
      ++registry_->unregistrations;
      registry_->writer = nullptr;
      registry_->changed.notify_all();
    }
  }

  void FinishNow(grpc::Status status) {
    std::lock_guard<std::mutex> lock(mutex());
    FinishLocked(std::move(status));
  }
  void FinishWhenWritten(grpc::Status status) {
    std::lock_guard<std::mutex> lock(mutex());
    FinishWhenWrittenLocked(std::move(status));
  }

 private:
  Registry* registry_;
  bool closed_ = false;  // guarded by the registry mutex
};

class WatchService : public orvex_test::GuardedService::CallbackService {
 public:
  explicit WatchService(Registry* registry) : registry_(registry) {}

  grpc::ServerWriteReactor<Ping>* Watch(grpc::CallbackServerContext*, const Ping* request) override {
    auto* writer = new TestWriter(static_cast<std::size_t>(request->count()), registry_);
    std::lock_guard<std::mutex> lock(registry_->mutex);
    registry_->writer = writer;
    registry_->changed.notify_all();
    return writer;
  }

 private:
  Registry* registry_;
};

Ping Numbered(uint64_t sequence, std::size_t payload_bytes) {
  Ping ping;
  ping.set_sequence(sequence);
  ping.set_payload(std::string(payload_bytes, 'x'));
  return ping;
}

class QueuedWriteReactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(port_, 0);
    // Without BDP probing and with a small look-ahead, a client that does not
    // read stalls the server's writes after a few tens of kilobytes.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024);
    args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                             grpc::InsecureChannelCredentials(), args);
    stub_ = orvex_test::GuardedService::NewStub(channel);
  }

  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now()); }

  TestWriter* WaitForWriter() {
    std::unique_lock<std::mutex> lock(registry_.mutex);
    registry_.changed.wait_for(lock, 5s, [&] { return registry_.writer != nullptr; });
    return registry_.writer;
  }

  bool WaitForUnregistered() {
    std::unique_lock<std::mutex> lock(registry_.mutex);
    return registry_.changed.wait_for(lock, 5s, [&] { return registry_.unregistrations > 0; });
  }

  // Sends while the writer is registered, under the registry lock, as a
  // producer does; returns how many Send calls were made.
  int SendWhileRegistered(int count, std::size_t payload_bytes, std::size_t* max_queued) {
    int sent = 0;
    for (int i = 0; i < count; ++i) {
      std::lock_guard<std::mutex> lock(registry_.mutex);
      if (registry_.writer == nullptr) break;
      registry_.writer->Send(Numbered(static_cast<uint64_t>(i), payload_bytes));
      if (max_queued) *max_queued = std::max(*max_queued, registry_.writer->QueuedCount());
      ++sent;
    }
    return sent;
  }

  // Sends `count` messages to the registered writer; the caller holds the registry lock.
  int SendWhileRegisteredLocked(int count, std::size_t payload_bytes) {
    int sent = 0;
    for (int i = 0; i < count && registry_.writer != nullptr; ++i, ++sent)
      registry_.writer->Send(Numbered(static_cast<uint64_t>(i), payload_bytes));
    return sent;
  }

  Registry registry_;
  WatchService service_{&registry_};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<orvex_test::GuardedService::Stub> stub_;
};

TEST_F(QueuedWriteReactorTest, SlowReaderGetsEveryMessageInOrder) {
  grpc::ClientContext context;
  Ping request;
  request.set_count(1000);
  auto reader = stub_->Watch(&context, request);
  TestWriter* writer = WaitForWriter();
  ASSERT_NE(writer, nullptr);

  constexpr int kMessages = 300;
  std::size_t max_queued = 0;
  std::thread producer([&] { SendWhileRegistered(kMessages, 2048, &max_queued); });

  Ping received;
  uint64_t expected = 0;
  while (expected < kMessages && reader->Read(&received)) {
    ASSERT_EQ(received.sequence(), expected) << "messages arrived out of order";
    ++expected;
    if (expected % 50 == 0) std::this_thread::sleep_for(2ms);  // a slow reader
  }
  producer.join();
  EXPECT_EQ(expected, static_cast<uint64_t>(kMessages));
  EXPECT_LE(max_queued, 1000u);

  // Everything written: the service ends the stream on its own account.
  {
    std::lock_guard<std::mutex> lock(registry_.mutex);
    ASSERT_NE(registry_.writer, nullptr);
    EXPECT_EQ(registry_.writer->QueuedCount(), 0u);
    registry_.writer->FinishNow(grpc::Status::OK);
  }
  EXPECT_FALSE(reader->Read(&received));
  EXPECT_TRUE(reader->Finish().ok());
  ASSERT_TRUE(WaitForUnregistered());
  std::lock_guard<std::mutex> lock(registry_.mutex);
  EXPECT_EQ(registry_.unregistrations, 1);
}

// A service that sends its last messages and ends the stream at once (a
// transfer's final progress) loses none of them: the end waits for the queue.
TEST_F(QueuedWriteReactorTest, AnEndAfterTheLastMessagesWaitsUntilTheyAreWritten) {
  grpc::ClientContext context;
  Ping request;
  request.set_count(1000);
  auto reader = stub_->Watch(&context, request);
  TestWriter* writer = WaitForWriter();
  ASSERT_NE(writer, nullptr);
  constexpr int kMessages = 50;
  {
    std::lock_guard<std::mutex> lock(registry_.mutex);
    ASSERT_EQ(SendWhileRegisteredLocked(kMessages, 64 * 1024), kMessages);
    EXPECT_GT(registry_.writer->QueuedCount(), 1u) << "the end must come while messages wait";
    registry_.writer->FinishWhenWritten(grpc::Status(grpc::StatusCode::ABORTED, "done"));
    registry_.writer->Send(Numbered(999, 16));  // after the end: dropped
  }
  Ping received;
  uint64_t expected = 0;
  while (reader->Read(&received)) {
    ASSERT_EQ(received.sequence(), expected);
    ++expected;
  }
  EXPECT_EQ(expected, static_cast<uint64_t>(kMessages));
  const grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "done");
  ASSERT_TRUE(WaitForUnregistered());
}

TEST_F(QueuedWriteReactorTest, ClientThatStopsReadingIsCutOffAtTheLimit) {
  constexpr std::size_t kLimit = 16;
  grpc::ClientContext context;
  Ping request;
  request.set_count(static_cast<int>(kLimit));
  auto reader = stub_->Watch(&context, request);
  TestWriter* writer = WaitForWriter();
  ASSERT_NE(writer, nullptr);

  // 32 KiB messages: the flow-control window holds only a few of them, so the
  // queue fills while the client reads nothing.
  std::size_t max_queued = 0;
  constexpr int kMessages = 500;
  SendWhileRegistered(kMessages, 32 * 1024, &max_queued);
  EXPECT_LE(max_queued, kLimit) << "the queue grew past its limit";
  // Cut off, the stream leaves its producer while the client still reads
  // nothing, and the write in flight never completes.
  EXPECT_TRUE(WaitForUnregistered());

  // The client now reads what was written before the cut, in order, then the status.
  Ping received;
  uint64_t expected = 0;
  while (reader->Read(&received)) {
    ASSERT_EQ(received.sequence(), expected);
    ++expected;
  }
  grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "Client is not reading the stream");
  EXPECT_LT(expected, static_cast<uint64_t>(kMessages)) << "the stream was never cut off";
}

TEST_F(QueuedWriteReactorTest, LimitCountsTheMessageBeingWritten) {
  // A writer that is not bound to a call: its first write is parked by gRPC
  // and never completes, so the message stays at the front. With limit 3 the
  // fourth Send finishes the stream and every later Send is dropped.
  Registry registry;
  auto* writer = new TestWriter(3, &registry);
  writer->Send(Numbered(0, 1));
  writer->Send(Numbered(1, 1));
  writer->Send(Numbered(2, 1));
  EXPECT_EQ(writer->QueuedCount(), 3u);
  writer->Send(Numbered(3, 1));
  EXPECT_EQ(writer->QueuedCount(), 3u);
  writer->Send(Numbered(4, 1));
  EXPECT_EQ(writer->QueuedCount(), 3u);
  // A failed write ends the stream too, and never restarts writing.
  writer->OnWriteDone(false);
  EXPECT_EQ(writer->QueuedCount(), 2u);
  writer->OnDone();  // deletes the writer
  EXPECT_EQ(registry.unregistrations, 1);
}

TEST_F(QueuedWriteReactorTest, CancelMidWriteUnregistersOnceAndFinishesCleanly) {
  grpc::ClientContext context;
  Ping request;
  request.set_count(64);
  auto reader = stub_->Watch(&context, request);
  TestWriter* writer = WaitForWriter();
  ASSERT_NE(writer, nullptr);

  // Stall a write in flight (the client reads nothing), then cancel.
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    int i = 0;
    while (!stop) {
      {
        std::lock_guard<std::mutex> lock(registry_.mutex);
        if (registry_.writer == nullptr) break;
        if (registry_.writer->QueuedCount() < 32) registry_.writer->Send(Numbered(static_cast<uint64_t>(i++), 32 * 1024));
      }
      std::this_thread::yield();
    }
  });
  std::this_thread::sleep_for(20ms);
  context.TryCancel();
  ASSERT_TRUE(WaitForUnregistered());
  stop = true;
  producer.join();

  grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  // OnClosing ran once, from OnCancel; OnDone does not run it again.
  server_->Shutdown(std::chrono::system_clock::now());
  std::lock_guard<std::mutex> lock(registry_.mutex);
  EXPECT_EQ(registry_.unregistrations, 1);
  EXPECT_EQ(registry_.closing_calls, 1);
}

}  // namespace
