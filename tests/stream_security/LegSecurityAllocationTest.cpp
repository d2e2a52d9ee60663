// The allocations a receive thread makes while a leg's packets do not open,
// counted by this program's own global allocation functions (this suite is a
// program of its own, so that no other suite runs with them).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "InboundTransport/SecureReceiveStream.h"
#include "stream_security/LegSecurity.h"
#include "stream_security/LegSecurityRegistry.h"
#include "support/CountedAllocations.h"

namespace leg_security_allocation_test {

using orvex::testing::CountedScope;

// What the engine installs: the handler holds a weak reference to its target.
struct Target {
  std::atomic<int> asked{0};
};

// An ML-KEM receiving leg without a key: each packet is dropped and counted,
// and the key request passed on, without an allocation.
TEST(LegSecurityAllocationTest, AKeyRequestFromTheReceiveThreadAllocatesNothing) {
  const auto target = std::make_shared<Target>();
  LegSecurityRegistry::Instance().SetKeyWantedHandler([weak = std::weak_ptr<Target>(target)](std::uint64_t) {
    if (const auto held = weak.lock()) ++held->asked;
  });
  RemoteAddressConfig config;
  config.ip_address = "10.0.0.1";
  config.port = 5004;
  config.transport_protocol = 1;
  config.security.method = 2;
  const auto leg = LegSecurity::Create(config, LegSecurity::Direction::Inbound, "in", nullptr, 0);
  ASSERT_TRUE(leg);
  std::vector<std::uint8_t> packet(100, 0x5a);
  packet[0] = 0x80;
  std::size_t allocations = 0;
  {
    CountedScope scope;
    EXPECT_EQ(SecureReceiveStream::OpenPacket(*leg, packet.data(), static_cast<std::uint32_t>(packet.size())), 0u);
    allocations = scope.allocations_so_far();
  }
  EXPECT_EQ(target->asked.load(), 1);
  EXPECT_EQ(leg->packets_undecryptable.load(), 1u);
  EXPECT_EQ(allocations, 0u);
  LegSecurityRegistry::Instance().SetKeyWantedHandler({});
}

}  // namespace leg_security_allocation_test
