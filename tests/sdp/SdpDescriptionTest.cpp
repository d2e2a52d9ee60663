// The SDP descriptions of the engine's streams, judged line by line against
// RFC 4566 and the AES67 clock lines (RFC 7273): the message-id hashes, the
// connection lines and IPv6 SAP groups, the encodings, the packet-time texts
// and the conversion of video formats.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sdp/SdpWorker.h"
#include "common/NetworkPolicy.h"
#include "config/OutboundAudioStreamConfig.h"
#include "config/ServiceUtils.h"
#include "sdp/SdpStreamsFixture.h"
#include "timing/PtpWorker.h"
#include "video/streams/VideoProto.h"
#include "video_stream.pb.h"

namespace sdp_description_test {

std::vector<std::string> Lines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < sdp.size()) {
    const std::size_t end = sdp.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back("<no CR LF>" + sdp.substr(at));
      break;
    }
    lines.push_back(sdp.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST(SdpDescriptionTest, MessageIdHashes) {
  struct Case {
    std::uint64_t id;
    std::int64_t version;
    bool with_version;
    std::uint16_t hash;
  };
  const std::uint16_t product_7 = static_cast<std::uint16_t>(7 * 0xC6A7);
  for (const Case& c : std::vector<Case>{{1, 0, true, 0xC6A7},
                                         {1, 5, false, 0xC6A7},
                                         {0, 0, true, 1},
                                         {0, 0, false, 1},
                                         {7, product_7, true, 1},  // product and version agree: 0 gives 1
                                         {7, product_7 ^ 1, true, 1},
                                         {2, 0, false, static_cast<std::uint16_t>(2 * 0xC6A7)},
                                         {1, 0x10001, true, 0xC6A6},
                                         // The kinds other than outgoing audio, in bits 14 and 15.
                                         {SdpWorker::DescribedSessionId(SdpWorker::Described::kInboundAudio, 1), 0,
                                          false, 0xC6A7 ^ 0x4000},
                                         {SdpWorker::DescribedSessionId(SdpWorker::Described::kOutboundVideo, 1), 0,
                                          false, 0xC6A7 ^ 0x8000},
                                         {SdpWorker::DescribedSessionId(SdpWorker::Described::kOutboundAudio, 1), 0,
                                          true, 0xC6A7},
                                         // A stream's later multicast destinations, in bits 10 to 13.
                                         {SdpWorker::DescribedSessionId(SdpWorker::Described::kOutboundAudio, 1, 1), 0,
                                          true, 0xC6A7 ^ 0x0400},
                                         {SdpWorker::DescribedSessionId(SdpWorker::Described::kOutboundVideo, 1, 15), 0,
                                          false, 0xC6A7 ^ 0x8000 ^ 0x3C00}}) {
    EXPECT_EQ(SdpWorker::MessageIdHash(c.id, c.version, c.with_version), c.hash) << c.id << " v" << c.version;
  }
}

TEST(SdpDescriptionTest, ConnectionLinesAndSapGroups) {
  struct Case {
    const char* address;
    const char* line;
    const char* group;
  };
  for (const Case& c : std::vector<Case>{{"239.69.1.1", "c=IN IP4 239.69.1.1/32", ""},
                                         {"ff05::1234", "c=IN IP6 ff05::1234", "ff05::2:7ffe"},
                                         {"ff0e::1", "c=IN IP6 ff0e::1", "ff0e::2:7ffe"},
                                         {"ff12::5", "c=IN IP6 ff12::5", "ff02::2:7ffe"},
                                         {"fd31::1", "c=IN IP6 fd31::1", ""},
                                         {"", "c=IN IP4 /32", ""}}) {
    EXPECT_EQ(SdpWorker::ConnectionLine(c.address), c.line);
    EXPECT_EQ(SdpWorker::SapGroupFor(c.address), c.group) << c.address;
  }
}

TEST(SdpDescriptionTest, AudioDescriptionLineByLine) {
  PtpWorker::SetGrandmaster(std::nullopt, 0);
  SdpFields f;
  f.session_id = 42;
  f.session_version = 4294967293;  // -3 as a client gives it
  f.session_name = "Studio A";
  f.connection_address = "239.69.1.1";
  f.port = 5004;
  f.payload_format = 4;
  f.sample_rate = 48000;
  f.channel_count = 2;
  f.frames_per_packet = 48;
  f.packet_time = "1";
  f.direction = "recvonly";
  const std::string sdp = BuildSdp(f, "10.0.0.5");
  ASSERT_GE(sdp.size(), 4u);
  EXPECT_EQ(sdp.substr(sdp.size() - 4), "\r\n\r\n");
  const std::vector<std::string> expected = {"v=0",
                                             "o=- 42 4294967293 IN IP4 10.0.0.5",
                                             "s=Studio A",
                                             "c=IN IP4 239.69.1.1/32",
                                             "t=0 0",
                                             "a=clock-domain:PTPv2 " + std::to_string(PtpWorker::GetDomain()),
                                             "m=audio 5004 RTP/AVP 96",
                                             "a=rtpmap:96 L24/48000/2",
                                             "a=sync-time:0",
                                             "a=framecount:48",
                                             "a=ptime:1",
                                             "a=mediaclk:direct=0",
                                             "a=ts-refclk:ptp=IEEE1588-2008:traceable",
                                             "a=recvonly",
                                             ""};
  EXPECT_EQ(Lines(sdp), expected);

  PtpWorker::SetGrandmaster(orvex::PtpClockDomain{0x001DC1FFFE123456, 0}, 1);
  EXPECT_NE(BuildSdp(f, "10.0.0.5").find("a=ts-refclk:ptp=IEEE1588-2008:" + PtpWorker::GetPtpMaster() + "\r\n"),
            std::string::npos);

  // Running free, the engine follows and serves no PTP: no PTP domain, and
  // the reference is the sending interface's own clock.
  f.free_running = true;
  f.local_mac = "52-09-66-d0-1c-2a";
  std::vector<std::string> free = expected;
  free.erase(free.begin() + 5);
  free[11] = "a=ts-refclk:localmac=52-09-66-D0-1C-2A";
  EXPECT_EQ(Lines(BuildSdp(f, "10.0.0.5")), free);
  f.local_mac.clear();
  free[11] = "a=ts-refclk:local";
  EXPECT_EQ(Lines(BuildSdp(f, "10.0.0.5")), free);
  PtpWorker::SetGrandmaster(std::nullopt, 0);
}

TEST(SdpDescriptionTest, EncodingsNamesAndOrigins) {
  struct Case {
    const char* what;
    std::uint64_t format;
    std::int32_t rate;
    std::int32_t channels;
    std::string name;
    std::string origin;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"Opus mono", 256, 48000, 1, "x", "10.0.0.1",
       {"m=audio 5004 RTP/AVP 96", "a=rtpmap:96 opus/48000/2", "a=fmtp:96 stereo=0"}, {}},
      {"Opus stereo", 256, 48000, 2, "x", "10.0.0.1", {"a=rtpmap:96 opus/48000/2"}, {"a=fmtp:"}},
      {"Opus 4 channels", 256, 48000, 4, "x", "10.0.0.1", {"a=fmtp:96 stereo=1"}, {}},
      {"PCMA", 259, 8000, 1, "x", "10.0.0.1", {"m=audio 5004 RTP/AVP 8", "a=rtpmap:8 PCMA/8000/1"}, {}},
      {"PCMU", 258, 8000, 1, "x", "10.0.0.1", {"m=audio 5004 RTP/AVP 0", "a=rtpmap:0 PCMU/8000/1"}, {}},
      {"PCMU stereo", 258, 8000, 2, "x", "10.0.0.1", {"m=audio 5004 RTP/AVP 96", "a=rtpmap:96 PCMU/8000/2"}, {}},
      {"PCMU 16 kHz", 258, 16000, 1, "x", "10.0.0.1", {"m=audio 5004 RTP/AVP 96", "a=rtpmap:96 PCMU/16000/1"}, {}},
      {"PCMA 48 kHz", 259, 48000, 1, "x", "10.0.0.1", {"m=audio 5004 RTP/AVP 96", "a=rtpmap:96 PCMA/48000/1"}, {}},
      {"L16", 2, 44100, 1, "x", "10.0.0.1", {"a=rtpmap:96 L16/44100/1"}, {}},
      {"L32", 8, 96000, 8, "x", "10.0.0.1", {"a=rtpmap:96 L32/96000/8"}, {}},
      {"WavPack", 260, 48000, 2, "x", "10.0.0.1", {"a=rtpmap:96 WAVPACK/48000/2"}, {}},
      {"unknown format", 999, 48000, 2, "x", "10.0.0.1", {"a=rtpmap:96 L24/48000/2"}, {}},
      {"empty name", 4, 48000, 2, "", "10.0.0.1", {"s= "}, {}},
      {"IPv6 origin", 4, 48000, 2, "x", "fd31::1", {"o=- 1 0 IN IP6 fd31::1"}, {}},
      {"empty origin", 4, 48000, 2, "x", "", {"o=- 1 0 IN IP4 "}, {}},
  };
  for (const Case& c : cases) {
    SdpFields f;
    f.session_id = 1;
    f.session_name = c.name;
    f.connection_address = "239.1.1.1";
    f.port = 5004;
    f.payload_format = c.format;
    f.sample_rate = c.rate;
    f.channel_count = c.channels;
    f.packet_time = "20";
    const auto lines = Lines(BuildSdp(f, c.origin));
    for (const std::string& line : c.present) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << c.what << ": " << line;
    }
    for (const std::string& prefix : c.absent) {
      for (const std::string& line : lines) EXPECT_NE(line.rfind(prefix, 0), 0u) << c.what << ": " << line;
    }
  }
}

