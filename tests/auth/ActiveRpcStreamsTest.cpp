// The registry of open streams.

#include "auth/ActiveRpcStreams.h"

#include <gtest/gtest.h>

namespace {

TEST(ActiveRpcStreamsTest, IdsGrowAndAreNotReused) {
  auto& registry = orvex::ActiveRpcStreams::Instance();
  auto a = registry.Open("/a/A", orvex::RpcStreamType::kServerStreaming, 1);
  auto b = registry.Open("/b/B", orvex::RpcStreamType::kBidiStreaming, 2);
  EXPECT_EQ(b->id, a->id + 1);
  registry.Close(a->id);
  // Closing an id a second time must change nothing: b stays listed, and c still gets the id after
  // b's.
  registry.Close(a->id);
  auto c = registry.Open("/c/C", orvex::RpcStreamType::kClientStreaming, 3);
  EXPECT_EQ(c->id, b->id + 1);
  auto list = registry.List();
  // The registry is one instance for the whole process, so this count holds only if no stream
  // opened elsewhere is still open.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->id, b->id);
  registry.Close(b->id);
  registry.Close(c->id);
  EXPECT_EQ(a->method, "/a/A") << "holders keep a closed record alive";
}

}  // namespace
