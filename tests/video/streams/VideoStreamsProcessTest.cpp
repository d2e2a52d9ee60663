// Video RTP streams in the running engine, driven by a python3-grpcio client:
// the service's refusals, ffmpeg and GStreamer sending into inbound streams
// (with their sender reports on the RTP port, started again, or two senders
// connected at once to a listening stream) and receiving outbound streams of
// their channels (judged by ffprobe), a transcoding video forwarding, the streams back after a restart, refused
// configurations that leave the running streams as they are, and the
// codec list with OpenH264 hidden from the engine, and the pacing of a
// format slower than one picture a second.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/HeldPort.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/ThreadNames.h"
#include "support/UdpPortBound.h"
#include "support/VideoPeers.h"
#include "support/WaitUntil.h"

namespace video_streams_process_test {

using nlohmann::json;
using orvex::testing::ChildProcess;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::Peer;
using orvex::testing::Probe;
using orvex::testing::Probed;
using orvex::testing::ReceiveSdp;
using namespace std::chrono_literals;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kGst = "/usr/bin/gst-launch-1.0";
constexpr const char* kOpenH264 = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";

int FreeUdpPort() { return orvex::testing::FreePort(SOCK_DGRAM); }

json Call(RunningEngine& engine, const std::string& service, const std::string& method, const json& request = {}) {
  const auto result = PythonClient::Run("video/streams/video_streams_client.py",
                                        {engine.data().file("grpc.sock"), service, method,
                                         request.is_null() ? "{}" : request.dump()});
  EXPECT_EQ(result.code, 0) << service << "/" << method << ": " << result.out << result.err;
  if (result.code != 0) return json::object();
  return json::parse(result.out, nullptr, false);
}

json Address(const std::string& ip, int port) { return {{"ip_address", ip}, {"port", port}}; }

json Inbound(unsigned id, const char* codec, int port, const std::string& ip = "127.0.0.1") {
  return {{"session_id", id}, {"stream_name", "in " + std::to_string(id)}, {"source_address", Address(ip, port)},
          {"codec", codec}};
}

json Outbound(unsigned id, const char* codec, unsigned source, int port) {
  return {{"session_id", id},
          {"stream_name", "out " + std::to_string(id)},
          {"destination_addresses", json::array({Address("127.0.0.1", port)})},
          {"codec", codec},
          {"source", {{"kind", "VIDEO_SOURCE_INBOUND_STREAM"}, {"session_id", source}}}};
}

// The largest uncompressed picture a stream names: 8192 x 8192 at 4:2:2 and
// 12 bits, 192 MiB.
json LargestRawPictures(json stream) {
  stream["codec"] = "VIDEO_CODEC_ST2110_20_RAW";
  stream["format"] = {{"width", 8192},   {"height", 8192},
                      {"fps_num", 25},   {"fps_den", 1},
                      {"bit_depth", 12}, {"sampling", "VIDEO_SAMPLING_YCBCR_422"}};
  return stream;
}

// A 64-bit counter, which protobuf's JSON writes as text.
double Count(const json& value) {
  if (value.is_string()) return std::stod(value.get<std::string>());
  return value.is_number() ? value.get<double>() : -1;
}

// The (status, error) pairs of a VideoStreamActionResponse.
std::vector<std::pair<std::string, std::string>> Outcomes(const json& answer) {
  std::vector<std::pair<std::string, std::string>> outcomes;
  const json& statuses = answer.value("status", json::array());
  const json& errors = answer.value("errors", json::array());
  for (std::size_t i = 0; i < statuses.size(); ++i)
    outcomes.emplace_back(statuses[i].get<std::string>(), i < errors.size() ? errors[i].get<std::string>() : "?");
  return outcomes;
}

// ffmpeg encoding a test picture of the size at the rate for the frame
// count, sending RTP to the port; its RTCP sender reports (one before the
// first packet, then one every 5 s) go to the next port, or with
// reports_on_rtp_port to the RTP port itself, as a sender multiplexing them does.
std::vector<std::string> FfmpegSender(const std::string& codec, int width, int height, int frames, int port,
                                      int rate = 25, bool reports_on_rtp_port = false) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostats", "-re", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                       ":rate=" + std::to_string(rate),
                                   "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p"};
  if (codec == "VP8") {
    args.insert(args.end(), {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M", "-g", "25"});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
                             "baseline", "-g", std::to_string(rate), "-x264-params", "repeat-headers=1"});
  }
  std::string url = "rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1200";
  if (reports_on_rtp_port) url += "&rtcpport=" + std::to_string(port);
  args.insert(args.end(), {"-f", "rtp", url});
  return args;
}

struct SenderSpec {
  std::string program;
  std::vector<std::string> args;
};

// GStreamer encoding 25 frames a second of a test picture to VP8 RTP.
SenderSpec GstVp8Sender(int width, int height, int frames, int port) {
  return {kGst,
          {"-q", "videotestsrc", "is-live=true", "num-buffers=" + std::to_string(frames), "!",
           "video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=25/1",
           "!", "vp8enc", "deadline=1", "cpu-used=8", "keyframe-max-dist=25", "!", "rtpvp8pay", "mtu=1200", "!",
           "udpsink", "host=127.0.0.1", "port=" + std::to_string(port)}};
}

SenderSpec FfmpegSenderSpec(const std::string& codec, int width, int height, int frames, int port, int rate = 25,
                            bool reports_on_rtp_port = false) {
  return {kFfmpeg, FfmpegSender(codec, width, height, frames, port, rate, reports_on_rtp_port)};
}

class VideoStreamsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PythonClient::Prepare(), "");
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  }

  // A receiver recording what arrives on the port while the sender runs,
  // then ffprobe's view of the recording. The receivers ask for a large
  // socket buffer: on a busy machine they are scheduled late, and the
  // datagrams wait in the buffer instead of being dropped.
  std::optional<Probed> Receive(bool gstreamer, const std::string& codec, int port, const SenderSpec& sending) {
    const std::string tag = std::to_string(port);
    std::unique_ptr<Peer> receiver;
    std::string file;
    if (gstreamer) {
      file = folder_.file("received-" + tag + ".webm");
      receiver = std::make_unique<Peer>(
          kGst, std::vector<std::string>{"-q", "-e", "udpsrc", "port=" + tag, "buffer-size=4194304",
                                         "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,"
                                         "payload=100",
                                         "!", "rtpjitterbuffer", "latency=200", "!", "rtpvp8depay", "!", "webmmux", "!",
                                         "filesink", "location=" + file});
    } else {
      const std::string sdp = folder_.file("receive-" + tag + ".sdp");
      std::ofstream(sdp) << ReceiveSdp(codec, port);
      file = folder_.file("received-" + tag + ".mkv");
      receiver = std::make_unique<Peer>(
          kFfmpeg, std::vector<std::string>{"-hide_banner", "-loglevel", "warning", "-nostats", "-protocol_whitelist",
                                            "file,udp,rtp", "-buffer_size", "4194304", "-i", sdp, "-c",
                                            "copy", "-y", file});
    }
    EXPECT_TRUE(orvex::testing::WaitUntil([&] { return orvex::testing::UdpPortBound(port); }, 10s))
        << receiver->Output();
    Peer sender(sending.program, sending.args);
    EXPECT_TRUE(sender.Finish(90s)) << sender.Output();
    std::this_thread::sleep_for(700ms);  // the last pictures on their way
    EXPECT_TRUE(gstreamer ? receiver->Interrupt() : receiver->EndRtpSession(port)) << receiver->Output();
    receiver_output_ = receiver->Output();
    return Probe(file);
  }

  json Streams() { return Call(engine_, "VideoStreamService", "GetVideoStreams"); }

  RunningEngine engine_;
  orvex::testing::TempFolder folder_;
  std::string receiver_output_;  // what the last receiver printed
};

