// Packet forwarding in the running engine, driven by a python3-grpcio client:
// a GStreamer L24 sender as the source, GStreamer decoding the tone at one
// destination and a test socket finding every payload byte at another;
// status, counts and levels read back; the stream running again after a
// restart with its host name kept; a stream of 60 ms packets forwarded
// whole. RTCP on the RTP port is sent on unchanged by a stream that forwards
// at once, left out by one that buffers, and counted by neither. A silent
// source goes dead and revives;
// garbage datagrams and a refusing destination leave the other streams
// forwarding.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/TcpFramer.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/GstL24Receiver.h"
#include "support/LoopbackTcp.h"
#include "support/PythonClient.h"
#include "support/RtpPacket.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/ToneMeasure.h"
#include "support/UdpPacketCapture.h"
#include "support/WaitUntil.h"

namespace packet_forwarding_process_test {

using orvex::testing::FreePort;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::UdpPacketCapture;
using namespace std::chrono_literals;

constexpr const char* kGst = "/usr/bin/gst-launch-1.0";
constexpr const char* kSrtTool = "/usr/bin/srt-live-transmit";

// One stream's line of the client's "status".
struct Listed {
  std::string source;
  bool dead = false;
  std::uint64_t received = 0;
  std::int32_t buffer_ms = 0;
  std::map<int, std::uint64_t> sent;  // destination port -> packets sent
};

std::uint16_t SequenceOf(const std::vector<std::uint8_t>& p) { return static_cast<std::uint16_t>((p[2] << 8) | p[3]); }

std::vector<float> FirstChannelOfL24(const std::string& bytes, unsigned channels) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 3 * channels <= bytes.size(); i += 3 * channels)
    out.push_back(orvex::testing::L24Sample(reinterpret_cast<const std::uint8_t*>(bytes.data() + i)));
  return out;
}

void SendDatagram(int port, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// RTP packets of 1 ms (48 kHz, 2 channels L24) to the loopback port, one each
// millisecond until sending is cleared.
std::thread SendEveryMillisecond(int port, std::atomic<bool>& sending) {
  return std::thread([port, &sending] {
    auto next = std::chrono::steady_clock::now();
    for (std::uint16_t sequence = 0; sending.load(); ++sequence) {
      orvex::testing::RtpPacketFields fields;
      fields.sequence = sequence;
      fields.timestamp = 48u * sequence;
      SendDatagram(port, orvex::testing::MakeRtpPacket(fields, std::vector<std::uint8_t>(288, 1)));
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
}


// The first `count` bytes the first connection to the listener sends within
// the timeout (fewer when nothing came); the connection stays open in
// `connection` (-1 when none was made).
std::vector<std::uint8_t> FirstBytes(int listener, std::size_t count, std::chrono::milliseconds timeout,
                                     int& connection) {
  std::vector<std::uint8_t> first;
  connection = -1;
  const auto until = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    return static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
  };
  pollfd wait{listener, POLLIN, 0};
  if (::poll(&wait, 1, left()) != 1) return first;
  connection = ::accept(listener, nullptr, nullptr);
  if (connection < 0) return first;
  std::uint8_t bytes[64];
  while (first.size() < count) {
    pollfd readable{connection, POLLIN, 0};
    if (::poll(&readable, 1, left()) != 1) break;
    const ssize_t got = ::recv(connection, bytes, std::min(sizeof bytes, count - first.size()), 0);
    if (got <= 0) break;
    first.insert(first.end(), bytes, bytes + got);
  }
  return first;
}

class PacketForwardingProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PythonClient::Prepare(), "");
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  }

  std::string Client(const std::vector<std::string>& args) {
    const auto result = PythonClient::RunCommand("engine/packet_forwarding_client.py", engine_.data().file("grpc.sock"), args);
    EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
    return result.out;
  }

  std::map<std::uint32_t, Listed> Status() {
    std::map<std::uint32_t, Listed> listed;
    std::istringstream lines(Client({"status"}));
    std::string word;
    while (lines >> word) {
      if (word != "stream") continue;
      std::uint32_t id = 0;
      Listed entry;
      int dead = 0;
      std::uint64_t ignored = 0;
      lines >> id >> word >> entry.source >> word >> dead >> word >> entry.received >> word >> ignored >> word >>
          ignored >> word >> ignored >> word >> entry.buffer_ms;
      entry.dead = dead != 0;
      while (lines.peek() == ' ' && lines >> word && word == "dest") {
        int port = 0;
        std::uint64_t sent = 0;
        lines >> port >> word >> sent;
        entry.sent[port] = sent;
      }
      listed[id] = entry;
    }
    return listed;
  }

  RunningEngine engine_;
};

