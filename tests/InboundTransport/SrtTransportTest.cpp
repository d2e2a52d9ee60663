// The SRT sender and receiver against Debian's srt-live-transmit as the
// independent peer, and against each other for DTLS inside SRT. L24 RTP goes
// from the test over UDP into srt-live-transmit and over SRT into the receiver,
// or from the sender over SRT into srt-live-transmit and out over UDP to the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <srt/srt.h>
#include <unistd.h>

#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "InboundTransport/SrtInboundTransport.h"
#include "InboundTransport/UdpInboundTransport.h"
#include "InboundTransport/StreamLegSupport.h"
#include "OutputTransport/CreateOutputTransport.h"
#include "OutputTransport/SrtOutputTransport.h"
#include "net/SrtOptions.h"
#include "net/SrtSettings.h"
#include "logging/Log.h"
#include "support/CapturingLogSink.h"
#include "support/ChildProcess.h"
#include "support/FakeReceiveStream.h"
#include "support/RtpPacket.h"
#include "support/WaitUntil.h"

namespace {

namespace srt = orvex::srt_transport;
using std::chrono::milliseconds;
using orvex::testing::WaitUntil;

constexpr const char* kSrtLiveTransmit = "/usr/bin/srt-live-transmit";
constexpr const char* kPassphrase = "orvex-srt-test-phrase";
// 1 ms of 48 kHz stereo L24.
constexpr int kFrames = 48;
constexpr int kChannels = 2;

std::int32_t SrtTestSample(std::uint16_t sequence, int index) {
  return ((sequence * 977 + index * 131) % 0x7FFFFF) - 0x3FFFFF;
}

std::vector<std::uint8_t> SrtTestL24Packet(std::uint16_t sequence) {
  std::vector<std::int32_t> samples;
  for (int i = 0; i < kFrames * kChannels; ++i) samples.push_back(SrtTestSample(sequence, i));
  orvex::testing::RtpPacketFields fields;
  fields.sequence = sequence;
  fields.timestamp = 1000u + 48u * sequence;
  return orvex::testing::MakeRtpPacket(fields, orvex::testing::PcmPayload(samples, 3));
}

// True when the packet is an intact L24 packet of the pattern; its sequence in *sequence.
bool DecodeSrtTestL24(const std::vector<std::uint8_t>& packet, std::uint16_t* sequence) {
  if (packet.size() != 12u + kFrames * kChannels * 3u || (packet[0] & 0xC0) != 0x80) return false;
  const auto seq = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
  for (int i = 0; i < kFrames * kChannels; ++i) {
    if (orvex::testing::L24Value(packet.data() + 12 + i * 3) != SrtTestSample(seq, i)) return false;
  }
  *sequence = seq;
  return true;
}

bool SrtToolAvailable() { return ::access(kSrtLiveTransmit, X_OK) == 0; }

// srt-live-transmit with its output discarded (so that it never blocks on a full pipe).
std::unique_ptr<orvex::testing::ChildProcess> StartSrtLiveTransmit(const std::string& input, const std::string& output,
                                                                   const std::string& netns = {}) {
  std::string command = std::string("exec ") + (netns.empty() ? "" : "ip netns exec " + netns + " ") +
                        kSrtLiveTransmit + " -q -ll:fatal '" + input + "' '" + output + "' >/dev/null 2>&1";
  return std::make_unique<orvex::testing::ChildProcess>("/bin/sh", std::vector<std::string>{"-c", command});
}

RemoteAddressConfig SrtTestEndpoint(const std::string& address, int port, int role,
                                    const std::string& passphrase = {}) {
  RemoteAddressConfig endpoint = leg_test::LegDestination(6, port, role, address);
  endpoint.srt_settings.passphrase = passphrase;
  endpoint.srt_settings.latency_ms = 40;
  return endpoint;
}

srt::SrtOptions SrtTestOptions(const std::string& passphrase = {}) {
  srt::SrtOptions options;
  options.latency_ms = 40;
  options.connect_timeout_ms = 1000;
  options.passphrase = passphrase;
  return options;
}

// A UDP socket on loopback: sends to srt-live-transmit's input or reads its output.
class SrtTestUdp {
 public:
  explicit SrtTestUdp(int bind_port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<std::uint16_t>(bind_port));
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    timeval timeout{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~SrtTestUdp() { ::close(fd_); }
  void SendTo(int port, const std::vector<std::uint8_t>& packet) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  // Every datagram waiting (each read waits at most 20 ms).
  void Drain(std::vector<std::vector<std::uint8_t>>& into) const {
    std::uint8_t buffer[2048];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      into.emplace_back(buffer, buffer + n);
    }
  }

 private:
  int fd_ = -1;
};

// Sends L24 packets through SendAudio every millisecond until `done` holds or 20 s pass.
bool SendUntil(IOutputTransport& sender, std::uint16_t& sequence, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    const auto packet = SrtTestL24Packet(sequence++);
    sender.SendAudio(packet.data(), packet.size(), 0, 0);
    std::this_thread::sleep_for(milliseconds(1));
  }
  return done();
}

// Sends L24 packets to a UDP port every millisecond until `done` holds or 20 s pass.
// 127.0.0.1 at the port.
sockaddr_in LoopbackAddress(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// A live-mode SRT caller connected to the loopback port, or
// SRT_INVALID_SOCK when the connection failed.
int LiveCallerOf(int port) {
  const sockaddr_in to = LoopbackAddress(port);
  const int caller = srt_create_socket();
  const int live = SRTT_LIVE;
  srt_setsockflag(caller, SRTO_TRANSTYPE, &live, sizeof live);
  if (srt_connect(caller, reinterpret_cast<const sockaddr*>(&to), sizeof to) == SRT_ERROR) {
    srt_close(caller);
    return SRT_INVALID_SOCK;
  }
  return caller;
}

bool FeedUntil(const SrtTestUdp& udp, int port, std::uint16_t& sequence, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    udp.SendTo(port, SrtTestL24Packet(sequence++));
    std::this_thread::sleep_for(milliseconds(1));
  }
  return done();
}

std::size_t IntactL24(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::size_t intact = 0;
  std::uint16_t sequence = 0;
  for (const auto& packet : packets) intact += DecodeSrtTestL24(packet, &sequence) ? 1 : 0;
  return intact;
}

class SrtTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SrtToolAvailable()) GTEST_SKIP() << "srt-live-transmit is not installed (package srt-tools)";
  }
};

