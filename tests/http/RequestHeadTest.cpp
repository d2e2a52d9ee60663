// The request head reader on whole, partial, malformed and oversized heads.

#include <gtest/gtest.h>

#include <string>

#include "http/RequestHead.h"

namespace request_head_test {

using orvex::http::ReadRequestHead;
using State = orvex::http::RequestHead::State;

// A table of inputs checks only the state the reader returns; one further call, with bytes
// following the head, checks the parsed fields and the reported length.
TEST(RequestHeadTest, HeadsAreReadWholeOrJudged) {
  const std::string whole = "GET /config?a=1&b=%20x HTTP/1.1\r\nHost: panel\r\nX-Name: one\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    State state;
  } cases[] = {
      {"whole", whole, State::kComplete},
      {"whole with a body after it", "POST /login HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", State::kComplete},
      {"empty", "", State::kPartial},
      {"cut in the request line", "GET /con", State::kPartial},
      {"cut in the fields", "GET / HTTP/1.1\r\nHost: a\r\n", State::kPartial},
      {"not HTTP", "\x16\x03\x01\x02\x00\r\n\r\n", State::kMalformed},
      {"no version", "GET /\r\n\r\n", State::kMalformed},
      {"a field without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", State::kMalformed},
      {"longer than the limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", State::kTooLarge},
      {"unfinished at the limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), State::kTooLarge},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since EXPECT_EQ lets the loop run on.
    SCOPED_TRACE(c.name);
    // The 256-byte limit holds for finished and unfinished heads alike: the two long rows have 323
    // and 319 bytes, and the unfinished one must not stay kPartial.
    EXPECT_EQ(ReadRequestHead(c.bytes, 256).state, c.state);
  }
  const auto head = ReadRequestHead(whole + "next", 8192);
  ASSERT_EQ(head.state, State::kComplete);
  // The length includes the closing blank line but not what follows: 61 of the 65 bytes passed.
  EXPECT_EQ(head.bytes, whole.size());
  EXPECT_EQ(head.request.method, "GET");
  EXPECT_EQ(head.request.path, "/config");
  // The query keeps its percent-encoding; queryParameter decodes, so %20x becomes a space and x.
  EXPECT_EQ(head.request.query, "a=1&b=%20x");
  EXPECT_EQ(head.request.queryParameter("b"), " x");
  // Sent as X-Name, so the lookup must ignore case.
  EXPECT_EQ(head.request.header("x-name"), "one");
  EXPECT_EQ(head.request.headers.size(), 2u);
}

}  // namespace request_head_test
