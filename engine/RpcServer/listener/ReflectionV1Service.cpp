#include <functional>
#include <memory>
#include <grpcpp/impl/service_type.h>
#include "RpcServer/listener/ReflectionV1ServiceFactory.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/server_callback.h>

#include "logging/Log.h"

// The server-reflection protocol under its current name, grpc.reflection.v1.
// The gRPC library serves reflection only as grpc.reflection.v1alpha, whose
// messages are identical on the wire, so each v1 call is relayed message by
// message to the v1alpha method over an in-process channel of the running
// server. The messages are passed on as raw bytes, never parsed here. The RPC
// thread builds it through MakeReflectionV1Service (ReflectionV1ServiceFactory.h).
//
// A relay ends on a gRPC callback thread, but its channel is never released
// there: were it the last user of gRPC's callback threads, its destruction
// would tear them down from one of themselves. Ended relays leave their
// channels with the service, which releases them in the next call's Open
// (the server and that call's channel keep the threads in use) or in its
// destructor, after every relay ended.




namespace grpc {
class CallbackServerContext;
class ByteBuffer;
template <class Request, class Response>
class ServerBidiReactor;
}  // namespace grpc

// The channels of ended relays, and how many relays live.
struct RelayChannels {
  std::mutex mutex;
  std::condition_variable drained;
  std::size_t live = 0;
  std::vector<std::shared_ptr<grpc::Channel>> retired;
};

class ReflectionV1Service final : public grpc::Service {
 public:
  static constexpr const char* kMethod = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
  static constexpr const char* kV1AlphaMethod = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

  // Gives a channel to the server whose v1alpha service answers, or null when
  // none runs (the call then ends with UNAVAILABLE).
  using ChannelSource = ReflectionChannelSource;

  explicit ReflectionV1Service(ChannelSource channel);
  ~ReflectionV1Service() override;
  ReflectionV1Service(const ReflectionV1Service&) = delete;
  ReflectionV1Service& operator=(const ReflectionV1Service&) = delete;

 private:
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Open(grpc::CallbackServerContext* context);

  ChannelSource channel_;
  const std::shared_ptr<RelayChannels> relays_ = std::make_shared<RelayChannels>();
};

