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

TEST(EscapeForLogTest, ALongLineIsCutAtACharacterAndSaysHowMuchWentMissing) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc [... 1 more bytes]"},
      {"ab\xc3\xa9z", 3, "ab [... 3 more bytes]"},  // not inside the two bytes of one character
      {"ab\xc3\xa9z", 4, "ab\xc3\xa9 [... 1 more bytes]"},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BoundLogLine(c.in, c.limit), c.out) << c.in;
  // The engine's lines: 16 KiB of a 200 KB message.
  const std::string line = BoundLogLine(std::string(200000, 'x'));
  EXPECT_EQ(line, std::string(kMaxLogMessageBytes, 'x') + " [... " + std::to_string(200000 - kMaxLogMessageBytes) +
                      " more bytes]");
}

}  // namespace escape_for_log_test
