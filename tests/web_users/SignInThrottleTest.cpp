// The failure table of sign-ins under floods of made-up names, from one
// address and from many: its bounds hold, the lock-out state of real
// accounts and of quiet addresses stays, renames move every address's count.

#include <gtest/gtest.h>

#include <string>

#include "web_users/SignInThrottle.h"

namespace sign_in_throttle_test {

constexpr std::int64_t kNow = 1'800'000'000;

std::string Address(int i) { return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); }

// Six failures: the sixth locks for 5 s.
void Lock(SignInThrottle& throttle, const std::string& key, bool known) {
  for (int i = 0; i < 6; ++i) throttle.fail(key, known, kNow);
}

TEST(SignInThrottleTest, FiveFailuresAreFreeThenTheLockDoublesUpToFiveMinutes) {
  SignInThrottle throttle;
  const std::string key = SignInThrottle::KeyOf("local", "10.0.0.1");
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(throttle.fail(key, true, kNow).lockedFor, 0) << i;
  for (const std::int64_t lock : {5, 10, 20, 40, 80, 160, 300, 300})
    EXPECT_EQ(throttle.fail(key, true, kNow).lockedFor, lock);
  EXPECT_EQ(throttle.lockedSeconds(key, kNow + 100), 200);
  EXPECT_EQ(throttle.lockedSeconds(SignInThrottle::KeyOf("local", "10.0.0.2"), kNow), 0) << "counted per address";
  throttle.forget(key);
  EXPECT_EQ(throttle.failures(key), 0);
  EXPECT_EQ(throttle.size(), 0u);
}

// An IPv6 host may take any address of its /64: failures from any of them
// count together, as one address's do, and lock the name for all of them.
TEST(SignInThrottleTest, FailuresCountPerIpv4AddressAndPerIpv6Network) {
  struct Case {
    const char* failing;
    const char* other;
    bool locked;  // the other address is locked out by the failing one's failures
  } cases[] = {
      {"2001:db8:7:1::10", "2001:db8:7:1::11", true},
      {"2001:db8:7:1::10", "2001:db8:7:1:ffff:ffff:ffff:ffff", true},
      {"2001:db8:7:1::10", "2001:db8:7:2::10", false},
      {"fe80::1%eth0", "fe80::2%eth0", true},
      {"fe80::1%eth0", "fe80::1%eth1", false},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " then " + c.other);
    SignInThrottle throttle;
    for (int i = 0; i < 6; ++i) throttle.fail(SignInThrottle::KeyOf("local", c.failing), true, kNow);
    EXPECT_EQ(throttle.lockedSeconds(SignInThrottle::KeyOf("local", c.other), kNow), c.locked ? 5 : 0);
  }
  EXPECT_EQ(SignInThrottle::SourceOf("2001:db8:7:1:aa:bb:cc:dd"), "2001:db8:7:1::/64");
  EXPECT_EQ(SignInThrottle::SourceOf("fe80::1%eth0"), "fe80::/64%eth0");
  EXPECT_EQ(SignInThrottle::SourceOf("192.0.2.7"), "192.0.2.7");
}

struct Flood {
  const char* name;
  int addresses;         // flooding addresses
  int namesPerAddress;   // made-up names each one tries
  bool realNames;        // the flood tries names of accounts instead
  const char* prefix = "made-up ";  // each made-up name is this and its number
};

