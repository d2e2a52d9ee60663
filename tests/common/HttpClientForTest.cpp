// Server parts judged before the HTTP client library reads them.

#include <gtest/gtest.h>

#include "common/HttpClientFor.h"

namespace http_client_for_test {

TEST(HttpClientForTest, TakesOnlyPortsOfSixteenBits) {
  const struct {
    const char* server;
    bool taken;
  } cases[] = {
      {"http://host", true},
      {"http://host:1", true},
      {"http://host:65535", true},
      {"http://host:065535", true},
      {"http://host:65536", false},
      {"http://host:98271", false},
      {"http://host:0", false},
      {"http://host:", false},
      {"http://host:8x", false},
      {"http://host:-80", false},
      {"http://[::1]", true},
      {"http://[::1]:8080", true},
      {"http://[::1]:70000", false},
      {"https://user:secret@host:443", true},
      {"https://user:secret@host:99999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(orvex::http_client::NamesAPort(c.server), c.taken) << c.server;
}

}  // namespace http_client_for_test