TEST_F(VideoStreamsProcessTest, RefusalsAnswerPerItemAndTheEngineKeepsServing) {
  const int port = FreeUdpPort();
  json raw = Inbound(4, "VIDEO_CODEC_ST2110_20_RAW", FreeUdpPort());
  raw["format"] = {{"width", 1280}, {"height", 720}, {"sampling", "VIDEO_SAMPLING_YCBCR_422"}, {"bit_depth", 10}};
  json listening = Inbound(5, "VIDEO_CODEC_VP8", FreeUdpPort(), "0.0.0.0");
  listening["source_address"]["transport_protocol"] = "TRANSPORT_PROTOCOL_TCP";
  listening["source_address"]["tcp_role"] = "TCP_ROLE_LISTEN";
  // Receivers on every address still need a port a socket can have: one past
  // the last would wrap to the allocator's port below it.
  json listening_wide = listening;
  listening_wide["session_id"] = 14;
  listening_wide["source_address"]["port"] = FreeUdpPort() - 65536;
  const int wrapped = 65536 + FreeUdpPort();
  json held = Inbound(7, "VIDEO_CODEC_VP8", 0);
  // A port another program holds.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  socklen_t length = sizeof any;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
  held["source_address"]["port"] = ntohs(any.sin_port);

  const json streams = json::array({Inbound(1, "VIDEO_CODEC_VP8", port), Inbound(1, "VIDEO_CODEC_VP8", FreeUdpPort()),
                                    Inbound(0, "VIDEO_CODEC_VP8", FreeUdpPort()), raw,
                                    Inbound(2, "VIDEO_CODEC_VP8", FreeUdpPort(), "0.0.0.0"),
                                    Inbound(3, "VIDEO_CODEC_VP8", FreeUdpPort(), ""), listening,
                                    Inbound(6, "VIDEO_CODEC_UNKNOWN", FreeUdpPort()),
                                    Inbound(12, "VIDEO_CODEC_VP8", wrapped, "0.0.0.0"),
                                    Inbound(13, "VIDEO_CODEC_VP8", 0, ""), listening_wide, held});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"AUDIO_ACTION_STATUS_SUCCESS", ""},
      {"AUDIO_ACTION_STATUS_INVALID", "video inbound session 1 is already running"},
      {"AUDIO_ACTION_STATUS_INVALID", "a video stream needs a session id"},
      {"AUDIO_ACTION_STATUS_INVALID", "video format needs a frame rate"},
      {"AUDIO_ACTION_STATUS_SUCCESS", ""},
      {"AUDIO_ACTION_STATUS_INVALID", "could not resolve "},
      {"AUDIO_ACTION_STATUS_SUCCESS", ""},
      {"AUDIO_ACTION_STATUS_INVALID", "no video codec set"},
      {"AUDIO_ACTION_STATUS_INVALID", "port " + std::to_string(wrapped) + " is outside 1-65535"},
      {"AUDIO_ACTION_STATUS_INVALID", "port 0 is outside 1-65535"},
      {"AUDIO_ACTION_STATUS_INVALID",
       "port " + std::to_string(listening_wide["source_address"]["port"].get<int>()) + " is outside 1-65535"},
  };
  const auto outcomes = Outcomes(Call(engine_, "VideoStreamService", "AddVideoInboundStreams", {{"streams", streams}}));
  ::close(fd);
  ASSERT_EQ(outcomes.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(outcomes[i], expected[i]) << "item " << i;
  EXPECT_EQ(outcomes.back().first, "AUDIO_ACTION_STATUS_PORT_IN_USE") << outcomes.back().second;
  EXPECT_FALSE(outcomes.back().second.empty());

  json unknown_source = Outbound(8, "VIDEO_CODEC_VP8", 1, FreeUdpPort());
  unknown_source["source"]["kind"] = "VIDEO_SOURCE_UNKNOWN";
  // Packets carry 7 bits of payload type; the announcement would name 300.
  json wide_payload_type = Outbound(10, "VIDEO_CODEC_VP8", 1, FreeUdpPort());
  wide_payload_type["payload_type"] = 300;
  // The colorimetry is written into the stream's announcement.
  json colorimetry_lines = Outbound(11, "VIDEO_CODEC_ST2110_20_RAW", 1, FreeUdpPort());
  colorimetry_lines["format"] = {{"colorimetry", "BT709\r\na=x-injected:1"}};
  // Uncompressed video whose sampling no depth packs, its size left to the
  // source: no picture of it could be sent.
  json unpackable = Outbound(12, "VIDEO_CODEC_ST2110_20_RAW", 1, FreeUdpPort());
  unpackable["format"] = {{"sampling", "VIDEO_SAMPLING_YCBCR_420"}, {"fps_num", 25}, {"fps_den", 1}};
  // A destination that listens for its peer on a port another program holds.
  const int busy_port = orvex::testing::FreePort(SOCK_STREAM);
  const orvex::testing::HeldPort busy_tcp(busy_port);
  ASSERT_TRUE(busy_tcp.held());
  json listening_on_held = Outbound(14, "VIDEO_CODEC_VP8", 1, busy_port);
  listening_on_held["destination_addresses"][0] = {{"ip_address", ""},
                                                   {"port", busy_port},
                                                   {"transport_protocol", "TRANSPORT_PROTOCOL_TCP"},
                                                   {"tcp_role", "TCP_ROLE_LISTEN"}};
  // One endpoint named twice would get every picture twice, and both entries
  // would show the first one's status; every multicast destination is
  // announced, at most 16 of them a stream, as an audio stream's.
  json repeated = Outbound(15, "VIDEO_CODEC_VP8", 1, FreeUdpPort());
  repeated["destination_addresses"].push_back(Address("127.0.0.2", FreeUdpPort()));
  repeated["destination_addresses"].push_back(repeated["destination_addresses"][0]);
  json groups = Outbound(16, "VIDEO_CODEC_VP8", 1, FreeUdpPort());
  for (int i = 1; i <= 17; ++i) groups["destination_addresses"].push_back(Address("239.7.7." + std::to_string(i), 5004));
  const auto sent = Outcomes(Call(engine_, "VideoStreamService", "AddVideoOutboundStreams",
                                  {{"streams", json::array({unknown_source, Outbound(9, "VIDEO_CODEC_VP8", 1,
                                                                                     FreeUdpPort()),
                                                            wide_payload_type, colorimetry_lines, unpackable,
                                                            listening_on_held, repeated, groups})}}));
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"AUDIO_ACTION_STATUS_INVALID", "a video outbound stream needs a source"},
                      {"AUDIO_ACTION_STATUS_SUCCESS", ""},
                      {"AUDIO_ACTION_STATUS_INVALID", "an RTP payload type is at most 127"},
                      {"AUDIO_ACTION_STATUS_INVALID",
                       "a video colorimetry is a name of letters, digits, '-', '.' and '_'"},
                      {"AUDIO_ACTION_STATUS_INVALID", "ST 2110-20 does not support YCbCr-4:2:0 at any bit depth"},
                      {"AUDIO_ACTION_STATUS_PORT_IN_USE",
                       "0.0.0.0:" + std::to_string(busy_port) + "/TCP is in use: Address already in use"},
                      {"AUDIO_ACTION_STATUS_INVALID",
                       "destinations 1 and 3 are one endpoint (127.0.0.1:" +
                           std::to_string(repeated["destination_addresses"][0]["port"].get<int>()) +
                           "): every packet would reach it twice, and its status could not be told apart"},
                      {"AUDIO_ACTION_STATUS_INVALID", "17 multicast destinations, over the limit of 16 for one stream"}}));

  // A forwarding that transcodes sends as an outbound stream does, and its
  // destinations are judged alike.
  const struct {
    json destinations;
    std::string error;
  } transcodes[] = {
      {json::array(), "a video outbound stream needs a destination"},
      {json::array({{{"ip_address", "239.1.2.3"}, {"port", 5004}, {"media_transport", "MEDIA_TRANSPORT_AVB"}}}),
       "video over AVB is not supported"},
      {json::array({Address("127.0.0.1", FreeUdpPort()),
                    {{"ip_address", "127.0.0.1"},
                     {"port", FreeUdpPort()},
                     {"security", {{"encryption", "STREAM_ENCRYPTION_AES256"}}}}}),
       "AES-256 needs security.key or security.passphrase"},
  };
  json forwardings = json::array();
  unsigned forwarding_id = 20;
  for (const auto& c : transcodes)
    forwardings.push_back({{"session_id", forwarding_id++},
                           {"stream_name", "transcoded"},
                           {"kind", "PACKET_FORWARDING_KIND_VIDEO"},
                           {"source_address", Address("127.0.0.1", FreeUdpPort())},
                           {"destination_addresses", c.destinations},
                           {"receive_video_codec", "VIDEO_CODEC_H264"},
                           {"send_video_codec", "VIDEO_CODEC_VP8"}});
  EXPECT_EQ(Call(engine_, "PacketForwardingService", "AddPacketForwardingStreams",
                 {{"packet_forwarding_streams", forwardings}})
                .value("status", json::array()),
            json::array({"AUDIO_ACTION_STATUS_FAIL", "AUDIO_ACTION_STATUS_FAIL", "AUDIO_ACTION_STATUS_FAIL"}));
  for (std::size_t i = 0; i < std::size(transcodes); ++i)
    EXPECT_TRUE(engine_.WaitForLog("video transcoding " + std::to_string(20 + i) +
                                   " did not start: " + transcodes[i].error))
        << i;
  EXPECT_TRUE(Call(engine_, "PacketForwardingService", "GetPacketForwardingStreams")
                  .value("packet_forwarding_streams", json::array())
                  .empty());

  EXPECT_EQ(Outcomes(Call(engine_, "VideoStreamService", "RemoveVideoInboundStreams", {{"session_ids", {99, 2}}})),
            (std::vector<std::pair<std::string, std::string>>{
                {"AUDIO_ACTION_STATUS_FAIL", "no video inbound stream 99"}, {"AUDIO_ACTION_STATUS_SUCCESS", ""}}));
  EXPECT_EQ(Outcomes(Call(engine_, "VideoStreamService", "RemoveVideoOutboundStreams", {{"session_ids", {98}}})),
            (std::vector<std::pair<std::string, std::string>>{
                {"AUDIO_ACTION_STATUS_FAIL", "no video outbound stream 98"}}));
  EXPECT_TRUE(Outcomes(Call(engine_, "VideoStreamService", "AddVideoInboundStreams", {{"streams", json::array()}}))
                  .empty());

  // Still serving: what started is listed, in ascending id.
  const json listed = Streams();
  std::vector<unsigned> ids;
  for (const auto& stream : listed["inbound_streams"]) ids.push_back(stream["session_id"]);
  EXPECT_EQ(ids, (std::vector<unsigned>{1, 5}));
  ASSERT_EQ(listed["outbound_streams"].size(), 1u);
  EXPECT_EQ(listed["outbound_streams"][0]["session_id"], 9);
  EXPECT_TRUE(engine_.WaitForLog("AddVideoInboundStreams: 0 refused: a video stream needs a session id"));
}

