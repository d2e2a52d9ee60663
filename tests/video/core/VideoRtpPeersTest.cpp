// Our RTP video judged by independent peers on loopback: ffmpeg reading the
// stream from the description BuildVideoSdp writes, GStreamer's depayloaders
// and decoders, tshark's RTP dissector; and GStreamer's payloaders sending to
// our depacketizer and decoders.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <map>
#include <thread>

#include "support/TestPictures.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/LoopbackUdp.h"
#include "support/PcapFile.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/UdpPortBound.h"
#include "support/VideoPeers.h"
#include "support/WaitUntil.h"
#include "video/core/CodecRegistry.h"
#include "video/core/VideoDepacketizer.h"
#include "video/core/VideoPacketizer.h"
#include "video/core/VideoSdp.h"

namespace video_rtp_peers_test {

using namespace orvex::video;
using namespace std::chrono_literals;
using Packets = std::vector<VideoPacketizer::Packet>;

constexpr std::uint32_t kWidth = 320, kHeight = 240, kFrames = 30;
constexpr std::size_t kMaxPayload = 1200;
// One full-size luma plane and two quarter-size chroma planes, 115200 bytes for 320x240.
constexpr std::size_t kFrameBytes = kWidth * kHeight * 3 / 2;

// Serves both as the RTP encoding name in the GStreamer caps and as the test name suffix, where
// gtest accepts no dot; hence H264 without one. Any codec other than VP8 and VP9 falls through to
// H264.
const char* GstName(Codec codec) { return codec == Codec::kVp8 ? "VP8" : codec == Codec::kVp9 ? "VP9" : "H264"; }

// The encoders and the SDP both take their format from here, so the description always matches the
// stream. The 8-bit 4:2:0 layout is also what the peers are told to write and what ReadI420
// expects.
Format StreamFormat() {
  Format f;
  f.width = kWidth;
  f.height = kHeight;
  f.fps_num = 30;
  f.fps_den = 1;
  f.sampling = Sampling::kYCbCr420;
  f.bit_depth = 8;
  f.bitrate_kbps = 1500;
  return f;
}

// Called once to feed an encoder and again by MeanPsnr with the same index, so the picture must
// depend on the index alone. Timestamps step by 90000 / 30 = 3000 ticks and start at 3000, not 0.
std::shared_ptr<Frame> Source(std::uint32_t i) {
  auto frame = orvex::testing::PatternFrame(kWidth, kHeight, Sampling::kYCbCr420, 8, i * 4);
  frame->timestamp = 3000 * (i + 1);
  return frame;
}

// Frames of an I420 file of kWidth x kHeight pictures.
std::vector<std::shared_ptr<Frame>> ReadI420(const std::string& path) {
  const std::string bytes = orvex::testing::ReadWholeFile(path);
  std::vector<std::shared_ptr<Frame>> frames;
  // A picture cut short at the end of the file is left out, as a peer stopped in mid-write could
  // leave one.
  for (std::size_t at = 0; at + kFrameBytes <= bytes.size(); at += kFrameBytes) {
    const auto* y = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    // Cb starts after 320 * 240 = 76800 luma bytes and Cr a quarter of that later, at 96000.
    // FrameFromI420 gets the strides without padding.
    frames.push_back(FrameFromI420(y, kWidth, y + kWidth * kHeight, kWidth / 2, y + kWidth * kHeight * 5 / 4,
                                   kWidth / 2, kWidth, kHeight));
  }
  return frames;
}

bool CodecUsable(Codec codec) { return CodecRegistry::Instance().Capability(codec).can_encode; }

// Our encoder's pictures of the test frames, cut into packets.
Packets OurPackets(Codec codec, std::size_t* pictures = nullptr) {
  std::string error;
  auto encoder = CodecRegistry::Instance().CreateEncoder(codec, StreamFormat(), error);
  EXPECT_TRUE(encoder) << error;
  // Payload type 96 has to match the caps given to GStreamer, and kMaxPayload is the limit that
  // the tshark test measures.
  VideoPacketizer packetizer(codec, 96, 0x5EED, kMaxPayload);
  Packets packets;
  std::size_t count = 0;
  // EXPECT does not end the function, so the loop itself must guard against an encoder that could
  // not be created.
  for (std::uint32_t i = 0; encoder && i < kFrames; ++i) {
    std::vector<EncodedPicture> out;
    EXPECT_TRUE(encoder->Encode(*Source(i), out, error)) << error;
    for (const auto& picture : out) {
      EXPECT_TRUE(packetizer.Packetize(picture, picture.timestamp, packets));
      // Counts what the encoder really returned for the frames. It is not flushed at the end, so
      // pictures it held back would make the count differ from kFrames.
      ++count;
    }
  }
  if (pictures) *pictures = count;
  return packets;
}

// Owns one IPv4 datagram socket for its lifetime; the destructor closes it.
class UdpSender {
 public:
  UdpSender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~UdpSender() { ::close(fd_); }
  // Sends every packet to each port, a picture every frame period as a live
  // sender would (the peers read without a jitter buffer of their own).
  void Send(const Packets& packets, const std::vector<int>& ports) {
    for (const auto& p : packets) {
      for (const int port : ports) {
        const sockaddr_in to = orvex::testing::LoopbackAddress(port);
        ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      // The top bit of the second RTP byte is the marker, set on the last packet of a picture.
      // Packets of one picture therefore leave back to back, and 30 pictures take about one
      // second.
      if (p[1] & 0x80) std::this_thread::sleep_for(33ms);
    }
  }

 private:
  int fd_;
};

// Pairs pictures by position: a picture lost early shifts all later ones against their sources and
// pulls the mean down. No pictures at all give 0, which fails the callers' 30 dB limit instead of
// dividing by zero.
double MeanPsnr(const std::vector<std::shared_ptr<Frame>>& decoded, std::size_t first_source = 0) {
  double sum = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i) sum += orvex::testing::FramePsnr(*Source(first_source + i), *decoded[i]);
  return decoded.empty() ? 0 : sum / static_cast<double>(decoded.size());
}

class PeersReceiveOurs : public ::testing::TestWithParam<Codec> {};

TEST_P(PeersReceiveOurs, FfmpegFromTheSdpAndGStreamerDepayloaders) {
  const Codec codec = GetParam();
  if (!CodecUsable(codec)) GTEST_SKIP() << CodecRegistry::Instance().Capability(codec).unavailable_reason;
  // ffmpeg's VP9 depayloader reads an early draft's descriptor (no P bit, no
  // TL0PICIDX, scalability structures refused): only GStreamer judges VP9
  // over RTP; ffmpeg decodes our VP9 frames from a file below.
  const bool with_ffmpeg = codec != Codec::kVp9;
  std::size_t pictures = 0;
  const Packets packets = OurPackets(codec, &pictures);
  // The peers' frame counts below are only meaningful if each source frame became exactly one
  // picture.
  ASSERT_EQ(pictures, kFrames);

  orvex::testing::TempFolder folder;
  const std::string dir = folder.path().string();
  // RTP on an even port and RTCP on the one after, both inside the lease.
  const int leased = orvex::testing::FreePortBlock(3);
  ASSERT_NE(leased, 0);
  // Rounds up to an even number: a lease from 5001 to 5003 gives RTP on 5002 and RTCP on 5003, a
  // lease from 5000 gives 5000 and 5001. Three ports are thus enough in either case.
  const int ffmpeg_port = (leased + 1) & ~1;
  const int gst_port = orvex::testing::FreePort(SOCK_DGRAM);
  VideoSdpFields fields;
  fields.session_id = 1;
  fields.session_name = "peer test";
  fields.origin_address = "127.0.0.1";
  fields.address = "127.0.0.1";
  fields.port = static_cast<std::uint32_t>(ffmpeg_port);
  fields.codec = codec;
  fields.format = StreamFormat();
  fields.direction = "recvonly";
  const std::string sdp = BuildVideoSdp(fields);
  // Must be on disk before ffmpeg starts, since ffmpeg learns port, codec and payload type from
  // it.
  orvex::testing::WriteWholeFile(dir + "/stream.sdp", sdp);

  // For VP9 a trivial program takes ffmpeg's place, so that the object exists and the messages
  // below can still read its error output.
  orvex::testing::ChildProcess ffmpeg(
      with_ffmpeg ? "/usr/bin/ffmpeg" : "/bin/true", {"-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp",
                          // one decoding thread: frame threads would hold the last pictures back
                          "-threads", "1", "-analyzeduration", "300000", "-i",
                          dir + "/stream.sdp", "-fps_mode", "passthrough", "-frames:v", std::to_string(kFrames), "-f",
                          "rawvideo", "-pix_fmt", "yuv420p", "-y", dir + "/ffmpeg.yuv"});
  const std::string depay = codec == Codec::kVp8 ? "rtpvp8depay" : codec == Codec::kVp9 ? "rtpvp9depay" : "rtph264depay";
  const std::string dec = codec == Codec::kVp8 ? "vp8dec" : codec == Codec::kVp9 ? "vp9dec" : "avdec_h264";
  // GStreamer gets no SDP; the caps tell it what the stream is. With -e an interrupt becomes an
  // end of stream, which lets the file sink finish properly.
  orvex::testing::ChildProcess gst(
      "/usr/bin/gst-launch-1.0",
      {"-e", "udpsrc", "port=" + std::to_string(gst_port),
       std::string("caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=(string)") +
           GstName(codec) + ",payload=(int)96",
       "!", depay, "!", dec, "!", "videoconvert", "!", "video/x-raw,format=I420", "!", "filesink",
       "location=" + dir + "/gst.yuv"});
  std::vector<std::string> peers = {"gst"};
  std::vector<int> ports = {gst_port};
  if (with_ffmpeg) {
    peers.push_back("ffmpeg");
    ports.push_back(ffmpeg_port);
  }
  // UDP does not repeat what nobody received. Packets sent before a peer has bound its port would
  // be lost, and with them the key frame that later pictures depend on.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    return std::all_of(ports.begin(), ports.end(), [](int port) { return orvex::testing::UdpPortBound(port); });
  }, 10s)) << ffmpeg.err() << gst.err();
  UdpSender().Send(packets, ports);
  // ffmpeg ends after the last picture unless its decoder still holds some
  // back, which the end of the session flushes (an interrupt would wait for
  // its read of the stopped stream to time out); GStreamer writes each as it
  // is decoded.
  if (with_ffmpeg && !ffmpeg.Wait(3s)) {
    orvex::testing::SendRtcpBye(ffmpeg_port);
    if (!ffmpeg.Wait(5s)) {
      ffmpeg.Signal(SIGINT);
      EXPECT_TRUE(ffmpeg.Wait(15s)) << "ffmpeg still ran 5 s after an RTCP BYE and 15 s after an interrupt";
    }
  }
  // The result is deliberately unused: running out of time is not a failure here, the picture
  // counts below decide.
  orvex::testing::WaitUntil(
      [&] { return orvex::testing::ReadWholeFile(dir + "/gst.yuv").size() >= kFrames * kFrameBytes; }, 3s);
  gst.Signal(SIGINT);
  EXPECT_TRUE(gst.Wait(10s));

  for (const std::string& peer : peers) {
    const auto decoded = ReadI420(dir + "/" + peer + ".yuv");
    // One missing picture is tolerated, as a decoder may still hold the last one when it is
    // stopped. More pictures than were sent would mean duplicates.
    EXPECT_GE(decoded.size(), kFrames - 1) << peer << ": " << ffmpeg.err() << gst.err() << "\n" << sdp;
    EXPECT_LE(decoded.size(), kFrames) << peer;
    EXPECT_GT(MeanPsnr(decoded), 30.0) << peer;
  }
}

