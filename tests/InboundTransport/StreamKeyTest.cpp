/*
 * Checks how a stream key packs and prints an address with its port, and that IPv4 and IPv6 keys
 * can share one ordered map without colliding.
 */
#include "InboundTransport/StreamKey.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>

#include "support/UdpTestSupport.h"

namespace {

using udp_test::V4;
using udp_test::V6;

TEST(StreamKeyTest, PacksAddressAndPortAndPrints) {
  const StreamKey key = StreamKey::Ipv4(V4("239.69.1.10"), 5004);
  // The port literal must be 64 bits wide, since shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ(key.as_uint64(), (std::uint64_t{5004} << 32) | V4("239.69.1.10"));
  EXPECT_EQ(key.ToString(), "239.69.1.10:5004");
  EXPECT_TRUE(key.IsMulticast());
  EXPECT_FALSE(StreamKey::Ipv4(V4("10.0.0.1"), 5004).IsMulticast());
  const StreamKey v6 = StreamKey::Ipv6(V6("ff15::1"), 5004);
  EXPECT_EQ(v6.ToString(), "[ff15::1]:5004");
  EXPECT_TRUE(v6.IsMulticast());
  EXPECT_EQ(v6.ipv4_address, 0u);
}

TEST(StreamKeyTest, FamiliesNeverCompareEqualAndIpv4SortsFirst) {
  const StreamKey v4 = StreamKey::Ipv4(0, 5004);
  const StreamKey v6 = StreamKey::Ipv6({}, 5004);
  EXPECT_NE(v4, v6);
  EXPECT_LT(v4, v6);
  // Family outranks both address and port: the highest IPv4 address on 5004 still sorts before an
  // all-zero IPv6 address on port 1.
  EXPECT_LT(StreamKey::Ipv4(V4("255.255.255.255"), 5004), StreamKey::Ipv6({}, 1));
  // Same family: by the packed value (port in the high half) ...
  EXPECT_LT(StreamKey::Ipv4(V4("10.0.0.9"), 5004), StreamKey::Ipv4(V4("10.0.0.1"), 5005));
  // ... and IPv6 keys by their bytes.
  EXPECT_LT(StreamKey::Ipv6(V6("2001:db8::1"), 9), StreamKey::Ipv6(V6("2001:db8::2"), 1));
  std::map<StreamKey, int> keys;
  keys[StreamKey::Ipv6(V6("::1"), 1)] = 1;
  keys[StreamKey::Ipv4(V4("127.0.0.1"), 1)] = 2;
  // An equal key overwrites 2 with 3 instead of adding an entry, so two remain and the IPv4 one
  // comes first.
  keys[StreamKey::Ipv4(V4("127.0.0.1"), 1)] = 3;
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.begin()->second, 3);
}

}  // namespace