TEST_F(SrtTransportTest, ListenerReceivesEncryptedL24FromSrtLiveTransmit) {
  const int port = leg_test::FreeUdpPort();
  const int input = leg_test::FreeUdpPort();
  SrtInboundTransport receiver(SrtTestOptions(kPassphrase), SrtInboundTransport::kListener);
  ASSERT_TRUE(receiver.StartListening(port, "", 0)) << receiver.GetLastError();
  auto stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv4(udp_test::V4("127.0.0.1"), port);
  receiver.RegisterStream(key, stream);
  EXPECT_EQ(receiver.GetDescription(), "SRT port " + std::to_string(port));

  auto peer = StartSrtLiveTransmit("udp://127.0.0.1:" + std::to_string(input),
                                   "srt://127.0.0.1:" + std::to_string(port) +
                                       "?mode=caller&latency=40&passphrase=" + kPassphrase);
  ASSERT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(key).connected; }, milliseconds(15000)));
  SrtTestUdp udp;
  std::uint16_t sequence = 0;
  ASSERT_TRUE(FeedUntil(udp, input, sequence, [&] { return stream->packet_count() >= 200; }));
  EXPECT_EQ(IntactL24(stream->packets()), stream->packet_count());

  const auto status = receiver.GetLiveStatus(key);
  EXPECT_EQ(status.status, orvex::kStatusConnected);
  EXPECT_EQ(status.connect_count, 1u);
  EXPECT_GE(status.packets_received, 200u);
  ASSERT_EQ(status.peers.size(), 1u);
  EXPECT_EQ(status.peers[0].address, "127.0.0.1");
  ASSERT_TRUE(status.peers[0].srt_statistics.has_value());
  EXPECT_GE(status.peers[0].srt_statistics->packets_received, 200);
  EXPECT_EQ(status.peers[0].srt_statistics->packets_undecrypted, 0);
  EXPECT_EQ(status.peers[0].srt_statistics->latency_ms, 40);
  ASSERT_TRUE(status.srt_statistics.has_value());
  EXPECT_EQ(status.srt_statistics->packets_received, status.peers[0].srt_statistics->packets_received);

  // Unregistering the key ends its connection.
  receiver.UnregisterStream(key);
  ASSERT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(key).peers.empty(); }, milliseconds(3000)));
}

// Callers from the stream's own address beyond the connection limit: one that
// has delivered nothing gives way to the newer caller, and the caller whose
// audio flows keeps its connection however many come.
TEST_F(SrtTransportTest, CallersBeyondTheConnectionLimitDisplaceSilentOnesNeverTheDeliveringOne) {
  const int port = leg_test::FreeUdpPort();
  const int input = leg_test::FreeUdpPort();
  SrtInboundTransport receiver(SrtTestOptions(), SrtInboundTransport::kListener);
  receiver.SetConnectionLimit(2);
  ASSERT_TRUE(receiver.StartListening(port, "", 0)) << receiver.GetLastError();
  auto stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv4(udp_test::V4("127.0.0.1"), port);
  receiver.RegisterStream(key, stream);
  auto peer = StartSrtLiveTransmit("udp://127.0.0.1:" + std::to_string(input),
                                   "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=40");
  ASSERT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(key).connected; }, milliseconds(15000)));
  SrtTestUdp udp;
  std::uint16_t sequence = 0;
  ASSERT_TRUE(FeedUntil(udp, input, sequence, [&] { return stream->packet_count() >= 50; }));

  // Callers that connect and send nothing, one after the other.
  std::vector<int> silent;
  for (int i = 0; i < 5; ++i) {
    const int caller = LiveCallerOf(port);
    ASSERT_NE(caller, SRT_INVALID_SOCK) << i;
    silent.push_back(caller);
    ASSERT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(key).connect_count == 2u + i; }, milliseconds(5000)))
        << i;
  }
  EXPECT_EQ(receiver.GetLiveStatus(key).peers.size(), 2u);
  // The displaced ones are closed from this end.
  EXPECT_TRUE(WaitUntil([&] { return srt_getsockstate(silent.front()) != SRTS_CONNECTED; }, milliseconds(5000)));
  EXPECT_EQ(srt_getsockstate(silent.back()), SRTS_CONNECTED);
  const std::size_t before = stream->packet_count();
  EXPECT_TRUE(FeedUntil(udp, input, sequence, [&] { return stream->packet_count() >= before + 50; }));
  for (int caller : silent) srt_close(caller);
}

// Callers that delivered a few packets and then went quiet, their
// connections kept up by the library's keep-alives: each is closed after the
// silence time-out, so that they stop showing as the stream's peers and the
// sender refused while they held every place gets in.
TEST_F(SrtTransportTest, CallersThatFallSilentAreClosedAndTheSenderTheyHeldOutGetsIn) {
  orvex::testing::CapturingLogSink log;
  const int port = leg_test::FreeUdpPort();
  SrtInboundTransport receiver(SrtTestOptions(), SrtInboundTransport::kListener);
  receiver.SetConnectionLimit(2);
  receiver.SetSilenceTimeout(milliseconds(400));
  ASSERT_TRUE(receiver.StartListening(port, "", 0)) << receiver.GetLastError();
  auto stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv4(udp_test::V4("127.0.0.1"), port);
  receiver.RegisterStream(key, stream);

  std::vector<int> quiet;
  for (int i = 0; i < 2; ++i) {
    const int caller = LiveCallerOf(port);
    ASSERT_NE(caller, SRT_INVALID_SOCK) << i;
    quiet.push_back(caller);
    const auto packet = SrtTestL24Packet(static_cast<std::uint16_t>(i));
    ASSERT_GT(srt_sendmsg2(caller, reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size()),
                           nullptr),
              0);
    ASSERT_TRUE(WaitUntil([&] { return stream->packet_count() == 1u + i; }, milliseconds(5000))) << i;
  }
  EXPECT_EQ(receiver.GetLiveStatus(key).peers.size(), 2u);

  // Both stay connected on the library's keep-alives and send nothing more.
  EXPECT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(key).peers.empty(); }, milliseconds(5000)));
  EXPECT_TRUE(log.any("SrtInboundTransport: closing a connection on port " + std::to_string(port) +
                      " that sent no packet for 400 ms"));
  EXPECT_TRUE(WaitUntil([&] { return srt_getsockstate(quiet.front()) != SRTS_CONNECTED; }, milliseconds(5000)));

  const int input = leg_test::FreeUdpPort();
  auto peer = StartSrtLiveTransmit("udp://127.0.0.1:" + std::to_string(input),
                                   "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=40");
  SrtTestUdp udp;
  std::uint16_t sequence = 100;
  EXPECT_TRUE(FeedUntil(udp, input, sequence, [&] { return stream->packet_count() >= 50; }));
  EXPECT_TRUE(receiver.GetLiveStatus(key).connected);
  for (int caller : quiet) srt_close(caller);
}