// AV1 is coded by a library that takes no side under 64 and no odd side. A
// size it cannot take is refused where the stream is defined, naming the size
// and the rule, on every path a definition arrives by; what it can take and
// what other codecs take is not.
TEST_F(VideoStreamsProcessTest, Av1SizesTheEncoderCannotTakeAreRefusedOnEveryPath) {
  const std::string rule = "AV1 needs an even width and height of at least 64, not ";
  const struct {
    const char* codec;
    json format;
    std::string error;
  } cases[] = {
      {"VIDEO_CODEC_AV1", {{"width", 32}, {"height", 32}}, rule + "32 x 32"},
      {"VIDEO_CODEC_AV1", {{"width", 64}, {"height", 65}}, rule + "64 x 65"},
      {"VIDEO_CODEC_AV1", {{"width", 65}, {"height", 64}, {"sampling", "VIDEO_SAMPLING_YCBCR_444"}}, rule + "65 x 64"},
      {"VIDEO_CODEC_AV1", {{"width", 8192}, {"height", 62}}, rule + "8192 x 62"},
      // The chroma rule of every format comes first.
      {"VIDEO_CODEC_AV1", {{"width", 63}, {"height", 64}}, "the width must be even for chroma subsampled video"},
      {"VIDEO_CODEC_AV1", {{"width", 64}, {"height", 64}}, ""},
      {"VIDEO_CODEC_AV1", {{"width", 1280}, {"height", 720}, {"fps_num", 25}, {"fps_den", 1}}, ""},
      // The source's size.
      {"VIDEO_CODEC_AV1", json::object(), ""},
      {"VIDEO_CODEC_VP8", {{"width", 32}, {"height", 32}}, ""},
  };
  json streams = json::array();
  unsigned id = 60;
  for (const auto& c : cases) {
    json stream = Outbound(id++, c.codec, 1, FreeUdpPort());
    stream["format"] = c.format;
    streams.push_back(stream);
  }
  const auto outcomes =
      Outcomes(Call(engine_, "VideoStreamService", "AddVideoOutboundStreams", {{"streams", streams}}));
  ASSERT_EQ(outcomes.size(), std::size(cases));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(cases[i].format.dump());
    EXPECT_EQ(outcomes[i].second, cases[i].error);
    EXPECT_EQ(outcomes[i].first, cases[i].error.empty() ? "AUDIO_ACTION_STATUS_SUCCESS" : "AUDIO_ACTION_STATUS_INVALID");
  }

  // A recording coded as AV1.
  const json recording = {{"session_id", 90},
                          {"recording_name", "small"},
                          {"source", {{"kind", "VIDEO_SOURCE_INBOUND_STREAM"}, {"session_id", 1}}},
                          {"container", "VIDEO_RECORDING_CONTAINER_WEBM"},
                          {"codec", "VIDEO_CODEC_AV1"},
                          {"format", {{"width", 48}, {"height", 48}}}};
  EXPECT_EQ(Outcomes(Call(engine_, "VideoRecordingService", "AddVideoRecordings",
                          {{"recordings", json::array({recording})}})),
            (std::vector<std::pair<std::string, std::string>>{{"AUDIO_ACTION_STATUS_INVALID", rule + "48 x 48"}}));

  // A forwarding that transcodes to AV1.
  const json forwarding = {{"session_id", 91},
                           {"stream_name", "small"},
                           {"kind", "PACKET_FORWARDING_KIND_VIDEO"},
                           {"source_address", Address("127.0.0.1", FreeUdpPort())},
                           {"destination_addresses", json::array({Address("127.0.0.1", FreeUdpPort())})},
                           {"receive_video_codec", "VIDEO_CODEC_VP8"},
                           {"send_video_codec", "VIDEO_CODEC_AV1"},
                           {"send_video_format", {{"width", 1280}, {"height", 63}}}};
  Call(engine_, "PacketForwardingService", "AddPacketForwardingStreams",
       {{"user_data", 1}, {"packet_forwarding_streams", json::array({forwarding})}});
  EXPECT_TRUE(engine_.WaitForLog("video transcoding 91 did not start: " + rule + "1280 x 63")) << engine_.Log();

  // A configuration applied.
  json applied_stream = Outbound(92, "VIDEO_CODEC_AV1", 1, FreeUdpPort());
  applied_stream["format"] = {{"width", 16}, {"height", 16}};
  Call(engine_, "SystemService", "ApplyConfigurationChanges",
       {{"user_data", 2},
        {"configuration", {{"video_outbound_streams", json::array({applied_stream})}}},
        {"replace_party_line_members", false}});
  EXPECT_TRUE(engine_.WaitForLog("ApplyConfigurationChanges: refused, video_outbound_streams[0]: " + rule + "16 x 16"))
      << engine_.Log();
  for (const auto& stream : Streams()["outbound_streams"]) EXPECT_NE(stream["session_id"], 92);
}

struct PeerCase {
  const char* name;
  const char* codec;      // VideoCodec
  const char* sdp_codec;  // encoding name
  bool gstreamer;         // GStreamer sends and receives; else ffmpeg
  const char* probed;     // ffprobe's codec name
  // ffmpeg sends its sender reports on the RTP port, and for long enough
  // that one comes between the pictures (after 5 s).
  bool reports_on_rtp_port = false;
};

