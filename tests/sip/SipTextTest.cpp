// What a request's Content-Length must be for the body that came with it, and
// the Opus formats of a peer's description as the SIP stack pairs them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sip/SipText.h"

namespace {

// A length short of the body passes, as "0" does for 10 bytes. What is refused is a count beyond
// the bytes that came, text that is not plain digits, or a blank value. Blanks and tabs around the
// digits and leading zeros make no difference.
TEST(SipText, AContentLengthHoldsOnlyWhenItCountsNoMoreThanTheBody) {
  struct Case {
    const char* content_length;  // nullptr: no header
    std::size_t body;
    const char* refusal;  // what the refusal starts with; "" when it holds
  };
  // 18446744073709551617 is 2^64 + 1: a 64-bit count that wrapped would read it as 1 and let it
  // pass for 300 bytes, so a number too big to hold must count as larger than the body.
  const Case cases[] = {
      {nullptr, 0, ""},
      {nullptr, 300, ""},
      {"0", 0, ""},
      {"0", 10, ""},
      {"10", 10, ""},
      {" 10\t", 10, ""},
      {"0010", 10, ""},
      {"11", 10, "the Content-Length is larger than the 10-byte body"},
      {"99999", 300, "the Content-Length is larger than the 300-byte body"},
      {"18446744073709551617", 300, "the Content-Length is larger than"},
      {"999999999999999999999999999999", 0, "the Content-Length is larger than"},
      {"-5", 300, "the Content-Length is not a count of bytes"},
      {"+5", 300, "the Content-Length is not a count of bytes"},
      {"12abc", 300, "the Content-Length is not a count of bytes"},
      {"1 2", 300, "the Content-Length is not a count of bytes"},
      {"", 300, "the Content-Length is empty"},
      {"  ", 300, "the Content-Length is empty"},
  };
  for (const Case& c : cases) {
    // A string_view may not be built from a null pointer, so a missing header gets "" here and is
    // told apart below by the null argument: no header holds, an empty one is refused.
    const std::string_view text = c.content_length != nullptr ? c.content_length : "";
    const std::string refusal = orvex::sip::BodyLengthRefusal(c.content_length != nullptr ? &text : nullptr, c.body);
    SCOPED_TRACE(std::string(c.content_length != nullptr ? c.content_length : "(none)") + " for " +
                 std::to_string(c.body) + " bytes");
    // Every string starts with "", so a prefix check would pass any refusal here; a length that
    // holds needs the exact comparison.
    if (*c.refusal == '\0') {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
    }
  }
}

// Only the rate and channel count change: "OPUS/16000/2" becomes "OPUS/48000/2", while the payload
// number, the name's case, double blanks and the line ending stay as sent.
TEST(SipText, EveryOpusRtpmapIsReadAsFortyEightKilohertzStereo) {
  struct Case {
    const char* sent;
    const char* read;
  };
  // The rows that come back unchanged mark the limits: another codec, a longer name such as opusx,
  // an fmtp line, and opus without a rate.
  const Case cases[] = {
      {"a=rtpmap:96 opus/48000/2\r\n", "a=rtpmap:96 opus/48000/2\r\n"},
      {"a=rtpmap:96 opus/48000\r\n", "a=rtpmap:96 opus/48000/2\r\n"},
      {"a=rtpmap:111 opus/48000/1\r\n", "a=rtpmap:111 opus/48000/2\r\n"},
      {"a=rtpmap:98 OPUS/16000/2\n", "a=rtpmap:98 OPUS/48000/2\n"},
      {"a=rtpmap:98  Opus/8000", "a=rtpmap:98  Opus/48000/2"},
      {"m=audio 4000 RTP/AVP 96 101\r\na=rtpmap:96 opus/48000\r\na=rtpmap:101 telephone-event/8000\r\n",
       "m=audio 4000 RTP/AVP 96 101\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n"},
      {"a=rtpmap:0 PCMU/8000\r\n", "a=rtpmap:0 PCMU/8000\r\n"},
      {"a=rtpmap:97 opusx/48000\r\n", "a=rtpmap:97 opusx/48000\r\n"},
      {"a=fmtp:96 opus/48000\r\n", "a=fmtp:96 opus/48000\r\n"},
      {"a=rtpmap:96 opus\r\n", "a=rtpmap:96 opus\r\n"},
      {"a=rtpmap:96\r\n", "a=rtpmap:96\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(orvex::sip::OpusRtpmapsAsStandard(c.sent), c.read);
  }
}

// One plain RTP audio line is enough to avoid a refusal, even after an RTP/SAVP one. Video lines
// and audio lines without a profile give none either.
TEST(SipText, AudioOnlyInAProfileCallsDoNotCarryIsNamed) {
  struct Case {
    const char* description;
    const char* refusal;
  };
  const Case cases[] = {
      {"m=audio 4000 RTP/SAVP 111\r\na=rtpmap:111 opus/48000/2\r\n",
       "is carried only over RTP/SAVP; calls carry plain RTP (RTP/AVP), without SRTP or RTCP feedback"},
      {"v=0\nm=audio 9 UDP/TLS/RTP/SAVPF 111\n",
       "is carried only over UDP/TLS/RTP/SAVPF; calls carry plain RTP (RTP/AVP), without SRTP or RTCP feedback"},
      {"m=audio  4000/2\tRTP/AVPF 111\r\n",
       "is carried only over RTP/AVPF; calls carry plain RTP (RTP/AVP), without SRTP or RTCP feedback"},
      {"m=audio 4000 RTP/SAVP 111\r\nm=audio 4002 RTP/AVP 0\r\n", ""},
      {"m=audio 4000 RTP/AVP 0\r\n", ""},
      {"m=audio 4000 rtp/avp 0\r\n", ""},
      {"m=video 4000 RTP/SAVP 96\r\n", ""},
      {"m=audio 4000\r\n", ""},
      {"m=audiox 4000 RTP/SAVP 0\r\n", ""},
      {"m=audio 4000 RTP/SAVP/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 0\r\n",
       "is carried only over RTP/SAVP/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA...; calls carry plain RTP (RTP/AVP), without SRTP "
       "or RTCP feedback"},
      {"m=audio", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The whole text is compared, so a change to the wording or to where a long profile is cut
    // must be made in the table too.
    EXPECT_EQ(orvex::sip::AudioProfileRefusal(c.description), c.refusal);
  }
}

}  // namespace