// A sender's listen slot on a port that is taken, by another SRT listener of
// this engine (which shares the UDP socket, so only the listen fails) or by a
// UDP receiver: the slot shows the port in use, in its error's words too, and
// the sender's other slot listens.
TEST(SrtSenderListenSlots, APortTakenShowsPortInUseWhileTheOtherSlotListens) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<IInboundTransport>()> holder;
    const char* said;  // what the error says of the port
  };
  const std::vector<Case> cases = {
      {"an SRT listener", [] { return std::make_shared<SrtInboundTransport>(SrtTestOptions(), SrtInboundTransport::kListener); },
       "already listening on the same port"},
      {"a UDP receiver", [] { return std::make_shared<UdpInboundTransport>(); }, "Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int taken = leg_test::FreeUdpPort();
    const auto holder = c.holder();
    ASSERT_TRUE(holder->StartListening(taken, "", 0));
    const auto busy = SrtTestEndpoint("127.0.0.1", taken, 2);
    const auto other = SrtTestEndpoint("127.0.0.1", leg_test::FreeUdpPort(), 2);
    SrtOutputTransport sender({busy, other}, SrtTestOptions());
    const auto status = sender.GetLiveStatus(busy);
    EXPECT_EQ(status.status, orvex::kStatusError);
    EXPECT_TRUE(status.HasError(orvex::ConnectionError::PortInUse)) << status.last_error;
    EXPECT_NE(status.last_error.find(c.said), std::string::npos) << status.last_error;
    EXPECT_EQ(sender.GetLiveStatus(other).status, orvex::kStatusListening);
  }
}

TEST_F(SrtTransportTest, CallerReceivesFromAListeningSrtLiveTransmitAndReconnectsAfterItRestarts) {
  const int port = leg_test::FreeUdpPort();
  const int input = leg_test::FreeUdpPort();
  const std::string input_uri = "udp://127.0.0.1:" + std::to_string(input);
  const std::string listener_uri = "srt://:" + std::to_string(port) + "?mode=listener&latency=40";
  auto peer = StartSrtLiveTransmit(input_uri, listener_uri);
  auto settings = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
  auto receiver = srt::CreateSrtInboundTransport(SrtTestEndpoint("127.0.0.1", port, 1), settings, 46);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(receiver->StartListening(port, "", 0)) << receiver->GetLastError();
  EXPECT_EQ(receiver->GetDescription(),
            "SRT caller 127.0.0.1:" + std::to_string(port) + " (port " + std::to_string(port) + ")");
  auto stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv4(udp_test::V4("127.0.0.1"), port);
  receiver->RegisterStream(key, stream);
  ASSERT_TRUE(WaitUntil([&] { return receiver->GetLiveStatus(key).connected; }, milliseconds(15000)));
  SrtTestUdp udp;
  std::uint16_t sequence = 0;
  ASSERT_TRUE(FeedUntil(udp, input, sequence, [&] { return stream->packet_count() >= 100; }));

  // The sender goes away and comes back: the caller reconnects by itself.
  peer.reset();
  ASSERT_TRUE(WaitUntil([&] { return !receiver->GetLiveStatus(key).connected; }, milliseconds(15000)));
  EXPECT_EQ(receiver->GetLiveStatus(key).status, orvex::kStatusConnecting);
  // While it is away the attempts fail, and the status says why.
  ASSERT_TRUE(WaitUntil([&] { return !receiver->GetLiveStatus(key).last_error.empty(); }, milliseconds(15000)));
  peer = StartSrtLiveTransmit(input_uri, listener_uri);
  ASSERT_TRUE(WaitUntil([&] { return receiver->GetLiveStatus(key).connected; }, milliseconds(20000)));
  const std::size_t before = stream->packet_count();
  ASSERT_TRUE(FeedUntil(udp, input, sequence, [&] { return stream->packet_count() >= before + 100; }));
  EXPECT_EQ(IntactL24(stream->packets()), stream->packet_count());
  const auto status = receiver->GetLiveStatus(key);
  EXPECT_EQ(status.connect_count, 2u);
  EXPECT_EQ(status.status, orvex::kStatusConnected);
  // Connected again, the failure no longer stands.
  EXPECT_EQ(status.last_error, "");
  EXPECT_TRUE(status.errors.empty());
  receiver->StopListening();
  EXPECT_FALSE(receiver->IsReady());
}

