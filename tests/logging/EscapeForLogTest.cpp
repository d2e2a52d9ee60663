// The escaping of what a peer sent, before it is logged.

#include <gtest/gtest.h>

#include <string>

#include "logging/EscapeForLog.h"

namespace escape_for_log_test {

TEST(EscapeForLogTest, PeerBytesAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"sip:alice@example.test", "sip:alice@example.test"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},
      {"line\r\nFAKE: entry", "line\\x0d\\x0aFAKE: entry"},
      {"back\\slash", "back\\x5cslash"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.out);
}

}  // namespace escape_for_log_test
