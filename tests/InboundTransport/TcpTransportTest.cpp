// The TCP sender and receiver against each other on loopback, in both roles.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeReceiveStream.h"
#include "InboundTransport/StreamLegSupport.h"
#include "InboundTransport/TcpInboundTransport.h"
#include "logging/Log.h"
#include "net/HandshakeWatch.h"
#include "net/TcpFramer.h"
#include "OutputTransport/TcpOutputTransport.h"
#include "support/CapturingLogSink.h"
#include "support/WaitUntil.h"
#include "common/SourceClockIdentity.h"

namespace {

using leg_test::FreeTcpPort;
using leg_test::LegDestination;
using orvex::testing::WaitUntil;
using udp_test::Packet;
using udp_test::V4;

// Sends numbered packets until the stream has count of them (a sender may still
// be connecting in the background when the first ones are offered).
bool PumpTcpFrames(TcpOutputTransport& sender, FakeReceiveStream& stream, std::size_t count) {
  std::uint32_t index = 0;
  return WaitUntil(
      [&] {
        const auto packet = Packet(1, index++, 200);
        sender.SendAudio(packet.data(), packet.size(), 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return stream.packet_count() >= count;
      },
      std::chrono::milliseconds(5000));
}

TEST(TcpTransportTest, ConnectingSenderToListeningReceiverCarriesAudioAndClockIdentity) {
  const int port = FreeTcpPort();
  TcpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  EXPECT_TRUE(receiver.StartListening(port, "", 0));  // again: a warning, nothing changes
  EXPECT_EQ(receiver.GetDescription(), "TCP port " + std::to_string(port));
  auto stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  receiver.RegisterStream(key, stream);

  auto destination = LegDestination(2, port, /*connect*/ 1);
  destination.send_clock_identity = true;
  const auto started = std::chrono::steady_clock::now();
  TcpOutputTransport sender({destination}, 46);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(sender.GetDescription(), "TCP[127.0.0.1:" + std::to_string(port) + "]");
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, std::chrono::milliseconds(5000)));

  for (std::uint32_t i = 0; i < 50; ++i) {
    const auto packet = Packet(1, i, 300 + i);
    ASSERT_TRUE(sender.SendAudio(packet.data(), packet.size(), 0, 0));
  }
  orvex::SourceClockIdentity identity{};
  identity.epoch = 3;
  ASSERT_TRUE(sender.SendPtpMaster(identity));
  ASSERT_TRUE(stream->WaitForPackets(50));
  const auto packets = stream->packets();
  for (std::uint32_t i = 0; i < 50; ++i) EXPECT_EQ(packets[i], Packet(1, i, 300 + i)) << i;

  ASSERT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(key).packets_received == 50; }));
  const auto in_status = receiver.GetLiveStatus(key);
  EXPECT_EQ(in_status.status, orvex::kStatusConnected);
  ASSERT_EQ(in_status.peers.size(), 1u);
  EXPECT_EQ(in_status.peers[0].address, "127.0.0.1");
  const auto out_status = sender.GetLiveStatus(destination);
  EXPECT_EQ(out_status.status, orvex::kStatusConnected);
  EXPECT_EQ(out_status.packets_sent, 50u);
  EXPECT_EQ(out_status.connect_count, 1u);
  EXPECT_EQ(sender.GetLiveStatus(LegDestination(2, port + 1, 1)).status, orvex::kStatusNotRunning);
}

// The port's registry registers a key again with the same stream when the
// streams sharing it change: the sender already delivering to it stays shown
// as its peer, and its counters go on from where they were.
TEST(TcpTransportTest, TheSameStreamRegisteredAgainKeepsItsPeerAndCounters) {
  const int port = FreeTcpPort();
  TcpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  auto stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  receiver.RegisterStream(key, stream);
  TcpOutputTransport sender({LegDestination(2, port, /*connect*/ 1)}, 46);
  ASSERT_TRUE(PumpTcpFrames(sender, *stream, 20));
  ASSERT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(key).connected; }));
  const auto before = receiver.GetLiveStatus(key);
  receiver.RegisterStream(key, stream);
  const auto after = receiver.GetLiveStatus(key);
  EXPECT_EQ(after.status, orvex::kStatusConnected);
  EXPECT_EQ(after.peers.size(), 1u);
  EXPECT_EQ(after.connect_count, before.connect_count);
  EXPECT_GE(after.packets_received, before.packets_received);
}