// A caller that reaches the sender but has no stream registered for it closes
// the connection and calls again a second later, not over and over at once.
TEST(SrtCallerWithoutStream, CallsAgainAfterASecondNotAtOnce) {
  orvex::testing::CapturingLogSink log;
  const int port = leg_test::FreeUdpPort();
  SrtOutputTransport sender({SrtTestEndpoint("", port, 2)}, SrtTestOptions());
  auto settings = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
  auto receiver = srt::CreateSrtInboundTransport(SrtTestEndpoint("127.0.0.1", port, 1), settings, 46);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(receiver->StartListening(port, "", 0)) << receiver->GetLastError();
  const std::string connected = "SrtInboundTransport: connected to 127.0.0.1:" + std::to_string(port);
  std::vector<std::chrono::steady_clock::time_point> seen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (seen.size() < 2 && std::chrono::steady_clock::now() < end) {
    const std::size_t lines = log.matching(connected).size();
    while (seen.size() < lines) seen.push_back(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_GE(seen.size(), 2u) << receiver->GetLastError();
  EXPECT_GE(seen[1] - seen[0], milliseconds(900));
  EXPECT_TRUE(log.any("SrtInboundTransport: connect mode - no stream registered for key"));
  receiver->StopListening();
}

// The port's registry registers a key again with the same stream when the
// streams sharing it change: the caller already delivering to it stays shown
// as its peer, and its counters go on from where they were.
TEST(SrtListenerRegisteredAgain, TheSameStreamKeepsItsCallerAndCounters) {
  const int port = leg_test::FreeUdpPort();
  auto settings = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
  auto receiver = srt::CreateSrtInboundTransport(SrtTestEndpoint("", port, 2), settings, 46);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(receiver->StartListening(port, "", 0)) << receiver->GetLastError();
  auto stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv4(udp_test::V4("127.0.0.1"), port);
  receiver->RegisterStream(key, stream);
  SrtOutputTransport sender({SrtTestEndpoint("127.0.0.1", port, 1)}, SrtTestOptions());
  std::uint16_t sequence = 0;
  ASSERT_TRUE(SendUntil(sender, sequence, [&] { return stream->packet_count() >= 20; }));
  const auto before = receiver->GetLiveStatus(key);
  ASSERT_TRUE(before.connected);
  receiver->RegisterStream(key, stream);
  const auto after = receiver->GetLiveStatus(key);
  EXPECT_TRUE(after.connected);
  EXPECT_EQ(after.peers.size(), 1u);
  EXPECT_EQ(after.connect_count, 1u);
  EXPECT_GE(after.packets_received, before.packets_received);
  const std::size_t delivered = stream->packet_count();
  ASSERT_TRUE(SendUntil(sender, sequence, [&] { return stream->packet_count() >= delivered + 20; }));
  EXPECT_GE(receiver->GetLiveStatus(key).packets_received, delivered + 20);
  receiver->StopListening();
}

// A sender passes the clock identity message to every connection that wants
// it and can carry its 42 bytes. On a connection carrying fewer bytes it is
// not sent, and counted nowhere: the audio all arrives, so the sender must not
// show one dropped packet per identity sent (every packet, while it is due).
TEST(SrtSenderClockIdentity, IsSentWhereItFitsAndNeverCountedAsADroppedPacket) {
  struct Case {
    const char* name;
    std::int32_t payload_size;
    bool sent;
  };
  for (const Case& c : {Case{"default payload", 0, true}, Case{"40-byte payload", 40, false}}) {
    SCOPED_TRACE(c.name);
    const int port = leg_test::FreeUdpPort();
    auto settings = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
    auto receiver = srt::CreateSrtInboundTransport(SrtTestEndpoint("", port, 2), settings, 46);
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(receiver->StartListening(port, "", 0)) << receiver->GetLastError();
    auto stream = std::make_shared<FakeReceiveStream>();
    receiver->RegisterStream(StreamKey::Ipv4(udp_test::V4("127.0.0.1"), port), stream);
    RemoteAddressConfig destination = SrtTestEndpoint("127.0.0.1", port, 1);
    destination.send_clock_identity = true;
    srt::SrtOptions options = SrtTestOptions();
    options.payload_size = c.payload_size;
    SrtOutputTransport sender({destination}, options);
    // 36-byte packets: 12 mono L16 samples.
    const auto packet = orvex::testing::MakeRtpPacket({}, orvex::testing::PcmPayload(std::vector<std::int32_t>(12), 2));
    ASSERT_TRUE(WaitUntil(
        [&] {
          sender.SendAudio(packet.data(), packet.size(), 0, 0);
          return stream->packet_count() >= 5;
        },
        milliseconds(15000)));
    const auto before = sender.GetLiveStatus(destination);
    orvex::SourceClockIdentity identity{};
    identity.epoch = 7;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(sender.SendPtpMaster(identity), c.sent);
    const auto after = sender.GetLiveStatus(destination);
    EXPECT_EQ(sender.GetDroppedPackets(), 0u);
    EXPECT_EQ(after.packets_dropped, 0u);
    EXPECT_EQ(after.packets_sent, before.packets_sent);
    EXPECT_EQ(after.bytes_sent, before.bytes_sent);
    if (c.sent) {
      EXPECT_TRUE(WaitUntil([&] {
        for (const auto& received : stream->packets())
          if (received.size() == 42) return true;
        return false;
      }));
    }
    receiver->StopListening();
  }
}

TEST_F(SrtTransportTest, WrongPassphraseIsRefusedWithTheReasonInTheLiveStatus) {
  // This engine calls a listener whose passphrase differs: the caller learns why.
  const int port = leg_test::FreeUdpPort();
  const int input = leg_test::FreeUdpPort();
  auto peer = StartSrtLiveTransmit("udp://127.0.0.1:" + std::to_string(input),
                                   "srt://:" + std::to_string(port) + "?mode=listener&passphrase=" + kPassphrase);
  SrtInboundTransport caller(SrtTestOptions("not-the-right-phrase"), SrtInboundTransport::kCaller);
  caller.SetConnectTarget("127.0.0.1", port);
  ASSERT_TRUE(caller.StartListening(port, "", 0));
  const StreamKey key = StreamKey::Ipv4(udp_test::V4("127.0.0.1"), port);
  caller.RegisterStream(key, std::make_shared<FakeReceiveStream>());
  ASSERT_TRUE(WaitUntil(
      [&] { return caller.GetLiveStatus(key).HasError(orvex::ConnectionError::HandshakeFailed); },
      milliseconds(15000)));
  auto status = caller.GetLiveStatus(key);
  EXPECT_EQ(status.status, orvex::kStatusConnecting);
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.last_error.rfind("connect failed: ", 0), 0u) << status.last_error;
  EXPECT_NE(status.last_error.find(srt_rejectreason_str(SRT_REJ_BADSECRET)), std::string::npos) << status.last_error;

  // A caller with the wrong passphrase at this engine's listener is refused by
  // the library; the listener counts it and names the caller.
  const int listen_port = leg_test::FreeUdpPort();
  SrtInboundTransport listener(SrtTestOptions(kPassphrase), SrtInboundTransport::kListener);
  ASSERT_TRUE(listener.StartListening(listen_port, "", 0));
  const StreamKey listen_key = StreamKey::Ipv4(0, listen_port);
  listener.RegisterStream(listen_key, std::make_shared<FakeReceiveStream>());
  auto wrong = StartSrtLiveTransmit("udp://127.0.0.1:" + std::to_string(leg_test::FreeUdpPort()),
                                    "srt://127.0.0.1:" + std::to_string(listen_port) +
                                        "?mode=caller&passphrase=another-wrong-phrase");
  ASSERT_TRUE(WaitUntil([&] { return listener.GetLiveStatus(listen_key).rejected_connection_count >= 1; },
                        milliseconds(15000)));
  status = listener.GetLiveStatus(listen_key);
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.status, orvex::kStatusListening);
  EXPECT_NE(status.last_error.find("SRT refused the handshake of 127.0.0.1:"), std::string::npos) << status.last_error;

  // Then a caller with the right one connects: the refusal no longer stands,
  // and stays counted.
  wrong.reset();
  auto right = StartSrtLiveTransmit("udp://127.0.0.1:" + std::to_string(leg_test::FreeUdpPort()),
                                    "srt://127.0.0.1:" + std::to_string(listen_port) +
                                        "?mode=caller&passphrase=" + kPassphrase);
  ASSERT_TRUE(WaitUntil([&] { return listener.GetLiveStatus(listen_key).connected; }, milliseconds(15000)));
  status = listener.GetLiveStatus(listen_key);
  EXPECT_EQ(status.status, orvex::kStatusConnected);
  EXPECT_EQ(status.last_error, "");
  EXPECT_GE(status.rejected_connection_count, 1u);
}

