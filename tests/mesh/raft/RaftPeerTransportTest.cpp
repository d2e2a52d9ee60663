// The Raft peer transport on loopback: a shutdown cancels the calls in flight
// and returns only after their callbacks ran and their state (whose context
// holds the channel too) is gone, so that no channel is released on a gRPC
// callback thread; a send after it is answered at once with nothing.
// Consensus messages arrive in order on the peer's stream, those sent while a
// write was in progress together in the next write and handed over together,
// every one's sender checked, a refused one ending the stream and the next
// message opening another, and the receiver's shutdown ends the streams it
// holds; the stream of single messages of a core of an earlier release is
// heard too; a peer without the stream gets them as calls until the stream is
// tried again and served; the Raft port holds only so many streams from one
// address.

#include "mesh/raft/RaftPeerTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "raft_peer.grpc.pb.h"
#include "support/FreePort.h"

namespace {

using namespace std::chrono_literals;

// What a peer heard, in order, with a wait for a count.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::uint64_t, std::string>> messages;

  void Add(std::uint64_t from, std::string body) {
    std::lock_guard hold(mutex);
    messages.emplace_back(from, std::move(body));
    changed.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, 30s, [&] { return messages.size() >= count; });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard hold(mutex);
    std::vector<std::string> bodies;
    for (const auto& [from, body] : messages) bodies.push_back(body);
    return bodies;
  }
};