TEST_P(PeersReceiveOurs, TsharkSeesMarkersTimestampsAndSizes) {
  const Codec codec = GetParam();
  if (!CodecUsable(codec)) GTEST_SKIP() << CodecRegistry::Instance().Capability(codec).unavailable_reason;
  const Packets packets = OurPackets(codec);
  orvex::testing::TempFolder folder;
  const std::string pcap = folder.path().string() + "/ours.pcap";
  std::vector<orvex::testing::CapturedFrame> frames;
  std::int64_t t = 1'700'000'000'000'000'000;
  // No socket is involved: the packets are wrapped as UDP datagrams to port 5004 and stored with
  // rising capture times. The port must agree with the one tshark is told to dissect as RTP.
  for (const auto& p : packets) frames.push_back({orvex::testing::LoopbackUdpFrame(40000, 5004, p), t += 100'000});
  ASSERT_TRUE(orvex::testing::WritePcap(pcap, frames));
  const auto result = orvex::testing::RunShellCommand(
      "tshark -r " + orvex::testing::ShellQuoted(pcap) +
      " -d udp.port==5004,rtp -T fields -E separator=, -e rtp.seq -e rtp.timestamp -e rtp.marker -e udp.length");
  ASSERT_EQ(result.code, 0) << result.err;
  struct Row {
    unsigned seq;
    unsigned long timestamp;
    int marker;
    unsigned udp_length;
  };
  std::vector<Row> rows;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    Row r{};
    // The marker is read as text because tshark may print a boolean as 1 or as True. The scan
    // takes at most 7 characters, leaving room for the terminator.
    char marker[8] = {};
    if (std::sscanf(line.c_str(), "%u,%lu,%7[^,],%u", &r.seq, &r.timestamp, marker, &r.udp_length) == 4) {
      r.marker = std::string(marker) == "1" || std::string(marker) == "True";
      rows.push_back(r);
    }
  }
  // Lines that did not yield all four fields were skipped above, so a packet tshark could not read
  // as RTP shows up here as a missing row.
  ASSERT_EQ(rows.size(), packets.size()) << result.out;
  std::map<unsigned long, int> markers;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Numbering has to start at 0 and rise by one with every packet, across picture boundaries
    // too.
    EXPECT_EQ(rows[i].seq, i);
    // The UDP length includes its own 8-byte header and the 12-byte RTP header, so the largest
    // allowed value is 1220.
    EXPECT_LE(rows[i].udp_length - 8 - 12, kMaxPayload);
    // A picture ends where the next packet has another timestamp, or at the end of the capture.
    // The marker must be set there and nowhere else.
    const bool last_of_picture = i + 1 == rows.size() || rows[i + 1].timestamp != rows[i].timestamp;
    EXPECT_EQ(rows[i].marker == 1, last_of_picture) << "packet " << i;
    markers[rows[i].timestamp] += rows[i].marker;
  }
  EXPECT_EQ(markers.size(), kFrames) << "one timestamp a picture";
  for (const auto& [ts, count] : markers) EXPECT_EQ(count, 1) << ts;
}