// A listener with FEC of columns only keeps its grid: a caller proposing a
// great many rows is refused in its handshake, before the library sets aside
// cells for them, and a caller of the same columns connects. (The rows stay
// within 16 bits: newer srt-live-transmit refuses more before it calls.)
TEST_F(SrtTransportTest, AListenersFecGridIsNotWidenedByACaller) {
  SrtFecConfig fec;
  fec.cols = 4;
  auto options = SrtTestOptions();
  options.packet_filter = srt::BuildFecFilter(fec);
  const int port = leg_test::FreeUdpPort();
  SrtInboundTransport listener(options, SrtInboundTransport::kListener);
  ASSERT_TRUE(listener.StartListening(port, "", 0)) << listener.GetLastError();
  const StreamKey key = StreamKey::Ipv4(0, port);
  listener.RegisterStream(key, std::make_shared<FakeReceiveStream>());
  const std::string target = "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=40&packetfilter=";
  auto wide = StartSrtLiveTransmit("udp://127.0.0.1:" + std::to_string(leg_test::FreeUdpPort()),
                                   target + "fec,cols:4,rows:60000");
  ASSERT_TRUE(WaitUntil([&] { return listener.GetLiveStatus(key).rejected_connection_count >= 1; },
                        milliseconds(15000)));
  EXPECT_FALSE(listener.GetLiveStatus(key).connected);
  wide.reset();
  auto same = StartSrtLiveTransmit("udp://127.0.0.1:" + std::to_string(leg_test::FreeUdpPort()), target + "fec,cols:4");
  ASSERT_TRUE(WaitUntil([&] { return listener.GetLiveStatus(key).connected; }, milliseconds(15000)));
}

TEST_F(SrtTransportTest, ListeningSenderFeedsSrtLiveTransmitWhichWritesDecodableUdp) {
  const int port = leg_test::FreeUdpPort();
  const int output = leg_test::FreeUdpPort();
  SrtTestUdp udp(output);
  const RemoteAddressConfig destination = SrtTestEndpoint("", port, 2, kPassphrase);
  SrtOutputTransport sender({destination}, SrtTestOptions(kPassphrase));
  EXPECT_EQ(sender.GetDescription(), "SRT[listen:" + std::to_string(port) + "]");
  EXPECT_FALSE(sender.IsReady());
  EXPECT_EQ(sender.GetLiveStatus(destination).status, orvex::kStatusListening);
  auto peer = StartSrtLiveTransmit(
      "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=40&passphrase=" + kPassphrase,
      "udp://127.0.0.1:" + std::to_string(output));
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, milliseconds(15000)));
  std::vector<std::vector<std::uint8_t>> received;
  std::uint16_t sequence = 0;
  ASSERT_TRUE(SendUntil(sender, sequence, [&] {
    udp.Drain(received);
    return received.size() >= 200;
  }));
  EXPECT_EQ(IntactL24(received), received.size());
  const auto status = sender.GetLiveStatus(destination);
  EXPECT_EQ(status.status, orvex::kStatusConnected);
  EXPECT_EQ(status.connect_count, 1u);
  EXPECT_GE(status.packets_sent, 200u);
  ASSERT_EQ(status.peers.size(), 1u);
  ASSERT_TRUE(status.peers[0].srt_statistics.has_value());
  EXPECT_GE(status.peers[0].srt_statistics->packets_sent, 200);
  EXPECT_EQ(sender.GetDroppedPackets(), 0u);

  // A packet larger than SRT live mode carries is dropped and counted.
  const std::vector<std::uint8_t> large(1400, 0x80);
  EXPECT_FALSE(sender.SendAudio(large.data(), large.size(), 0, 0));
  EXPECT_EQ(sender.GetDroppedPackets(), 1u);
}

// A peer that vanishes without a word while the stream sends nothing leaves
// no send to fail: once the library gives the connection up (the peer idle
// time-out), the status stops showing the peer and the slot goes back to
// connecting or listening, in both roles.
TEST_F(SrtTransportTest, AQuietSenderStopsShowingAPeerThatVanished) {
  struct Case {
    const char* name;
    int role;  // the sender's: 1 connect, 2 listen
    orvex::ConnectionStatus after;
  };
  for (const Case& c : {Case{"calling sender", 1, orvex::kStatusConnecting},
                        Case{"listening sender", 2, orvex::kStatusListening}}) {
    SCOPED_TRACE(c.name);
    const int port = leg_test::FreeUdpPort();
    const int output = leg_test::FreeUdpPort();
    SrtTestUdp udp(output);
    const std::string here = "srt://" + std::string(c.role == 1 ? "" : "127.0.0.1") + ":" + std::to_string(port);
    auto peer = StartSrtLiveTransmit(here + (c.role == 1 ? "?mode=listener" : "?mode=caller") + "&latency=40",
                                     "udp://127.0.0.1:" + std::to_string(output));
    const RemoteAddressConfig destination = SrtTestEndpoint(c.role == 1 ? "127.0.0.1" : "", port, c.role);
    srt::SrtOptions options = SrtTestOptions();
    options.peer_idle_timeout_ms = 1000;
    SrtOutputTransport sender({destination}, options);
    ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, milliseconds(15000)));
    std::vector<std::vector<std::uint8_t>> received;
    std::uint16_t sequence = 0;
    ASSERT_TRUE(SendUntil(sender, sequence, [&] {
      udp.Drain(received);
      return received.size() >= 20;
    }));
    ASSERT_EQ(sender.GetLiveStatus(destination).status, orvex::kStatusConnected);
    peer->Signal(SIGKILL);  // no shutdown message reaches the sender
    EXPECT_TRUE(WaitUntil([&] { return sender.GetLiveStatus(destination).status == c.after; }, milliseconds(10000)))
        << "still " << static_cast<int>(sender.GetLiveStatus(destination).status);
    EXPECT_TRUE(sender.GetLiveStatus(destination).peers.empty());
    EXPECT_TRUE(WaitUntil([&] { return !sender.IsReady(); }, milliseconds(5000)));
  }
}

