// Packet forwarding of an engine in a network namespace of its own, driven
// by a python3-grpcio client: two test senders in the other namespace deliver
// the same RTP packets to the source's multicast group, and a 20 ms buffer
// with id_bytes {2, 3} sends each on once, in order; a test-written RFC 3550
// sender that skips packets has the gaps filled with concealment packets,
// a long gap fades the audio out with the condition on SystemEventService,
// and eight good packets clear it. A sender whose clock steps back has the
// packets that came after their slots counted late, none lost. A timecode
// carried in a channel shows locked while it runs and no longer once it
// stops, or once its packets stop and the concealment ends with the link;
// it locks again when they come back. An IPv6 group named with its link shows as joined while its packets
// are forwarded. A group on an interface the host lacks is refused, and a
// stored one whose interface is gone at a start is kept, not run.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/LtcGenerator.h"
#include "support/FreePort.h"
#include "support/LtcSignal.h"
#include "support/NetworkNamespace.h"
#include "support/PythonClient.h"
#include "support/RtpPacket.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/UdpPacketCapture.h"
#include "support/WaitUntil.h"

namespace packet_forwarding_namespace_test {

using orvex::testing::FreePort;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::UdpPacketCapture;
using namespace std::chrono_literals;

constexpr const char* kGroup = "239.71.2.3";

std::uint16_t SequenceOf(const std::vector<std::uint8_t>& p) { return static_cast<std::uint16_t>((p[2] << 8) | p[3]); }
std::uint32_t TimestampOf(const std::vector<std::uint8_t>& p) {
  return (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7];
}

// A UDP socket of the sending namespace bound to one of its addresses, its
// multicast leaving through that address.
class Sender {
 public:
  Sender(const char* from, const char* to, int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, to, &to_.sin_addr);
  }
  ~Sender() { ::close(fd_); }
  void Send(const std::vector<std::uint8_t>& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// Sends what `packet` makes of the sequence numbers 0, 1, ... on a 1 ms
// schedule from a thread of its own, until it goes; an empty one is skipped.
class PacedSending {
 public:
  PacedSending(Sender& sender, std::function<std::vector<std::uint8_t>(int)> packet)
      : thread_([this, &sender, packet = std::move(packet)] {
          auto next = std::chrono::steady_clock::now();
          for (int s = 0; !stop_; ++s) {
            if (const auto bytes = packet(s); !bytes.empty()) sender.Send(bytes);
            next += 1ms;
            std::this_thread::sleep_until(next);
          }
        }) {}
  PacedSending(const PacedSending&) = delete;
  PacedSending& operator=(const PacedSending&) = delete;
  ~PacedSending() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// shift: ticks the sender's timestamps lie off its schedule (its clock stepped).
std::vector<std::uint8_t> Rtp(std::uint16_t sequence, std::int32_t shift = 0) {
  orvex::testing::RtpPacketFields fields;
  fields.sequence = sequence;
  fields.timestamp = 1000u + 48u * sequence + static_cast<std::uint32_t>(shift);
  fields.payload_type = 96;
  // 48 frames of two L24 channels: a ramp, so that each packet differs.
  std::vector<std::int32_t> samples;
  for (int i = 0; i < 96; ++i) samples.push_back((sequence * 96 + i) * 997 % 4000000);
  return orvex::testing::MakeRtpPacket(fields, orvex::testing::PcmPayload(samples, 3));
}

class PacketForwardingNamespaceTest : public ::testing::Test {
 protected:
  virtual std::string Settings() const { return ""; }

  void SetUp() override {
    if (!namespaces_.Available()) GTEST_SKIP() << "needs network namespaces: " << namespaces_.WhyNot();
    ASSERT_EQ(PythonClient::Prepare(), "");
    engine_ = std::make_unique<RunningEngine>(Settings(), namespaces_.NameB());
    ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
    // The destination of the forwarded packets, beside the engine.
    ASSERT_TRUE(namespaces_.EnterB());
    capture_ = std::make_unique<UdpPacketCapture>();
    namespaces_.Leave();
  }

  std::string Client(const std::vector<std::string>& args) {
    std::vector<std::string> all{args.front(), engine_->data().file("grpc.sock")};
    all.insert(all.end(), args.begin() + 1, args.end());
    const auto result = PythonClient::Run("engine/packet_forwarding_client.py", all);
    EXPECT_EQ(result.code, 0) << result.out << result.err << engine_->Log();
    return result.out;
  }

  std::string Destination() const { return "127.0.0.1:" + std::to_string(capture_->port()); }

  NetworkNamespacePair namespaces_;
  std::unique_ptr<RunningEngine> engine_;
  std::unique_ptr<UdpPacketCapture> capture_;
};

TEST_F(PacketForwardingNamespaceTest, TwoLegsToTheGroupLeaveOnceInOrder) {
  const int port = FreePort(SOCK_DGRAM);
  ASSERT_EQ(Client({"add", "91", kGroup, std::to_string(port), Destination(), "20", "2,3",
                    NetworkNamespacePair::kB}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  ASSERT_TRUE(engine_->WaitForLog("PacketForwardingStreamManager: Added stream session_id=91", 5s)) << engine_->Log();
  ASSERT_TRUE(namespaces_.EnterA());
  Sender first(NetworkNamespacePair::kA1, kGroup, port), second(NetworkNamespacePair::kA2, kGroup, port);
  namespaces_.Leave();
  constexpr int kPackets = 300;
  auto next = std::chrono::steady_clock::now();
  for (int s = 0; s < kPackets; ++s) {
    const auto packet = Rtp(static_cast<std::uint16_t>(s));
    first.Send(packet);
    second.Send(packet);
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return capture_->count() >= kPackets; }, 3s))
      << capture_->count() << " forwarded\n" << engine_->Log();
  std::this_thread::sleep_for(200ms);
  const auto packets = capture_->packets();
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kPackets)) << "each packet leaves once";
  for (int s = 0; s < kPackets; ++s) {
    ASSERT_EQ(SequenceOf(packets[static_cast<std::size_t>(s)]), s) << "in order";
    ASSERT_EQ(packets[static_cast<std::size_t>(s)], Rtp(static_cast<std::uint16_t>(s)));
  }
}

TEST_F(PacketForwardingNamespaceTest, ConcealmentFillsGapsAndALongGapFadesOutUntilEightGoodPackets) {
  const int port = FreePort(SOCK_DGRAM);
  ASSERT_EQ(Client({"concealed", "81", NetworkNamespacePair::kA1, std::to_string(port), Destination()}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  ASSERT_TRUE(namespaces_.EnterA());
  Sender sender(NetworkNamespacePair::kA1, NetworkNamespacePair::kB, port);
  namespaces_.Leave();
  std::atomic<bool> pause{false};
  // An RFC 3550 sender on a 1 ms schedule, skipping the packets of 5..6 of
  // every 500 and sending nothing at all while paused (its clock runs on).
  PacedSending sending(sender, [&](int s) {
    if (pause || s % 500 == 5 || s % 500 == 6) return std::vector<std::uint8_t>{};
    return Rtp(static_cast<std::uint16_t>(s));
  });

  // Retimed onto the engine's clock once the offset is calibrated.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return capture_->count() > 2000; }, 20s))
      << capture_->count() << " forwarded\n" << engine_->Log();
  // Short gaps are filled: the packets go on without a break in their numbers.
  auto packets = capture_->packets();
  std::size_t breaks = 0;
  for (std::size_t i = 1; i < packets.size(); ++i)
    breaks += static_cast<std::uint16_t>(SequenceOf(packets[i]) - SequenceOf(packets[i - 1])) != 1;
  EXPECT_EQ(breaks, 0u);
  EXPECT_EQ(Client({"conditions", "forwarding/81/"}), "");

  // A long pause fades the audio out; on a slow host the health monitor may
  // also have seen the source fall silent by the time the client asks.
  pause = true;
  const std::string faded = "condition forwarding/81/concealment relay 81: audio faded out\n";
  const std::string dead = "condition forwarding/81/dead Packet forwarding \"relay 81\" has no input\n";
  std::string conditions;
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        conditions = Client({"conditions", "forwarding/81/"});
        return !conditions.empty();
      },
      10s))
      << engine_->Log();
  EXPECT_TRUE(conditions == faded || conditions == faded + dead) << conditions;
  pause = false;
  ASSERT_TRUE(engine_->WaitForLog("PacketForwardingStream[81]: audio restored after packet loss", 10s)) << engine_->Log();
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        conditions = Client({"conditions", "forwarding/81/"});
        return conditions.empty();
      },
      10s))
      << conditions;
  const std::string status = Client({"status"});
  EXPECT_NE(status.find("stream 81 "), std::string::npos) << status;
  EXPECT_EQ(status.find("concealed 0 "), std::string::npos) << status;
}

