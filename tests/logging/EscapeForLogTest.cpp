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

TEST(EscapeForLogTest, TextThatIsNotUtf8IsMadeValid) {
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4"},
      {"caf\xC3", "caf" + bad},                           // cut inside a character
      {"\xE2\x82", bad + bad},                            // cut after two of three bytes
      {"a\x80z", "a" + bad + "z"},                        // a stray continuation byte
      {"\xC0\xAF", bad + bad},                            // overlong "/"
      {"\xE0\x9F\xBF", bad + bad + bad},                  // overlong three-byte form
      {"\xED\xA0\x80", bad + bad + bad},                  // a surrogate
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},                   // U+D7FF, the last before them
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},           // U+10FFFF
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},        // past U+10FFFF
      {"\xFF\xFE", bad + bad},
      {std::string("nul\0", 4), std::string("nul\0", 4)},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUtf8Text(c.in), c.out) << EscapeForLog(c.in);
}

}  // namespace escape_for_log_test