TEST(TcpTransportTest, ConnectingReceiverFollowsAListeningSenderThatGoesAwayAndComesBack) {
  const int port = FreeTcpPort();
  auto stream = std::make_shared<FakeReceiveStream>();
  TcpInboundTransport receiver;
  receiver.SetConnectTarget("127.0.0.1", port);
  const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  receiver.RegisterStream(key, stream);

  const auto destination = LegDestination(2, port, /*listen*/ 2);
  {
    TcpOutputTransport sender({destination}, 46);
    // No receiver has connected yet: the receiver starts only now, so that
    // its first attempt cannot come before these checks.
    EXPECT_FALSE(sender.IsReady());
    EXPECT_FALSE(sender.SendAudio(Packet(1, 0).data(), 300, 0, 0));
    EXPECT_EQ(sender.GetLiveStatus(destination).status, orvex::kStatusListening);
    ASSERT_TRUE(receiver.StartListening(port, "", 0));
    ASSERT_TRUE(PumpTcpFrames(sender, *stream, 10));
  }
  // The sender is gone: the receiver tries again until a new one on the same
  // port is found.
  EXPECT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(key).status == orvex::kStatusConnecting; }));
  const std::size_t before = stream->packet_count();
  TcpOutputTransport again({destination}, 46);
  ASSERT_TRUE(PumpTcpFrames(again, *stream, before + 10));
  EXPECT_GE(receiver.GetLiveStatus(key).connect_count, 2u);
  receiver.StopListening();
  EXPECT_FALSE(receiver.IsReady());
}

TEST(TcpTransportTest, ConnectingSenderReconnectsAfterTheReceiverRestarts) {
  const int port = FreeTcpPort();
  auto stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  auto receiver = std::make_unique<TcpInboundTransport>();
  ASSERT_TRUE(receiver->StartListening(port, "", 0));
  receiver->RegisterStream(key, stream);
  const auto destination = LegDestination(2, port, 1);
  TcpOutputTransport sender({destination}, 46);
  ASSERT_TRUE(PumpTcpFrames(sender, *stream, 5));

  receiver.reset();  // the peer goes away: a send fails and closes the connection
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto packet = Packet(1, 0);
        sender.SendAudio(packet.data(), packet.size(), 0, 0);
        return sender.GetLiveStatus(destination).status == orvex::kStatusConnecting;
      },
      std::chrono::milliseconds(3000)));

  auto stream_again = std::make_shared<FakeReceiveStream>();
  TcpInboundTransport back;
  ASSERT_TRUE(back.StartListening(port, "", 0));
  back.RegisterStream(key, stream_again);
  ASSERT_TRUE(PumpTcpFrames(sender, *stream_again, 5));
  EXPECT_EQ(sender.GetLiveStatus(destination).connect_count, 2u);
}

TEST(TcpTransportTest, StrangersAreRefusedAndANewerPeerReplacesAnOlderOne) {
  orvex::testing::CapturingLogSink log;
  const auto started = std::chrono::steady_clock::now();
  const int port = FreeTcpPort();
  TcpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.2"), port), std::make_shared<FakeReceiveStream>());
  TcpOutputTransport stranger({LegDestination(2, port, 1)}, 46);  // comes from 127.0.0.1
  const StreamKey stranger_key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  ASSERT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(stranger_key).rejected_connection_count >= 1; },
                        std::chrono::milliseconds(3000)));

  // A stranger reconnecting in a loop: each refusal counted, logged at a pace.
  {
    const std::uint32_t before = receiver.GetLiveStatus(stranger_key).rejected_connection_count;
    constexpr std::uint32_t kCallers = 30;
    for (std::uint32_t i = 0; i < kCallers; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
      ::close(fd);
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return receiver.GetLiveStatus(stranger_key).rejected_connection_count >= before + kCallers; },
        std::chrono::milliseconds(5000)));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    const std::string marker = "refused strangers marker";
    LOG(INFO) << marker;
    ASSERT_TRUE(WaitUntil([&] { return log.any(marker); }));
    const auto lines = log.matching("TcpInboundTransport: Rejected connection from 127.0.0.1:");
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 1u + static_cast<std::size_t>(seconds / 10));
    if (!lines.empty()) EXPECT_NE(lines.back().find("(rejected so far: "), std::string::npos) << lines.back();
  }

  // A listen-role sender: the second peer takes over from the first.
  const int listen_port = FreeTcpPort();
  const auto destination = LegDestination(2, listen_port, 2);
  TcpOutputTransport sender({destination}, 46);
  const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), listen_port);
  auto first = std::make_shared<FakeReceiveStream>();
  TcpInboundTransport first_receiver;
  first_receiver.SetConnectTarget("127.0.0.1", listen_port);
  first_receiver.RegisterStream(key, first);
  ASSERT_TRUE(first_receiver.StartListening(listen_port, "", 0));
  ASSERT_TRUE(PumpTcpFrames(sender, *first, 3));
  auto second = std::make_shared<FakeReceiveStream>();
  TcpInboundTransport second_receiver;
  second_receiver.SetConnectTarget("127.0.0.1", listen_port);
  second_receiver.RegisterStream(key, second);
  ASSERT_TRUE(second_receiver.StartListening(listen_port, "", 0));
  ASSERT_TRUE(WaitUntil([&] { return sender.GetLiveStatus(destination).connect_count >= 2; },
                        std::chrono::milliseconds(3000)));
  first_receiver.StopListening();  // it would reconnect and take over again
  ASSERT_TRUE(PumpTcpFrames(sender, *second, 3));
}

