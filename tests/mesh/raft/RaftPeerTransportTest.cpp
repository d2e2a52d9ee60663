// The Raft peer transport on loopback: a shutdown cancels the calls in flight
// and returns only after their callbacks ran, so that no channel is released
// on a gRPC callback thread; a send after it is answered at once with nothing.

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

}  // namespace
