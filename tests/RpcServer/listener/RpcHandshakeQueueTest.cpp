// The sharing of TLS handshakes between client addresses: each address has
// at most its few under way and the rest wait in the order they came,
// whatever the other addresses do; a handshake ended (or a waiting
// connection gone) lets the next of its address start; the handshakes ready
// are worked on in turns over their addresses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RpcServer/listener/RpcHandshakeQueue.h"

namespace rpc_handshake_queue_test {

using Ids = std::vector<RpcHandshakeQueue::Id>;

TEST(RpcHandshakeQueueTest, AnAddressHasItsFewUnderWayAndTheRestWaitInTurn) {
  RpcHandshakeQueue queue(2);
  // A flooding address opens five; a newcomer's first starts at once.
  EXPECT_TRUE(queue.Add(1, "192.0.2.9"));
  EXPECT_TRUE(queue.Add(2, "192.0.2.9"));
  EXPECT_FALSE(queue.Add(3, "192.0.2.9"));
  EXPECT_FALSE(queue.Add(4, "192.0.2.9"));
  EXPECT_FALSE(queue.Add(5, "192.0.2.9"));
  EXPECT_TRUE(queue.Add(6, "198.51.100.1"));
  EXPECT_EQ(queue.under_way("192.0.2.9"), 2u);
  EXPECT_EQ(queue.waiting("192.0.2.9"), 3u);
  EXPECT_EQ(queue.under_way("198.51.100.1"), 1u);
  // One that waited goes: it never starts, and no other starts for it.
  EXPECT_EQ(queue.Remove(4), Ids{});
  // A handshake ends: the next of its address, in the order they came.
  EXPECT_EQ(queue.Remove(1), Ids{3});
  EXPECT_EQ(queue.Remove(6), Ids{});
  EXPECT_EQ(queue.Remove(2), Ids{5});
  EXPECT_EQ(queue.Remove(3), Ids{});
  EXPECT_EQ(queue.Remove(5), Ids{});
  EXPECT_EQ(queue.Remove(5), Ids{});
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.under_way("192.0.2.9"), 0u);
  EXPECT_TRUE(queue.Add(7, "192.0.2.9"));
}

TEST(RpcHandshakeQueueTest, ReadyHandshakesAreTakenInTurnsOverTheirAddresses) {
  RpcHandshakeQueue queue(4);
  for (RpcHandshakeQueue::Id id = 1; id <= 4; ++id) queue.Add(id, "192.0.2.9");
  queue.Add(5, "192.0.2.10");
  queue.Add(6, "192.0.2.10");
  queue.Add(7, "198.51.100.1");
  Ids ready = {1, 2, 3, 4, 5, 6, 7};
  queue.Order(ready);
  EXPECT_EQ(ready, (Ids{1, 5, 7, 2, 6, 3, 4}));
}

}  // namespace rpc_handshake_queue_test
