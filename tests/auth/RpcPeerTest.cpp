// The reader of gRPC's peer texts, over what the library writes for each
// kind of caller: IPv4, IPv6 with its brackets percent-encoded, link-local
// IPv6 with its numeric zone, the local socket, and texts that are not whole.

#include "auth/RpcPeer.h"

#include <gtest/gtest.h>

namespace {

TEST(RpcPeerTest, ReadsWhatTheLibraryWritesForEachKindOfCaller) {
  struct Case {
    const char* peer;
    const char* transport;
    const char* address;
    uint32_t port;
    bool ip;
    bool local;
    const char* endpoint;
    const char* text;
  };
  const Case cases[] = {
      {"ipv4:192.168.1.5:50051", "ipv4", "192.168.1.5", 50051, true, false, "192.168.1.5:50051",
       "ipv4:192.168.1.5:50051"},
      // The library's own forms: brackets and "%" percent-encoded.
      {"ipv6:%5B::1%5D:40312", "ipv6", "::1", 40312, true, false, "[::1]:40312", "ipv6:[::1]:40312"},
      {"ipv6:%5b2001:db8::5%5d:40000", "ipv6", "2001:db8::5", 40000, true, false, "[2001:db8::5]:40000",
       "ipv6:[2001:db8::5]:40000"},
      {"ipv6:%5Bfe80::1%253%5D:34014", "ipv6", "fe80::1%3", 34014, true, false, "[fe80::1%3]:34014",
       "ipv6:[fe80::1%3]:34014"},
      {"ipv6:%5B::ffff:10.0.0.2%5D:4000", "ipv6", "10.0.0.2", 4000, true, false, "10.0.0.2:4000",
       "ipv6:10.0.0.2:4000"},
      // Written plainly, and in a form that is not the canonical one.
      {"ipv6:[::1]:443", "ipv6", "::1", 443, true, false, "[::1]:443", "ipv6:[::1]:443"},
      {"ipv6:[2001:0db8::0001]:5000", "ipv6", "2001:db8::1", 5000, true, false, "[2001:db8::1]:5000",
       "ipv6:[2001:db8::1]:5000"},
      {"ipv6:[fe80::1%25eth0]:80", "ipv6", "fe80::1%eth0", 80, true, false, "[fe80::1%eth0]:80",
       "ipv6:[fe80::1%eth0]:80"},
      // The local socket: the server sees the client's unnamed end.
      {"unix:", "unix", "", 0, false, true, "unix:", "unix:"},
      {"unix:/tmp/grpc.sock", "unix", "/tmp/grpc.sock", 0, false, true, "unix:/tmp/grpc.sock", "unix:/tmp/grpc.sock"},
      // An abstract socket is not the engine's local socket; an escaped
      // control byte of its name stays escaped.
      {"unix-abstract:orvex%00x", "unix-abstract", "orvex%00x", 0, false, false, "unix-abstract:orvex%00x",
       "unix-abstract:orvex%00x"},
      // Ports that are not ports; texts that are not whole.
      {"ipv4:10.0.0.1:123456", "ipv4", "10.0.0.1", 0, true, false, "10.0.0.1", "ipv4:10.0.0.1"},
      {"ipv4:10.0.0.1:12a", "ipv4", "10.0.0.1", 0, true, false, "10.0.0.1", "ipv4:10.0.0.1"},
      {"ipv4:10.0.0.1:65536", "ipv4", "10.0.0.1", 0, true, false, "10.0.0.1", "ipv4:10.0.0.1"},
      {"ipv4::5000", "ipv4", "", 5000, false, false, ":5000", "ipv4::5000"},
      {"ipv6:[::1", "ipv6", "[::1", 0, false, false, "[::1", "ipv6:[::1"},
      {"ipv6:%5B::1", "ipv6", "[::1", 0, false, false, "[::1", "ipv6:[::1"},
      {"nocolon", "", "nocolon", 0, false, false, "nocolon", "nocolon"},
      {"", "", "", 0, false, false, "", ""},
  };
  for (const auto& c : cases) {
    const orvex::RpcPeer parsed = orvex::ParseRpcPeer(c.peer);
    EXPECT_EQ(parsed.transport, c.transport) << c.peer;
    EXPECT_EQ(parsed.address, c.address) << c.peer;
    EXPECT_EQ(parsed.port, c.port) << c.peer;
    EXPECT_EQ(parsed.IsIp(), c.ip) << c.peer;
    EXPECT_EQ(parsed.IsLocalSocket(), c.local) << c.peer;
    EXPECT_EQ(parsed.Endpoint(), c.endpoint) << c.peer;
    EXPECT_EQ(parsed.Text(), c.text) << c.peer;
    EXPECT_EQ(orvex::RpcPeerText(c.peer), c.text) << c.peer;
  }
}

}  // namespace