// A sender whose host vanishes sends neither frames nor a close: the connecting
// receiver ends the connection after the silence time-out, stops showing it
// as connected and goes back to connecting.
TEST(TcpTransportTest, ConnectingReceiverLetsGoOfASenderThatFallsSilent) {
  orvex::testing::CapturingLogSink log;
  const int port = FreeTcpPort();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  auto stream = std::make_shared<FakeReceiveStream>();
  TcpInboundTransport receiver;
  receiver.SetSilenceTimeout(std::chrono::milliseconds(300));
  receiver.SetConnectTarget("127.0.0.1", port);
  const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  receiver.RegisterStream(key, stream);
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  const int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  ::close(listener);  // nothing answers a reconnect: the sender's host is gone
  const auto frame = TcpFramer::Framer::Encode(Packet(1, 0, 200).data(), 200);
  ASSERT_EQ(::send(served, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  ASSERT_TRUE(stream->WaitForPackets(1));
  EXPECT_EQ(receiver.GetLiveStatus(key).status, orvex::kStatusConnected);

  // The served socket stays open and silent.
  ASSERT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(key).status == orvex::kStatusConnecting; },
                        std::chrono::milliseconds(5000)));
  EXPECT_TRUE(receiver.GetLiveStatus(key).peers.empty());
  EXPECT_TRUE(log.any("TcpInboundTransport: closing a connection on port " + std::to_string(port) +
                      " that sent no frame for 300 ms"));
  receiver.StopListening();
  ::close(served);
}

// Idle peers beyond the limit displace each other, never a sender that
// delivers: the sender's frames arrive at once; a connection that sends no
// frame for the silence time-out is closed.
TEST(TcpTransportTest, IdlePeersCannotKeepTheSenderOutAndSilentOnesAreClosed) {
  orvex::testing::CapturingLogSink log;
  const int port = FreeTcpPort();
  const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  auto stream = std::make_shared<FakeReceiveStream>();
  TcpInboundTransport receiver;
  receiver.SetConnectionLimit(3);
  receiver.SetSilenceTimeout(std::chrono::milliseconds(400));
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  receiver.RegisterStream(key, stream);
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(leg_test::ConnectLoopbackTcp(port));
  ASSERT_TRUE(WaitUntil([&] {
    return log.any("TcpInboundTransport port " + std::to_string(port) +
                   ": closed its oldest connection that has sent no frame, for a new one from 127.0.0.1:");
  }));
  EXPECT_LE(receiver.GetLiveStatus(key).peers.size(), 3u);

  const auto started = std::chrono::steady_clock::now();
  TcpOutputTransport sender({LegDestination(2, port, 1)}, 46);
  ASSERT_TRUE(PumpTcpFrames(sender, *stream, 5));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
  EXPECT_LE(receiver.GetLiveStatus(key).peers.size(), 3u);
  // The idle ones go after the time-out; the sender, which keeps sending, stays.
  std::uint32_t index = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto packet = Packet(1, index++, 200);
        sender.SendAudio(packet.data(), packet.size(), 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return receiver.GetLiveStatus(key).peers.size() == 1;
      },
      std::chrono::milliseconds(5000)));
  EXPECT_TRUE(log.any("TcpInboundTransport: closing a connection on port " + std::to_string(port) +
                      " that sent no frame for 400 ms"));
  EXPECT_EQ(receiver.GetLiveStatus(key).rejected_connection_count, 0u);
  for (const int fd : idle) ::close(fd);
}