TEST_F(VideoStreamsProcessTest, PeersSendIntoInboundStreamsAndReceiveOutboundStreams) {
  for (const PeerCase& c : {PeerCase{"ffmpeg VP8", "VIDEO_CODEC_VP8", "VP8", false, "vp8"},
                            PeerCase{"ffmpeg H.264", "VIDEO_CODEC_H264", "H264", false, "h264"},
                            PeerCase{"GStreamer VP8", "VIDEO_CODEC_VP8", "VP8", true, "vp8"},
                            PeerCase{"ffmpeg VP8, reports on the RTP port", "VIDEO_CODEC_VP8", "VP8", false, "vp8", true},
                            PeerCase{"ffmpeg H.264, reports on the RTP port", "VIDEO_CODEC_H264", "H264", false, "h264",
                                     true}}) {
    SCOPED_TRACE(c.name);
    const int kFrames = c.reports_on_rtp_port ? 160 : 100;
    static unsigned next_id = 10;
    const unsigned in_id = next_id++, out_id = next_id++;
    const int in_port = FreeUdpPort(), out_port = FreeUdpPort();
    // H.264 pictures carry no size the depacketizer reads: the definition gives it.
    json inbound = Inbound(in_id, c.codec, in_port);
    inbound["format"] = {{"width", 640}, {"height", 360}, {"fps_num", 25}, {"fps_den", 1}};
    ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "AddVideoInboundStreams",
                            {{"streams", json::array({inbound})}})),
              (std::vector<std::pair<std::string, std::string>>{{"AUDIO_ACTION_STATUS_SUCCESS", ""}}));
    json outbound = Outbound(out_id, c.codec, in_id, out_port);
    outbound["format"] = {{"fps_num", 25}, {"fps_den", 1}};
    ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "AddVideoOutboundStreams",
                            {{"streams", json::array({outbound})}})),
              (std::vector<std::pair<std::string, std::string>>{{"AUDIO_ACTION_STATUS_SUCCESS", ""}}));
    // Nothing has arrived yet: neither stream shows a format it received.
    const json before = Streams();
    for (const char* list : {"inbound_streams", "outbound_streams"})
      for (const auto& stream : before[list])
        if (stream["session_id"] == in_id || stream["session_id"] == out_id)
          EXPECT_FALSE(stream["live_status"].contains("received_format")) << stream.dump();

    const SenderSpec sending = c.gstreamer ? GstVp8Sender(640, 360, kFrames, in_port)
                                           : FfmpegSenderSpec(c.sdp_codec, 640, 360, kFrames, in_port, 25,
                                                              c.reports_on_rtp_port);
    const auto probed = Receive(c.gstreamer, c.sdp_codec, out_port, sending);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->codec, c.probed);
    EXPECT_EQ(probed->width, 640);
    EXPECT_EQ(probed->height, 360);
    EXPECT_NEAR(probed->NearestRate(25), 25, 0.5)
        << probed->rate << " " << probed->average_rate << " " << probed->timestamp_rate;

    // The engine passes on every picture it put together, strictly, and its
    // sending queue drops none (a second of the stream may wait). The
    // loopback legs on either side may lose datagrams when the peers are
    // starved on a busy host: the sender's leg within a tenth of the
    // pictures and of the packets; the receiver, scheduled later still,
    // decodes four fifths. Sender reports on the RTP port are no packets of
    // the stream: they cut no picture short and count as no loss.
    const json listed = Streams();
    double received = -1, sent = -1, dropped = -1;
    for (const auto& stream : listed["inbound_streams"]) {
      if (stream["session_id"] != in_id) continue;
      received = Count(stream["live_status"]["pictures"]);
      EXPECT_LE(Count(stream["live_status"]["packets_lost"]), Count(stream["live_status"]["packets"]) / 10)
          << stream.dump();
      EXPECT_EQ(stream["live_status"]["received_format"]["width"], 640);
    }
    for (const auto& stream : listed["outbound_streams"]) {
      if (stream["session_id"] != out_id) continue;
      sent = Count(stream["live_status"]["pictures"]);
      dropped = Count(stream["live_status"]["pictures_dropped"]);
      EXPECT_TRUE(stream["live_status"]["passthrough"].get<bool>());
      EXPECT_EQ(stream["live_status"]["encoder"], "");
    }
    EXPECT_NEAR(sent, received, 1) << listed.dump();
    EXPECT_EQ(dropped, 0) << listed.dump();
    EXPECT_GE(received, kFrames * 0.9) << listed.dump();
    EXPECT_LE(received, kFrames);
    EXPECT_GE(probed->frames, sent * 0.8) << receiver_output_ << listed.dump();
    EXPECT_LE(probed->frames, sent) << receiver_output_;
  }
}

// A sender started again (an encoder restarted, a camera back from a reboot)
// numbers its packets afresh under an SSRC of its own: that is no loss, and
// its first picture, a keyframe, is shown at once.
TEST_F(VideoStreamsProcessTest, ASenderStartedAgainIsNoLoss) {
  constexpr int kFrames = 50;
  const int in_port = FreeUdpPort();
  json inbound = Inbound(30, "VIDEO_CODEC_VP8", in_port);
  inbound["format"] = {{"fps_num", 25}, {"fps_den", 1}};
  ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "AddVideoInboundStreams",
                          {{"streams", json::array({inbound})}})),
            (std::vector<std::pair<std::string, std::string>>{{"AUDIO_ACTION_STATUS_SUCCESS", ""}}));
  // The second run's numbers start 29000 on: read against the first run's,
  // a gap of as many packets.
  for (const auto& [ssrc, first] : {std::pair{1111, 1000}, std::pair{2222, 30000}}) {
    std::vector<std::string> args = FfmpegSender("VP8", 320, 180, kFrames, in_port);
    args.insert(args.end() - 3, {"-ssrc", std::to_string(ssrc), "-seq", std::to_string(first)});
    Peer sender(kFfmpeg, args);
    ASSERT_TRUE(sender.Finish(60s)) << sender.Output();
  }
  json status;
  const auto pictures = [&] {
    const json listed = Streams();
    for (const auto& stream : listed["inbound_streams"])
      if (stream["session_id"] == 30) status = stream["live_status"];
    return Count(status["pictures"]);
  };
  // The loopback leg may lose datagrams of peers starved on a busy host,
  // within a tenth of the pictures and of the packets.
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return pictures() >= 2 * kFrames * 0.9; }, 10s)) << status.dump();
  EXPECT_LE(Count(status["packets_lost"]), Count(status["packets"]) / 10) << status.dump();
}

// A loopback leg that hands on what arrives on its port with every nth
// packet overtaken by the one after it, as Wi-Fi and parallel paths deliver
// them.
class ReorderingRelay {
 public:
  ReorderingRelay(int port, int target, int every) : target_(target), every_(every) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int buffer = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    timeval wait{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    thread_ = std::thread([this] { Run(); });
  }
  ~ReorderingRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  int swapped() const { return swapped_; }

 private:
  void Run() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(target_));
    std::vector<char> packet(65536), held;
    for (int count = 0; !stop_;) {
      const ssize_t n = ::recv(fd_, packet.data(), packet.size(), 0);
      if (n <= 0) continue;
      if (++count % every_ == 0 && held.empty()) {
        held.assign(packet.begin(), packet.begin() + n);
        continue;
      }
      ::sendto(fd_, packet.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (!held.empty()) {
        ::sendto(fd_, held.data(), held.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        held.clear();
        ++swapped_;
      }
    }
  }

  int fd_ = -1;
  int target_;
  int every_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> swapped_{0};
  std::thread thread_;
};

// Packets that arrive out of their order arrive all the same: each picture
// is put together and nothing counts as lost. Taken as lost, one packet in
// 200 overtaken cost an ffmpeg H.264 stream 81 of its 150 pictures (those
// that referred to a broken one went too) and showed them as packets lost.
TEST_F(VideoStreamsProcessTest, PacketsTheNetworkReordersCostNoPicture) {
  for (const std::string codec : {"VP8", "H264"}) {
    SCOPED_TRACE(codec);
    constexpr int kFrames = 100;
    const unsigned id = codec == "VP8" ? 34 : 35;
    const int in_port = FreeUdpPort(), relay_port = FreeUdpPort();
    json inbound = Inbound(id, codec == "VP8" ? "VIDEO_CODEC_VP8" : "VIDEO_CODEC_H264", in_port);
    inbound["format"] = {{"width", 640}, {"height", 360}, {"fps_num", 25}, {"fps_den", 1}};
    ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "AddVideoInboundStreams",
                            {{"streams", json::array({inbound})}})),
              (std::vector<std::pair<std::string, std::string>>{{"AUDIO_ACTION_STATUS_SUCCESS", ""}}));
    ReorderingRelay relay(relay_port, in_port, 20);
    ASSERT_TRUE(relay.bound());
    Peer sender(kFfmpeg, FfmpegSender(codec, 640, 360, kFrames, relay_port));
    ASSERT_TRUE(sender.Finish(90s)) << sender.Output();
    json status;
    const auto pictures = [&] {
      const json listed = Streams();
      for (const auto& stream : listed["inbound_streams"])
        if (stream["session_id"] == id) status = stream["live_status"];
      return Count(status["pictures"]);
    };
    // The loopback legs may lose datagrams of peers starved on a busy host,
    // within a tenth of the pictures and of the packets.
    EXPECT_TRUE(orvex::testing::WaitUntil([&] { return pictures() >= kFrames * 0.9; }, 10s)) << status.dump();
    EXPECT_GE(relay.swapped(), 10) << status.dump();
    EXPECT_LT(Count(status["packets_lost"]), relay.swapped() / 2) << status.dump();
  }
}

