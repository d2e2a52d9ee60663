/*
 * Pins the SDP text built for a video stream, from small pieces up to a whole description. Frame
 * rate texts, encoding names and format parameters are checked alone first, then BuildVideoSdp is
 * compared with one complete expected string. After that, a table changes one baseline description
 * in small ways and looks for lines that must or must not appear. MakeFormat supplies the picture
 * format and Fields the baseline, so a change to either baseline shifts the expected strings in
 * several tests at once. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include "video/core/VideoSdp.h"

namespace video_sdp_test {

using namespace orvex::video;

// Sets just these six members, so bit rate, colorimetry and the rest keep the defaults of Format.
// The defaults here are 4:2:2 at 10 bits, which the raw video expectations below rely on.
Format MakeFormat(std::uint32_t w, std::uint32_t h, std::uint32_t num, std::uint32_t den, Sampling s = Sampling::kYCbCr422,
                  std::uint32_t depth = 10) {
  Format f;
  f.width = w;
  f.height = h;
  f.fps_num = num;
  f.fps_den = den;
  f.sampling = s;
  f.bit_depth = depth;
  return f;
}

// A rate that divides evenly becomes a whole number (100/2 gives "50"), and any other stays an
// exact fraction (30000/1001). A zero denominator counts as 1, so 25/0 gives "25", while a zero
// numerator means no rate and gives an empty text.
TEST(VideoSdp, FrameRateTexts) {
  struct Case {
    std::uint32_t num, den;
    const char* text;
  };
  for (const Case c : {Case{0, 1, ""}, Case{25, 1, "25"}, Case{100, 2, "50"}, Case{30000, 1001, "30000/1001"},
                       Case{25, 0, "25"}, Case{60, 1, "60"}}) {
    EXPECT_EQ(VideoFrameRate(MakeFormat(1, 1, c.num, c.den)), c.text) << c.num << "/" << c.den;
  }
}

TEST(VideoSdp, EncodingNamesAndFormatParameters) {
  // Indexed by the numeric value of Codec, so reordering the enum breaks this table. Values 0 and
  // 8 have no RTP name and must give an empty string rather than a null pointer.
  const char* names[] = {"", "vc2", "H264", "H265", "raw", "VP8", "VP9", "AV1", ""};
  for (std::uint32_t c = 0; c <= 8; ++c) EXPECT_STREQ(VideoRtpEncodingName(static_cast<Codec>(c)), names[c]);

  const Format hd = MakeFormat(1920, 1080, 25, 1);
  EXPECT_EQ(VideoFmtp(Codec::kSt2110Raw, hd),
            "sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=25; depth=10; TCS=SDR; "
            "colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN;");
  EXPECT_EQ(VideoFmtp(Codec::kVc2, hd), "width=1920; height=1080; exactframerate=25; TP=2110TPW;");
  // Without a frame rate VC-2 loses just its exactframerate entry, but without a width the whole
  // text is empty.
  EXPECT_EQ(VideoFmtp(Codec::kVc2, MakeFormat(1920, 1080, 0, 1)), "width=1920; height=1080; TP=2110TPW;");
  EXPECT_EQ(VideoFmtp(Codec::kVc2, MakeFormat(0, 1080, 25, 1)), "");
  Format other = MakeFormat(1280, 720, 30000, 1001, Sampling::kYCbCr444, 8);
  // An empty colorimetry falls back to BT709, so the expected text still names it.
  other.colorimetry.clear();
  EXPECT_EQ(VideoFmtp(Codec::kSt2110Raw, other),
            "sampling=YCbCr-4:4:4; width=1280; height=720; exactframerate=30000/1001; depth=8; TCS=SDR; "
            "colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN;");
  // Raw video can't be described without an exact frame rate, so a zero numerator empties the
  // whole text, unlike for VC-2 above.
  EXPECT_EQ(VideoFmtp(Codec::kSt2110Raw, MakeFormat(1280, 720, 0, 1)), "");
  EXPECT_EQ(VideoFmtp(Codec::kH264, hd), "packetization-mode=1");
  EXPECT_EQ(VideoFmtp(Codec::kH265, hd), "");
  EXPECT_EQ(VideoFmtp(Codec::kVp8, hd), "");
  EXPECT_EQ(VideoFmtp(Codec::kVp9, hd), "profile-id=0");
  EXPECT_EQ(VideoFmtp(Codec::kAv1, hd), "profile=0;level-idx=5;tier=0");
}

// Leaves payload_type, free_running and local_mac at their defaults. The tests count on these
// meaning payload type 96 and a PTP clock.
VideoSdpFields Fields(Codec codec, const std::string& address) {
  VideoSdpFields f;
  f.session_id = 42;
  f.session_version = 3;
  f.session_name = "Camera 1";
  f.origin_address = "192.0.2.10";
  f.address = address;
  f.port = 5004;
  f.codec = codec;
  f.format = MakeFormat(1280, 720, 25, 1);
  f.ptp_domain = 0;
  f.ptp_grandmaster = "00-11-22-FF-FE-33-44-55:0";
  f.direction = "recvonly";
  return f;
}

// Comparing the full string also fixes what the searches in LineRules can't: the order of all
// lines, the CRLF endings and the closing empty line. The multicast address gets "/32" as its TTL,
// and the 25/1 rate appears as a=framerate even though the H264 parameters don't carry it.
TEST(VideoSdp, WholeDescriptionOfAnH264MulticastStream) {
  EXPECT_EQ(BuildVideoSdp(Fields(Codec::kH264, "239.1.2.3")),
            "v=0\r\n"
            "o=- 42 3 IN IP4 192.0.2.10\r\n"
            "s=Camera 1\r\n"
            "c=IN IP4 239.1.2.3/32\r\n"
            "t=0 0\r\n"
            "a=clock-domain:PTPv2 0\r\n"
            "m=video 5004 RTP/AVP 96\r\n"
            "a=rtpmap:96 H264/90000\r\n"
            "a=fmtp:96 packetization-mode=1\r\n"
            "a=framerate:25\r\n"
            "a=mediaclk:direct=0\r\n"
            "a=ts-refclk:ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:0\r\n"
            "a=recvonly\r\n"
            "\r\n");
}

TEST(VideoSdp, LineRules) {
  // Each text in present must occur somewhere in the description and no text in absent may. A
  // leading \r\n in a text ties it to the start of a line, and a trailing one rules out extra
  // characters at its end.
  struct Case {
    const char* name;
    VideoSdpFields fields;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Takes the fields by value, so each case edits its own copy of the baseline and can't affect
  // the others.
  auto with = [](VideoSdpFields f, auto change) {
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"unicast IPv4 has no TTL", Fields(Codec::kVp8, "192.0.2.20"), {"c=IN IP4 192.0.2.20\r\n"}, {"/32"}},
      {"IPv6 destination", with(Fields(Codec::kVp8, "ff15::1"), [](auto& f) { f.origin_address = "2001:db8::1"; }),
       {"c=IN IP6 ff15::1\r\n", "IN IP6 2001:db8::1\r\n"}, {"/32"}},
      {"raw with a bit rate has no b=", with(Fields(Codec::kSt2110Raw, "239.0.0.1"), [](auto& f) {
         // Raw video ignores a configured bit rate, while VP9 in the next case writes 4000 kbps as
         // b=AS:4000 directly after the m= line.
         f.format.bitrate_kbps = 900000;
       }),
       {"a=rtpmap:96 raw/90000\r\n", "a=fmtp:96 sampling=YCbCr-4:2:2; width=1280"}, {"b=AS:"}},
      {"VP9 bit rate", with(Fields(Codec::kVp9, "239.0.0.1"), [](auto& f) { f.format.bitrate_kbps = 4000; }),
       {"m=video 5004 RTP/AVP 96\r\nb=AS:4000\r\na=rtpmap:96 VP9/90000\r\n", "a=fmtp:96 profile-id=0\r\n"}, {}},
      {"no frame rate", with(Fields(Codec::kSt2110Raw, "239.0.0.1"), [](auto& f) { f.format.fps_num = 0; }),
       {"a=mediaclk:direct=0\r\n"}, {"a=framerate:", "a=fmtp:"}},
      {"empty session name", with(Fields(Codec::kAv1, "239.0.0.1"), [](auto& f) { f.session_name.clear(); }),
       {"\r\ns= \r\n", "a=fmtp:96 profile=0;level-idx=5;tier=0\r\n"}, {}},
      {"payload type, domain and no grandmaster", with(Fields(Codec::kVc2, "239.0.0.1"), [](auto& f) {
         f.payload_type = 112;
         f.ptp_domain = 127;
         // With no grandmaster the ts-refclk line is left out entirely, yet the clock-domain line
         // stays.
         f.ptp_grandmaster.clear();
         f.direction = "sendonly";
       }),
       {"a=clock-domain:PTPv2 127\r\n", "RTP/AVP 112\r\n", "a=rtpmap:112 vc2/90000\r\n", "a=sendonly\r\n"},
       {"ts-refclk", "recvonly"}},
      {"a free-running clock is the interface's own", with(Fields(Codec::kVp8, "239.0.0.1"), [](auto& f) {
         f.free_running = true;
         // The grandmaster set by Fields is still present here, so the absent "ptp=" shows that
         // free_running takes precedence over it. The MAC address is written in upper case.
         f.local_mac = "52-09-66-d0-1c-2a";
       }),
       {"a=mediaclk:direct=0\r\na=ts-refclk:localmac=52-09-66-D0-1C-2A\r\n"}, {"clock-domain", "ptp="}},
      {"a free-running clock without a MAC address", with(Fields(Codec::kVp8, "239.0.0.1"), [](auto& f) {
         f.free_running = true;
       }),
       {"a=ts-refclk:local\r\n"}, {"clock-domain", "ptp="}},
      {"empty origin is IPv4", with(Fields(Codec::kVp8, "239.0.0.1"), [](auto& f) { f.origin_address.clear(); }),
       {"o=- 42 3 IN IP4 \r\n"}, {}},
      {"a name with line breaks stays one line", with(Fields(Codec::kVp8, "239.0.0.1"), [](auto& f) {
         // CR and LF each turn into one space, hence the two spaces in the expected line. If they
         // were kept, the name could add its own c= and m= lines to the description.
         f.session_name = "Cam\r\nc=IN IP4 239.9.9.9/32\r\nm=audio 9 RTP/AVP 0";
       }),
       {"\r\ns=Cam  c=IN IP4 239.9.9.9/32  m=audio 9 RTP/AVP 0\r\n"}, {"\r\nc=IN IP4 239.9.9.9", "\r\nm=audio"}},
  };
  for (const Case& c : cases) {
    const std::string sdp = BuildVideoSdp(c.fields);
    for (const auto& text : c.present) EXPECT_NE(sdp.find(text), std::string::npos) << c.name << "\n" << sdp;
    for (const auto& text : c.absent) EXPECT_EQ(sdp.find(text), std::string::npos) << c.name << "\n" << sdp;
  }
  // A codec without an encoding name gives no description at all rather than a partial one.
  EXPECT_EQ(BuildVideoSdp(Fields(Codec::kUnknown, "239.0.0.1")), "");
  EXPECT_EQ(BuildVideoSdp(Fields(static_cast<Codec>(8), "239.0.0.1")), "");
}

// The quotient is rounded to five significant digits and trailing zeros are dropped: 30000/1001 is
// 29.97003, which rounds to 29.970 and is written 29.97, while 24000/1001 gives 23.976. Each
// expected line includes its CRLF, so further digits would fail the search. 50/0 is treated as
// 50/1.
TEST(VideoSdp, FrameRateAttributeHasFiveSignificantDigits) {
  struct Case {
    std::uint32_t num, den;
    const char* line;
  };
  for (const Case c : {Case{25, 1, "a=framerate:25\r\n"}, Case{30000, 1001, "a=framerate:29.97\r\n"},
                       Case{24000, 1001, "a=framerate:23.976\r\n"}, Case{25, 2, "a=framerate:12.5\r\n"},
                       Case{50, 0, "a=framerate:50\r\n"}}) {
    VideoSdpFields f = Fields(Codec::kVp8, "239.0.0.1");
    f.format.fps_num = c.num;
    f.format.fps_den = c.den;
    EXPECT_NE(BuildVideoSdp(f).find(c.line), std::string::npos) << c.line;
  }
}

}  // namespace video_sdp_test