// When every served connection delivers, a new one is refused, counted and logged.
TEST(TcpTransportTest, ConnectionBeyondALimitOfDeliveringSendersIsRefused) {
  orvex::testing::CapturingLogSink log;
  const int port = FreeTcpPort();
  const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  auto stream = std::make_shared<FakeReceiveStream>();
  TcpInboundTransport receiver;
  receiver.SetConnectionLimit(2);
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  receiver.RegisterStream(key, stream);
  TcpOutputTransport first({LegDestination(2, port, 1)}, 46);
  ASSERT_TRUE(PumpTcpFrames(first, *stream, 3));
  TcpOutputTransport second({LegDestination(2, port, 1)}, 46);
  ASSERT_TRUE(PumpTcpFrames(second, *stream, stream->packet_count() + 3));
  const int late = leg_test::ConnectLoopbackTcp(port);
  ASSERT_GE(late, 0);
  ASSERT_TRUE(WaitUntil([&] { return receiver.GetLiveStatus(key).rejected_connection_count == 1; }));
  EXPECT_TRUE(log.any("TcpInboundTransport port " + std::to_string(port) +
                      ": refused a connection from 127.0.0.1:"));
  EXPECT_EQ(receiver.GetLiveStatus(key).peers.size(), 2u);
  ::close(late);
}

TEST(TcpTransportTest, UnreachableTargetDoesNotHoldUpTheCallerAndReportsConnecting) {
  const int port = FreeTcpPort();  // nothing listens there
  const auto destination = LegDestination(2, port, 0);  // role none connects
  const auto started = std::chrono::steady_clock::now();
  TcpOutputTransport sender({destination}, 46);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_FALSE(sender.IsReady());
  EXPECT_TRUE(sender.ReconnectsAutomatically());
  ASSERT_TRUE(WaitUntil([&] { return sender.GetLiveStatus(destination).HasError(orvex::ConnectionError::ConnectFailed); },
                        std::chrono::milliseconds(3000)));
  EXPECT_EQ(sender.GetLiveStatus(destination).status, orvex::kStatusConnecting);

  // A listen port already taken: error, the other destination still served.
  const int taken = FreeTcpPort();
  TcpInboundTransport holder;
  ASSERT_TRUE(holder.StartListening(taken, "", 0));
  const auto busy = LegDestination(2, taken, 2);
  TcpOutputTransport listener({busy, LegDestination(2, FreeTcpPort(), 2)}, 46);
  const auto status = listener.GetLiveStatus(busy);
  EXPECT_EQ(status.status, orvex::kStatusError);
  EXPECT_TRUE(status.HasError(orvex::ConnectionError::PortInUse));
}

// ---- the handshake watch, on injected time and an injected half-open table ----

class HandshakeWatchTest : public ::testing::Test {
 protected:
  HandshakeWatchTest()
      : watch_([this] { return now_; }, [this](const std::string&, unsigned short) { return half_open_; }) {
    watch_.Reset("TcpInboundTransport port 5004", "", 5004, false);
  }
  void At(int seconds) { now_ = std::chrono::steady_clock::time_point(std::chrono::seconds(1000 + seconds)); }

  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
  std::vector<orvex::TcpPeer> half_open_;
  orvex::HandshakeWatch watch_;
};

TEST_F(HandshakeWatchTest, HalfOpenPeerIsFlaggedAfterThreeSecondsAndClearsFifteenSecondsAfterItVanishes) {
  half_open_ = {{"10.0.0.5", 40000}, {"10.0.0.6", 40001}};
  for (int t : {0, 1, 2}) {
    At(t);
    watch_.ObserveTcp();
    EXPECT_FALSE(watch_.HandshakeIncomplete()) << t;
  }
  At(3);
  watch_.ObserveTcp();
  ASSERT_TRUE(watch_.HandshakeIncomplete());
  EXPECT_NE(watch_.Problem().find("10.0.0.5 is trying to connect"), std::string::npos);
  EXPECT_NE(watch_.Problem().find("TCP SYN received, SYN-ACK unanswered for 3s"), std::string::npos);
  orvex::ConnectionLiveStatus status;
  watch_.AddTo(status);
  EXPECT_TRUE(status.HasError(orvex::ConnectionError::HandshakeIncomplete));
  EXPECT_EQ(status.last_error, watch_.Problem());

  half_open_.clear();
  At(10);
  watch_.ObserveTcp();
  EXPECT_TRUE(watch_.HandshakeIncomplete());
  At(19);
  watch_.ObserveTcp();
  EXPECT_FALSE(watch_.HandshakeIncomplete());
  orvex::ConnectionLiveStatus idle;
  watch_.AddTo(idle);
  EXPECT_TRUE(idle.errors.empty());
}

