/*
 * Exercises the process-wide VideoStreams singleton: first its checks on protobuf stream
 * definitions, then real starts, stops and reconciles over loopback UDP. The validation tests call
 * static functions and start nothing, while the tests on the VideoStreamsTest fixture hand over
 * settings first and stop all streams afterwards, because the singleton outlives each test. Where
 * pictures must flow, Sender puts H.264 pictures on a port and the test polls live counters until
 * they show up. The inbound and outbound starts return a number, checked beside the error text: 1
 * for started, 2 without settings, 3 for a definition or session id that is refused, 5 for a port
 * that cannot be had.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <google/protobuf/repeated_ptr_field.h>

#include "packet_forwarding.pb.h"
#include "common/NetworkPolicy.h"
#include "support/FreePort.h"
#include "support/LoopbackUdp.h"
#include "support/TestBitstreams.h"
#include "support/WaitUntil.h"
#include "video/core/CodecRegistry.h"
#include "video/core/VideoPacketizer.h"
#include "video/streams/VideoProto.h"
#include "video/streams/VideoStreams.h"
#include "video/streams/VideoStreamTestSupport.h"

namespace orvex::video {
namespace {

using orvex::testing::InboundDefinition;
using orvex::testing::OutboundDefinition;
using orvex::testing::WaitUntil;
using Inbounds = google::protobuf::RepeatedPtrField<audio_worker::VideoInboundStream>;
using Outbounds = google::protobuf::RepeatedPtrField<audio_worker::VideoOutboundStream>;

// Asks for a datagram port because UDP and TCP port numbers are separate: a number free for one
// may be taken for the other.
int FreeUdpPort() { return orvex::testing::FreePort(SOCK_DGRAM); }

// Sends the RTP packets of an H.264 picture from a loopback socket to the port.
class Sender {
 public:
  // The socket stays unbound, so the kernel gives it a source port at the first sendto. It keeps
  // that port, and all pictures of one Sender come from the same address.
  Sender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Sender() { ::close(fd_); }
  // Splits one picture into RTP packets and sends one datagram per packet, in order. Callers must
  // advance the timestamp from picture to picture, since RTP gives all packets of one picture the
  // same value. The tests step by 3000, which is 1/30 s on H.264's 90 kHz RTP clock.
  void Picture(int port, std::uint32_t timestamp) {
    std::vector<VideoPacketizer::Packet> packets;
    packetizer_.Packetize(orvex::testing::Picture(Codec::kH264, orvex::testing::H264AccessUnit(true, 2000)),
                          timestamp, packets);
    const sockaddr_in to = orvex::testing::LoopbackAddress(port);
    for (const auto& packet : packets)
      ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
  // A member rather than a local of Picture, so whatever the packetizer carries from one picture
  // to the next is kept for the life of the Sender.
  VideoPacketizer packetizer_{Codec::kH264, 96, 5, 1200};
};

// Reads the picture count of one inbound session from a fresh listing, so it can be polled while
// packets arrive.
std::uint64_t InboundPictures(std::uint32_t id) {
  for (const auto& stream : VideoStreams::Instance().Inbound(true))
    if (stream.session_id() == id) return stream.live_status().pictures();
  // A session that is not listed gives the largest 64-bit value, so a missing stream cannot pass
  // for a running one that has counted 0 pictures.
  return ~0ull;
}

class VideoStreamsTest : public ::testing::Test {
 protected:
  // Has to come before any start: without settings a valid definition is refused with 2.
  void SetUp() override { VideoStreams::Instance().UseConfig(orvex::testing::TestSettings(), 1); }
  // Runs after a failed ASSERT as well, so session ids and ports are given up and the next test
  // begins with empty listings.
  void TearDown() override { VideoStreams::Instance().StopAll(); }
};

// Pins the order of two checks. Session id 0 is refused with 3 although there are no settings, so
// the definition is judged first; a good definition then gets as far as the missing settings and
// returns 2.
TEST(VideoStreamsReady, StartsWaitForTheSettingsButRefuseBadDefinitionsFirst) {
  // In a process of its own, where nothing has handed the registry its settings.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test binary again for this statement, which gives it a singleton
  // no fixture has configured. Expectations failing in that child would not reach the parent, so
  // each check exits with its own code from 1 to 6, and the reported code tells which one failed.
  EXPECT_EXIT(
      {
        std::string error;
        auto bad = InboundDefinition(0, audio_worker::VIDEO_CODEC_VP8, 5004);
        if (VideoStreams::Instance().StartInbound(bad, error) != 3) std::exit(1);
        if (error != "a video stream needs a session id") std::exit(2);
        if (VideoStreams::Instance().StartInbound(InboundDefinition(4, audio_worker::VIDEO_CODEC_VP8, 5004), error) != 2)
          std::exit(3);
        if (error != "video streams are not ready yet") std::exit(4);
        if (VideoStreams::Instance().StartOutbound(OutboundDefinition(4, audio_worker::VIDEO_CODEC_VP8), error) != 2)
          std::exit(5);
        audio_worker::PacketForwardingStream forwarding;
        forwarding.set_session_id(8);
        forwarding.set_kind(audio_worker::PACKET_FORWARDING_KIND_VIDEO);
        forwarding.set_receive_video_codec(audio_worker::VIDEO_CODEC_VP8);
        forwarding.set_send_video_codec(audio_worker::VIDEO_CODEC_VP9);
        *forwarding.mutable_source_address() = orvex::testing::Address("127.0.0.1", 5006);
        *forwarding.add_destination_addresses() = orvex::testing::Address("127.0.0.1", 5008);
        if (VideoStreams::Instance().StartForwarding(forwarding, error) || error != "video streams are not ready yet")
          std::exit(6);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Most cases change one thing in a valid definition, so the expected text can be traced to that
// change. An empty expected text means the definition is accepted.
TEST(VideoStreamsValidation, InboundDefinitions) {
  struct Case {
    const char* name;
    audio_worker::VideoInboundStream stream;
    std::string expected;
  };
  // Takes the stream by value, so the change lands on a copy and the shared vp8 and group
  // definitions stay valid for the later cases.
  const auto with = [](audio_worker::VideoInboundStream stream, auto change) {
    change(stream);
    return stream;
  };
  const auto vp8 = InboundDefinition(3, audio_worker::VIDEO_CODEC_VP8, 5004);
  const auto group = InboundDefinition(3, audio_worker::VIDEO_CODEC_VP8, 5004, "239.1.2.3");
  // Builds a 1920 x 1080 raw definition from the three values that the cases vary. A rate of 0
  // counts as not given, which is how the case without a frame rate is made.
  const auto raw = [&](std::uint32_t fps, audio_worker::VideoSampling sampling, std::uint32_t depth) {
    return with(InboundDefinition(3, audio_worker::VIDEO_CODEC_ST2110_20_RAW, 5004), [&](auto& s) {
      s.mutable_format()->set_width(1920);
      s.mutable_format()->set_height(1080);
      s.mutable_format()->set_fps_num(fps);
      s.mutable_format()->set_sampling(sampling);
      s.mutable_format()->set_bit_depth(depth);
    });
  };
  const std::vector<Case> cases = {
      {"valid", vp8, ""},
      {"no session id", with(vp8, [](auto& s) { s.set_session_id(0); }), "a video stream needs a session id"},
      {"AVB", with(vp8, [](auto& s) { s.mutable_source_address()->set_media_transport(audio_worker::MEDIA_TRANSPORT_AVB); }),
       "video over AVB is not supported"},
      {"a bad port", with(vp8, [](auto& s) { s.mutable_source_address()->set_port(0); }), "port 0 is outside 1-65535"},
      {"0.0.0.0 receives from anyone", with(vp8, [](auto& s) { s.mutable_source_address()->set_ip_address("0.0.0.0"); }),
       ""},
      {"0.0.0.0 still needs a port", with(vp8, [](auto& s) {
         s.mutable_source_address()->set_ip_address("0.0.0.0");
         s.mutable_source_address()->set_port(0);
       }),
       "port 0 is outside 1-65535"},
      {"a TCP listener names no peer", with(vp8, [](auto& s) {
         // 256 does not fit in an IPv4 octet, so this address would be refused if it were looked
         // at. A listener waits to be connected to, and the address is left unchecked.
         s.mutable_source_address()->set_ip_address("256.1.1.1");
         s.mutable_source_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TCP);
         s.mutable_source_address()->set_tcp_role(audio_worker::TCP_ROLE_LISTEN);
       }),
       ""},
      {"an empty address passes here", with(vp8, [](auto& s) { s.mutable_source_address()->set_ip_address(""); }), ""},
      {"odd width", with(vp8, [](auto& s) {
         // Subsampled chroma has half the width of the picture, and 641 / 2 is not a whole number
         // of samples. The height of 360 is even, so the width alone causes the refusal.
         s.mutable_format()->set_width(641);
         s.mutable_format()->set_height(360);
       }),
       "the width must be even for chroma subsampled video"},
      {"ST 2110-20 without a frame rate", raw(0, audio_worker::VIDEO_SAMPLING_YCBCR_422, 10),
       "video format needs a frame rate"},
      {"ST 2110-20 without a size",
       with(raw(50, audio_worker::VIDEO_SAMPLING_YCBCR_422, 10), [](auto& s) { s.mutable_format()->set_width(0); }),
       "video format needs a width and height"},
      {"ST 2110-20 4:2:0", raw(50, audio_worker::VIDEO_SAMPLING_YCBCR_420, 10),
       "ST 2110-20 does not support YCbCr-4:2:0 at 10 bit"},
      {"ST 2110-20 4:2:2 10 bit", raw(50, audio_worker::VIDEO_SAMPLING_YCBCR_422, 10), ""},
      {"no codec", with(vp8, [](auto& s) { s.set_codec(audio_worker::VIDEO_CODEC_UNKNOWN); }), "no video codec set"},
      {"codec 9", with(vp8, [](auto& s) { s.set_codec(static_cast<audio_worker::VideoCodec>(9)); }),
       "no video codec set"},
      {"a group's one sender", with(group, [](auto& s) { s.mutable_source_address()->set_multicast_sender_ip("10.0.0.7"); }),
       ""},
      {"an IPv4 group's sender given as IPv6",
       with(group, [](auto& s) { s.mutable_source_address()->set_multicast_sender_ip("fd00::7"); }),
       "multicast_sender_ip 'fd00::7' is not a valid IPv4 address"},
  };
  for (const Case& c : cases) EXPECT_EQ(VideoStreams::ValidationError(c.stream), c.expected) << c.name;
  // Connecting out, a link-local sender is reached by its zone alone: the
  // interface does not scope the receiver's connect.
  const auto link_local = [&](audio_worker::TransportProtocol transport, audio_worker::TcpRole role,
                              const char* address, const char* interface) {
    // Starts from the valid VP8 definition and sets the four fields that decide whether the
    // receiver connects out and how it would reach the sender.
    return with(vp8, [&](auto& s) {
      s.mutable_source_address()->set_ip_address(address);
      s.mutable_source_address()->set_transport_protocol(transport);
      s.mutable_source_address()->set_tcp_role(role);
      s.mutable_source_address()->set_destination_interface_address(interface);
    });
  };
  // One text serves callers with and without an interface: naming "lo" must not change the answer,
  // because the zone has to be part of the address itself.
  const std::string zone_only =
      "address 'fe80::1' is a link-local address, which a receiver connecting out reaches only by its zone: give it "
      "as fe80::...%<interface>";
  // SRT with no role counts as calling, so it is refused just like a TCP connect. The listener
  // with the same fe80::1 passes, as it does not have to reach that address.
  const std::vector<Case> connecting = {
      {"an SRT caller", link_local(audio_worker::TRANSPORT_PROTOCOL_SRT, audio_worker::TCP_ROLE_NONE, "fe80::1", "lo"),
       zone_only},
      {"an SRT caller naming no interface",
       link_local(audio_worker::TRANSPORT_PROTOCOL_SRT, audio_worker::TCP_ROLE_NONE, "fe80::1", ""), zone_only},
      {"a TCP connect", link_local(audio_worker::TRANSPORT_PROTOCOL_TCP, audio_worker::TCP_ROLE_CONNECT, "fe80::1", "lo"),
       zone_only},
      {"an SRT listener", link_local(audio_worker::TRANSPORT_PROTOCOL_SRT, audio_worker::TCP_ROLE_LISTEN, "fe80::1", ""),
       ""},
  };
  // The network policy is shared by the whole process, so its values are kept here and put back
  // after the loop.
  const bool ipv6_was = orvex::NetworkPolicy::Instance().ipv6_enabled();
  const orvex::AddressFamilyPreference preference_was = orvex::NetworkPolicy::Instance().preference();
  // IPv6 is switched on so that the fe80:: addresses are judged by the zone rule, whatever policy
  // was in force before.
  orvex::NetworkPolicy::Instance().Update(true, orvex::AddressFamilyPreference::Auto);
  for (const Case& c : connecting) EXPECT_EQ(VideoStreams::ValidationError(c.stream), c.expected) << c.name;
  // Reached even when a case fails, because EXPECT_EQ records the failure and carries on. An
  // ASSERT in the loop would return early and leave IPv6 switched on for later tests.
  orvex::NetworkPolicy::Instance().Update(ipv6_was, preference_was);
}

// Covers the outbound rules, including which fault is named first when a definition has two, and
// that destinations after the first are checked too.
TEST(VideoStreamsValidation, OutboundDefinitions) {
  struct Case {
    const char* name;
    audio_worker::VideoOutboundStream stream;
    std::string expected;
  };
  const auto with = [](audio_worker::VideoOutboundStream stream, auto change) {
    change(stream);
    return stream;
  };
  const auto vp8 = OutboundDefinition(3, audio_worker::VIDEO_CODEC_VP8);
  // Unlike the inbound raw definition, this one is accepted without a width and height. The cases
  // below find out which format checks still apply when the size is left open.
  const auto raw = OutboundDefinition(3, audio_worker::VIDEO_CODEC_ST2110_20_RAW);
  const std::vector<Case> cases = {
      {"valid", vp8, ""},
      {"no session id", with(vp8, [](auto& s) { s.set_session_id(0); }), "a video stream needs a session id"},
      {"no destination", with(vp8, [](auto& s) { s.clear_destination_addresses(); }),
       "a video outbound stream needs a destination"},
      {"no codec", with(vp8, [](auto& s) { s.set_codec(audio_worker::VIDEO_CODEC_UNKNOWN); }), "no video codec set"},
      {"no destination and no codec", with(vp8, [](auto& s) {
         // With both faults present the destination is the one reported, which fixes the order of
         // the two checks.
         s.clear_destination_addresses();
         s.set_codec(audio_worker::VIDEO_CODEC_UNKNOWN);
       }),
       "a video outbound stream needs a destination"},
      {"payload type 127", with(vp8, [](auto& s) { s.set_payload_type(127); }), ""},
      {"payload type 128", with(vp8, [](auto& s) { s.set_payload_type(128); }), "an RTP payload type is at most 127"},
      {"payload type 2^32 - 1", with(vp8, [](auto& s) { s.set_payload_type(4294967295u); }),
       "an RTP payload type is at most 127"},
      {"AVB", with(vp8, [](auto& s) {
         *s.add_destination_addresses() = orvex::testing::Address("127.0.0.1", 5010);
         // Index 1 is the destination just added. The one at index 0 is still valid, so a check
         // that stopped after the first destination would let this stream through.
         s.mutable_destination_addresses(1)->set_media_transport(audio_worker::MEDIA_TRANSPORT_AVB);
       }),
       "video over AVB is not supported"},
      {"a bad second destination", with(vp8, [](auto& s) {
         *s.add_destination_addresses() = orvex::testing::Address("127.0.0.1", 70000);
       }),
       "port 70000 is outside 1-65535"},
      {"too large", with(vp8, [](auto& s) {
         // 8194 is even, so the rule on even widths cannot be what refuses it, and it is the first
         // even width above 8192. The height is well within range: one side over the limit is
         // enough.
         s.mutable_format()->set_width(8194);
         s.mutable_format()->set_height(100);
       }),
       "video is limited to 8192 x 8192"},
      {"ST 2110-20 may leave its size open", with(raw, [](auto& s) {
         s.mutable_format()->set_sampling(audio_worker::VIDEO_SAMPLING_YCBCR_422);
       }),
       ""},
      {"ST 2110-20 may leave its sampling open", with(raw, [](auto& s) { s.mutable_format()->set_bit_depth(12); }),
       ""},
      {"ST 2110-20 without a size still checks a sampling", with(raw, [](auto& s) {
         // No depth is given, so the sampling is refused for all depths and the text says "any bit
         // depth" instead of naming a number.
         s.mutable_format()->set_sampling(audio_worker::VIDEO_SAMPLING_YCBCR_420);
       }),
       "ST 2110-20 does not support YCbCr-4:2:0 at any bit depth"},
      {"ST 2110-20 without a size still checks a sampling and depth", with(raw, [](auto& s) {
         // With a depth given, the pair is judged together and the text names 12 bit.
         s.mutable_format()->set_sampling(audio_worker::VIDEO_SAMPLING_YCBCR_444);
         s.mutable_format()->set_bit_depth(12);
       }),
       "ST 2110-20 does not support YCbCr-4:4:4 at 12 bit"},
      {"ST 2110-20 with a size checks its pixel groups", with(raw, [](auto& s) {
         // Same sampling and depth as the case before, now with a size. The refusal must read the
         // same, so the answer does not depend on whether a size is known.
         s.mutable_format()->set_width(1280);
         s.mutable_format()->set_height(720);
         s.mutable_format()->set_sampling(audio_worker::VIDEO_SAMPLING_YCBCR_444);
         s.mutable_format()->set_bit_depth(12);
       }),
       "ST 2110-20 does not support YCbCr-4:4:4 at 12 bit"},
      {"source unknown", with(vp8, [](auto& s) { s.mutable_source()->set_kind(audio_worker::VIDEO_SOURCE_UNKNOWN); }),
       "a video outbound stream needs a source"},
      {"no source", with(vp8, [](auto& s) { s.clear_source(); }), "a video outbound stream needs a source"},
      {"source kind 5", with(vp8, [](auto& s) { s.mutable_source()->set_kind(static_cast<audio_worker::VideoSourceKind>(5)); }),
       "a video outbound stream needs a source"},
  };
  for (const Case& c : cases) EXPECT_EQ(VideoStreams::ValidationError(c.stream), c.expected) << c.name;
}

TEST(VideoStreamsValidation, SourceChannelsAndTranscodeNeeds) {
  audio_worker::VideoSource source;
  // The id stays 12 for all kinds, so an empty name comes from the kind alone. Kinds without a
  // channel, including the unlisted value 5, give an empty name rather than an error.
  source.set_session_id(12);
  const std::vector<std::pair<audio_worker::VideoSourceKind, std::string>> kinds = {
      {audio_worker::VIDEO_SOURCE_UNKNOWN, ""},           {audio_worker::VIDEO_SOURCE_INBOUND_STREAM, "inbound/12"},
      {audio_worker::VIDEO_SOURCE_FILE, "file/12"},       {audio_worker::VIDEO_SOURCE_WEBCAM, "webcam/12"},
      {audio_worker::VIDEO_SOURCE_WEBRTC, "webrtc/12"},   {static_cast<audio_worker::VideoSourceKind>(5), ""}};
  for (const auto& [kind, name] : kinds) {
    source.set_kind(kind);
    EXPECT_EQ(VideoStreams::SourceChannel(source), name) << kind;
  }

  struct Case {
    const char* name;
    int kind;
    audio_worker::VideoCodec in, out;
    std::uint32_t in_width, in_height, out_width, out_height;
    bool expected;
  };
  const auto h264 = audio_worker::VIDEO_CODEC_H264;
  // A transcode is needed for video whose codecs differ, or whose sizes differ when both are set.
  // 1920 x 1080 to 1280 x 720 needs one; 1920 x 1080 to 0 x 0 does not, because the unset size
  // asks for nothing.
  for (const Case& c : {Case{"another codec", 2, h264, audio_worker::VIDEO_CODEC_VP8, 0, 0, 0, 0, true},
                        Case{"another size", 2, h264, h264, 1920, 1080, 1280, 720, true},
                        Case{"one size unset", 2, h264, h264, 1920, 1080, 0, 0, false},
                        Case{"the same size", 2, h264, h264, 1280, 720, 1280, 720, false},
                        Case{"audio", 1, h264, audio_worker::VIDEO_CODEC_VP8, 0, 0, 0, 0, false},
                        Case{"no send codec", 2, h264, audio_worker::VIDEO_CODEC_UNKNOWN, 0, 0, 0, 0, false}}) {
    audio_worker::PacketForwardingStream stream;
    stream.set_kind(static_cast<audio_worker::PacketForwardingKind>(c.kind));
    stream.set_receive_video_codec(c.in);
    stream.set_send_video_codec(c.out);
    stream.mutable_receive_video_format()->set_width(c.in_width);
    stream.mutable_receive_video_format()->set_height(c.in_height);
    // The rates differ in every case, 25 in and 50 out. The cases that expect false therefore also
    // show that a change of frame rate does not call for a transcode by itself.
    stream.mutable_receive_video_format()->set_fps_num(25);
    stream.mutable_send_video_format()->set_width(c.out_width);
    stream.mutable_send_video_format()->set_height(c.out_height);
    stream.mutable_send_video_format()->set_fps_num(50);
    EXPECT_EQ(VideoStreams::NeedsTranscode(stream), c.expected) << c.name;
  }
}

TEST_F(VideoStreamsTest, InboundStreamsReceiveAndAreListedInIdOrder) {
  auto& streams = VideoStreams::Instance();
  const int port_a = FreeUdpPort(), port_b = FreeUdpPort();
  std::string error;
  // Session 20 starts before session 10, so the listing further down can be in id order only if it
  // is sorted and not kept in order of starting.
  ASSERT_EQ(streams.StartInbound(InboundDefinition(20, audio_worker::VIDEO_CODEC_H264, port_a), error), 1) << error;
  ASSERT_EQ(streams.StartInbound(InboundDefinition(10, audio_worker::VIDEO_CODEC_H264, port_b), error), 1) << error;
  EXPECT_EQ(error, "");
  // A fresh port is used so that the session id is the only thing in conflict. The refusal must
  // leave the first session 10 running.
  EXPECT_EQ(streams.StartInbound(InboundDefinition(10, audio_worker::VIDEO_CODEC_H264, FreeUdpPort()), error), 3);
  EXPECT_EQ(error, "video inbound session 10 is already running");

  Sender sender;
  // Sends three pictures, at 3000, 6000 and 9000, to session 20 alone.
  for (std::uint32_t t = 3000; t <= 9000; t += 3000) sender.Picture(port_a, t);
  // Sending returns before the stream has counted anything, so the count is polled. If the wait
  // runs out, the message shows how far it got.
  EXPECT_TRUE(WaitUntil([] { return InboundPictures(20) == 3; })) << InboundPictures(20);
  const auto listed = streams.Inbound(true);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].session_id(), 10u);
  EXPECT_EQ(listed[1].session_id(), 20u);
  EXPECT_EQ(listed[1].stream_name(), "in 20");
  EXPECT_EQ(listed[1].live_status().pictures(), 3u);
  // A picture takes at least one packet, so three pictures mean three or more. The exact number
  // depends on how the packetizer splits them.
  EXPECT_GE(listed[1].live_status().packets(), 3u);
  EXPECT_FALSE(streams.Inbound(false)[1].has_live_status());

  // The result says whether a stream was really stopped: false for an id that was not started, and
  // false again for 20 once it is gone.
  EXPECT_FALSE(streams.StopInbound(99));
  EXPECT_TRUE(streams.StopInbound(20));
  EXPECT_FALSE(streams.StopInbound(20));
  EXPECT_EQ(streams.Inbound(false).size(), 1u);
}

// Goes through starts that fail after validation has passed, when the address is resolved or the
// port is opened, and ends by checking that they left no session behind.
TEST_F(VideoStreamsTest, ReceiveRefusals) {
  auto& streams = VideoStreams::Instance();
  std::string error;
  // An empty address passes validation and cannot be resolved.
  auto unnamed = InboundDefinition(30, audio_worker::VIDEO_CODEC_VP8, FreeUdpPort(), "");
  EXPECT_EQ(streams.StartInbound(unnamed, error), 3);
  // The text ends after the space because the address that would follow is empty.
  EXPECT_EQ(error, "could not resolve ");

  // A port another program holds.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel pick a free one. getsockname then writes the
  // chosen port back into the same structure.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  socklen_t length = sizeof any;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
  // The port comes back in network byte order, hence ntohs. The socket stays open across this
  // start, since closing it earlier would free the port and let the stream have it.
  EXPECT_EQ(streams.StartInbound(InboundDefinition(31, audio_worker::VIDEO_CODEC_VP8, ntohs(any.sin_port)), error), 5);
  EXPECT_FALSE(error.empty());
  ::close(fd);

  // A port this engine already receives another transport protocol on.
  const int port = FreeUdpPort();
  ASSERT_EQ(streams.StartInbound(InboundDefinition(32, audio_worker::VIDEO_CODEC_VP8, port), error), 1) << error;
  // The kernel would allow TCP and UDP on one number, so this refusal has to come from the
  // engine's own rule, as the text checked below confirms.
  auto tcp = InboundDefinition(33, audio_worker::VIDEO_CODEC_VP8, port);
  tcp.mutable_source_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TCP);
  EXPECT_EQ(streams.StartInbound(tcp, error), 5);
  EXPECT_NE(error.find("one port can only have one transport type"), std::string::npos) << error;
  const auto listed = streams.Inbound(false);
  ASSERT_EQ(listed.size(), 1u) << "a refused start leaves nothing behind";
  EXPECT_EQ(listed[0].session_id(), 32u);
}

// Uses picture counters as evidence of restarts: a stream that was kept goes on counting, while a
// restarted one begins again at 0.
TEST_F(VideoStreamsTest, ReconcileRestartsOnlyWhatChanged) {
  auto& streams = VideoStreams::Instance();
  const int port = FreeUdpPort();
  Inbounds inbound;
  *inbound.Add() = InboundDefinition(40, audio_worker::VIDEO_CODEC_H264, port);
  *inbound.Add() = InboundDefinition(41, audio_worker::VIDEO_CODEC_H264, FreeUdpPort());
  // Outbound session 50 takes its pictures from inbound session 40, so one picture sent to the
  // port should raise both counters.
  Outbounds outbound;
  *outbound.Add() = OutboundDefinition(50, audio_worker::VIDEO_CODEC_H264, 40, FreeUdpPort());
  ASSERT_TRUE(streams.Reconcile(inbound, outbound));
  ASSERT_EQ(streams.Inbound(false).size(), 2u);
  ASSERT_EQ(streams.Outbound(false).size(), 1u);

  Sender sender;
  // Waits for an exact count. Pictures are sent one at a time, so the counter rests at the awaited
  // value and polling cannot miss it.
  const auto received = [&](std::uint64_t pictures) {
    return WaitUntil([&] { return InboundPictures(40) == pictures; });
  };
  sender.Picture(port, 3000);
  ASSERT_TRUE(received(1));
  const auto sent = [&] { return streams.Outbound(true).at(0).live_status().pictures(); };
  ASSERT_TRUE(WaitUntil([&] { return sent() == 1; }));

  // Identical lists, and lists that differ only in their live status: nothing restarts.
  EXPECT_TRUE(streams.Reconcile(inbound, outbound));
  // The live status in a desired list is a report, not a setting. These values differ from the
  // running streams on purpose; comparing whole messages would see a change and restart both.
  inbound.Mutable(0)->mutable_live_status()->set_packets(77);
  outbound.Mutable(0)->mutable_live_status()->set_pictures(77);
  outbound.Mutable(0)->mutable_destination_addresses(0)->mutable_live_status()->set_status(static_cast<audio_worker::RemoteConnectionStatus>(3));
  EXPECT_TRUE(streams.Reconcile(inbound, outbound));
  EXPECT_EQ(InboundPictures(40), 1u);
  EXPECT_EQ(sent(), 1u);

  // A new provisioning time restarts the stream; the outbound stream, kept,
  // receives from the new inbound stream through the same channel.
  inbound.Mutable(0)->set_provisioned_at(1234);
  EXPECT_TRUE(streams.Reconcile(inbound, outbound));
  // Read before the next picture is sent. A 0 shows two things: the counter began again, and
  // session 40 is listed, because a missing one would give the largest value.
  EXPECT_EQ(InboundPictures(40), 0u);
  EXPECT_EQ(streams.Inbound(false).at(0).provisioned_at(), 1234);
  sender.Picture(port, 6000);
  ASSERT_TRUE(received(1));
  // The outbound count goes from 1 to 2 while the inbound count went back to 0 and then to 1, so
  // the outbound stream was kept and found its new source.
  EXPECT_TRUE(WaitUntil([&] { return sent() == 2; }));

  // Gone from the list: stopped. A desired stream that cannot start is reported.
  inbound.RemoveLast();
  auto broken = InboundDefinition(42, audio_worker::VIDEO_CODEC_H264, FreeUdpPort(), "");
  *inbound.Add() = broken;
  // One failed start makes the result false but does not undo the rest: 41 is stopped, 40 keeps
  // running and 42 is not listed.
  EXPECT_FALSE(streams.Reconcile(inbound, outbound));
  const auto left = streams.Inbound(false);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].session_id(), 40u);

  // The fixture calls StopAll again afterwards, so it has to accept being called with nothing
  // running.
  streams.StopAll();
  EXPECT_TRUE(streams.Inbound(false).empty());
  EXPECT_TRUE(streams.Outbound(false).empty());
}

TEST_F(VideoStreamsTest, OutboundStreamsStartBeforeTheirSource) {
  auto& streams = VideoStreams::Instance();
  std::string error;
  // Inbound session 61 is not started anywhere in this test, so the outbound stream has to start
  // and be listed without a source.
  auto stream = OutboundDefinition(60, audio_worker::VIDEO_CODEC_VP8, 61, FreeUdpPort());
  // A count left over in the definition. The listing below must show 0, so live figures come from
  // the running stream and not from the message it was started with.
  stream.mutable_live_status()->set_packets(5);
  ASSERT_EQ(streams.StartOutbound(stream, error), 1) << error;
  EXPECT_EQ(streams.StartOutbound(stream, error), 3);
  EXPECT_EQ(error, "video outbound session 60 is already running");
  const auto listed = streams.Outbound(true);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].live_status().packets(), 0u);
  EXPECT_TRUE(listed[0].destination_addresses(0).has_live_status());
  EXPECT_FALSE(streams.Outbound(false)[0].has_live_status());
  EXPECT_TRUE(streams.StopOutbound(60));
  EXPECT_FALSE(streams.StopOutbound(60));
}

TEST_F(VideoStreamsTest, ForwardingRefusalsAndItsLifecycle) {
  auto& streams = VideoStreams::Instance();
  audio_worker::PacketForwardingStream forwarding;
  forwarding.set_session_id(70);
  forwarding.set_stream_name("transcode");
  forwarding.set_kind(audio_worker::PACKET_FORWARDING_KIND_VIDEO);
  forwarding.set_receive_video_codec(audio_worker::VIDEO_CODEC_H265);
  forwarding.set_send_video_codec(audio_worker::VIDEO_CODEC_VP8);
  *forwarding.mutable_source_address() = orvex::testing::Address("127.0.0.1", FreeUdpPort());
  *forwarding.add_destination_addresses() = orvex::testing::Address("127.0.0.1", FreeUdpPort());
  std::string error;
  // The reason depends on the core the test runs on, so the expected text is built from the
  // registry's own answer instead of being written out.
  const auto h265 = CodecRegistry::Instance().Capability(Codec::kH265);
  // The refusal below can only be tested where H.265 cannot be decoded, so the test ends here on a
  // core that can.
  ASSERT_FALSE(h265.can_decode);
  EXPECT_FALSE(streams.StartForwarding(forwarding, error));
  EXPECT_EQ(error, "H.265 is not available on this core: " + h265.unavailable_reason);
  forwarding.set_receive_video_codec(audio_worker::VIDEO_CODEC_UNKNOWN);
  EXPECT_FALSE(streams.StartForwarding(forwarding, error));
  EXPECT_EQ(error, "no video codec set");

  forwarding.set_receive_video_codec(audio_worker::VIDEO_CODEC_VP8);
  forwarding.set_send_video_codec(audio_worker::VIDEO_CODEC_VP9);
  // The sent format is judged as an outbound stream's: the transcoder would
  // make pictures of that size.
  const struct {
    // 8194 breaks the limit by width alone. 4294967295 is the largest 32-bit value and would turn
    // into -1 as a signed number, slipping under an upper limit. 1279 is within the limit but odd.
    std::uint32_t width, height;
    std::string error;
  } sent[] = {{8194, 4320, "video is limited to 8192 x 8192"},
              {1280, 4294967295u, "video is limited to 8192 x 8192"},
              {1279, 720, "the width must be even for chroma subsampled video"}};
  for (const auto& c : sent) {
    forwarding.mutable_send_video_format()->set_width(c.width);
    forwarding.mutable_send_video_format()->set_height(c.height);
    EXPECT_FALSE(streams.StartForwarding(forwarding, error)) << c.width << "x" << c.height;
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(streams.IsForwarding(70));
  }
  // The loop leaves 1279 x 720 behind, which would have this start refused as well.
  forwarding.clear_send_video_format();
  forwarding.mutable_video_status()->set_packets(3);
  ASSERT_TRUE(streams.StartForwarding(forwarding, error)) << error;
  EXPECT_TRUE(streams.IsForwarding(70));
  // The same definition a second time fails on its session id, and the running transcode is still
  // there for the listing below.
  EXPECT_FALSE(streams.StartForwarding(forwarding, error));
  EXPECT_EQ(error, "packet forwarding session 70 is already transcoding");
  const auto listed = streams.Forwarding(true);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].stream_name(), "transcode");
  EXPECT_EQ(listed[0].video_status().packets(), 0u);
  EXPECT_FALSE(listed[0].video_status().passthrough());
  EXPECT_FALSE(streams.Forwarding(false)[0].has_video_status());
  EXPECT_TRUE(streams.Inbound(false).empty()) << "forwardings are not inbound streams";

  EXPECT_TRUE(streams.StopForwarding(70));
  EXPECT_FALSE(streams.StopForwarding(70));
  EXPECT_FALSE(streams.IsForwarding(70));
}

}  // namespace
}  // namespace orvex::video