// A listening stream serves each TCP connection on a thread of its own: two
// senders connected at once deliver into the one stream, and the pictures it
// completes into a stream of its own, one at a time (ThreadSanitizer judges
// the deliveries: scripts/sanitize thread), and every packet they send is
// taken.
TEST_F(VideoStreamsProcessTest, TwoConnectionsIntoOneListeningStreamAreTakenOneAtATime) {
  const int source_port = FreeUdpPort(), listen_port = orvex::testing::FreePort(SOCK_STREAM);
  const int onward_port = FreeUdpPort();
  const orvex::testing::HeldPort onward(onward_port, SOCK_DGRAM);  // takes what the onward stream sends
  json listening = Inbound(41, "VIDEO_CODEC_VP8", listen_port, "0.0.0.0");
  listening["source_address"]["transport_protocol"] = "TRANSPORT_PROTOCOL_TCP";
  listening["source_address"]["tcp_role"] = "TCP_ROLE_LISTEN";
  const std::vector<std::pair<std::string, std::string>> success = {{"AUDIO_ACTION_STATUS_SUCCESS", ""},
                                                                     {"AUDIO_ACTION_STATUS_SUCCESS", ""}};
  ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "AddVideoInboundStreams",
                          {{"streams", json::array({Inbound(40, "VIDEO_CODEC_VP8", source_port), listening})}})),
            success);
  json senders = json::array();
  for (const unsigned id : {42u, 43u}) {
    json sending = Outbound(id, "VIDEO_CODEC_VP8", 40, listen_port);
    sending["destination_addresses"][0]["transport_protocol"] = "TRANSPORT_PROTOCOL_TCP";
    sending["destination_addresses"][0]["tcp_role"] = "TCP_ROLE_CONNECT";
    senders.push_back(sending);
  }
  senders.push_back(Outbound(44, "VIDEO_CODEC_VP8", 41, onward_port));
  ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "AddVideoOutboundStreams", {{"streams", senders}})),
            (std::vector<std::pair<std::string, std::string>>(3, {"AUDIO_ACTION_STATUS_SUCCESS", ""})));
  ASSERT_EQ(engine_.WaitForLogCount("TcpInboundTransport: Accepted connection from", 2), 2u) << engine_.Log();

  Peer sender(kFfmpeg, FfmpegSender("VP8", 640, 360, 75, source_port));
  ASSERT_TRUE(sender.Finish(60s)) << sender.Output();
  json listed;
  const auto packets = [&](const char* list, unsigned id) {
    for (const auto& stream : listed[list])
      if (stream["session_id"] == id) return Count(stream["live_status"]["packets"]);
    return -1.0;
  };
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        listed = Streams();
        const double sent = packets("outbound_streams", 42) + packets("outbound_streams", 43);
        return sent > 0 && packets("inbound_streams", 41) == sent;
      },
      10s))
      << listed.dump();
}

TEST_F(VideoStreamsProcessTest, AVideoForwardingTranscodesH264ToVp8) {
  // Five pictures a second, so that decoding 1080p and encoding 720p keep up
  // on a loaded machine. A transcoder that falls behind drops pictures rather
  // than delaying the stream; on a starved host the leg is judged on what it
  // transcoded: every picture received is either transcoded or counted as
  // dropped, and every transcoded one reaches the receiver.
  constexpr int kFrames = 100;
  constexpr int kRate = 5;
  const int in_port = FreeUdpPort(), out_port = FreeUdpPort();
  const json forwarding = {
      {"session_id", 40},
      {"stream_name", "to the web"},
      {"kind", "PACKET_FORWARDING_KIND_VIDEO"},
      {"source_address", Address("127.0.0.1", in_port)},
      {"destination_addresses", json::array({Address("127.0.0.1", out_port)})},
      {"receive_video_codec", "VIDEO_CODEC_H264"},
      {"send_video_codec", "VIDEO_CODEC_VP8"},
      {"receive_video_format", {{"width", 1920}, {"height", 1080}, {"fps_num", kRate}, {"fps_den", 1}}},
      // No frame rate: the received one is sent.
      {"send_video_format", {{"width", 1280}, {"height", 720}, {"bitrate_kbps", 2000}}}};
  const json added = Call(engine_, "PacketForwardingService", "AddPacketForwardingStreams",
                          {{"user_data", 3}, {"packet_forwarding_streams", json::array({forwarding})}});
  ASSERT_EQ(added.value("status", json::array()), json::array({"AUDIO_ACTION_STATUS_SUCCESS"})) << added.dump();
  ASSERT_TRUE(engine_.WaitForLog("VideoStreams: packet forwarding 40 transcodes H.264 to VP8", 5s));

  const auto probed = Receive(false, "VP8", out_port, FfmpegSenderSpec("H264", 1920, 1080, kFrames, in_port, kRate));
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->codec, "vp8");
  EXPECT_EQ(probed->width, 1280);
  EXPECT_EQ(probed->height, 720);
  EXPECT_NEAR(probed->NearestRate(kRate), kRate, 0.2)
      << probed->rate << " " << probed->average_rate << " " << probed->timestamp_rate;

  const json listed = Call(engine_, "PacketForwardingService", "GetPacketForwardingStreams");
  bool found = false;
  for (const auto& stream : listed.value("packet_forwarding_streams", json::array())) {
    if (stream["session_id"] != 40) continue;
    found = true;
    const json& status = stream["video_status"];
    EXPECT_FALSE(status["passthrough"].get<bool>());
    EXPECT_NE(status["encoder"].get<std::string>().find("VP8"), std::string::npos) << status.dump();
    const double transcoded = Count(status["pictures_transcoded"]);
    EXPECT_NEAR(Count(status["pictures"]), kFrames, kFrames * 0.02) << status.dump();
    EXPECT_NEAR(transcoded + Count(status["pictures_dropped"]), Count(status["pictures"]), 2) << status.dump();
    EXPECT_GE(transcoded, kFrames / 2) << status.dump();
    EXPECT_NEAR(probed->frames, transcoded, 2) << status.dump();
    EXPECT_EQ(status["received_format"]["width"], 1920);
  }
  EXPECT_TRUE(found) << listed.dump();
  const json removed = Call(engine_, "PacketForwardingService", "RemovePacketForwardingStream",
                            {{"user_data", 1}, {"session_ids", {40}}});
  EXPECT_EQ(removed.value("status", json::array()), json::array({"AUDIO_ACTION_STATUS_SUCCESS"})) << removed.dump();
}

// A stream whose format gives one picture in years still sends each picture
// passed through to it whole and at once: a picture's packets are paced over
// at most 0.8 s, not over 0.8 of the format's frame interval.
TEST_F(VideoStreamsProcessTest, AFormatOfOnePictureInYearsStillSendsEachPictureWhole) {
  const int in_port = FreeUdpPort(), out_port = FreeUdpPort();
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<std::uint16_t>(out_port));
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const timeval wait{10, 0};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  json inbound = Inbound(40, "VIDEO_CODEC_H265", in_port);
  inbound["format"] = {{"width", 320}, {"height", 240}};
  ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "AddVideoInboundStreams",
                          {{"streams", json::array({inbound})}})),
            (std::vector<std::pair<std::string, std::string>>{{"AUDIO_ACTION_STATUS_SUCCESS", ""}}));
  json outbound = Outbound(41, "VIDEO_CODEC_H265", 40, out_port);
  outbound["format"] = {{"fps_num", 1}, {"fps_den", 4294967295u}};
  ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "AddVideoOutboundStreams",
                          {{"streams", json::array({outbound})}})),
            (std::vector<std::pair<std::string, std::string>>{{"AUDIO_ACTION_STATUS_SUCCESS", ""}}));
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return orvex::testing::UdpPortBound(in_port); }, 10s));

  // One IDR picture of 3000 bytes in one RTP packet: three fragments out.
  std::vector<std::uint8_t> packet = {0x80, 0x80 | 96, 0, 1, 0, 0, 0x0B, 0xB8, 0, 0, 0x12, 0x34, 19 << 1, 1};
  packet.resize(12 + 3000, 0x55);
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = at;
  to.sin_port = htons(static_cast<std::uint16_t>(in_port));
  ASSERT_EQ(::sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(packet.size()));
  std::vector<bool> markers;
  std::uint8_t datagram[2048];
  while (markers.size() < 3) {
    const ssize_t n = ::recv(receiver, datagram, sizeof datagram, 0);
    if (n < 12) break;
    markers.push_back((datagram[1] & 0x80) != 0);
  }
  ::close(sender);
  ::close(receiver);
  EXPECT_EQ(markers, (std::vector<bool>{false, false, true})) << Streams().dump();
}

