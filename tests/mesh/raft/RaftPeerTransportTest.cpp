// The Raft peer transport on loopback: a shutdown cancels the calls in flight
// and returns only after their callbacks ran and their state (whose context
// holds the channel too) is gone, so that no channel is released on a gRPC
// callback thread; a send after it is answered at once with nothing.

#include "mesh/raft/RaftPeerTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/FreePort.h"

namespace {

using namespace std::chrono_literals;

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