TEST_F(SrtTransportTest, CallingSenderReconnectsAfterTheListenerRestarts) {
  const int port = leg_test::FreeUdpPort();
  const int output = leg_test::FreeUdpPort();
  SrtTestUdp udp(output);
  const std::string listener_uri = "srt://:" + std::to_string(port) + "?mode=listener&latency=40";
  const std::string output_uri = "udp://127.0.0.1:" + std::to_string(output);
  auto peer = StartSrtLiveTransmit(listener_uri, output_uri);
  const RemoteAddressConfig destination = SrtTestEndpoint("127.0.0.1", port, 1);
  auto settings = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
  // Made as every stream makes its senders: through the sender factory.
  std::shared_ptr<IOutputTransport> sender =
      CreateOutputTransport(destination, settings, OutputMediaFormat{}, orvex::TrafficClass::Audio);
  ASSERT_TRUE(sender);
  EXPECT_TRUE(sender->ReconnectsAutomatically());
  EXPECT_EQ(sender->GetDescription(), "SRT[127.0.0.1:" + std::to_string(port) + "]");
  std::vector<std::vector<std::uint8_t>> received;
  std::uint16_t sequence = 0;
  ASSERT_TRUE(SendUntil(*sender, sequence, [&] {
    udp.Drain(received);
    return received.size() >= 100;
  }));

  peer.reset();  // the listener goes away...
  ASSERT_TRUE(SendUntil(*sender, sequence, [&] { return !sender->IsReady(); }));
  EXPECT_EQ(sender->GetLiveStatus(destination).status, orvex::kStatusConnecting);
  peer = StartSrtLiveTransmit(listener_uri, output_uri);  // ...and comes back
  udp.Drain(received);
  received.clear();
  ASSERT_TRUE(SendUntil(*sender, sequence, [&] {
    udp.Drain(received);
    return received.size() >= 100;
  }));
  EXPECT_EQ(IntactL24(received), received.size());
  const auto status = sender->GetLiveStatus(destination);
  EXPECT_EQ(status.status, orvex::kStatusConnected);
  EXPECT_EQ(status.connect_count, 2u);
  EXPECT_GE(status.send_errors, 1u);
}

// A UDP relay on loopback that delays every datagram and loses some of those
// going one way: a lossy, slow link between an SRT caller and a listener.
class SrtLossyRelay {
 public:
  SrtLossyRelay(int target_port, milliseconds delay, int loss_percent)
      : target_port_(target_port), delay_(delay), loss_percent_(loss_percent) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    socklen_t length = sizeof(local);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~SrtLossyRelay() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    sockaddr_in to;
    std::vector<std::uint8_t> bytes;
  };

  void Run() {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<std::uint16_t>(target_port_));
    sockaddr_in caller{};
    std::deque<Held> held;
    std::uint32_t random = 12345;
    std::uint8_t buffer[2048];
    while (!stop_.load()) {
      const auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().due <= now) {
        ::sendto(fd_, held.front().bytes.data(), held.front().bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&held.front().to), sizeof(sockaddr_in));
        held.pop_front();
      }
      pollfd wait{fd_, POLLIN, 0};
      ::poll(&wait, 1, 1);
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      const bool from_target = from.sin_port == target.sin_port;
      if (!from_target) {
        caller = from;
        random = random * 1103515245u + 12345u;
        if (static_cast<int>((random >> 16) % 100) < loss_percent_) continue;  // lost on the way to the listener
      }
      if (from_target && caller.sin_port == 0) continue;
      held.push_back(Held{std::chrono::steady_clock::now() + delay_, from_target ? caller : target,
                          std::vector<std::uint8_t>(buffer, buffer + n)});
    }
  }

  const int target_port_;
  const milliseconds delay_;
  const int loss_percent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SrtTransportTest, LiveStatusShowsRetransmitsAndDropsOnALossyLink) {
  // 10 % of the media is lost and every datagram takes 20 ms each way: more
  // than the 20 ms latency leaves for a retransmission to arrive in time.
  const int receive_port = leg_test::FreeUdpPort();
  srt::SrtOptions options = SrtTestOptions();
  options.latency_ms = 20;
  SrtInboundTransport receiver(options, SrtInboundTransport::kListener);
  ASSERT_TRUE(receiver.StartListening(receive_port, "", 0)) << receiver.GetLastError();
  auto stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv4(0, receive_port);
  receiver.RegisterStream(key, stream);
  SrtLossyRelay relay(receive_port, milliseconds(20), 10);
  const RemoteAddressConfig destination = SrtTestEndpoint("127.0.0.1", relay.port(), 1);
  SrtOutputTransport sender({destination}, options);
  const auto retransmits = [&] {
    const auto status = sender.GetLiveStatus(destination);
    return status.peers.empty() || !status.peers[0].srt_statistics
               ? 0
               : status.peers[0].srt_statistics->packets_retransmitted;
  };
  const auto receive_drops = [&] {
    const auto status = receiver.GetLiveStatus(key);
    return status.peers.empty() || !status.peers[0].srt_statistics
               ? 0
               : status.peers[0].srt_statistics->packets_receive_dropped;
  };
  std::uint16_t sequence = 0;
  EXPECT_TRUE(SendUntil(sender, sequence, [&] { return retransmits() > 0 && receive_drops() > 0; }))
      << "retransmitted " << retransmits() << ", dropped at the receiver " << receive_drops();
  const auto sent = sender.GetLiveStatus(destination);
  ASSERT_EQ(sent.peers.size(), 1u);
  EXPECT_GT(sent.peers[0].srt_statistics->packets_send_lost, 0);
  const auto received = receiver.GetLiveStatus(key);
  ASSERT_EQ(received.peers.size(), 1u);
  EXPECT_GT(received.peers[0].srt_statistics->packets_receive_lost, 0);
  EXPECT_GT(stream->packet_count(), 0u);
}

class SrtDtlsTest : public leg_test::CertifiedLegTest {};