// A flood never grows the table past its bounds, and it gives way before a
// quiet address does: that address's lock on a real account and on a
// made-up name stays, as does a real account's lock from a flooding address.
TEST(SignInThrottleTest, FloodsStayWithinTheBoundsAndQuietAddressesKeepTheirState) {
  const SignInThrottle::Bounds bounds{};
  const std::vector<Flood> floods{
      {"one address, many made-up names", 1, 50'000, false},
      {"many addresses, a few made-up names each", 20'000, 3, false},
      {"many addresses, one made-up name each", 20'000, 1, false},
      // A line break in a typed name is the name's, never the start of another address.
      {"one address, made-up names holding a line break", 1, 50'000, false, "operator\n10.0.0."},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    SignInThrottle throttle;
    const std::string quietReal = SignInThrottle::KeyOf("operator", "192.168.1.9");
    const std::string quietMadeUp = SignInThrottle::KeyOf("operatr", "192.168.1.9");
    const std::string floodersReal = SignInThrottle::KeyOf("admin", Address(0));
    Lock(throttle, quietReal, true);
    Lock(throttle, quietMadeUp, false);
    Lock(throttle, floodersReal, true);
    std::size_t largest = 0;
    for (int name = 0; name < flood.namesPerAddress; ++name)
      for (int address = 0; address < flood.addresses; ++address) {
        throttle.fail(SignInThrottle::KeyOf(flood.prefix + std::to_string(name), Address(address)), false, kNow + 1);
        largest = std::max(largest, throttle.size());
      }
    EXPECT_LE(largest, bounds.entries);
    if (flood.addresses == 1) {
      EXPECT_LE(largest, bounds.unknownNamesPerAddress + 3);
    }
    EXPECT_EQ(throttle.lockedSeconds(quietReal, kNow), 5);
    EXPECT_EQ(throttle.lockedSeconds(quietMadeUp, kNow), 5);
    EXPECT_EQ(throttle.lockedSeconds(floodersReal, kNow), 5);
  }
}

// Failures against real accounts from more addresses than the table holds:
// made-up names are not kept at all then, and the addresses holding the most
// entries give way first.
TEST(SignInThrottleTest, RealNamesFromManyAddressesGiveWayFromTheFullestAddress) {
  const SignInThrottle::Bounds bounds{.unknownNamesPerAddress = 4, .entries = 100};
  SignInThrottle throttle(bounds);
  const std::string quiet = SignInThrottle::KeyOf("operator", "192.168.1.9");
  Lock(throttle, quiet, true);
  // One address tries every account.
  for (int user = 0; user < 99; ++user)
    throttle.fail(SignInThrottle::KeyOf("user " + std::to_string(user), Address(1)), true, kNow + user);
  EXPECT_EQ(throttle.size(), 100u);
  throttle.fail(SignInThrottle::KeyOf("made-up", Address(2)), false, kNow);
  EXPECT_EQ(throttle.failures(SignInThrottle::KeyOf("made-up", Address(2))), 0) << "a made-up name took a real one's place";
  for (int address = 2; address < 60; ++address)
    throttle.fail(SignInThrottle::KeyOf("admin", Address(address)), true, kNow + 100);
  EXPECT_EQ(throttle.size(), 100u);
  EXPECT_EQ(throttle.lockedSeconds(quiet, kNow), 5);
  EXPECT_EQ(throttle.failures(SignInThrottle::KeyOf("user 0", Address(1))), 0) << "the oldest of the fullest address goes";
  EXPECT_EQ(throttle.failures(SignInThrottle::KeyOf("user 98", Address(1))), 1);
}

TEST(SignInThrottleTest, RenamesMoveEveryAddressesCountAndTheSweepForgetsWhatNoLongerLocks) {
  SignInThrottle throttle;
  for (const char* address : {"", "10.0.0.1", "10.0.0.2"}) Lock(throttle, SignInThrottle::KeyOf("old", address), true);
  throttle.fail(SignInThrottle::KeyOf("new", "10.0.0.1"), false, kNow);
  throttle.fail(SignInThrottle::KeyOf("other", "10.0.0.3"), false, kNow);
  throttle.rename({{"old", "new"}});
  for (const char* address : {"", "10.0.0.1", "10.0.0.2"}) {
    EXPECT_EQ(throttle.failures(SignInThrottle::KeyOf("old", address)), 0) << address;
    EXPECT_EQ(throttle.lockedSeconds(SignInThrottle::KeyOf("new", address), kNow), 5) << address;
  }
  EXPECT_EQ(throttle.size(), 4u);
  throttle.forgetUnlocked(kNow + 4);
  EXPECT_EQ(throttle.size(), 3u) << "a count that never locked is forgotten";
  throttle.forgetUnlocked(kNow + 5);
  EXPECT_EQ(throttle.size(), 0u);
}

}  // namespace sign_in_throttle_test