// The sender's clock steps back by 36 ms, more than the 20 ms buffer keeps
// its packets ahead of their slots and less than that plus the playout delay
// (18 ms): until the offset moves, its packets come after their slots went out
// concealed. The listing counts them late; none is counted lost, as every
// packet came; the forwarded timestamps keep their grid.
TEST_F(PacketForwardingNamespaceTest, ASenderSteppedBackHasItsLatePacketsCountedAndItsTimestampsKeepTheirGrid) {
  const int port = FreePort(SOCK_DGRAM);
  ASSERT_EQ(Client({"concealed", "82", NetworkNamespacePair::kA1, std::to_string(port), Destination()}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  ASSERT_TRUE(namespaces_.EnterA());
  Sender sender(NetworkNamespacePair::kA1, NetworkNamespacePair::kB, port);
  namespaces_.Leave();
  constexpr std::int32_t kStepTicks = -36 * 48;
  std::atomic<bool> stepped{false};
  PacedSending sending(sender, [&](int s) { return Rtp(static_cast<std::uint16_t>(s), stepped ? kStepTicks : 0); });

  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return capture_->count() > 2000; }, 20s))
      << capture_->count() << " forwarded\n" << engine_->Log();
  const auto figures = [&] {
    std::map<std::string, std::int64_t> values;
    std::istringstream words(Client({"statistics", "82"}));
    std::string name;
    std::int64_t value = 0;
    while (words >> name >> value) values[name] = value;
    return values;
  };
  const auto before = figures();
  stepped = true;
  ASSERT_TRUE(engine_->WaitForLog("timeline stepped by", 5s)) << engine_->Log();
  // A marker after the move: what the packets before it did is counted by then.
  const std::size_t forwarded = capture_->count();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return capture_->count() > forwarded + 200; }, 5s));
  const auto after = figures();
  EXPECT_GE(after.at("late") - before.at("late"), 1) << "the packets after their slots are not counted late";
  EXPECT_EQ(after.at("lost"), before.at("lost")) << "a packet that came is counted lost";
  EXPECT_GE(after.at("concealed") - before.at("concealed"), 1);
  // The forwarded timestamps go on on one grid across the move: the step
  // measured off by the path's jitter does not shift them.
  const auto packets = capture_->packets();
  std::size_t jumps = 0;
  for (std::size_t i = 1; i < packets.size(); ++i) jumps += TimestampOf(packets[i]) - TimestampOf(packets[i - 1]) != 48u;
  EXPECT_EQ(jumps, 0u);
}