// Our VP8 and VP9 frames in an IVF file, decoded by ffmpeg's own decoders.
TEST_P(PeersReceiveOurs, FfmpegDecodesOurFramesFromAFile) {
  const Codec codec = GetParam();
  if (codec == Codec::kH264) GTEST_SKIP() << "H.264 is judged over RTP above";
  std::string error;
  auto encoder = CodecRegistry::Instance().CreateEncoder(codec, StreamFormat(), error);
  ASSERT_TRUE(encoder) << error;
  std::string ivf = "DKIF";
  // Appends the low bytes of a number, least significant first, as IVF requires: put(320, 2)
  // writes 0x40 and then 0x01.
  auto put = [&ivf](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) ivf.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(0, 2);
  put(32, 2);
  ivf += codec == Codec::kVp8 ? "VP80" : "VP90";
  put(kWidth, 2);
  put(kHeight, 2);
  // The time base is 90000 over 1, so the RTP-style timestamps of the pictures can be written
  // below unchanged.
  put(90000, 4);
  put(1, 4);
  // The frame count goes out before anything is encoded and so relies on one picture for each
  // source frame.
  put(kFrames, 4);
  put(0, 4);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    std::vector<EncodedPicture> out;
    ASSERT_TRUE(encoder->Encode(*Source(i), out, error)) << error;
    for (const auto& picture : out) {
      // Each picture is preceded by its size in 4 bytes and its timestamp in 8; a wrong size would
      // make the reader lose its place for all that follow.
      put(picture.data.size(), 4);
      put(picture.timestamp, 8);
      ivf.append(picture.data.begin(), picture.data.end());
    }
  }
  orvex::testing::TempFolder folder;
  const std::string in = folder.path().string() + "/ours.ivf", out = folder.path().string() + "/ffmpeg.yuv";
  orvex::testing::WriteWholeFile(in, ivf);
  const auto result = orvex::testing::RunShellCommand(
      "ffmpeg -hide_banner -loglevel error -y -c:v " + std::string(codec == Codec::kVp8 ? "vp8" : "vp9") + " -i " +
      orvex::testing::ShellQuoted(in) + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
      orvex::testing::ShellQuoted(out), std::chrono::seconds(30));
  ASSERT_EQ(result.code, 0) << result.err;
  const auto decoded = ReadI420(out);
  EXPECT_EQ(decoded.size(), kFrames);
  EXPECT_GT(MeanPsnr(decoded), 30.0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PeersReceiveOurs, ::testing::Values(Codec::kVp8, Codec::kVp9, Codec::kH264),
                         [](const auto& info) { return GstName(info.param); });