TEST(SdpDescriptionTest, PacketTimeTexts) {
  struct Case {
    unsigned long code;
    unsigned custom;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{1, 0, "0.125"},
                                         {2, 0, "0.25"},
                                         {3, 0, "1"},
                                         {4, 0, "4"},
                                         {5, 0, "10"},
                                         {6, 0, "20"},
                                         {7, 333, "0.333"},
                                         {7, 1500, "1.5"},
                                         {7, 0, "0"},
                                         {0, 0, "-1"},
                                         {8, 0, "-1"}}) {
    EXPECT_EQ(ServiceUtils::packetTimeToPtime(c.code, c.custom), c.text) << c.code << "/" << c.custom;
  }
}

TEST(SdpDescriptionTest, VideoFormatsFromTheirMessages) {
  audio_worker::VideoFormat m;
  m.set_sampling(static_cast<audio_worker::VideoSampling>(4));
  m.set_bit_depth(9);
  const auto odd = orvex::video::FromProto(m);
  EXPECT_EQ(odd.sampling, orvex::video::Sampling::kUnknown);
  EXPECT_EQ(odd.fps_num, 0u);
  EXPECT_EQ(odd.fps_den, 1u);
  EXPECT_EQ(odd.colorimetry, "BT709");
  EXPECT_EQ(odd.bit_depth, 9u);
  EXPECT_EQ(odd.width, 0u);
  EXPECT_TRUE(odd.profile.empty());

  struct Case {
    int sampling;
    orvex::video::Sampling expected;
  };
  for (const Case& c : std::vector<Case>{{1, orvex::video::Sampling::kYCbCr422},
                                         {2, orvex::video::Sampling::kYCbCr420},
                                         {3, orvex::video::Sampling::kYCbCr444},
                                         {-1, orvex::video::Sampling::kUnknown},
                                         {0, orvex::video::Sampling::kUnknown}}) {
    audio_worker::VideoFormat s;
    s.set_sampling(static_cast<audio_worker::VideoSampling>(c.sampling));
    EXPECT_EQ(orvex::video::FromProto(s).sampling, c.expected) << c.sampling;
  }

  audio_worker::VideoFormat full;
  full.set_width(1920);
  full.set_height(1080);
  full.set_fps_num(30000);
  full.set_fps_den(1001);
  full.set_colorimetry("BT2100");
  full.set_bitrate_kbps(8000);
  full.set_gop(50);
  full.set_profile("high");
  full.set_interlaced(true);
  const auto f = orvex::video::FromProto(full);
  EXPECT_EQ(f.width, 1920u);
  EXPECT_EQ(f.height, 1080u);
  EXPECT_EQ(f.fps_num, 30000u);
  EXPECT_EQ(f.fps_den, 1001u);
  EXPECT_EQ(f.colorimetry, "BT2100");
  EXPECT_EQ(f.bitrate_kbps, 8000u);
  EXPECT_EQ(f.gop, 50u);
  EXPECT_EQ(f.profile, "high");
  EXPECT_TRUE(f.interlaced);
}