// A peer is sighted by its address, so its requests count however the kernel
// keeps them: a flood whose half-open entries each last under a second (a new
// source port in every sample), entries a sample misses, samples a loaded
// accept loop takes seconds apart. A peer gone from the samples for more than
// 6 s starts again, and the report clears 15 s after the last sighting.
TEST_F(HandshakeWatchTest, APeerIsSightedByItsAddressAcrossEntriesThatComeAndGo) {
  struct Sample {
    int at;
    std::vector<orvex::TcpPeer> half_open;
    bool incomplete;
    const char* evidence = nullptr;  // the evidence the report then carries
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
  };
  const orvex::TcpPeer a1{"10.0.0.5", 40000}, a2{"10.0.0.5", 40001}, a3{"10.0.0.5", 40002},
      a4{"10.0.0.5", 40003}, b{"10.0.0.6", 41000};
  const std::vector<Case> cases = {
      {"a flood from new ports, each entry seen once",
       {{0, {a1}, false}, {1, {a2}, false}, {2, {a3}, false}, {3, {a4}, true, "unanswered for 3s"}}},
      {"a sample that misses the peer",
       {{0, {a1}, false}, {1, {a1}, false}, {2, {}, false}, {3, {a1}, true, "unanswered for 3s"}}},
      {"a loaded loop samples seconds apart",
       {{0, {a1}, false}, {5, {a2}, true, "unanswered for 5s"}}},
      {"gone for more than 6 s starts again",
       {{0, {a1}, false}, {2, {a1}, false}, {4, {}, false}, {9, {}, false}, {10, {a2}, false},
        {12, {a2}, false}, {13, {a2}, true, "unanswered for 3s"}}},
      {"another peer's entries do not count towards it",
       {{0, {a1}, false}, {1, {b}, false}, {2, {b}, false}, {3, {b}, false}, {4, {b}, true, "unanswered for 3s"}}},
      {"the report clears 15 s after the last sighting",
       {{0, {a1}, false}, {3, {a2}, true, "unanswered for 3s"}, {4, {}, true}, {17, {}, true}, {18, {}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watch_.Reset("TcpInboundTransport port 5004", "", 5004, false);
    for (const Sample& sample : c.samples) {
      At(sample.at);
      half_open_ = sample.half_open;
      watch_.ObserveTcp();
      EXPECT_EQ(watch_.HandshakeIncomplete(), sample.incomplete) << "at " << sample.at << " s";
      if (sample.evidence) {
        EXPECT_NE(watch_.Problem().find(std::string("TCP SYN received, SYN-ACK ") + sample.evidence + "):"),
                  std::string::npos)
            << watch_.Problem();
      }
    }
  }
}

TEST_F(HandshakeWatchTest, SrtInductionsWithoutConclusionFlagThePeer) {
  const std::vector<std::array<std::int64_t, 3>> samples = {{5, 1, 1}, {6, 1, 1}, {8, 1, 1}, {9, 1, 1}, {9, 1, 1}};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    At(static_cast<int>(i));
    watch_.ObserveSrt({samples[i][0], samples[i][1], samples[i][2], "10.0.0.7"});
  }
  ASSERT_TRUE(watch_.HandshakeIncomplete());
  EXPECT_NE(watch_.Problem().find("4 SRT induction requests in 3s, no conclusion followed"), std::string::npos);
  watch_.ObserveSrt({9, 2, 2, "10.0.0.7"});  // not due yet
  At(20);
  watch_.ObserveSrt({9, 2, 2, "10.0.0.7"});
  EXPECT_FALSE(watch_.HandshakeIncomplete());
}

// A flood from ever new addresses (SRT inductions and SYNs are easily sent
// from spoofed ones) flags another peer in each sample for as long as it
// lasts; the explanations kept are a minute's, however long the flood.
TEST_F(HandshakeWatchTest, AFloodFromEverNewAddressesKeepsOnlyAMinutesExplanations) {
  const auto peer = [](int n) { return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) +
                                       "." + std::to_string(n % 256); };
  struct Feed {
    const char* name;
    std::function<void(orvex::HandshakeWatch&, int)> sample;
  };
  const std::vector<Feed> feeds = {
      {"SRT inductions, each sample's last from another sender",
       [&](orvex::HandshakeWatch& watch, int t) { watch.ObserveSrt({3 * t, 1, 1, peer(t)}); }},
      {"SYNs left unanswered, the oldest peer another in each sample",
       [&](orvex::HandshakeWatch& watch, int t) {
         half_open_.clear();
         for (int n = std::max(0, t - 3); n <= t; ++n) half_open_.emplace_back(peer(n), 40000);
         watch.ObserveTcp();
       }},
  };
  constexpr int kSeconds = 600;
  for (const Feed& feed : feeds) {
    SCOPED_TRACE(feed.name);
    watch_.Reset("TcpInboundTransport port 5004", "", 5004, false);
    for (int t = 0; t < kSeconds; ++t) {
      At(t);
      feed.sample(watch_, t);
    }
    ASSERT_TRUE(watch_.HandshakeIncomplete());
    EXPECT_NE(watch_.Problem().find(" is trying to connect"), std::string::npos);
    // One peer flagged each second, each explanation kept for its minute.
    EXPECT_LE(watch_.DiagnosesKept(), 61u);
    EXPECT_GE(watch_.DiagnosesKept(), 50u);
  }
}

// Entries of /proc/net/tcp and /proc/net/tcp6: only SYN_RECV (state 03) towards
// the port counts; a listener on one address sees only that address, a listener
// on every address (the port registry's) sees them all, IPv4-mapped peers of a
// dual-stack listener by their IPv4 address.
TEST(TcpHalfOpenTableTest, OnlySynReceivedEntriesTowardsTheListenersPortAndAddressCount) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:138C 0500000A:9C40 03 00000000:00000000 00:00000000 00000000     0        0 0\n"
      "   1: 0100007F:138C 0600000A:9C41 01 00000000:00000000 00:00000000 00000000     0        0 0\n"
      "   2: 0100007F:138D 0700000A:9C42 03 00000000:00000000 00:00000000 00000000     0        0 0\n"
      "   3: 0200E70A:138C 0100E70A:9C43 03 00000000:00000000 00:00000000 00000000     0        0 0\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue\n"
      "   0: 0000000000000000FFFF00000200E70A:138C 0000000000000000FFFF00000100E70A:9C44 03 00000000:00000000\n"
      "   1: 000031FD000000000000000002000000:138C 000031FD000000000000000001000000:9C45 03 00000000:00000000\n"
      "   2: 000031FD000000000000000002000000:138C 000031FD000000000000000003000000:9C46 0A 00000000:00000000\n"
      "   3: 000031FD000000000000000002000000:138D 000031FD000000000000000001000000:9C47 03 00000000:00000000\n"
      "   4: 000031FD00000000000000000200000:138C 000031FD000000000000000001000000:9C48 03 00000000:00000000\n";
  const std::optional<orvex::IpAddr> any;
  const auto loopback = orvex::IpAddr::parse("127.0.0.1");
  ASSERT_TRUE(loopback);
  struct Case {
    const char* name;
    const std::string& table;
    std::optional<orvex::IpAddr> local;
    std::vector<orvex::TcpPeer> peers;
  };
  const std::vector<Case> cases = {
      {"one address: its entries only", tcp, *loopback, {{"10.0.0.5", 40000}}},
      {"every address: every entry towards the port", tcp, any, {{"10.0.0.5", 40000}, {"10.231.0.1", 40003}}},
      {"dual stack: a mapped peer by its IPv4 address, an IPv6 peer, no other state, port or a short address",
       tcp6,
       any,
       {{"10.231.0.1", 40004}, {"fd31::1", 40005}}},
  };
  for (const auto& c : cases) EXPECT_EQ(orvex::ParseTcpHalfOpen(c.table, c.local, 5004), c.peers) << c.name;
}

}  // namespace
