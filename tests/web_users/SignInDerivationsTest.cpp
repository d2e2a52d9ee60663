// The shared derivation slots: a freed slot goes to the next address in turn,
// not to the address with the longest queue; an address holds no more than
// its share (the addresses of one IPv6 /64 are one address); a sign-in
// without a slot in time gives up and leaves no trace.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "web_users/SignInDerivations.h"

namespace {

using namespace std::chrono_literals;

TEST(SignInDerivationsTest, AFreedSlotGoesToTheNextAddressInTurn) {
  SignInDerivations derivations(2, 2);
  ASSERT_TRUE(derivations.Acquire("flood", 0ms));
  ASSERT_TRUE(derivations.Acquire("flood", 0ms));
  // Three more of the flood's wait, then one of another address.
  std::vector<std::future<bool>> flood;
  for (int i = 0; i < 3; ++i) flood.push_back(std::async(std::launch::async, [&] { return derivations.Acquire("flood", 5s); }));
  std::this_thread::sleep_for(50ms);
  auto other = std::async(std::launch::async, [&] { return derivations.Acquire("user", 5s); });
  std::this_thread::sleep_for(50ms);
  derivations.Release("flood");
  // The flood queued first, but the turn was the user's.
  ASSERT_EQ(other.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(other.get());
  for (auto& waiting : flood) EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  // Then the flood's waiters, one per freed slot.
  derivations.Release("user");
  derivations.Release("flood");
  derivations.Release("flood");
  int served = 0;
  for (auto& waiting : flood)
    if (waiting.wait_for(2s) == std::future_status::ready) served += waiting.get() ? 1 : 0;
  EXPECT_EQ(served, 3);
}

TEST(SignInDerivationsTest, AnAddressHoldsNoMoreThanItsShare) {
  SignInDerivations derivations(4, 1);
  ASSERT_TRUE(derivations.Acquire("a", 0ms));
  EXPECT_FALSE(derivations.Acquire("a", 20ms));
  EXPECT_TRUE(derivations.Acquire("b", 0ms));
  EXPECT_TRUE(derivations.Acquire("c", 0ms));
  derivations.Release("a");
  EXPECT_TRUE(derivations.Acquire("a", 0ms));
}

TEST(SignInDerivationsTest, TheAddressesOfOneIpv6NetworkShareOneAddresssShare) {
  SignInDerivations derivations(4, 1);
  ASSERT_TRUE(derivations.Acquire("2001:db8:1:2::10", 0ms));
  // Another address of the same /64, which its host may take at will.
  EXPECT_FALSE(derivations.Acquire("2001:db8:1:2::11", 20ms));
  EXPECT_TRUE(derivations.Acquire("2001:db8:1:3::10", 0ms));
  ASSERT_TRUE(derivations.Acquire("10.0.0.5", 0ms));
  // An IPv4 address mapped into IPv6 is that IPv4 address.
  EXPECT_FALSE(derivations.Acquire("::ffff:10.0.0.5", 20ms));
  derivations.Release("2001:db8:1:2::10");
  EXPECT_TRUE(derivations.Acquire("2001:db8:1:2::11", 0ms));
}

TEST(SignInDerivationsTest, AGivenUpWaitLeavesItsSlotToOthers) {
  SignInDerivations derivations(1, 1);
  ASSERT_TRUE(derivations.Acquire("a", 0ms));
  EXPECT_FALSE(derivations.Acquire("b", 20ms));
  derivations.Release("a");
  // Nobody holds the slot the given-up wait would have got.
  EXPECT_TRUE(derivations.Acquire("c", 0ms));
  // A release of a slot not held changes nothing.
  derivations.Release("b");
  EXPECT_FALSE(derivations.Acquire("d", 0ms));
}

}  // namespace
