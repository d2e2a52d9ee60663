// Multicast video through the running engine in a network namespace of its
// own: GStreamer in the neighbouring namespace sends VP8 to a group, which the
// engine's inbound stream joins on its audio interface (the stream names
// none); an outbound stream of that channel sends to another group, announced
// over SAP, from which GStreamer records what ffprobe then judges; and two
// inbound streams of the group that each name its one sender take the
// packets of the sender they name and none of another's.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace video_streams_namespace_test {

using nlohmann::json;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

// Separate groups keep what the engine sends from coming back as input to its own inbound stream.
constexpr const char* kReceiveGroup = "239.77.1.1";
constexpr const char* kSendGroup = "239.77.2.2";
constexpr int kFrames = 50;

// Each call is one run of the Python client over the engine's socket file. A failing run records a
// failed expectation and yields an empty object, so the caller's comparison fails as well; output
// that is not JSON gives a discarded value instead of an exception.
json Call(RunningEngine& engine, const std::string& service, const std::string& method, const json& request) {
  const auto result = PythonClient::Run("video/streams/video_streams_client.py",
                                        {engine.data().file("grpc.sock"), service, method, request.dump()});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  return result.code == 0 ? json::parse(result.out, nullptr, false) : json::object();
}

// The exit code is dropped: a command that fails without printing the text sought just counts as
// not found, and the polling goes on until its time is up.
std::string Shell(const std::string& command) {
  return orvex::testing::RunShellCommand(command, 60s).out;
}