// A stream whose second channel carries timecode shows it locked while the
// timecode runs, and no longer once that channel falls silent while its
// packets go on (the lock stayed shown, and a loss would have continued the
// stopped timecode).
TEST_F(PacketForwardingNamespaceTest, ATimecodeThatStopsIsNoLongerShownLocked) {
  const int port = FreePort(SOCK_DGRAM);
  ASSERT_EQ(Client({"concealed", "83", NetworkNamespacePair::kA1, std::to_string(port), Destination(), "2"}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  ASSERT_TRUE(namespaces_.EnterA());
  Sender sender(NetworkNamespacePair::kA1, NetworkNamespacePair::kB, port);
  namespaces_.Leave();
  std::atomic<bool> stopped{false};
  orvex::ltc::LtcGenerator timecode(
      orvex::testing::LtcStart({10, 0, 0, 0, false}, orvex::ltc::FrameRate::Fps25, 48000));
  std::vector<float> ltc(48);
  PacedSending sending(sender, [&](int s) {
    timecode.Generate(ltc.data(), ltc.size(), 1);
    orvex::testing::RtpPacketFields fields;
    fields.sequence = static_cast<std::uint16_t>(s);
    fields.timestamp = 1000u + 48u * static_cast<std::uint32_t>(s);
    fields.payload_type = 96;
    std::vector<std::int32_t> samples;
    for (const float x : ltc) {
      samples.push_back(1000000);
      samples.push_back(stopped ? 0 : static_cast<std::int32_t>(x * 8388607.0f));
    }
    return orvex::testing::MakeRtpPacket(fields, orvex::testing::PcmPayload(samples, 3));
  });
  const auto locked = [&] {
    const std::string figures = Client({"statistics", "83"});
    return figures.find(" ltc 1") != std::string::npos;
  };
  ASSERT_TRUE(orvex::testing::WaitUntil(locked, 20s)) << Client({"statistics", "83"}) << engine_->Log();
  stopped = true;
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return !locked(); }, 5s)) << Client({"statistics", "83"});
}