// Callers a listener refuses (from an address no stream is registered for,
// or without DTLS where DTLS is asked for) are counted every time, and the log
// says so once per 10 s, not once per caller.
TEST_F(SrtDtlsTest, RefusedCallersAreCountedEachTimeAndLoggedAtAPace) {
  struct Case {
    const char* name;
    bool sender;  // a sender's listen slot, else a receiver
    bool dtls;
    const char* line;
  };
  for (const Case& c : {Case{"stranger to a receiver", false, false, "SrtInboundTransport: Rejected connection from 127.0.0.1:"},
                        Case{"plain caller to a DTLS receiver", false, true, "SrtInboundTransport: DTLS handshake failed on port "},
                        Case{"plain caller to a DTLS sender", true, true, "SrtOutputTransport: rejecting 127.0.0.1:"}}) {
    SCOPED_TRACE(c.name);
    orvex::testing::CapturingLogSink log;
    const int port = leg_test::FreeUdpPort();
    RemoteAddressConfig endpoint = SrtTestEndpoint("", port, 2);
    endpoint.srt_settings.dtls = c.dtls;
    std::shared_ptr<IOutputTransport> sender;
    std::shared_ptr<IInboundTransport> receiver;
    // The stranger case registers another address than the callers'.
    const StreamKey key = StreamKey::Ipv4(udp_test::V4(c.dtls ? "127.0.0.1" : "127.0.0.2"), port);
    if (c.sender) {
      sender = srt::CreateSrtOutputTransport({endpoint}, settings_, 46);
      ASSERT_TRUE(sender);
    } else {
      receiver = srt::CreateSrtInboundTransport(endpoint, settings_, 46);
      ASSERT_TRUE(receiver);
      ASSERT_TRUE(receiver->StartListening(port, "", 0)) << receiver->GetLastError();
      receiver->RegisterStream(key, std::make_shared<FakeReceiveStream>());
    }
    const auto rejected = [&] {
      return c.sender ? sender->GetLiveStatus(endpoint).rejected_connection_count
                      : receiver->GetLiveStatus(key).rejected_connection_count;
    };
    const sockaddr_in to = LoopbackAddress(port);
    constexpr std::uint32_t kCallers = 30;
    const auto started = std::chrono::steady_clock::now();
    // A caller the listener closes at once may see its own connect fail; the
    // listener counts it all the same, and the next caller comes.
    std::uint32_t refused = 0;
    while (refused < kCallers && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
      const int caller = srt_create_socket();
      const int live = SRTT_LIVE;
      srt_setsockflag(caller, SRTO_TRANSTYPE, &live, sizeof live);
      (void)srt_connect(caller, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      srt_close(caller);
      WaitUntil([&] { return rejected() > refused; }, milliseconds(2000));
      refused = rejected();
    }
    ASSERT_GE(refused, kCallers);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const std::string marker = std::string("refused callers marker ") + c.name;
    LOG(INFO) << marker;
    ASSERT_TRUE(WaitUntil([&] { return log.any(marker); }));
    const auto lines = log.matching(c.line);
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 1u + static_cast<std::size_t>(seconds.count() / 10));
    if (!lines.empty()) EXPECT_NE(lines.back().find("(rejected so far: "), std::string::npos) << lines.back();
  }
}

TEST_F(SrtDtlsTest, MediaTravelsInsideDtlsBetweenSenderAndReceiver) {
  const int port = leg_test::FreeUdpPort();
  RemoteAddressConfig destination = SrtTestEndpoint("", port, 2);
  destination.srt_settings.dtls = true;
  auto sender = srt::CreateSrtOutputTransport({destination}, settings_, 46);
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->GetDescription(), "SRT+DTLS[listen:" + std::to_string(port) + "]");
  RemoteAddressConfig address = SrtTestEndpoint("127.0.0.1", port, 1);
  address.srt_settings.dtls = true;
  auto receiver = srt::CreateSrtInboundTransport(address, settings_, 46);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(receiver->StartListening(port, "", 0)) << receiver->GetLastError();
  auto stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv4(udp_test::V4("127.0.0.1"), port);
  receiver->RegisterStream(key, stream);
  std::uint16_t sequence = 0;
  ASSERT_TRUE(SendUntil(*sender, sequence, [&] { return stream->packet_count() >= 100; }))
      << receiver->GetLastError() << " / " << sender->GetLastError();
  EXPECT_EQ(IntactL24(stream->packets()), stream->packet_count());
  const auto status = receiver->GetLiveStatus(key);
  ASSERT_EQ(status.peers.size(), 1u);
  EXPECT_EQ(status.peers[0].security.rfind("DTLSv1.2 ECDHE-", 0), 0u) << status.peers[0].security;
  const auto sent = sender->GetLiveStatus(destination);
  ASSERT_EQ(sent.peers.size(), 1u);
  EXPECT_EQ(sent.peers[0].security.rfind("DTLSv1.2 ", 0), 0u);
}

// The name a DTLS client checks the listener's certificate against (the
// configured address text): the certificate is issued for 127.0.0.1 alone, so
// only that address, in any spelling, passes. An IPv6 address in brackets or
// with a zone is checked too, not waved through.
TEST_F(SrtDtlsTest, TheClientChecksTheCertificateAgainstTheConfiguredAddressInEverySpelling) {
  struct Case {
    const char* expected_peer;
    bool accepted;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"::ffff:127.0.0.1", true}, Case{"[::1]", false},
                        Case{"fe80::1%1", false}, Case{"[fe80::1%1]", false}, Case{"localhost", false}}) {
    SCOPED_TRACE(c.expected_peer);
    const int port = leg_test::FreeUdpPort();
    RemoteAddressConfig destination = SrtTestEndpoint("", port, 2);
    destination.srt_settings.dtls = true;
    auto sender = srt::CreateSrtOutputTransport({destination}, settings_, 46);
    ASSERT_TRUE(sender);
    RemoteAddressConfig address = SrtTestEndpoint("127.0.0.1", port, 1);
    address.srt_settings.dtls = true;
    srt::SrtOptions options = srt::MakeSrtOptions(address.srt_settings, settings_.read()->data.certificates, 46);
    options.connect_timeout_ms = 1000;
    SrtInboundTransport receiver(options, SrtInboundTransport::kCaller);
    receiver.SetConnectTarget("127.0.0.1", port);
    receiver.SetExpectedPeerName(c.expected_peer);
    ASSERT_TRUE(receiver.StartListening(port, "", 0)) << receiver.GetLastError();
    auto stream = std::make_shared<FakeReceiveStream>();
    const StreamKey key = StreamKey::Ipv4(udp_test::V4("127.0.0.1"), port);
    receiver.RegisterStream(key, stream);
    if (c.accepted) {
      std::uint16_t sequence = 0;
      EXPECT_TRUE(SendUntil(*sender, sequence, [&] { return stream->packet_count() >= 20; }))
          << receiver.GetLastError();
    } else {
      EXPECT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(key).HasError(orvex::ConnectionError::HandshakeFailed); },
                            milliseconds(10000)));
      EXPECT_NE(receiver.GetLastError().find("certificate"), std::string::npos) << receiver.GetLastError();
      EXPECT_EQ(stream->packet_count(), 0u);
      EXPECT_FALSE(receiver.GetLiveStatus(key).connected);
    }
  }
}