TEST(VideoStreamsNamespaceTest, MulticastInAndOutOnTheAudioInterface) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << "needs network namespaces: " << namespaces.WhyNot();
  ASSERT_EQ(PythonClient::Prepare(), "");
  // The engine runs in the second namespace, and the GStreamer processes run in the first, so the
  // packets cross the link between the two.
  RunningEngine engine(std::string("audio_interface_address = ") + NetworkNamespacePair::kB + "\n", namespaces.NameB());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const int in_port = orvex::testing::FreePort(SOCK_DGRAM), out_port = orvex::testing::FreePort(SOCK_DGRAM);

  // The rate's denominator is left out and so reads as 0, which the conversion to Format turns
  // into 1: 25 pictures a second.
  const json inbound = {{"session_id", 61},
                        {"source_address", {{"ip_address", kReceiveGroup}, {"port", in_port}}},
                        {"codec", "VIDEO_CODEC_VP8"},
                        {"format", {{"fps_num", 25}}}};
  // The source is session 61, the inbound stream above, and the codec is the same on both sides.
  const json outbound = {
      {"session_id", 62},
      {"destination_addresses",
       json::array({{{"ip_address", kSendGroup}, {"port", out_port},
                     {"destination_interface_address", NetworkNamespacePair::kB}}})},
      {"codec", "VIDEO_CODEC_VP8"},
      {"format", {{"fps_num", 25}}},
      {"source", {{"kind", "VIDEO_SOURCE_INBOUND_STREAM"}, {"session_id", 61}}}};
  ASSERT_EQ(Call(engine, "VideoStreamService", "AddVideoInboundStreams", {{"streams", json::array({inbound})}})["status"],
            json::array({"AUDIO_ACTION_STATUS_SUCCESS"}));
  ASSERT_EQ(Call(engine, "VideoStreamService", "AddVideoOutboundStreams", {{"streams", json::array({outbound})}})["status"],
            json::array({"AUDIO_ACTION_STATUS_SUCCESS"}));
  // The group is joined on the audio interface.
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return Shell("ip -n " + namespaces.NameB() + " maddr show dev " + NetworkNamespacePair::kLinkB)
                       .find(kReceiveGroup) != std::string::npos; },
      5s));

  // The multicast sender is announced with the payload type it sends.
  const auto announced = [&] {
    const json mine = Call(engine, "SdpService", "GetMySdpRecords", json::object());
    // A record is base64 text; its NUL bytes are dropped after decoding so that the rest can be
    // searched as a string.
    for (const auto& record : mine.value("sdp_records", json::array())) {
      const std::string text =
          orvex::testing::RunShellCommand("echo " + record.get<std::string>() + " | base64 -d | tr -d '\\000'").out;
      // Both lines must stand in the same record. The port ties it to this stream, and payload
      // type 100 is also what the receiver's caps below expect.
      if (text.find("m=video " + std::to_string(out_port) + " RTP/AVP 100") != std::string::npos &&
          text.find("a=rtpmap:100 VP8/90000") != std::string::npos)
        return true;
    }
    return false;
  };
  // Not an assertion that ends the test: the media path below is still judged when the
  // announcement is missing.
  EXPECT_TRUE(orvex::testing::WaitUntil(announced, 10s));

  orvex::testing::TempFolder folder;
  const std::string file = folder.file("group.webm");
  // With -e the later SIGINT becomes an end of stream, which lets webmmux finish the file before
  // the process exits.
  orvex::testing::ChildProcess receiver(
      "/usr/sbin/ip",
      {"netns", "exec", namespaces.NameA(), "/usr/bin/gst-launch-1.0", "-q", "-e", "udpsrc",
       "address=" + std::string(kSendGroup), "port=" + std::to_string(out_port),
       "multicast-iface=" + std::string(NetworkNamespacePair::kLinkA),
       "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,payload=100", "!", "rtpjitterbuffer",
       "latency=200", "!", "rtpvp8depay", "!", "webmmux", "!", "filesink", "location=" + file});
  // The receiver must have joined before anything is sent. Otherwise it would miss the opening
  // keyframe, without which VP8 pictures cannot be decoded.
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return Shell("ip -n " + namespaces.NameA() + " maddr show dev " + NetworkNamespacePair::kLinkA)
                       .find(kSendGroup) != std::string::npos; },
      10s));
  // A live source paces the pictures, so 50 at 25 a second take about 2 s, and the command returns
  // once all are sent. A TTL of 1 is enough because the group stays on the link.
  const auto sent = orvex::testing::RunShellCommand(
      "ip netns exec " + namespaces.NameA() +
          " gst-launch-1.0 -q videotestsrc is-live=true num-buffers=" + std::to_string(kFrames) +
          " ! video/x-raw,width=320,height=240,framerate=25/1 ! vp8enc deadline=1 keyframe-max-dist=25 ! rtpvp8pay "
          "mtu=1200 ! udpsink host=" + kReceiveGroup + " port=" + std::to_string(in_port) +
          " multicast-iface=" + NetworkNamespacePair::kLinkA + " ttl-mc=1",
      60s);
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  // The last packets still have to pass the engine and the receiver's 200 ms jitter buffer after
  // the sender has exited.
  std::this_thread::sleep_for(700ms);
  receiver.Signal(SIGINT);
  // At most 400 rounds of 1 ms and 50 ms, about 20 s, so a receiver that does not end cannot hold
  // the test forever.
  for (int i = 0; i < 400 && !receiver.Wait(1ms); ++i) receiver.ReadFor(50ms);

  const json listed = Call(engine, "VideoStreamService", "GetVideoStreams", json::object());
  ASSERT_EQ(listed["inbound_streams"].size(), 1u);
  // Protobuf's JSON writes 64-bit counters as text, hence the comparison with "50". The engine's
  // count must be exact, unlike the recording's below.
  EXPECT_EQ(listed["inbound_streams"][0]["live_status"]["pictures"], std::to_string(kFrames)) << listed.dump();
  // With -count_frames the frames are decoded and counted, so the figure does not rest on what the
  // file's header says.
  const auto probed = orvex::testing::RunShellCommand(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,width,height,nb_read_frames "
      "-of default=noprint_wrappers=1 " + file, 60s);
  EXPECT_NE(probed.out.find("codec_name=vp8"), std::string::npos) << probed.out << probed.err;
  EXPECT_NE(probed.out.find("width=320"), std::string::npos) << probed.out;
  std::smatch m;
  // Must end the test on a mismatch: std::stoi below would throw on an empty match.
  ASSERT_TRUE(std::regex_search(probed.out, m, std::regex(R"(nb_read_frames=(\d+))"))) << probed.out;
  EXPECT_NEAR(std::stoi(m[1]), kFrames, 1) << probed.out;

  // A source that names the group's one sender takes that sender's pictures
  // and no other's: the neighbour sends from its first address, so the
  // stream that names its second receives nothing of the same packets.
  const int named_port = orvex::testing::FreePort(SOCK_DGRAM), other_port = orvex::testing::FreePort(SOCK_DGRAM);
  // The two streams share the group and differ in id, port and named sender; a port of its own
  // lets each be fed and counted apart.
  const auto from = [&](unsigned id, int port, const char* sender) {
    return json{{"session_id", id},
                {"source_address", {{"ip_address", kReceiveGroup}, {"port", port}, {"multicast_sender_ip", sender}}},
                {"codec", "VIDEO_CODEC_VP8"},
                {"format", {{"fps_num", 25}}}};
  };
  // The statuses answer the streams in the order of the request, one for each.
  ASSERT_EQ(Call(engine, "VideoStreamService", "AddVideoInboundStreams",
                 {{"streams", json::array({from(63, named_port, NetworkNamespacePair::kA1),
                                           from(64, other_port, NetworkNamespacePair::kA2)})}})["status"],
            json::array({"AUDIO_ACTION_STATUS_SUCCESS", "AUDIO_ACTION_STATUS_SUCCESS"}));
  constexpr int kFiltered = 10;
  // One branch of the tee named both. The queue gives the branch a thread of its own, so that one
  // sink waiting to start does not block the other.
  const auto sink = [&](int port) {
    return std::string(" both. ! queue ! udpsink host=") + kReceiveGroup + " port=" + std::to_string(port) +
           " multicast-iface=" + NetworkNamespacePair::kLinkA + " ttl-mc=1";
  };
  // One encoder and one payloader feed both branches, so the two ports get the same packets and
  // only the named sender can make the results differ.
  const auto sent_both = orvex::testing::RunShellCommand(
      "ip netns exec " + namespaces.NameA() + " gst-launch-1.0 -q videotestsrc is-live=true num-buffers=" +
          std::to_string(kFiltered) +
          " ! video/x-raw,width=160,height=120,framerate=25/1 ! vp8enc deadline=1 keyframe-max-dist=5 ! rtpvp8pay "
          "mtu=1200 ! tee name=both" + sink(named_port) + sink(other_port),
      60s);
  ASSERT_EQ(sent_both.code, 0) << sent_both.out << sent_both.err;
  // A stream not listed gives an empty object, so the wait on 63 below reads an empty string and
  // keeps polling.
  const auto live = [&](unsigned id) {
    const json streams = Call(engine, "VideoStreamService", "GetVideoStreams", json::object());
    for (const auto& stream : streams.value("inbound_streams", json::array()))
      if (stream["session_id"] == id) return stream["live_status"];
    return json::object();
  };
  // The named sender's packets are all in before the other stream is judged.
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] { return live(63).value("pictures", std::string()) == std::to_string(kFiltered); }, 10s))
      << live(63).dump();
  // Packets are counted here rather than pictures, since even a single one let through would show,
  // though it completed no picture.
  EXPECT_EQ(live(64).value("packets", std::string("0")), "0") << live(64).dump();
}

}  // namespace video_streams_namespace_test