TEST_F(VideoStreamsProcessTest, AddedStreamsComeBackAfterARestart) {
  const int ports[] = {FreeUdpPort(), FreeUdpPort(), FreeUdpPort(), FreeUdpPort(),
                       FreeUdpPort(), FreeUdpPort(), FreeUdpPort()};
  json later = Inbound(31, "VIDEO_CODEC_H264", ports[0]);
  later["provisioned_at"] = 1700000000123;
  later["payload_type"] = 98;
  const json earlier = Inbound(30, "VIDEO_CODEC_VP9", ports[1]);
  json sending = Outbound(35, "VIDEO_CODEC_VP8", 31, ports[2]);
  sending["format"] = {{"width", 640}, {"height", 360}, {"fps_num", 30}};
  ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "AddVideoInboundStreams",
                          {{"streams", json::array({later, earlier})}}))
                .size(),
            2u);
  ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "AddVideoOutboundStreams",
                          {{"streams", json::array({sending})}}))[0]
                .first,
            "AUDIO_ACTION_STATUS_SUCCESS");
  // A forwarding that transcodes runs in the video registry, not beside the
  // plain forwarders: it is in the configuration and saved all the same. The
  // listing's own figures a client sends with it are not taken as its state.
  const json transcoding = {{"session_id", 37},
                            {"stream_name", "transcoded 37"},
                            {"kind", "PACKET_FORWARDING_KIND_VIDEO"},
                            {"source_address", Address("127.0.0.1", ports[3])},
                            {"destination_addresses", json::array({Address("127.0.0.1", ports[4])})},
                            {"receive_video_codec", "VIDEO_CODEC_H264"},
                            {"send_video_codec", "VIDEO_CODEC_VP8"},
                            {"is_dead", true},
                            {"buffer_overflows", "99"}};
  const json plain = {{"session_id", 38},
                      {"stream_name", "plain 38"},
                      {"kind", "PACKET_FORWARDING_KIND_AUDIO"},
                      {"source_address", Address("127.0.0.1", ports[5])},
                      {"destination_addresses", json::array({Address("127.0.0.1", ports[6])})}};
  // An id names one forwarder, whichever registry runs it.
  json transcoding_as_38 = transcoding;
  transcoding_as_38["session_id"] = 38;
  json plain_as_37 = plain;
  plain_as_37["session_id"] = 37;
  plain_as_37["source_address"]["port"] = FreeUdpPort();
  // One that listens for its receiver on a port another program holds by
  // the time the engine starts again.
  const int listen_port = orvex::testing::FreePort(SOCK_STREAM);
  json listening = transcoding;
  listening["session_id"] = 39;
  listening["stream_name"] = "listening 39";
  listening["source_address"]["port"] = FreeUdpPort();
  listening["destination_addresses"] = json::array({{{"ip_address", ""},
                                                     {"port", listen_port},
                                                     {"transport_protocol", "TRANSPORT_PROTOCOL_TCP"},
                                                     {"tcp_role", "TCP_ROLE_LISTEN"}}});
  // And a plain one alike.
  const int plain_listen_port = orvex::testing::FreePort(SOCK_STREAM);
  json plain_listening = plain;
  plain_listening["session_id"] = 40;
  plain_listening["stream_name"] = "listening 40";
  plain_listening["source_address"]["port"] = FreeUdpPort();
  plain_listening["destination_addresses"] = listening["destination_addresses"];
  plain_listening["destination_addresses"][0]["port"] = plain_listen_port;
  ASSERT_EQ(Call(engine_, "PacketForwardingService", "AddPacketForwardingStreams",
                 {{"packet_forwarding_streams",
                   json::array({transcoding, plain, transcoding_as_38, plain_as_37, listening, plain_listening})}})
                .value("status", json::array()),
            json::array({"AUDIO_ACTION_STATUS_SUCCESS", "AUDIO_ACTION_STATUS_SUCCESS", "AUDIO_ACTION_STATUS_FAIL",
                         "AUDIO_ACTION_STATUS_FAIL", "AUDIO_ACTION_STATUS_SUCCESS", "AUDIO_ACTION_STATUS_SUCCESS"}));
  const auto forwarders = [&](const std::string& service, const std::string& method) {
    std::vector<unsigned> ids;
    for (const auto& stream : Call(engine_, service, method).value("packet_forwarding_streams", json::array()))
      ids.push_back(stream["session_id"].get<unsigned>());
    return ids;
  };
  EXPECT_EQ(forwarders("PacketForwardingService", "GetPacketForwardingStreams"), (std::vector<unsigned>{38, 40, 37, 39}));
  EXPECT_EQ(forwarders("SystemService", "GetFullConfiguration"), (std::vector<unsigned>{38, 40, 37, 39}));
  for (const auto& [service, method] : {std::pair{"PacketForwardingService", "GetPacketForwardingStreams"},
                                        std::pair{"SystemService", "GetFullConfiguration"}})
    for (const auto& stream : Call(engine_, service, method).value("packet_forwarding_streams", json::array())) {
      EXPECT_FALSE(stream.value("is_dead", false)) << method << " " << stream.dump();
      EXPECT_EQ(Count(stream.value("buffer_overflows", json("0"))), 0) << method << " " << stream.dump();
    }
  // Saved once the change has been written.
  const auto stored = [&] {
    std::ifstream in(engine_.data().file("default.config.json"));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("1700000000123") != std::string::npos && text.find("out 35") != std::string::npos &&
           text.find("transcoded 37") != std::string::npos && text.find("listening 39") != std::string::npos &&
           text.find("listening 40") != std::string::npos;
  };
  ASSERT_TRUE(orvex::testing::WaitUntil(stored, 20s));
  const auto definitions = [](json listed) {
    for (auto& list : {"inbound_streams", "outbound_streams"})
      for (auto& stream : listed[list]) {
        EXPECT_TRUE(stream.contains("live_status"));
        stream.erase("live_status");
        if (stream.contains("destination_addresses"))
          for (auto& destination : stream["destination_addresses"]) destination.erase("live_status");
        if (stream.contains("source_address")) stream["source_address"].erase("live_status");
      }
    return listed;
  };
  const json before = definitions(Streams());
  ASSERT_EQ(before["inbound_streams"].size(), 2u);
  EXPECT_EQ(before["inbound_streams"][0]["session_id"], 30);
  EXPECT_EQ(before["inbound_streams"][1]["session_id"], 31);

  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  const orvex::testing::HeldPort taken(listen_port);
  ASSERT_TRUE(taken.held());
  const orvex::testing::HeldPort plain_taken(plain_listen_port);
  ASSERT_TRUE(plain_taken.held());
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("video transcoding 39 did not start: 0.0.0.0:" + std::to_string(listen_port) +
                                 "/TCP is in use"))
      << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("refusing stream 40, 0.0.0.0:" + std::to_string(plain_listen_port) +
                                 "/TCP is in use"))
      << engine_.Log();
  // Both stay in the stored configuration for the next start.
  EXPECT_TRUE(engine_.WaitForLog("2 stored entries could not be restored (packet forwarder 40, packet forwarder 39)"))
      << engine_.Log();
  const json after = definitions(Streams());
  EXPECT_EQ(after, before);
  EXPECT_EQ(after["inbound_streams"][1]["provisioned_at"], "1700000000123");
  EXPECT_EQ(after["inbound_streams"][1]["payload_type"], 98);
  EXPECT_EQ(forwarders("PacketForwardingService", "GetPacketForwardingStreams"), (std::vector<unsigned>{38, 37}));
  EXPECT_EQ(engine_.LogThroughMarker().find("Could not restore every saved video stream"), std::string::npos);
}

