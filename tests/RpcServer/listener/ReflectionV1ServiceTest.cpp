// The grpc.reflection.v1 relay's channels: a relay ends on a gRPC callback
// thread, but its channel is released by the service (in a later call's Open,
// or when the service goes), never by the thread that ended the relay, where
// the release of gRPC's last callback user would tear its threads down from
// one of themselves.

#include "RpcServer/listener/ReflectionV1ServiceFactory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::WaitUntil;

constexpr char kV1[] = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

// Where each channel the relay was given was released.
struct Releases {
  std::mutex mutex;
  std::vector<std::optional<std::thread::id>> threads;

  std::optional<std::thread::id> of(std::size_t channel) {
    std::lock_guard hold(mutex);
    return channel < threads.size() ? threads[channel] : std::nullopt;
  }
};

// One v1 call that sends nothing: the relay opens its upstream call and ends
// with that call's status (no v1alpha service runs here).
void CallOnce(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(), grpc::internal::RpcMethod(kV1, grpc::internal::RpcMethod::BIDI_STREAMING), &context));
  stream->WritesDone();
  grpc::ByteBuffer response;
  while (stream->Read(&response)) {
  }
  const grpc::Status status = stream->Finish();
  EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST(ReflectionV1Service, ARelaysChannelIsReleasedByTheServiceNotByTheThreadThatEndsTheRelay) {
  const auto releases = std::make_shared<Releases>();
  std::unique_ptr<grpc::Server> server;
  // The server as the relays' channel source sees it: set once it is built,
  // before the first call, and read on gRPC's threads. gRPC's hand-over of the
  // call orders the two, but Debian's gRPC is not built with ThreadSanitizer.
  std::atomic<grpc::Server*> built{nullptr};
  // Each channel handed out reports the thread that lets its last reference go.
  auto service = MakeReflectionV1Service([&built, releases]() -> std::shared_ptr<grpc::Channel> {
    std::shared_ptr<grpc::Channel> real = built.load(std::memory_order_acquire)->InProcessChannel({});
    std::lock_guard hold(releases->mutex);
    const std::size_t index = releases->threads.size();
    releases->threads.emplace_back();
    grpc::Channel* raw = real.get();
    return std::shared_ptr<grpc::Channel>(raw, [releases, index, real = std::move(real)](grpc::Channel*) mutable {
      {
        std::lock_guard hold(releases->mutex);
        releases->threads[index] = std::this_thread::get_id();
      }
      real.reset();
    });
  });
  grpc::ServerBuilder builder;
  builder.RegisterService(service.get());
  server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  built.store(server.get(), std::memory_order_release);
  const auto client = server->InProcessChannel({});

  CallOnce(client);
  // The relay ends on a gRPC thread soon after its status: its channel stays.
  EXPECT_FALSE(WaitUntil([&] { return releases->of(0).has_value(); }, 300ms))
      << "the first relay's channel was released by the thread that ended the relay";
  // The next call's Open releases it (that call's channel in use meanwhile),
  // or, where the first relay was slower to end, the service does.
  CallOnce(client);

  server->Shutdown();
  server.reset();
  service.reset();
  // The last relay's channel goes with the service, on the thread that ends it.
  EXPECT_TRUE(releases->of(0).has_value());
  EXPECT_EQ(releases->of(1), std::optional(std::this_thread::get_id()));
}

}  // namespace