TEST(RaftPeerTransport, ConsensusMessagesArriveInOrderAndEachSenderIsChecked) {
  Heard heard;
  std::atomic<bool> refuse_next{false};
  std::atomic<int> checked{0};
  RaftPeerTransport::Handlers handlers;
  handlers.admit = [&](std::uint64_t from, const RaftPeerTransport::Caller& caller, std::uint32_t kind) {
    ++checked;
    EXPECT_EQ(caller.address, "127.0.0.1");
    EXPECT_EQ(kind, RaftPeerTransport::kConsensusMessage);
    return from == 1 && !refuse_next.exchange(false);
  };
  std::atomic<int> handed{0};
  handlers.consensus_batch = [&](std::vector<RaftPeerTransport::Consensus> messages) {
    ++handed;
    for (auto& message : messages) heard.Add(message.from, std::move(message.body));
  };
  const int peer_port = orvex::testing::FreePort();
  const std::string peer_address = "127.0.0.1:" + std::to_string(peer_port);
  RaftPeerTransport peer(2, peer_address, std::nullopt, handlers);
  ASSERT_TRUE(peer.Listen(peer_port, false));
  RaftPeerTransport sender(1, "127.0.0.1:" + std::to_string(orvex::testing::FreePort()), std::nullopt, {});

  constexpr int kBurst = 500;
  std::vector<std::string> sent;
  for (int k = 0; k < kBurst; ++k) {
    sent.push_back("m" + std::to_string(k));
    sender.Send(2, peer_address, RaftPeerTransport::kConsensusMessage, sent.back(), nullptr);
  }
  ASSERT_TRUE(heard.WaitFor(kBurst)) << heard.Bodies().size();
  EXPECT_EQ(heard.Bodies(), sent) << "the burst arrived out of order or twice";
  EXPECT_EQ(checked.load(), kBurst) << "every message's sender is checked, not only the stream's first";
  EXPECT_LT(handed.load(), kBurst) << "the messages that waited behind a write were not handed over together";

  // A core of an earlier release sends single messages on its own stream.
  {
    const auto stub = audio_worker::RaftPeer::NewStub(grpc::CreateChannel(peer_address, grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    audio_worker::RaftPeerAnswer answer;
    const auto writer = stub->Carry(&context, &answer);
    for (int k = 0; k < 3; ++k) {
      audio_worker::RaftPeerEnvelope envelope;
      envelope.set_from_id(1);
      envelope.set_kind(RaftPeerTransport::kConsensusMessage);
      envelope.set_body("single " + std::to_string(k));
      ASSERT_TRUE(writer->Write(envelope));
    }
    writer->WritesDone();
    EXPECT_TRUE(writer->Finish().ok());
    ASSERT_TRUE(heard.WaitFor(kBurst + 3));
    const auto bodies = heard.Bodies();
    EXPECT_EQ(std::vector<std::string>(bodies.end() - 3, bodies.end()),
              (std::vector<std::string>{"single 0", "single 1", "single 2"}));
    EXPECT_EQ(checked.load(), kBurst + 3);
  }
  const std::size_t before_refusal = heard.Bodies().size();

  // A refused message is not heard and ends its stream; the sender's next
  // messages go on a new one and are heard again.
  refuse_next = true;
  sender.Send(2, peer_address, RaftPeerTransport::kConsensusMessage, "refused", nullptr);
  bool heard_again = false;
  for (int k = 0; k < 200 && !heard_again; ++k) {
    sender.Send(2, peer_address, RaftPeerTransport::kConsensusMessage, "after " + std::to_string(k), nullptr);
    std::unique_lock hold(heard.mutex);
    heard_again = heard.changed.wait_for(hold, 50ms, [&] { return heard.messages.size() > before_refusal; });
  }
  EXPECT_TRUE(heard_again) << "no message was heard after a refused one";
  for (const std::string& body : heard.Bodies()) EXPECT_NE(body, "refused");

  // The sender's stream never ends by itself: the peer's shutdown ends it
  // rather than waiting out its grace for calls.
  const auto began = std::chrono::steady_clock::now();
  peer.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 700ms) << "the shutdown waited for an open stream";
  sender.Shutdown();
}

// A core of an earlier release serves only Deliver and the stream of single
// messages, until it is upgraded and serves the stream of batches too.
class UpgradablePeer final : public audio_worker::RaftPeer::Service {
 public:
  UpgradablePeer(Heard& called, Heard& carried) : called_(called), carried_(carried) {}
  grpc::Status Deliver(grpc::ServerContext*, const audio_worker::RaftPeerEnvelope* request,
                       audio_worker::RaftPeerAnswer* answer) override {
    called_.Add(request->from_id(), request->body());
    answer->set_accepted(true);
    return grpc::Status::OK;
  }
  grpc::Status Carry(grpc::ServerContext*, grpc::ServerReader<audio_worker::RaftPeerEnvelope>* reader,
                     audio_worker::RaftPeerAnswer*) override {
    audio_worker::RaftPeerEnvelope envelope;
    while (reader->Read(&envelope)) carried_.Add(envelope.from_id(), "single: " + envelope.body());
    return grpc::Status::OK;
  }
  grpc::Status CarryBatches(grpc::ServerContext*, grpc::ServerReader<audio_worker::RaftPeerBatch>* reader,
                            audio_worker::RaftPeerAnswer*) override {
    if (!upgraded.load()) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no stream in this release");
    audio_worker::RaftPeerBatch batch;
    while (reader->Read(&batch))
      for (const auto& envelope : batch.messages()) carried_.Add(envelope.from_id(), envelope.body());
    return grpc::Status::OK;
  }
  std::atomic<bool> upgraded{false};

 private:
  Heard& called_;
  Heard& carried_;
};

TEST(RaftPeerTransport, APeerWithoutTheStreamGetsConsensusMessagesAsCallsUntilItServesOne) {
  Heard called, carried;
  UpgradablePeer service(called, carried);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  const auto server = builder.BuildAndStart();
  ASSERT_TRUE(server && port != 0);
  const std::string peer_address = "127.0.0.1:" + std::to_string(port);
  RaftPeerTransport sender(1, "127.0.0.1:" + std::to_string(orvex::testing::FreePort()), std::nullopt, {});
  sender.SetStreamRetry(200ms);
  // The first messages may go down with the stream the peer does not serve.
  for (int k = 0; k < 200 && called.Bodies().size() < 10; ++k) {
    sender.Send(2, peer_address, RaftPeerTransport::kConsensusMessage, "m" + std::to_string(k), nullptr);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(called.WaitFor(10)) << "consensus messages did not reach a peer of an earlier release";
  EXPECT_TRUE(carried.Bodies().empty());

  // Upgraded, the peer gets them on the stream again once it is retried.
  service.upgraded = true;
  for (int k = 0; k < 1000 && carried.Bodies().size() < 10; ++k) {
    sender.Send(2, peer_address, RaftPeerTransport::kConsensusMessage, "s" + std::to_string(k), nullptr);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(carried.WaitFor(10)) << "the stream was never tried again after the peer served it";
  for (const std::string& body : carried.Bodies()) EXPECT_EQ(body.rfind("single: ", 0), std::string::npos) << body;
  sender.Shutdown();
  server->Shutdown();
}

TEST(RaftPeerTransport, TheRaftPortHoldsOnlySoManyStreamsFromOneAddress) {
  Heard heard;
  RaftPeerTransport::Handlers handlers;
  handlers.admit = [](std::uint64_t, const RaftPeerTransport::Caller&, std::uint32_t) { return true; };
  handlers.consensus = [&](std::uint64_t from, std::string, std::string body) { heard.Add(from, std::move(body)); };
  const int peer_port = orvex::testing::FreePort();
  RaftPeerTransport peer(2, "127.0.0.1:" + std::to_string(peer_port), std::nullopt, handlers);
  ASSERT_TRUE(peer.Listen(peer_port, false));
  const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(peer_port), grpc::InsecureChannelCredentials());
  const auto stub = audio_worker::RaftPeer::NewStub(channel);

  struct Stream {
    grpc::ClientContext context;
    audio_worker::RaftPeerAnswer answer;
    std::unique_ptr<grpc::ClientWriter<audio_worker::RaftPeerEnvelope>> writer;
  };
  const auto open = [&](Stream& stream, int n) {
    stream.writer = stub->Carry(&stream.context, &stream.answer);
    audio_worker::RaftPeerEnvelope envelope;
    envelope.set_from_id(1);
    envelope.set_kind(RaftPeerTransport::kConsensusMessage);
    envelope.set_body("stream " + std::to_string(n));
    return stream.writer->Write(envelope);
  };
  std::vector<std::unique_ptr<Stream>> streams;
  for (int k = 0; k < RaftPeerTransport::kCarryStreamsPerAddress; ++k) {
    streams.push_back(std::make_unique<Stream>());
    ASSERT_TRUE(open(*streams.back(), k)) << k;
  }
  ASSERT_TRUE(heard.WaitFor(RaftPeerTransport::kCarryStreamsPerAddress));
  Stream extra;
  open(extra, -1);
  extra.writer->WritesDone();
  EXPECT_EQ(extra.writer->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  // A stream that ends gives its place back.
  streams.front()->writer->WritesDone();
  EXPECT_TRUE(streams.front()->writer->Finish().ok());
  bool heard_again = false;
  for (int k = 0; k < 100 && !heard_again; ++k) {
    Stream attempt;
    open(attempt, 1000 + k);
    attempt.writer->WritesDone();
    heard_again = attempt.writer->Finish().ok();
    if (!heard_again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(heard_again) << "the place of an ended stream was not given back";
  for (auto& stream : streams) stream->context.TryCancel();
}

TEST(RaftPeerTransport, ShutdownEndsTheCallsInFlightBeforeItReturns) {
  // The peer holds every node message until the test lets it go.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::function<void(std::string)>> held;
  RaftPeerTransport::Handlers handlers;
  handlers.admit = [](std::uint64_t, const RaftPeerTransport::Caller&, std::uint32_t) { return true; };
  handlers.node = [&](std::uint64_t, const RaftPeerTransport::Caller&, std::string,
                      std::function<void(std::string)> reply) {
    std::lock_guard hold(mutex);
    held.push_back(std::move(reply));
    arrived.notify_all();
  };
  const int peer_port = orvex::testing::FreePort();
  const std::string peer_address = "127.0.0.1:" + std::to_string(peer_port);
  RaftPeerTransport peer(2, peer_address, std::nullopt, handlers);
  ASSERT_TRUE(peer.Listen(peer_port, false));

  constexpr int kCalls = 3;
  std::atomic<int> replies{0}, answers{0};
  {
    RaftPeerTransport sender(1, "127.0.0.1:" + std::to_string(orvex::testing::FreePort()), std::nullopt, {});
    for (int k = 0; k < kCalls; ++k) {
      sender.Send(2, peer_address, RaftPeerTransport::kNodeMessage, "proposal", [&](std::optional<std::string> answer) {
        answers += answer.has_value();
        ++replies;
      });
    }
    {
      std::unique_lock hold(mutex);
      ASSERT_TRUE(arrived.wait_for(hold, 60s, [&] { return held.size() == kCalls; })) << held.size();
    }
    const auto began = std::chrono::steady_clock::now();
    sender.Shutdown();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(replies.load(), kCalls) << "a call's callback was still to come when the shutdown returned";
    EXPECT_EQ(answers.load(), 0);
    EXPECT_LT(took, 5s) << "the calls were cancelled, not waited out";

    bool refused = false;
    sender.Send(2, peer_address, RaftPeerTransport::kNodeMessage, "late", [&](std::optional<std::string> answer) {
      refused = !answer.has_value();
    });
    EXPECT_TRUE(refused) << "a send after the shutdown is answered at once";
  }
  std::lock_guard hold(mutex);
  for (auto& reply : held) reply("too late");
}

// A call's state ends on the gRPC thread that ran its callback, just after
// the callback: its context holds the channel as well. Were that the channel's
// last reference, gRPC's callback threads would be torn down from one of
// themselves (a double free in the completion queue under AddressSanitizer).
// Here the reply's own state lingers until the shutdown has returned, or a
// little while: the shutdown must wait for it.
TEST(RaftPeerTransport, ShutdownReturnsOnlyAfterEveryCallsStateIsGone) {
  RaftPeerTransport::Handlers handlers;
  handlers.admit = [](std::uint64_t, const RaftPeerTransport::Caller&, std::uint32_t) { return true; };
  handlers.node = [](std::uint64_t, const RaftPeerTransport::Caller&, std::string body,
                     std::function<void(std::string)> reply) { reply("seen " + body); };
  const int peer_port = orvex::testing::FreePort();
  const std::string peer_address = "127.0.0.1:" + std::to_string(peer_port);
  RaftPeerTransport peer(2, peer_address, std::nullopt, handlers);
  ASSERT_TRUE(peer.Listen(peer_port, false));

  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> answer;
    bool replied = false;
    bool shutdown_returned = false;
    bool state_gone = false;
  };
  const auto progress = std::make_shared<Progress>();
  // Owned by the reply only: it ends with the call's state.
  struct Lingering {
    std::shared_ptr<Progress> progress;
    ~Lingering() {
      std::unique_lock hold(progress->mutex);
      progress->changed.wait_for(hold, 500ms, [this] { return progress->shutdown_returned; });
      progress->state_gone = true;
      progress->changed.notify_all();
    }
  };
  bool gone_before_shutdown_returned = false;
  {
    RaftPeerTransport sender(1, "127.0.0.1:" + std::to_string(orvex::testing::FreePort()), std::nullopt, {});
    sender.Send(2, peer_address, RaftPeerTransport::kNodeMessage, "proposal",
                [lingering = std::make_shared<Lingering>(progress)](std::optional<std::string> answer) {
                  std::lock_guard hold(lingering->progress->mutex);
                  lingering->progress->answer = std::move(answer);
                  lingering->progress->replied = true;
                  lingering->progress->changed.notify_all();
                });
    {
      std::unique_lock hold(progress->mutex);
      ASSERT_TRUE(progress->changed.wait_for(hold, 60s, [&] { return progress->replied; }));
      EXPECT_EQ(progress->answer, std::optional<std::string>("seen proposal"));
    }
    sender.Shutdown();
    std::lock_guard hold(progress->mutex);
    gone_before_shutdown_returned = progress->state_gone;
    progress->shutdown_returned = true;
    progress->changed.notify_all();
  }
  EXPECT_TRUE(gone_before_shutdown_returned) << "the shutdown returned while a call's state, and its channel, lived on";
  std::unique_lock hold(progress->mutex);
  EXPECT_TRUE(progress->changed.wait_for(hold, 60s, [&] { return progress->state_gone; }));
}

}  // namespace