// A stream whose timecode channel is locked and whose packets then stop
// altogether: once its link is dead the concealment ends, nothing more goes
// out and the lock is no longer shown (silence and a made-up timecode went
// out for as long as the source was gone, shown locked all along).
TEST_F(PacketForwardingNamespaceTest, ATimecodeWhosePacketsStopIsNoLongerShownLocked) {
  const int port = FreePort(SOCK_DGRAM);
  ASSERT_EQ(Client({"concealed", "84", NetworkNamespacePair::kA1, std::to_string(port), Destination(), "2"}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  ASSERT_TRUE(namespaces_.EnterA());
  Sender sender(NetworkNamespacePair::kA1, NetworkNamespacePair::kB, port);
  namespaces_.Leave();
  orvex::ltc::LtcGenerator timecode(
      orvex::testing::LtcStart({10, 0, 0, 0, false}, orvex::ltc::FrameRate::Fps25, 48000));
  std::vector<float> ltc(48);
  const auto packet = [&](int s) {
    timecode.Generate(ltc.data(), ltc.size(), 1);
    orvex::testing::RtpPacketFields fields;
    fields.sequence = static_cast<std::uint16_t>(s);
    fields.timestamp = 1000u + 48u * static_cast<std::uint32_t>(s);
    fields.payload_type = 96;
    std::vector<std::int32_t> samples;
    for (const float x : ltc) {
      samples.push_back(1000000);
      samples.push_back(static_cast<std::int32_t>(x * 8388607.0f));
    }
    return orvex::testing::MakeRtpPacket(fields, orvex::testing::PcmPayload(samples, 3));
  };
  auto sending = std::make_unique<PacedSending>(sender, packet);
  const auto locked = [&] {
    const std::string figures = Client({"statistics", "84"});
    return figures.find(" ltc 1") != std::string::npos;
  };
  ASSERT_TRUE(orvex::testing::WaitUntil(locked, 20s)) << Client({"statistics", "84"}) << engine_->Log();
  sending.reset();
  // The forwarded packets come to an end (the link goes dead after 2 s).
  std::size_t forwarded = capture_->count();
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        std::this_thread::sleep_for(200ms);
        const std::size_t now = capture_->count();
        const bool still = now == forwarded;
        forwarded = now;
        return still;
      },
      5s));
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return !locked(); }, 3s)) << Client({"statistics", "84"});
  // The source comes back (started afresh): it is forwarded and locks again.
  sending = std::make_unique<PacedSending>(sender, packet);
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return capture_->count() > forwarded + 500; }, 10s)) << engine_->Log();
  EXPECT_TRUE(orvex::testing::WaitUntil(locked, 10s)) << Client({"statistics", "84"});
}

