// The registry of open streams and the parser of gRPC peer texts.

#include "auth/ActiveRpcStreams.h"

#include <gtest/gtest.h>

namespace {

using orvex::ParseRpcPeer;

TEST(ActiveRpcStreamsTest, IdsGrowAndAreNotReused) {
  auto& registry = orvex::ActiveRpcStreams::Instance();
  auto a = registry.Open("/a/A", orvex::RpcStreamType::kServerStreaming, 1);
  auto b = registry.Open("/b/B", orvex::RpcStreamType::kBidiStreaming, 2);
  EXPECT_EQ(b->id, a->id + 1);
  registry.Close(a->id);
  registry.Close(a->id);
  auto c = registry.Open("/c/C", orvex::RpcStreamType::kClientStreaming, 3);
  EXPECT_EQ(c->id, b->id + 1);
  auto list = registry.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->id, b->id);
  registry.Close(b->id);
  registry.Close(c->id);
  EXPECT_EQ(a->method, "/a/A") << "holders keep a closed record alive";
}

TEST(ActiveRpcStreamsTest, ParsePeerTexts) {
  struct Case {
    const char* peer;
    const char* transport;
    const char* address;
    uint32_t port;
  };
  const Case cases[] = {
      {"ipv4:192.168.1.5:50051", "ipv4", "192.168.1.5", 50051},
      {"ipv6:[::1]:443", "ipv6", "::1", 443},
      {"ipv6:[fe80::1%25eth0]:80", "ipv6", "fe80::1%eth0", 80},
      {"unix:/tmp/grpc.sock", "unix", "/tmp/grpc.sock", 0},
      {"ipv4:10.0.0.1:123456", "ipv4", "10.0.0.1", 0},
      {"ipv4:10.0.0.1:12a", "ipv4", "10.0.0.1", 0},
      {"ipv4:10.0.0.1:65536", "ipv4", "10.0.0.1", 0},
      {"ipv6:[::1", "ipv6", "[::1", 0},
      {"nocolon", "", "nocolon", 0},
      {"", "", "", 0},
  };
  for (const auto& c : cases) {
    auto parsed = ParseRpcPeer(c.peer);
    EXPECT_EQ(parsed.transport, c.transport) << c.peer;
    EXPECT_EQ(parsed.address, c.address) << c.peer;
    EXPECT_EQ(parsed.port, c.port) << c.peer;
  }
}

}  // namespace