TEST_F(VideoStreamsProcessTest, ConfigurationsCarryAndApplyVideoStreams) {
  const int in_port = FreeUdpPort(), out_port = FreeUdpPort();
  ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "AddVideoInboundStreams",
                          {{"streams", json::array({Inbound(51, "VIDEO_CODEC_VP8", in_port)})}}))[0]
                .first,
            "AUDIO_ACTION_STATUS_SUCCESS");
  ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "AddVideoOutboundStreams",
                          {{"streams", json::array({Outbound(52, "VIDEO_CODEC_VP8", 51, out_port)})}}))[0]
                .first,
            "AUDIO_ACTION_STATUS_SUCCESS");
  const json running = Call(engine_, "SystemService", "GetFullConfiguration", {{"user_data", 1}});
  ASSERT_EQ(running["video_inbound_streams"].size(), 1u) << running.dump();
  EXPECT_EQ(running["video_inbound_streams"][0]["session_id"], 51);
  EXPECT_FALSE(running["video_inbound_streams"][0].contains("live_status"));
  ASSERT_EQ(running["video_outbound_streams"].size(), 1u);

  // A change: the inbound stream provisioned anew, the outbound stream gone.
  json changed_inbound = running["video_inbound_streams"][0];
  changed_inbound["provisioned_at"] = 99;
  const json applied = Call(engine_, "SystemService", "ApplyConfigurationChanges",
                            {{"user_data", 2},
                             {"configuration", {{"video_inbound_streams", json::array({changed_inbound})}}},
                             {"replace_party_line_members", false}});
  EXPECT_EQ(applied["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << applied.dump();
  json listed = Streams();
  ASSERT_EQ(listed["inbound_streams"].size(), 1u);
  EXPECT_EQ(listed["inbound_streams"][0]["provisioned_at"], "99");
  EXPECT_TRUE(listed["outbound_streams"].empty());

  // A full configuration replaces them.
  const json full = Call(engine_, "SystemService", "FullConfiguration",
                         {{"user_data", 3},
                          {"configuration_name", "video"},
                          {"video_inbound_streams", json::array({Inbound(53, "VIDEO_CODEC_H264", FreeUdpPort())})},
                          {"video_outbound_streams", json::array({Outbound(54, "VIDEO_CODEC_H264", 53, out_port)})}});
  EXPECT_EQ(full["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << full.dump();
  listed = Streams();
  ASSERT_EQ(listed["inbound_streams"].size(), 1u);
  EXPECT_EQ(listed["inbound_streams"][0]["session_id"], 53);
  ASSERT_EQ(listed["outbound_streams"].size(), 1u);
  EXPECT_EQ(listed["outbound_streams"][0]["session_id"], 54);
}

// A configuration bringing a video stream the service would refuse, or more
// streams than the core runs, is refused before anything changes, whether
// applied as changes or as a whole: the stream it was to replace was stopped
// first and the call failed with it gone, from the running and the stored
// configuration alike.
TEST_F(VideoStreamsProcessTest, ARefusedConfigurationLeavesTheRunningVideoStreams) {
  const int in_port = FreeUdpPort(), out_port = FreeUdpPort();
  const json inbound = Inbound(55, "VIDEO_CODEC_VP8", in_port);
  json outbound = Outbound(56, "VIDEO_CODEC_VP8", 55, out_port);
  outbound["destination_addresses"][0]["security"] = {{"encryption", "STREAM_ENCRYPTION_AES256"},
                                                       {"passphrase", "a long passphrase"}};
  const json kept = Call(engine_, "SystemService", "FullConfiguration",
                         {{"user_data", 1},
                          {"video_inbound_streams", json::array({inbound})},
                          {"video_outbound_streams", json::array({outbound})}});
  ASSERT_EQ(kept["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << kept.dump();
  const auto with = [](json stream, const char* field, const json& value) {
    stream[field] = value;
    return stream;
  };
  json crowd = json::array();
  for (unsigned id = 1000; id < 1257; ++id) crowd.push_back(Inbound(id, "VIDEO_CODEC_VP8", in_port));
  json uncompressed = json::array({inbound});
  for (unsigned id = 1300; id < 1306; ++id)
    uncompressed.push_back(LargestRawPictures(Inbound(id, "", in_port, "127.0.1." + std::to_string(id - 1299))));
  const struct {
    const char* name;
    json inbound, outbound;
    std::string problem;
  } rows[] = {
      {"payload type past 7 bits", json::array({inbound}), json::array({with(outbound, "payload_type", 200)}),
       "video_outbound_streams[0]: an RTP payload type is at most 127"},
      {"outbound without a source", json::array({inbound}),
       json::array({with(outbound, "source", {{"kind", "VIDEO_SOURCE_UNKNOWN"}})}),
       "video_outbound_streams[0]: a video outbound stream needs a source"},
      {"inbound picture too large", json::array({with(inbound, "format", {{"width", 9000}, {"height", 720}})}),
       json::array({outbound}), "video_inbound_streams[0]: video is limited to 8192 x 8192"},
      {"inbound without a codec", json::array({with(inbound, "codec", "VIDEO_CODEC_UNKNOWN")}), json::array(),
       "video_inbound_streams[0]: no video codec set"},
      {"more inbound streams than the core runs", crowd, json::array({outbound}),
       "video streams: this core runs at most 256 video inbound streams"},
      {"more uncompressed pictures than the core holds", uncompressed, json::array({outbound}),
       "video streams: this core holds at most 1024 MiB of uncompressed video pictures for its streams"},
  };
  for (const auto& row : rows) {
    for (const char* method : {"ApplyConfigurationChanges", "FullConfiguration"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + method);
      const json configuration = {{"video_inbound_streams", row.inbound}, {"video_outbound_streams", row.outbound}};
      const bool whole = std::string(method) == "FullConfiguration";
      json request = whole ? configuration : json{{"configuration", configuration}};
      request["user_data"] = 2;
      const json refused = Call(engine_, "SystemService", method, request);
      EXPECT_EQ(refused["status"], "SYSTEM_ACTION_STATUS_INVALID") << refused.dump();
      EXPECT_TRUE(engine_.WaitForLog(std::string(whole ? "SystemService::FullConfiguration" : method) + ": refused, " +
                                     row.problem))
          << engine_.Log();
      const json listed = Streams();
      ASSERT_EQ(listed["inbound_streams"].size(), 1u) << listed.dump();
      EXPECT_EQ(listed["inbound_streams"][0]["session_id"], 55);
      ASSERT_EQ(listed["outbound_streams"].size(), 1u) << listed.dump();
      EXPECT_EQ(listed["outbound_streams"][0]["session_id"], 56);
      EXPECT_EQ(listed["outbound_streams"][0]["payload_type"], 0);
      const json stored = Call(engine_, "SystemService", "GetFullConfiguration", {{"user_data", 3}});
      EXPECT_EQ(stored["video_inbound_streams"].size(), 1u) << stored.dump();
      EXPECT_EQ(stored["video_outbound_streams"].size(), 1u) << stored.dump();
    }
  }
  // The configuration read back, its passphrase redacted, applies again: the
  // secret is judged as it is applied, taken back from the running stream.
  const json read = Call(engine_, "SystemService", "GetFullConfiguration", {{"user_data", 4}});
  ASSERT_EQ(read["video_outbound_streams"].size(), 1u) << read.dump();
  EXPECT_EQ(read["video_outbound_streams"][0]["destination_addresses"][0]["security"]["passphrase"], "");
  for (const char* method : {"ApplyConfigurationChanges", "FullConfiguration"}) {
    SCOPED_TRACE(method);
    const json configuration = {{"video_inbound_streams", read["video_inbound_streams"]},
                                {"video_outbound_streams", read["video_outbound_streams"]}};
    json request = std::string(method) == "FullConfiguration" ? configuration : json{{"configuration", configuration}};
    request["user_data"] = 5;
    const json applied = Call(engine_, "SystemService", method, request);
    EXPECT_EQ(applied["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << applied.dump();
    EXPECT_EQ(Streams()["outbound_streams"].size(), 1u);
  }
}

// An outbound stream names its source by id: the inbound stream a client
// removed and added again under that id feeds it again, and once removed the
// stream no longer shows its pictures passed through.
TEST_F(VideoStreamsProcessTest, AnInboundStreamAddedAgainFeedsTheOutboundStreamsOfItsId) {
  const int in_port = FreeUdpPort(), out_port = FreeUdpPort();
  const json inbound = Inbound(71, "VIDEO_CODEC_VP8", in_port);
  const auto add_inbound = [&] {
    return Outcomes(Call(engine_, "VideoStreamService", "AddVideoInboundStreams", {{"streams", json::array({inbound})}}));
  };
  const std::vector<std::pair<std::string, std::string>> success = {{"AUDIO_ACTION_STATUS_SUCCESS", ""}};
  ASSERT_EQ(add_inbound(), success);
  ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "AddVideoOutboundStreams",
                          {{"streams", json::array({Outbound(72, "VIDEO_CODEC_VP8", 71, out_port)})}})),
            success);
  ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "RemoveVideoInboundStreams", {{"session_ids", {71}}})),
            success);
  ASSERT_EQ(add_inbound(), success);

  Peer sender(kFfmpeg, FfmpegSender("VP8", 320, 180, 25, in_port));
  EXPECT_TRUE(sender.Finish(60s)) << sender.Output();
  const auto pictures = [&](const char* list, unsigned id) {
    const json listed = Streams();
    for (const auto& stream : listed[list])
      if (stream["session_id"] == id) return Count(stream["live_status"]["pictures"]);
    return -1.0;
  };
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return pictures("inbound_streams", 71) > 0; }, 10s)) << Streams().dump();
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return pictures("outbound_streams", 72) > 0; }, 10s))
      << Streams().dump();
  // Removed again, the source no longer shows as passed through to the stream.
  const auto passthrough = [&] {
    const json listed = Streams();
    for (const auto& stream : listed["outbound_streams"])
      if (stream["session_id"] == 72) return stream["live_status"].value("passthrough", false);
    return false;
  };
  EXPECT_TRUE(passthrough()) << Streams().dump();
  ASSERT_EQ(Outcomes(Call(engine_, "VideoStreamService", "RemoveVideoInboundStreams", {{"session_ids", {71}}})),
            success);
  EXPECT_FALSE(passthrough()) << Streams().dump();
}