// GStreamer encodes and sends; we receive, depacketize and decode, comparing
// with the raw frames it wrote beside.
class WeReceiveGStreamer : public ::testing::TestWithParam<Codec> {};

TEST_P(WeReceiveGStreamer, DepacketizedAndDecoded) {
  const Codec codec = GetParam();
  std::string error;
  auto decoder = CodecRegistry::Instance().CreateDecoder(codec, error);
  if (!decoder) GTEST_SKIP() << error;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Reading starts only after GStreamer has exited, so the socket buffer has to hold the whole
  // stream. 8 MiB is a request that the kernel may cap; an overflow would appear as lost packets
  // below.
  const int buffer = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. Binding before the
  // sender starts means no packet arrives too early.
  sockaddr_in address = orvex::testing::LoopbackAddress(0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  orvex::testing::TempFolder folder;
  const std::string source = folder.path().string() + "/source.yuv";
  std::vector<std::string> encode;
  if (codec == Codec::kVp8) encode = {"vp8enc", "deadline=1", "keyframe-max-dist=15", "!", "rtpvp8pay", "mtu=1200"};
  if (codec == Codec::kVp9) encode = {"vp9enc", "deadline=1", "cpu-used=8", "keyframe-max-dist=15", "!", "rtpvp9pay", "mtu=1200"};
  if (codec == Codec::kH264) {
    // Zero latency rules out reordered pictures, so decoded pictures line up with the sources by
    // index. The payloader settings repeat the parameter sets at key frames and bundle them into
    // aggregates, which the test wants to see handled.
    encode = {"x264enc", "tune=zerolatency", "key-int-max=15", "!", "video/x-h264,profile=constrained-baseline", "!",
              "rtph264pay", "aggregate-mode=zero-latency", "config-interval=-1", "mtu=1200"};
  }
  // The tee sends the same raw frames to the file and to the encoder. Each branch needs its own
  // queue, as otherwise one sink waiting for data could stall the other.
  std::vector<std::string> args = {"-q", "videotestsrc", "num-buffers=" + std::to_string(kFrames), "pattern=ball", "!",
                                   "video/x-raw,format=I420,width=320,height=240,framerate=30/1", "!", "tee", "name=t",
                                   "t.", "!", "queue", "!", "filesink", "location=" + source, "t.", "!", "queue", "!"};
  args.insert(args.end(), encode.begin(), encode.end());
  for (const char* a : {"!", "udpsink", "host=127.0.0.1"}) args.emplace_back(a);
  args.push_back("port=" + std::to_string(port));
  orvex::testing::ChildProcess gst("/usr/bin/gst-launch-1.0", args);
  ASSERT_TRUE(gst.Wait(30s)) << gst.err();

  // The depacketizer is given only a default format, so the picture width checked below has to
  // come from the stream.
  VideoDepacketizer depacketizer(codec, Format{});
  std::vector<std::shared_ptr<Frame>> decoded;
  std::size_t aggregates = 0;
  std::vector<std::uint8_t> packet(65536);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;  // GStreamer has finished: what is queued is all
    const ssize_t n = ::recv(fd, packet.data(), packet.size(), 0);
    // Skips errors and packets with nothing after the 12-byte RTP header; the next line relies on
    // this when it reads byte 12.
    if (n <= 12) continue;
    // The low five bits of the first payload byte are the NAL unit type, and 24 is STAP-A. This
    // only proves that the sender really used aggregates.
    if (codec == Codec::kH264 && (packet[12] & 0x1F) == 24) ++aggregates;
    EncodedPicture picture;
    // Push returns true once a picture is complete; until then there is nothing to decode and the
    // loop goes on to the next packet.
    if (!depacketizer.Push(packet.data(), static_cast<std::size_t>(n), picture)) continue;
    ASSERT_TRUE(decoder->Decode(picture, decoded, error)) << error;
  }
  ::close(fd);
  EXPECT_EQ(depacketizer.packets_lost(), 0u);
  EXPECT_EQ(depacketizer.pictures_dropped(), 0u);
  EXPECT_GE(depacketizer.pictures_completed(), kFrames - 1) << "the last picture may wait for a following one";
  if (codec == Codec::kH264) {
    EXPECT_GT(aggregates, 0u) << "parameter sets come as STAP-A";
  }
  const auto sources = ReadI420(source);
  ASSERT_EQ(sources.size(), kFrames);
  ASSERT_GE(decoded.size(), kFrames - 1);
  double sum = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    ASSERT_EQ(decoded[i]->width, kWidth);
    // Compared with the raw pictures GStreamer saved, not with Source(), because here GStreamer
    // made the content.
    sum += orvex::testing::FramePsnr(*sources[i], *decoded[i]);
  }
  EXPECT_GT(sum / static_cast<double>(decoded.size()), 30.0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, WeReceiveGStreamer, ::testing::Values(Codec::kVp8, Codec::kVp9, Codec::kH264),
                         [](const auto& info) { return GstName(info.param); });

}  // namespace video_rtp_peers_test