// A caller a DTLS receiver has accepted but not yet shaken hands with is no
// connected peer: a plain caller is shown nowhere while its handshake is
// pending and is refused when it times out; the DTLS caller after it is the
// stream's one connected peer and its only connection counted. A plain caller
// refused while that sender delivers is counted, and is not shown as the
// connected stream's error; one that came for another stream of the port
// (from another address) is that stream's error alone.
TEST_F(SrtDtlsTest, ACallerIsConnectedToADtlsReceiverOnlyOnceItsHandshakeIsDone) {
  orvex::testing::CapturingLogSink log;
  const int port = leg_test::FreeUdpPort();
  RemoteAddressConfig address = SrtTestEndpoint("", port, 2);
  address.srt_settings.dtls = true;
  srt::SrtOptions options = srt::MakeSrtOptions(address.srt_settings, settings_.read()->data.certificates, 46);
  options.dtls_handshake_timeout_ms = 1500;
  SrtInboundTransport receiver(options, SrtInboundTransport::kListener);
  ASSERT_TRUE(receiver.StartListening(port, "", 0)) << receiver.GetLastError();
  auto stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv4(udp_test::V4("127.0.0.1"), port);
  receiver.RegisterStream(key, stream);

  const int plain = LiveCallerOf(port);
  ASSERT_NE(plain, SRT_INVALID_SOCK);
  ASSERT_TRUE(WaitUntil([&] { return log.any("SrtInboundTransport: Accepted connection from 127.0.0.1:"); },
                        milliseconds(3000)));
  const auto pending = receiver.GetLiveStatus(key);
  EXPECT_FALSE(pending.connected);
  EXPECT_TRUE(pending.peers.empty());
  EXPECT_EQ(pending.status, orvex::kStatusListening);
  EXPECT_EQ(pending.connect_count, 0u);
  EXPECT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(key).rejected_connection_count == 1; },
                        milliseconds(5000)));
  srt_close(plain);

  RemoteAddressConfig destination = SrtTestEndpoint("127.0.0.1", port, 1);
  destination.srt_settings.dtls = true;
  auto sender = srt::CreateSrtOutputTransport({destination}, settings_, 46);
  ASSERT_TRUE(sender);
  std::uint16_t sequence = 0;
  ASSERT_TRUE(SendUntil(*sender, sequence, [&] { return stream->packet_count() >= 20; })) << receiver.GetLastError();
  const auto status = receiver.GetLiveStatus(key);
  EXPECT_TRUE(status.connected);
  ASSERT_EQ(status.peers.size(), 1u);
  EXPECT_EQ(status.peers[0].security.rfind("DTLSv1.2 ", 0), 0u) << status.peers[0].security;
  EXPECT_EQ(status.connect_count, 1u);
  EXPECT_EQ(status.last_error, "");

  const int late = LiveCallerOf(port);
  ASSERT_NE(late, SRT_INVALID_SOCK);
  EXPECT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(key).rejected_connection_count == 2; },
                        milliseconds(5000)));
  srt_close(late);
  const StreamKey other = StreamKey::Ipv4(udp_test::V4("127.0.0.2"), port);
  receiver.RegisterStream(other, std::make_shared<FakeReceiveStream>());
  // A caller from another address, which LiveCallerOf cannot bind.
  const sockaddr_in to = LoopbackAddress(port);
  const int stranger = srt_create_socket();
  const int live = SRTT_LIVE;
  srt_setsockflag(stranger, SRTO_TRANSTYPE, &live, sizeof live);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = udp_test::V4("127.0.0.2");
  ASSERT_EQ(srt_bind(stranger, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
  ASSERT_NE(srt_connect(stranger, reinterpret_cast<const sockaddr*>(&to), sizeof to), SRT_ERROR);
  EXPECT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(key).rejected_connection_count == 3; },
                        milliseconds(5000)));
  srt_close(stranger);
  ASSERT_TRUE(SendUntil(*sender, sequence, [&] { return stream->packet_count() >= 40; })) << receiver.GetLastError();
  const auto after = receiver.GetLiveStatus(key);
  EXPECT_TRUE(after.connected);
  EXPECT_EQ(after.peers.size(), 1u);
  EXPECT_EQ(after.last_error, "");
  const auto refused = receiver.GetLiveStatus(other);
  EXPECT_FALSE(refused.connected);
  EXPECT_EQ(refused.last_error.rfind("DTLS: ", 0), 0u) << refused.last_error;
}

// A sender listening with DTLS whose peer is connected and receiving: a
// plain caller refused meanwhile is counted, and is not shown as the error of
// the destination, which stays connected to its peer.
TEST_F(SrtDtlsTest, ACallerRefusedWhileTheListeningSendersPeerIsConnectedIsNotItsError) {
  const int port = leg_test::FreeUdpPort();
  RemoteAddressConfig destination = SrtTestEndpoint("", port, 2);
  destination.srt_settings.dtls = true;
  srt::SrtOptions sending = srt::MakeSrtOptions(destination.srt_settings, settings_.read()->data.certificates, 46);
  sending.dtls_handshake_timeout_ms = 1500;
  SrtOutputTransport sender({destination}, sending);
  RemoteAddressConfig address = SrtTestEndpoint("127.0.0.1", port, 1);
  address.srt_settings.dtls = true;
  auto receiver = srt::CreateSrtInboundTransport(address, settings_, 46);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(receiver->StartListening(port, "", 0)) << receiver->GetLastError();
  auto stream = std::make_shared<FakeReceiveStream>();
  receiver->RegisterStream(StreamKey::Ipv4(udp_test::V4("127.0.0.1"), port), stream);
  std::uint16_t sequence = 0;
  ASSERT_TRUE(SendUntil(sender, sequence, [&] { return stream->packet_count() >= 20; })) << sender.GetLastError();

  const int plain = LiveCallerOf(port);
  ASSERT_NE(plain, SRT_INVALID_SOCK);
  EXPECT_TRUE(SendUntil(sender, sequence, [&] { return sender.GetLiveStatus(destination).rejected_connection_count == 1; }));
  srt_close(plain);
  const std::size_t before = stream->packet_count();
  ASSERT_TRUE(SendUntil(sender, sequence, [&] { return stream->packet_count() >= before + 20; }));
  const auto status = sender.GetLiveStatus(destination);
  EXPECT_EQ(status.status, orvex::kStatusConnected);
  EXPECT_EQ(status.last_error, "");
  EXPECT_EQ(sender.GetLastError(), "");
}

TEST_F(SrtDtlsTest, DtlsListenerWithoutCertificatesHasNoSlots) {
  RemoteAddressConfig destination = SrtTestEndpoint("", leg_test::FreeUdpPort(), 2);
  srt::SrtOptions options = SrtTestOptions();
  options.dtls = true;
  SrtOutputTransport sender({destination}, options);
  EXPECT_EQ(sender.GetLastError(),
            "DTLS setup failed: SRT DTLS listener needs certificate_file and private_key_file ([certificates] section "
            "of config)");
  EXPECT_FALSE(sender.IsReady());
  // Its lines still name the listener it was made for.
  EXPECT_EQ(sender.GetDescription(), "SRT+DTLS[listen:" + std::to_string(destination.port) + "]");
  const auto status = sender.GetLiveStatus(destination);
  EXPECT_EQ(status.status, orvex::kStatusError);
  EXPECT_TRUE(status.HasError(orvex::ConnectionError::SocketError));
}

}  // namespace
