/*
 * Checks which texts name this host: an address it holds, with or without a prefix length, or an
 * interface name; empty, unspecified, foreign and unknown ones do not.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/HostAddress.h"

namespace {

TEST(HostAddressTest, KnowsTheAddressesOfThisHost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},      {"127.0.0.1/8", true}, {"lo", true},
      {"", false},              {"/24", false},        {"0.0.0.0", false},
      {"::", false},            {"203.0.113.7", false}, {"no-such-interface0", false},
  };
  for (const auto& [text, local] : cases) EXPECT_EQ(orvex::AddressIsOnThisHost(text), local) << text;
}

}  // namespace
