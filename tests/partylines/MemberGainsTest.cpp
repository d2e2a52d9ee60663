// Member keys, the volume-to-trim and level rules, and the registry of who a
// channel's member is; a user's trims come from the key state store.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/EntityKey.h"
#include "partylines/KeyStateStore.h"
#include "partylines/MemberGains.h"

namespace {

// Checks the plain rules that turn a volume into a dB trim and apply it to a level, then the
// registry that tells which member is behind a channel. Identities live in MemberGains and volumes
// in the key state store; TrimsOf brings them together by turning a user's stored volumes into
// trims. Both objects are process-wide, so the fixture empties both around each test.
struct MemberGainsTest : ::testing::Test {
  MemberGainsTest() { Forget(); }
  ~MemberGainsTest() override { Forget(); }
  static void Forget() {
    MemberGains::Instance().Reset();
    key_states::Store::Instance().Clear();
  }
  MemberGains& gains = MemberGains::Instance();
};

TEST(MemberGainRules, VolumesBecomeTrims) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Below 0.75 the scale runs at 96 dB per unit, above it at 48, rounded to whole dB: 0.5 gives
  // -0.25 * 96 = -24 and 0.8 gives 0.05 * 48 = 2.4, so 2. Volumes are first bounded to 0..1, and
  // those not finite give 0.
  const std::vector<std::pair<double, int>> cases = {
      {0.01, -71}, {0.25, -48}, {0.375, -36}, {0.5, -24}, {0.74, -1}, {0.8, 2}, {0.875, 6}, {0.99, 12}, {1, 12},
      {0.75, 0},   {0, -72},    {-3, -72},    {7, 12},    {nan, 0},   {inf, 0}, {-inf, 0}, {0.745, 0},
  };
  for (const auto& [volume, trim] : cases) EXPECT_EQ(member_gains::VolumeToTrimDb(volume), trim) << volume;
}

TEST(MemberGainRules, TrimsApplyToLevelsWithinTheRange) {
  struct Case {
    int level, trim, result;
  };
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  // The sum is bounded to -72..18, so 10 + 12 gives 18. A level or trim of -72 means off and wins
  // over the other value: -72 with +10 stays -72. A trim of 0 returns the level untouched, even 30
  // or -80.
  const std::vector<Case> cases = {{-72, 10, -72}, {0, -72, -72}, {0, -71, -71}, {10, 12, 18},
                                   {-70, -5, -72}, {30, 0, 30},   {-80, 0, -80}, {-6, -6, -12},
                                   // Sums past the 32-bit range are bounded, not wrapped.
                                   {kMax, 1, 18},  {1, kMax, 18}, {kMax, kMax, 18}, {kMax, kMin, -72}};
  for (const Case& c : cases) EXPECT_EQ(member_gains::Level(c.level, c.trim), c.result) << c.level << " " << c.trim;
}

TEST(MemberGainRules, MemberKeys) {
  EXPECT_EQ(member_gains::UserKey("ann"), "u:ann");
  EXPECT_EQ(member_gains::EntityMemberKey(MakeEntityKey(4294967295u, kEntityTypeInboundChannel)), "e:9:4294967295");
  EXPECT_EQ(member_gains::RemoteKey(-3, "m:2:u:ann"), "m:-3:m:2:u:ann");
  EXPECT_EQ(member_gains::RemoteKey(7, "e:9:40"), "m:7:e:9:40");
}

TEST_F(MemberGainsTest, ChannelsEntitiesAndTrimsFromTheStore) {
  const AudioChannelKey browser{MakeEntityKey(5, kEntityTypeWebRtcChannel), 0};
  const AudioChannelKey other{MakeEntityKey(6, kEntityTypeWebRtcChannel), 1};
  // With nothing bound, the identity falls back to the entity key and an empty user.
  EXPECT_EQ(gains.Of(browser), (MemberIdentity{"e:14:5", ""}));
  gains.BindUser(browser.key, "ann");
  EXPECT_EQ(gains.Of(browser), (MemberIdentity{"u:ann", "ann"}));
  EXPECT_EQ(gains.UserOf(browser), "ann");
  // A channel binding wins over the entity's user.
  gains.BindChannel(browser, {"m:2:u:bob", "bob"});
  EXPECT_EQ(gains.Of(browser), (MemberIdentity{"m:2:u:bob", "bob"}));
  // UserOf looks only at the entity's user, so the channel binding does not change it.
  EXPECT_EQ(gains.UserOf(browser), "ann");
  gains.UnbindChannel(browser);
  gains.BindUser(browser.key, "");
  EXPECT_EQ(gains.UserOf(browser), "");

  const std::map<EntityKey, std::string> users{{browser.key, "ann"}, {other.key, "cy"}};
  // The result tells whether the table changed: the same map again gives false.
  EXPECT_TRUE(gains.ReplaceUsers(users));
  EXPECT_FALSE(gains.ReplaceUsers(users));
  EXPECT_TRUE(gains.ReplaceUsers({{browser.key, "ann"}, {other.key, "cz"}}));
  EXPECT_EQ(gains.UserOf(other), "cz");

  // The trims follow the store, so a standby that adopted the states trims alike.
  auto& store = key_states::Store::Instance();
  store.MemberVolume("ann", "m:2:u:bob", 0.5);
  // 0.745 is stored but rounds to a 0 dB trim, so TrimsOf leaves it out.
  store.MemberVolume("ann", "u:cy", 0.745);
  store.MemberVolume("ann", "e:9:40", 0);
  EXPECT_EQ(gains.TrimsOf("ann"), (std::map<std::string, int>{{"e:9:40", -72}, {"m:2:u:bob", -24}}));
  EXPECT_TRUE(gains.TrimsOf("").empty());
  gains.Reset();
  EXPECT_EQ(gains.UserOf(other), "");
  EXPECT_EQ(gains.TrimsOf("ann").size(), 2u);  // the volumes are the store's
}

}  // namespace