namespace {

// How long the service's destructor waits for relays still ending.
constexpr auto kRelaysEndWait = std::chrono::seconds(10);

using grpc::ByteBuffer;

// One relayed call: the v1 call from the client (this reactor) and the
// v1alpha call it opened (the upstream reactor). Requests go up one at a time,
// responses come down one at a time, and the upstream status ends the v1 call.
// Decisions are made under the mutex and the gRPC operations are started after
// it is released, since a reaction may run inline.
class Relay final : public grpc::ServerBidiReactor<ByteBuffer, ByteBuffer> {
 public:
  Relay(grpc::CallbackServerContext* context, std::shared_ptr<grpc::Channel> channel,
        std::shared_ptr<RelayChannels> relays)
      : channel_(std::move(channel)), relays_(std::move(relays)), upstream_(this) {
    {
      std::lock_guard<std::mutex> hold(relays_->mutex);
      ++relays_->live;
    }
    if (!channel_) {
      upstream_done_ = true;
      pending_refs_ = 1;
      finished_ = true;
      made_.store(true, std::memory_order_release);
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Server reflection is not available right now."));
      return;
    }
    client_context_.set_deadline(context->deadline());
    grpc::GenericStub stub(channel_);
    stub.PrepareBidiStreamingCall(&client_context_, ReflectionV1Service::kV1AlphaMethod, grpc::StubOptions(),
                                  &upstream_);
    made_.store(true, std::memory_order_release);
    // Held until the upstream read side ends, so that no response is left unread.
    upstream_.AddHold();
    upstream_.StartRead(&response_);
    upstream_.StartCall();
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    Handed();
    bool write_up = false;
    bool half_close = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ok) {
        write_up = upstream_writable_;
      } else if (upstream_writable_) {
        upstream_writable_ = false;
        half_close = true;
      }
      upstream_op_pending_ = write_up || half_close;
    }
    if (write_up) upstream_.StartWrite(&request_);
    if (half_close) upstream_.StartWritesDone();
  }

  void OnWriteDone(bool ok) override {
    Handed();
    bool read_up = false;
    bool cancel = false;
    std::optional<grpc::Status> finish;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      server_write_pending_ = false;
      if (upstream_done_) {
        finish = TakeFinishLocked();
      } else if (ok) {
        read_up = true;
      } else {
        cancel = true;
      }
    }
    if (read_up) upstream_.StartRead(&response_);
    if (cancel) client_context_.TryCancel();
    if (finish) Finish(*finish);
  }

  void OnCancel() override {
    Handed();
    bool cancel = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancel = !upstream_done_;
    }
    if (cancel) client_context_.TryCancel();
  }

  void OnDone() override {
    Handed();
    Release();
  }

 private:
  class Upstream final : public grpc::ClientBidiReactor<ByteBuffer, ByteBuffer> {
   public:
    explicit Upstream(Relay* relay) : relay_(relay) {}
    void OnReadDone(bool ok) override { relay_->UpstreamReadDone(ok); }
    void OnWriteDone(bool ok) override { relay_->UpstreamWriteDone(ok); }
    void OnWritesDoneDone(bool /*ok*/) override { relay_->UpstreamWritesDoneDone(); }
    void OnDone(const grpc::Status& status) override { relay_->UpstreamDone(status); }

   private:
    Relay* relay_;
  };

  // The hold is given up once the upstream read side has ended and no write
  // or half-close of ours is on its way up, so none is started on a finished call.
  void UpstreamReadDone(bool ok) {
    Handed();
    if (!ok) {
      bool release = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        upstream_writable_ = false;
        upstream_read_ended_ = true;
        release = !upstream_op_pending_;
      }
      if (release) upstream_.RemoveHold();
      return;
    }
    bool write_down = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!finished_) {
        server_write_pending_ = true;
        write_down = true;
      }
    }
    if (write_down) StartWrite(&response_);
  }

  void UpstreamWriteDone(bool ok) {
    Handed();
    bool read_down = false;
    bool release = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      upstream_op_pending_ = false;
      if (!ok) upstream_writable_ = false;
      read_down = ok && upstream_writable_ && !finished_;
      release = upstream_read_ended_;
    }
    if (read_down) StartRead(&request_);
    if (release) upstream_.RemoveHold();
  }

  void UpstreamWritesDoneDone() {
    Handed();
    bool release = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      upstream_op_pending_ = false;
      release = upstream_read_ended_;
    }
    if (release) upstream_.RemoveHold();
  }

  void UpstreamDone(const grpc::Status& status) {
    Handed();
    std::optional<grpc::Status> finish;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      upstream_done_ = true;
      upstream_writable_ = false;
      status_ = status;
      if (!server_write_pending_) finish = TakeFinishLocked();
    }
    if (finish) Finish(*finish);
    Release();
  }

  // Every reaction, of this call and of the upstream one, runs on a gRPC
  // thread after the constructor started the calls: gRPC orders them by locks
  // of its own, and the flag, released before the first call starts and
  // acquired first in each reaction, states that order where a race detector
  // sees it.
  void Handed() const { (void)made_.load(std::memory_order_acquire); }

  std::optional<grpc::Status> TakeFinishLocked() {
    if (finished_) return std::nullopt;
    finished_ = true;
    return status_;
  }

  void Release() {
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = --pending_refs_ == 0;
    }
    if (!last) return;
    // The channel goes to the service, not with this relay (see the top).
    const std::shared_ptr<RelayChannels> relays = relays_;
    {
      std::lock_guard<std::mutex> hold(relays->mutex);
      if (channel_) relays->retired.push_back(std::move(channel_));
    }
    delete this;
    std::lock_guard<std::mutex> hold(relays->mutex);
    --relays->live;
    relays->drained.notify_all();
  }

  std::shared_ptr<grpc::Channel> channel_;
  const std::shared_ptr<RelayChannels> relays_;
  grpc::ClientContext client_context_;
  Upstream upstream_;
  ByteBuffer request_;
  ByteBuffer response_;

  std::mutex mutex_;
  int pending_refs_ = 2;  // this call's OnDone and the upstream's OnDone
  bool upstream_writable_ = true;
  bool upstream_op_pending_ = false;  // a write or the half-close is on its way up
  bool upstream_read_ended_ = false;
  bool upstream_done_ = false;
  bool server_write_pending_ = false;
  bool finished_ = false;
  grpc::Status status_;
  std::atomic<bool> made_{false};
};

}  // namespace

ReflectionV1Service::ReflectionV1Service(ChannelSource channel) : channel_(std::move(channel)) {
  AddMethod(new grpc::internal::RpcServiceMethod(kMethod, grpc::internal::RpcMethod::BIDI_STREAMING, nullptr));
  MarkMethodRawCallback(0, new grpc::internal::CallbackBidiHandler<ByteBuffer, ByteBuffer>(
                               [this](grpc::CallbackServerContext* context) { return Open(context); }));
}

ReflectionV1Service::~ReflectionV1Service() {
  std::vector<std::shared_ptr<grpc::Channel>> retired;
  {
    std::unique_lock<std::mutex> hold(relays_->mutex);
    if (!relays_->drained.wait_for(hold, kRelaysEndWait, [this] { return relays_->live == 0; })) {
      LOG(WARNING) << "Server reflection: " << relays_->live << " relayed call(s) still ending";
    }
    retired.swap(relays_->retired);
  }
  // Released here, on the thread that ends the service.
  retired.clear();
}

grpc::ServerBidiReactor<ByteBuffer, ByteBuffer>* ReflectionV1Service::Open(grpc::CallbackServerContext* context) {
  auto* relay = new Relay(context, channel_ ? channel_() : nullptr, relays_);
  std::vector<std::shared_ptr<grpc::Channel>> retired;
  {
    std::lock_guard<std::mutex> hold(relays_->mutex);
    retired.swap(relays_->retired);
  }
  // Released on this gRPC thread: the server and the new call's channel keep
  // gRPC's callback threads in use, so none of these is their last user.
  retired.clear();
  return relay;
}

std::unique_ptr<grpc::Service> MakeReflectionV1Service(ReflectionChannelSource channel) {
  return std::make_unique<ReflectionV1Service>(std::move(channel));
}