TEST_F(PacketForwardingProcessTest, GStreamerSourceToADecoderAndAByteForByteCopyAlsoAfterARestart) {
  struct stat st {};
  if (::stat(kGst, &st) != 0) GTEST_SKIP() << kGst << " is missing (gstreamer1.0-tools)";
  orvex::testing::TempFolder folder;
  const std::string raw = folder.file("decoded.s24be");
  const int decoder_port = FreePort(SOCK_DGRAM);
  orvex::testing::ChildProcess decoder(
      kGst, orvex::testing::GstL24ReceiverArgs(decoder_port, 50, raw));
  ASSERT_TRUE(decoder.WaitForStdout("New clock", 60s)) << decoder.out() << decoder.err();
  UdpPacketCapture copy;    // the forwarded packets
  UdpPacketCapture direct;  // what the sender sent, straight from it
  const int source_port = FreePort(SOCK_DGRAM);

  EXPECT_EQ(Client({"add", "61", "localhost", std::to_string(source_port),
                    "127.0.0.1:" + std::to_string(decoder_port) + ",127.0.0.1:" + std::to_string(copy.port())}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  orvex::testing::ChildProcess sender(
      kGst, {"-q", "audiotestsrc", "is-live=true", "samplesperbuffer=48", "freq=440", "volume=0.5", "!",
             "audio/x-raw,format=S24BE,rate=48000,channels=2,layout=interleaved", "!", "rtpL24pay", "pt=96",
             "min-ptime=1000000", "max-ptime=1000000", "!", "multiudpsink",
             "clients=127.0.0.1:" + std::to_string(source_port) + ",127.0.0.1:" + std::to_string(direct.port()),
             "sync=false", "async=false"});
  std::this_thread::sleep_for(3s);

  auto listed = Status();
  ASSERT_TRUE(listed.contains(61)) << engine_.Log();
  EXPECT_EQ(listed[61].source, "127.0.0.1") << "the listing shows the source resolved";
  EXPECT_FALSE(listed[61].dead);
  EXPECT_GT(listed[61].received, 1500u);
  EXPECT_GT(listed[61].sent[decoder_port], 1500u);
  EXPECT_GT(listed[61].sent[copy.port()], 1500u);
  // A 440 Hz sine at half scale: about -9 dBFS on both channels, live.
  const std::string levels = Client({"levels"});
  EXPECT_NE(levels.find("level 61 0 -9."), std::string::npos) << levels;
  EXPECT_NE(levels.find("level 61 1 -9."), std::string::npos) << levels;

  // Every forwarded packet is the one the sender sent, byte for byte.
  std::map<std::uint16_t, std::vector<std::uint8_t>> sent;
  for (auto& p : direct.packets())
    if (p.size() >= 12) sent[SequenceOf(p)] = std::move(p);
  std::size_t compared = 0;
  for (const auto& p : copy.packets()) {
    ASSERT_GE(p.size(), 12u);
    const auto it = sent.find(SequenceOf(p));
    if (it == sent.end()) continue;
    ASSERT_EQ(p, it->second) << "sequence " << SequenceOf(p);
    ++compared;
  }
  EXPECT_GT(compared, 1500u);

  decoder.Signal(SIGINT);
  ASSERT_TRUE(decoder.Wait(10s).has_value()) << decoder.err();
  const std::vector<float> left = FirstChannelOfL24(orvex::testing::ReadWholeFile(raw), 2);
  ASSERT_GT(left.size(), 48000u);
  EXPECT_NEAR(orvex::testing::ToneFrequency(left, left.size() - 48000, 48000, 48000), 440, 5);

  // The saved form keeps the host name; after a restart the stream runs again.
  std::this_thread::sleep_for(2500ms);  // a saved revision
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  std::ifstream stored_file(engine_.data().file("default.config.json"));
  const nlohmann::json stored = nlohmann::json::parse(stored_file, nullptr, false);
  ASSERT_TRUE(stored.contains("packetForwarders")) << stored.dump();
  ASSERT_EQ(stored["packetForwarders"].size(), 1u);
  EXPECT_EQ(stored["packetForwarders"][0]["source_address"]["address"], "localhost") << stored.dump();
  std::this_thread::sleep_for(2s);
  listed = Status();
  ASSERT_TRUE(listed.contains(61)) << engine_.Log();
  EXPECT_GT(listed[61].received, 500u);
  EXPECT_GT(listed[61].sent[copy.port()], 500u);
}

TEST_F(PacketForwardingProcessTest, ASilentSourceGoesDeadAndRevivesAndBadInputHarmsNoOtherStream) {
  UdpPacketCapture good, refused_copy;
  // A destination that refuses: nothing listens there, so ICMP answers each send.
  const int refusing = FreePort(SOCK_DGRAM);
  const int good_port = FreePort(SOCK_DGRAM), refused_port = FreePort(SOCK_DGRAM);
  EXPECT_EQ(Client({"add", "71", "127.0.0.1", std::to_string(good_port), "127.0.0.1:" + std::to_string(good.port())}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  EXPECT_EQ(Client({"add", "72", "127.0.0.1", std::to_string(refused_port),
                    "127.0.0.1:" + std::to_string(refusing) + ",127.0.0.1:" + std::to_string(refused_copy.port())}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  std::uint16_t sequence = 0;
  const auto burst = [&](int port, int packets) {
    for (int i = 0; i < packets; ++i, ++sequence) {
      orvex::testing::RtpPacketFields fields;
      fields.sequence = sequence;
      fields.timestamp = 48u * sequence;
      SendDatagram(port, orvex::testing::MakeRtpPacket(fields, std::vector<std::uint8_t>(288, 1)));
      std::this_thread::sleep_for(1ms);
    }
  };
  // Garbage on both ports: empty, short and long datagrams that are no RTP.
  for (const int port : {good_port, refused_port}) {
    SendDatagram(port, {});
    SendDatagram(port, {0x5E, 0xAF, 0x00, 0xD5, 0, 0, 0, 2, 1, 2});
    SendDatagram(port, std::vector<std::uint8_t>(3, 0xFF));
    SendDatagram(port, std::vector<std::uint8_t>(1400, 0xA5));
  }
  // Stream 71 may have gone dead already while 72 was being added (it had no
  // packet yet): what follows counts the lines that come after the bursts.
  const std::string died = "PacketForwardingStream[71]: Link marked dead";
  const std::string revived = "PacketForwardingStream[71]: Link was dead, reviving on new packet";
  const auto another = [&](const std::string& text, std::size_t before) {
    return engine_.WaitForLogCount(text, before + 1, 5s) > before;
  };
  burst(good_port, 100);
  const std::size_t deaths = engine_.CountInLog(died);
  burst(refused_port, 100);
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(good.count(), 100u) << "garbage is forwarded as it is, the stream goes on";
  EXPECT_GE(refused_copy.count(), 100u) << "a refusing destination leaves the stream's other destination fed";

  // No packets for the dead-link timeout (2 s at the default settings).
  ASSERT_TRUE(another(died, deaths)) << engine_.Log();
  auto listed = Status();
  ASSERT_TRUE(listed.contains(71));
  EXPECT_TRUE(listed[71].dead);
  const std::size_t revivals = engine_.CountInLog(revived);
  // Packets keep coming while the listing is read: a client slower than the
  // timeout must not find the stream dead again.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding.load()) burst(good_port, 5);
  });
  const bool revived_again = another(revived, revivals);
  listed = Status();
  feeding = false;
  feeder.join();
  ASSERT_TRUE(revived_again) << engine_.Log();
  EXPECT_FALSE(listed[71].dead);
  EXPECT_GE(good.count(), 120u);
}

// A buffered stream that is not retimed, of a custom packet time of seconds
// (any, as it is not retimed), releases its packets once its buffer has held
// them, and its removal is answered at once: the buffer thread wakes at most
// 20 ms apart, whatever the packet time.
TEST_F(PacketForwardingProcessTest, ABufferedStreamOfAPacketTimeOfSecondsReleasesOnTimeAndGoesAtOnce) {
  UdpPacketCapture destination;
  const int port = FreePort(SOCK_DGRAM);
  EXPECT_EQ(Client({"custom", "86", "127.0.0.1", std::to_string(port), "127.0.0.1:" + std::to_string(destination.port()),
                    "20", "4000000000"}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  for (std::uint16_t sequence = 0; sequence < 20; ++sequence) {
    orvex::testing::RtpPacketFields fields;
    fields.sequence = sequence;
    fields.timestamp = 48u * sequence;
    SendDatagram(port, orvex::testing::MakeRtpPacket(fields, std::vector<std::uint8_t>(288, 1)));
  }
  for (int i = 0; i < 100 && destination.count() < 20; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(destination.count(), 20u) << "the 20 ms buffer held its packets for more than 2 s\n" << engine_.Log();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Client({"remove", "86"}), "status AUDIO_ACTION_STATUS_SUCCESS\n");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the removal waited for the buffer thread";
}

// A stream sent on with update_media_clock_on_send, of a custom 60 ms packet
// time (2880 frames at 48 kHz, an Opus stream's longest, past the 480 frames
// such a stream was once held to), is added and forwards each packet whole,
// one packet's frames apart (a UDP source of the engine's grandmaster keeps
// its timestamps; an independent one would calibrate for seconds first).
TEST_F(PacketForwardingProcessTest, AStreamOfSixtyMillisecondPacketsSentOnTheEngineClockForwardsEachWhole) {
  UdpPacketCapture destination;
  const int port = FreePort(SOCK_DGRAM);
  EXPECT_EQ(Client({"retimed", "88", "127.0.0.1", std::to_string(port),
                    "127.0.0.1:" + std::to_string(destination.port()), "0", "60000"}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  constexpr std::uint32_t kFrames = 2880;
  constexpr std::uint16_t kPackets = 10;
  const auto payload = [](std::uint16_t sequence) {
    std::vector<std::uint8_t> bytes(160);  // an Opus packet's size, as the forwarder keeps it
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(sequence * 7 + i);
    return bytes;
  };
  auto next = std::chrono::steady_clock::now();
  for (std::uint16_t sequence = 0; sequence < kPackets; ++sequence) {
    orvex::testing::RtpPacketFields fields;
    fields.sequence = sequence;
    fields.timestamp = 4'294'967'295u - 3 * kFrames + kFrames * sequence;  // wraps on the way
    SendDatagram(port, orvex::testing::MakeRtpPacket(fields, payload(sequence)));
    next += 60ms;
    std::this_thread::sleep_until(next);
  }
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return destination.count() >= kPackets; }, 2s))
      << destination.count() << " forwarded\n" << engine_.Log();
  const auto packets = destination.packets();
  ASSERT_EQ(packets.size(), kPackets);
  const auto stamp = [](const std::vector<std::uint8_t>& p) {
    return static_cast<std::uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]);
  };
  for (std::uint16_t i = 0; i < kPackets; ++i) {
    ASSERT_EQ(packets[i].size(), 12u + 160u) << "packet " << i;
    EXPECT_EQ(SequenceOf(packets[i]), i);
    EXPECT_EQ(std::vector<std::uint8_t>(packets[i].begin() + 12, packets[i].end()), payload(i)) << "packet " << i;
    if (i != 0) EXPECT_EQ(stamp(packets[i]) - stamp(packets[i - 1]), kFrames) << "packet " << i;
  }
}

// RTCP that a sender puts on its RTP port (a sender report, a receiver
// report) is no media packet: a stream that forwards at once sends it on as
// it came, a buffered one leaves it out, and neither counts it in its
// receive statistics, where it once showed as a packet received and a
// duplicate (its length read as a sequence number, its SSRC as a timestamp).
TEST_F(PacketForwardingProcessTest, RtcpOnTheRtpPortIsNoMediaPacketAtOnceOrBuffered) {
  UdpPacketCapture at_once, buffered;
  const int at_once_port = FreePort(SOCK_DGRAM), buffered_port = FreePort(SOCK_DGRAM);
  EXPECT_EQ(Client({"retimed", "91", "127.0.0.1", std::to_string(at_once_port),
                    "127.0.0.1:" + std::to_string(at_once.port()), "0", "1000"}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  EXPECT_EQ(Client({"retimed", "92", "127.0.0.1", std::to_string(buffered_port),
                    "127.0.0.1:" + std::to_string(buffered.port()), "20", "1000"}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  // V=2, PT 200 (a sender report of SSRC DEADBEEF) and 201 (a receiver report).
  const std::vector<std::uint8_t> sender_report{0x80, 200, 0, 6, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 1, 0, 0, 0, 2,
                                                0,    0,   0, 3, 0,    0,    0,    20,   0, 0, 0, 40};
  const std::vector<std::uint8_t> receiver_report{0x81, 201, 0, 7, 0xDE, 0xAD, 0xBE, 0xEF, 0x11, 0x22, 0x33, 0x44,
                                                  0,    0,   0, 0, 0,    0,    0,    20,   0,    0,    0,    0,
                                                  0,    0,   0, 0, 0,    0,    0,    0};
  constexpr std::uint16_t kPackets = 40;
  auto next = std::chrono::steady_clock::now();
  for (std::uint16_t sequence = 0; sequence < kPackets; ++sequence) {
    orvex::testing::RtpPacketFields fields;
    fields.sequence = sequence;
    fields.timestamp = 48u * sequence;
    const auto media = orvex::testing::MakeRtpPacket(fields, std::vector<std::uint8_t>(288, 1));
    for (const int port : {at_once_port, buffered_port}) {
      SendDatagram(port, media);
      if (sequence == 10) SendDatagram(port, sender_report);
      if (sequence == 30) SendDatagram(port, receiver_report);
    }
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
  const auto is_rtcp = [](const std::vector<std::uint8_t>& p) { return p.size() >= 2 && p[1] >= 200 && p[1] <= 204; };
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return at_once.count() >= kPackets + 2u && buffered.count() >= kPackets; },
                                        5s))
      << at_once.count() << " and " << buffered.count() << " forwarded\n" << engine_.Log();
  std::vector<std::vector<std::uint8_t>> reports;
  std::uint16_t expected = 0;
  for (const auto& packet : at_once.packets()) {
    if (is_rtcp(packet)) {
      reports.push_back(packet);
      continue;
    }
    EXPECT_EQ(SequenceOf(packet), expected++);
  }
  EXPECT_EQ(expected, kPackets);
  EXPECT_EQ(reports, (std::vector<std::vector<std::uint8_t>>{sender_report, receiver_report}))
      << "a stream that forwards at once sends the reports on as they came";
  // It releases in the order packets came: a report sent on would be among
  // the first 40.
  expected = 0;
  for (const auto& packet : buffered.packets()) {
    EXPECT_FALSE(is_rtcp(packet)) << "a buffered stream leaves the reports out";
    EXPECT_EQ(SequenceOf(packet), expected++);
  }
  for (const char* id : {"91", "92"}) {
    std::map<std::string, std::int64_t> values;
    std::istringstream words(Client({"statistics", id}));
    std::string name;
    std::int64_t value = 0;
    while (words >> name >> value) values[name] = value;
    EXPECT_EQ(values["received"], kPackets) << "stream " << id;
    EXPECT_EQ(values["duplicated"], 0) << "stream " << id;
  }
}

// The engine runs free, its own grandmaster: it has a clock identity to send.
// One destination listens from the start, the other only once packets are
// sent to the first, which stays connected; each connection's first frame is
// the identity: as it is, or sealed (the clear RTP-sized head of a sealed
// identity begins 5E AF 00 D6) inside an audio frame on a keyed leg.
TEST_F(PacketForwardingProcessTest, ATcpDestinationConnectingLateGetsTheClockIdentityFirst) {
  const std::vector<std::uint8_t> plain(std::begin(TcpFramer::kClockIdentityMagic),
                                        std::end(TcpFramer::kClockIdentityMagic));
  std::vector<std::uint8_t> sealed(std::begin(TcpFramer::kAudioMagic), std::end(TcpFramer::kAudioMagic));
  sealed.insert(sealed.end(), {0, 0, 0, 46 + 28, 0x5E, 0xAF, 0x00, 0xD6});
  const struct {
    const char* scheme;
    std::vector<std::uint8_t> first;
  } rows[] = {{"tcp:", plain}, {"tcpkeyed:", sealed}};
  std::uint32_t id = 93;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scheme);
    const int source = FreePort(SOCK_DGRAM), early_port = FreePort(), late_port = FreePort();
    const int early = orvex::testing::BoundLoopbackTcp(early_port), late = orvex::testing::BoundLoopbackTcp(late_port);
    ASSERT_GE(early, 0);
    ASSERT_GE(late, 0);
    ASSERT_EQ(::listen(early, 4), 0);
    EXPECT_EQ(Client({"add", std::to_string(id++), "127.0.0.1", std::to_string(source),
                      row.scheme + ("127.0.0.1:" + std::to_string(early_port)) + "," + row.scheme + "127.0.0.1:" +
                          std::to_string(late_port)}),
              "status AUDIO_ACTION_STATUS_SUCCESS\n");
    std::atomic<bool> sending{true};
    std::thread sender = SendEveryMillisecond(source, sending);
    int early_connection = -1, late_connection = -1;
    const auto early_first = FirstBytes(early, row.first.size(), 5s, early_connection);
    ASSERT_EQ(::listen(late, 4), 0);
    const auto late_first = FirstBytes(late, row.first.size(), 5s, late_connection);
    sending.store(false);
    sender.join();
    for (const int fd : {early_connection, late_connection, early, late})
      if (fd >= 0) ::close(fd);
    EXPECT_EQ(early_first, row.first) << engine_.Log();
    EXPECT_EQ(late_first, row.first) << "the later connection's first frame\n" << engine_.Log();
  }
}

// The same over SRT: two destinations listening for callers, srt-live-transmit
// calling the second only once the first is sent to; each caller's first
// message is the identity, as it is or sealed.
TEST_F(PacketForwardingProcessTest, AnSrtDestinationCalledLateGetsTheClockIdentityFirst) {
  struct stat st{};
  if (::stat(kSrtTool, &st) != 0) GTEST_SKIP() << kSrtTool << " is missing (srt-tools)";
  const struct {
    const char* scheme;
    std::vector<std::uint8_t> magic;
  } rows[] = {{"srtlisten:", {std::begin(TcpFramer::kClockIdentityMagic), std::end(TcpFramer::kClockIdentityMagic)}},
              {"srtlistenkeyed:", {0x5E, 0xAF, 0x00, 0xD6}}};
  std::uint32_t id = 94;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scheme);
    const int source = FreePort(SOCK_DGRAM), early_port = FreePort(SOCK_DGRAM), late_port = FreePort(SOCK_DGRAM);
    UdpPacketCapture early_out, late_out;
    EXPECT_EQ(Client({"add", std::to_string(id), "127.0.0.1", std::to_string(source),
                      row.scheme + std::to_string(early_port) + "," + row.scheme + std::to_string(late_port)}),
              "status AUDIO_ACTION_STATUS_SUCCESS\n");
    id += 10;
    const auto caller = [](int srt_port, int udp_port) {
      const std::string command = std::string("exec ") + kSrtTool + " -q -ll:fatal 'srt://127.0.0.1:" +
                                  std::to_string(srt_port) + "?mode=caller&latency=40' 'udp://127.0.0.1:" +
                                  std::to_string(udp_port) + "' >/dev/null 2>&1";
      return std::make_unique<orvex::testing::ChildProcess>("/bin/sh", std::vector<std::string>{"-c", command});
    };
    std::atomic<bool> sending{true};
    std::thread sender = SendEveryMillisecond(source, sending);
    auto early = caller(early_port, early_out.port());
    const bool early_heard = orvex::testing::WaitUntil([&] { return early_out.count() >= 10; }, 10s);
    auto late = caller(late_port, late_out.port());
    const bool late_heard = early_heard && orvex::testing::WaitUntil([&] { return late_out.count() >= 10; }, 10s);
    sending.store(false);
    sender.join();
    ASSERT_TRUE(late_heard) << early_out.count() << " and " << late_out.count() << " received\n" << engine_.Log();
    const auto magic = [](const std::vector<std::uint8_t>& message) {
      return std::vector<std::uint8_t>(message.begin(), message.begin() + std::min<std::size_t>(4, message.size()));
    };
    EXPECT_EQ(magic(early_out.packets().front()), row.magic) << engine_.Log();
    EXPECT_EQ(magic(late_out.packets().front()), row.magic) << "the later caller's first message\n" << engine_.Log();
  }
}

// A buffer longer than a forwarding stream can hold is refused with its
// reason; the longest runs. A stored file holding a longer one, as builds
// that took any length saved it, starts that stream at the longest, one
// holding a negative length without a buffer (as it ran), and every other
// stream of the file as it was.
TEST_F(PacketForwardingProcessTest, ABufferBeyondTheLongestIsRefusedTheLongestRunsAndAStoredLongerOneIsHeld) {
  UdpPacketCapture destination;
  const std::string to = "127.0.0.1:" + std::to_string(destination.port());
  const int refused_port = FreePort(SOCK_DGRAM), longest_port = FreePort(SOCK_DGRAM);
  EXPECT_EQ(Client({"add", "81", "127.0.0.1", std::to_string(refused_port), to, "10001"}),
            "status AUDIO_ACTION_STATUS_INVALID\n");
  EXPECT_TRUE(engine_.WaitForLog("AddPacketForwardingStreams: refusing stream 81, buffer_milliseconds 10001 is beyond "
                                 "the longest buffer a forwarding stream holds, 10000 ms"))
      << engine_.Log();
  EXPECT_EQ(Client({"add", "82", "127.0.0.1", std::to_string(longest_port), to, "10000"}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  const auto sent_at = std::chrono::steady_clock::now();
  for (std::uint16_t sequence = 0; sequence < 20; ++sequence) {
    orvex::testing::RtpPacketFields fields;
    fields.sequence = sequence;
    fields.timestamp = 48u * sequence;
    SendDatagram(longest_port, orvex::testing::MakeRtpPacket(fields, std::vector<std::uint8_t>(288, 1)));
  }
  auto listed = Status();
  EXPECT_FALSE(listed.contains(81));
  ASSERT_TRUE(listed.contains(82)) << engine_.Log();
  EXPECT_EQ(listed[82].buffer_ms, 10000);
  for (int i = 0; i < 100 && listed[82].received < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    listed = Status();
  }
  EXPECT_EQ(listed[82].received, 20u) << "the longest buffer takes its source's packets";
  if (std::chrono::steady_clock::now() - sent_at < 9s)
    EXPECT_EQ(destination.count(), 0u) << "and holds them for its ten seconds";

  engine_.Stop();
  const int held_port = FreePort(SOCK_DGRAM), plain_port = FreePort(SOCK_DGRAM), negative_port = FreePort(SOCK_DGRAM);
  const auto forwarder = [&](int session, int port, std::int64_t buffer_ms) {
    return nlohmann::json{{"session_id", session},
                          {"kind", 1},
                          {"sample_rate", 48000},
                          {"packet_time", 3},
                          {"number_of_channels", 2},
                          {"buffer_milliseconds", buffer_ms},
                          {"stream_name", "stored " + std::to_string(session)},
                          {"source_address", {{"address", "127.0.0.1"}, {"port", port}, {"transport_protocol", 1}}},
                          {"destination_addresses",
                           nlohmann::json::array({{{"address", "127.0.0.1"},
                                                   {"port", destination.port()},
                                                   {"transport_protocol", 1}}})}};
  };
  const nlohmann::json stored = {
      {"packetForwarders",
       nlohmann::json::array(
           {forwarder(84, held_port, 2147483647), forwarder(85, plain_port, 0), forwarder(86, negative_port, -5)})}};
  orvex::testing::WriteWholeFile(engine_.data().file("default.config.json"), stored.dump());
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("PacketForwardingStreamConfig: stream 84 buffer_milliseconds = 2147483647 is beyond "
                                 "the longest buffer, 10000 ms, so 10000 ms is used"))
      << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("PacketForwardingStreamConfig: stream 86 buffer_milliseconds = -5 is negative, so 0 ms "
                                 "(no buffer) is used"))
      << engine_.Log();
  listed = Status();
  ASSERT_TRUE(listed.contains(84)) << engine_.Log();
  ASSERT_TRUE(listed.contains(85)) << engine_.Log();
  ASSERT_TRUE(listed.contains(86)) << engine_.Log();
  EXPECT_EQ(listed[84].buffer_ms, 10000);
  EXPECT_EQ(listed[85].buffer_ms, 0);
  EXPECT_EQ(listed[86].buffer_ms, 0);
  EXPECT_EQ(listed.size(), 3u);
}

}  // namespace packet_forwarding_process_test
