// Two SetNetworkSettings callers at once: the values the engine record keeps
// are the values the address-family policy has in force, whichever of the
// two stored last.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "RpcServer/system/settings_codec/NetworkSettingsChange.h"
#include "common/NetworkPolicy.h"

namespace network_settings_change_test {

using namespace std::chrono_literals;
using orvex::AddressFamilyPreference;

TEST(NetworkSettingsChangeTest, OfTwoCallersAtOnceTheStoredValuesAreTheOnesInForce) {
  orvex::NetworkPolicy& policy = orvex::NetworkPolicy::Instance();
  const bool ipv6Before = policy.ipv6_enabled();
  const AddressFamilyPreference preferenceBefore = policy.preference();
  orvex::SystemConfigData data;
  data.ipv6_enabled = false;
  auto configs = orvex::EngineConfigs::inMemory(data, {}, {});
  ASSERT_TRUE(configs.has_value());

  // The second caller comes while the first has stored its values and not
  // yet put them in force; it is given a while to finish meanwhile.
  std::future<bool> second;
  const bool firstSaved =
      orvex::changeNetworkSettings(*configs, true, AddressFamilyPreference::Ipv6, [&] {
        second = std::async(std::launch::async, [&] {
          return orvex::changeNetworkSettings(*configs, false, AddressFamilyPreference::Ipv4);
        });
        (void)second.wait_for(200ms);
      });
  EXPECT_TRUE(firstSaved);
  EXPECT_TRUE(second.get());

  const orvex::SystemConfigData stored = configs->system.read()->data;
  EXPECT_EQ(policy.ipv6_enabled(), stored.ipv6_enabled);
  EXPECT_EQ(policy.preference(), stored.address_family_preference);
  policy.Update(ipv6Before, preferenceBefore);
}

}  // namespace network_settings_change_test