using SdpTableTest = orvex::testing::SdpStreamsFixture;

TEST_F(SdpTableTest, OnlyMulticastDestinationsAreDescribed) {
  orvex::NetworkPolicy::Instance().Update(true, orvex::AddressFamilyPreference::Auto);
  ASSERT_TRUE(StartOutbound(7, {Destination("239.69.1.1", 5004), Destination("127.0.0.1", 5004),
                                Destination("ff05::1234", 5006), Destination("::ffff:239.1.2.3", 5008),
                                Destination("[ff05::99]", 5010), Destination("ff02::5%lo", 5012)}));
  SdpWorker worker(nullptr, outbound, inbound);
  const SdpWorker::Table table = worker.CurrentAnnouncements();
  std::vector<std::string> keys;
  for (const auto& [key, announcement] : table) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"out/7/239.1.2.3:5008", "out/7/239.69.1.1:5004", "out/7/ff02::5:5012",
                                            "out/7/ff05::1234:5006", "out/7/ff05::99:5010"}));
  // An IPv4-mapped destination is described as the IPv4 group its packets
  // go to: no receiver can join the mapped address as an IPv6 group.
  ASSERT_EQ(table.count("out/7/239.1.2.3:5008"), 1u);
  EXPECT_NE(table.at("out/7/239.1.2.3:5008").sdp.find("\r\nc=IN IP4 239.1.2.3/32\r\n"), std::string::npos);
  EXPECT_TRUE(table.at("out/7/239.1.2.3:5008").ipv6_group.empty());
  // A bracketed or zoned destination is described by its bare address, which
  // is all a peer's SDP parser takes.
  ASSERT_EQ(table.count("out/7/ff05::99:5010"), 1u);
  EXPECT_NE(table.at("out/7/ff05::99:5010").sdp.find("\r\nc=IN IP6 ff05::99\r\n"), std::string::npos);
  EXPECT_EQ(table.at("out/7/ff05::99:5010").ipv6_group, "ff05::2:7ffe");
  ASSERT_EQ(table.count("out/7/ff02::5:5012"), 1u);
  EXPECT_NE(table.at("out/7/ff02::5:5012").sdp.find("\r\nc=IN IP6 ff02::5\r\n"), std::string::npos);
  EXPECT_EQ(table.at("out/7/ff02::5:5012").ipv6_group, "ff02::2:7ffe");
  const auto& v4 = table.at("out/7/239.69.1.1:5004");
  EXPECT_EQ(v4.hash, SdpWorker::MessageIdHash(7, 1, true));
  EXPECT_TRUE(v4.ipv6_group.empty());
  EXPECT_NE(v4.sdp.find("a=recvonly\r\n"), std::string::npos);
  EXPECT_EQ(table.at("out/7/ff05::1234:5006").ipv6_group, "ff05::2:7ffe");
  // Each group is a session of its own, under an origin line and a hash of
  // its own; the first keeps the stream's (above).
  std::set<std::uint16_t> hashes;
  std::set<std::string> origins;
  for (const auto& [key, announcement] : table) {
    hashes.insert(announcement.hash);
    const std::size_t o = announcement.sdp.find("\r\no=");
    origins.insert(announcement.sdp.substr(o, announcement.sdp.find("\r\n", o + 2) - o));
  }
  EXPECT_EQ(hashes.size(), table.size());
  EXPECT_EQ(origins.size(), table.size());
  // No video stream runs, so none is described.
  for (const auto& key : keys) EXPECT_NE(key.rfind("video-out/", 0), 0u);
}

}  // namespace sdp_description_test