// Each video stream and each recording holds a thread of its own, and an
// uncompressed stream its whole pictures: one request asking for more than
// the engine runs or holds gets the rest refused with the bound (inbound
// streams here all on one port, from sources of their own). Outbound
// streams and recordings may start before their source; those whose source
// never ran leave no channel (nor its thread) behind when they go.
TEST_F(VideoStreamsProcessTest, StreamsAndRecordingsAreBoundedAndLeaveNoChannelOfAnAbsentSource) {
  const int port = FreeUdpPort();
  const struct {
    const char* service;
    const char* add;
    const char* list;
    const char* remove;
    unsigned most;
    std::string refusal;
    std::function<json(unsigned id)> record;
  } rows[] = {
      {"VideoStreamService", "AddVideoInboundStreams", "streams", "RemoveVideoInboundStreams", 256,
       "this core runs at most 256 video inbound streams",
       [&](unsigned id) {
         return Inbound(id, "VIDEO_CODEC_VP8", port,
                        "127.0." + std::to_string(id / 200 + 1) + "." + std::to_string(id % 200 + 1));
       }},
      {"VideoStreamService", "AddVideoOutboundStreams", "streams", "RemoveVideoOutboundStreams", 256,
       "this core runs at most 256 video outbound streams",
       [&](unsigned id) {
         json stream = Outbound(id, "VIDEO_CODEC_VP8", 0, port);
         stream["source"] = {{"kind", "VIDEO_SOURCE_FILE"}, {"session_id", id}};
         return stream;
       }},
      {"VideoStreamService", "AddVideoInboundStreams", "streams", "RemoveVideoInboundStreams", 5,
       "this core holds at most 1024 MiB of uncompressed video pictures for its streams",
       [&](unsigned id) {
         return LargestRawPictures(Inbound(id, "", port, "127.0.1." + std::to_string(id % 200 + 1)));
       }},
      {"VideoStreamService", "AddVideoOutboundStreams", "streams", "RemoveVideoOutboundStreams", 5,
       "this core holds at most 1024 MiB of uncompressed video pictures for its streams",
       [&](unsigned id) {
         json stream = LargestRawPictures(Outbound(id, "", 0, port));
         stream["source"] = {{"kind", "VIDEO_SOURCE_FILE"}, {"session_id", id}};
         return stream;
       }},
      {"VideoRecordingService", "AddVideoRecordings", "recordings", "RemoveVideoRecordings", 64,
       "this core runs at most 64 video recordings",
       [](unsigned id) {
         return json{{"session_id", id},
                     {"recording_name", "never " + std::to_string(id)},
                     {"source", {{"kind", "VIDEO_SOURCE_FILE"}, {"session_id", id}}},
                     {"container", "VIDEO_RECORDING_CONTAINER_MKV"}};
       }},
  };
  unsigned first = 900;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.refusal);
    const std::size_t before = orvex::testing::CountThreadsNamed(engine_.pid(), "video-channel");
    const unsigned asked = row.most + 2;
    json records = json::array(), ids = json::array();
    for (unsigned id = first; id < first + asked; ++id) {
      records.push_back(row.record(id));
      ids.push_back(id);
    }
    first += asked;
    const json added = Call(engine_, row.service, row.add, {{row.list, records}});
    ASSERT_EQ(added["status"].size(), asked) << added.dump();
    EXPECT_EQ(added["status"][row.most - 1], "AUDIO_ACTION_STATUS_SUCCESS") << added["errors"][row.most - 1];
    for (unsigned i : {row.most, row.most + 1}) {
      EXPECT_EQ(added["status"][i], "AUDIO_ACTION_STATUS_INVALID");
      EXPECT_EQ(added["errors"][i], row.refusal);
    }
    EXPECT_EQ(Call(engine_, row.service, row.remove, {{"session_ids", ids}})["status"][row.most - 1],
              "AUDIO_ACTION_STATUS_SUCCESS");
    EXPECT_EQ(orvex::testing::WaitThreadsNamed(engine_.pid(), "video-channel", before), before)
        << "channel threads after the streams or recordings were added and removed";
  }
}

// A configuration naming one session id twice, in its inbound streams and in
// its recordings, runs the later record of each, whenever it is applied.
TEST_F(VideoStreamsProcessTest, AConfigurationNamingAnIdTwiceRunsTheLaterRecord) {
  json earlier = Inbound(81, "VIDEO_CODEC_VP8", FreeUdpPort());
  json later = Inbound(81, "VIDEO_CODEC_VP8", FreeUdpPort());
  later["stream_name"] = "later 81";
  const auto recording = [](const char* name) {
    return json{{"session_id", 82},
                {"recording_name", name},
                {"source", {{"kind", "VIDEO_SOURCE_INBOUND_STREAM"}, {"session_id", 81}}},
                {"container", "VIDEO_RECORDING_CONTAINER_MKV"}};
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const json applied =
        Call(engine_, "SystemService", "ApplyConfigurationChanges",
             {{"user_data", round},
              {"configuration",
               {{"video_inbound_streams", json::array({earlier, later})},
                {"video_recordings", json::array({recording("earlier"), recording("later")})}}},
              {"replace_party_line_members", false}});
    EXPECT_EQ(applied["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << applied.dump();
    const json listed = Streams();
    ASSERT_EQ(listed["inbound_streams"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["inbound_streams"][0]["stream_name"], "later 81");
    EXPECT_EQ(listed["inbound_streams"][0]["source_address"]["port"], later["source_address"]["port"]);
    const json recordings = Call(engine_, "VideoRecordingService", "GetVideoRecordings");
    ASSERT_EQ(recordings.value("recordings", json::array()).size(), 1u) << recordings.dump();
    EXPECT_EQ(recordings["recordings"][0]["recording_name"], "later") << recordings.dump();
  }
}

// The codec list with and without the OpenH264 library, and the same list in
// the server information.
TEST(VideoCodecsProcessTest, EveryCodecIsListedWithWhyItIsUnavailable) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  const auto library = orvex::testing::RunShellCommand(std::string("readlink -f ") + kOpenH264);
  const std::string real = library.out.substr(0, library.out.find('\n'));
  if (library.code != 0 || real.empty()) GTEST_SKIP() << "no OpenH264 library here";
  // In a mount namespace of its own, with the library covered by an empty file.
  RunningEngine hidden("", "",
                       {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind /dev/null " + real + " && exec \"$@\"",
                        "sh"});
  if (!hidden.WaitAudioStarted(30s)) GTEST_SKIP() << "no private mount namespace here: " << hidden.Log();
  RunningEngine plain;
  ASSERT_TRUE(plain.WaitAudioStarted()) << plain.Log();

  for (RunningEngine* engine : {&hidden, &plain}) {
    const bool without = engine == &hidden;
    SCOPED_TRACE(without ? "without OpenH264" : "with OpenH264");
    const json codecs = Call(*engine, "VideoStreamService", "GetVideoCodecCapabilities")["codecs"];
    const std::vector<std::string> names = {"VIDEO_CODEC_VC2", "VIDEO_CODEC_H264", "VIDEO_CODEC_H265",
                                            "VIDEO_CODEC_ST2110_20_RAW", "VIDEO_CODEC_VP8", "VIDEO_CODEC_VP9",
                                            "VIDEO_CODEC_AV1"};
    ASSERT_EQ(codecs.size(), names.size()) << codecs.dump();
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(codecs[i]["codec"], names[i]);
    const json& h264 = codecs[1];
    EXPECT_EQ(h264["can_decode"], !without);
    EXPECT_EQ(h264["can_encode"], !without);
    if (without) {
      EXPECT_NE(h264["unavailable_reason"].get<std::string>().find("OpenH264"), std::string::npos) << h264.dump();
      EXPECT_EQ(h264["backend"], "");
    } else {
      EXPECT_EQ(h264["unavailable_reason"], "");
      EXPECT_NE(h264["backend"].get<std::string>().find("OpenH264"), std::string::npos);
    }
    // H.265 is never available here, and says so.
    EXPECT_FALSE(codecs[2]["can_decode"].get<bool>());
    EXPECT_FALSE(codecs[2]["unavailable_reason"].get<std::string>().empty());
    EXPECT_TRUE(codecs[4]["can_encode"].get<bool>());
    const json info = Call(*engine, "SystemService", "GetServerInfo");
    EXPECT_EQ(info["media_capabilities"]["video_codecs"], codecs);
  }
}

}  // namespace video_streams_process_test