// A group received on an interface the host lacks, on one without IPv4, or
// on an address it does not hold would never be joined: the forwarder is
// refused, as an inbound stream is (it was answered SUCCESS and shown ready,
// hearing nothing). One stored on an interface that is gone at the next
// start stays stored and does not run, the log saying why; a save meanwhile
// keeps it, and it runs, joined, once its interface is back.
TEST_F(PacketForwardingNamespaceTest, AGroupOnAnInterfaceTheHostLacksIsRefusedAndAStoredOneWaitsForIt) {
  const auto ip = [&](const std::string& arguments) {
    return std::system(("ip -n " + namespaces_.NameB() + " " + arguments + " >/dev/null 2>&1").c_str()) == 0;
  };
  const auto add_gone = [&] {
    return ip("link add orvGone type veth peer name orvGoneP") && ip("addr add 10.233.0.2/24 dev orvGone") &&
           ip("link set orvGone up") && ip("link set orvGoneP up");
  };
  ASSERT_TRUE(ip("link add orvNo4 type veth peer name orvNo4P") && ip("link set orvNo4 up") &&
              ip("link set orvNo4P up"));
  ASSERT_TRUE(add_gone());
  const std::string port = std::to_string(FreePort(SOCK_DGRAM));
  for (const char* interface : {"orvMissing", "orvNo4", "10.233.9.9"}) {
    SCOPED_TRACE(interface);
    EXPECT_EQ(Client({"add", "95", kGroup, port, Destination(), "0", "", interface}),
              "status AUDIO_ACTION_STATUS_FAIL\n");
  }
  EXPECT_EQ(Client({"status"}), "");

  ASSERT_EQ(Client({"add", "96", kGroup, port, Destination(), "0", "", "orvGone"}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  EXPECT_EQ(Client({"group", "96"}), "multicast 1 joined 1\n");
  const std::string stored = engine_->data().file("default.config.json");
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return orvex::testing::ReadWholeFile(stored).find(R"("session_id":96)") != std::string::npos; }, 5s));
  engine_->Stop();
  ASSERT_TRUE(ip("link del orvGone"));
  engine_->Restart();
  ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
  ASSERT_TRUE(engine_->WaitForLog(
      "refusing stream 96, destination_interface_address 'orvGone' isn't an interface or IPv4 address here", 10s))
      << engine_->Log();
  ASSERT_TRUE(engine_->WaitForLog("stored entries could not be restored (packet forwarder 96)", 10s)) << engine_->Log();
  EXPECT_EQ(Client({"status"}), "");
  // A save while it is not running keeps it.
  ASSERT_EQ(Client({"add", "97", kGroup, std::to_string(FreePort(SOCK_DGRAM)), Destination(), "0", "",
                    NetworkNamespacePair::kB}),
            "status AUDIO_ACTION_STATUS_SUCCESS\n");
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return orvex::testing::ReadWholeFile(stored).find(R"("session_id":97)") != std::string::npos; }, 5s));
  EXPECT_NE(orvex::testing::ReadWholeFile(stored).find(R"("session_id":96)"), std::string::npos);

  engine_->Stop();
  ASSERT_TRUE(add_gone());
  engine_->Restart();
  ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
  ASSERT_TRUE(engine_->WaitForLog("PacketForwardingStreamManager: Added stream session_id=96", 10s)) << engine_->Log();
  EXPECT_EQ(Client({"group", "96"}), "multicast 1 joined 1\n");
}

class PacketForwardingIpv6Test : public PacketForwardingNamespaceTest {
 protected:
  std::string Settings() const override { return "[network]\nipv6_enabled = true\n"; }
};

// The group's text as a client writes it, with the link that reaches it: the
// source's status says joined while the group's packets arrive. The source's
// interface given by its IPv4 address, and by its IPv6 one (an interface with
// no IPv4 address has no other).
TEST_F(PacketForwardingIpv6Test, AGroupNamedWithItsLinkShowsJoinedWhileItsPacketsArrive) {
  struct Row {
    const char* session;
    const char* interface;
  };
  for (const Row& row : {Row{"93", NetworkNamespacePair::kB}, Row{"94", NetworkNamespacePair::kBv6}}) {
    SCOPED_TRACE(row.interface);
    const int port = FreePort(SOCK_DGRAM);
    const std::string group = std::string("ff12::6910%") + NetworkNamespacePair::kLinkB;
    ASSERT_EQ(Client({"add", row.session, group, std::to_string(port), Destination(), "0", "", row.interface}),
              "status AUDIO_ACTION_STATUS_SUCCESS\n");
    ASSERT_TRUE(engine_->WaitForLog(std::string("PacketForwardingStreamManager: Added stream session_id=") + row.session,
                                    5s))
        << engine_->Log();

    ASSERT_TRUE(namespaces_.EnterA());
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    const unsigned link = ::if_nametoindex(NetworkNamespacePair::kLinkA);
    namespaces_.Leave();
    ASSERT_GE(fd, 0);
    ASSERT_NE(link, 0u);
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &link, sizeof link), 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, "ff12::6910", &to.sin6_addr);
    const std::size_t before = capture_->count();
    const auto packet = Rtp(0);
    const bool arrived = orvex::testing::WaitUntil(
        [&] {
          ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
          std::this_thread::sleep_for(10ms);
          return capture_->count() > before;
        },
        5s);
    ::close(fd);
    ASSERT_TRUE(arrived) << "the group's packets are not forwarded\n" << engine_->Log();
    EXPECT_EQ(Client({"group", row.session}), "multicast 1 joined 1\n") << engine_->Log();
    ASSERT_EQ(Client({"remove", row.session}), "status AUDIO_ACTION_STATUS_SUCCESS\n");
  }
}

}  // namespace packet_forwarding_namespace_test
