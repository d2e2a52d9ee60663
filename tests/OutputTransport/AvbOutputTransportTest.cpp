// The AVB talker on a veth pair between two network namespaces: RTP packets
// cut into AAF frames of one class interval with their presentation times,
// sample containers, the decision of the sample size (a size it cannot carry
// told once, and no longer once one it can is decided), the refusals, the
// flush when packets come faster than real time, frames due at their samples'
// time (those a held-up sender owed at once), the MSRP talker
// declaration as the other side hears it, and an interface removed and made
// again.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "avb/AvbFormats.h"
#include "avb/MsrpCodec.h"
#include "avb/MsrpParticipant.h"
#include "config/RemoteAddressConfig.h"
#include "config/SystemConfig.h"
#include "net/RawEthernetSocket.h"
#include "OutputTransport/AvbOutputTransport.h"
#include "OutputTransport/CreateOutputTransport.h"
#include "support/CapturingLogSink.h"
#include "support/NetworkNamespace.h"
#include "support/RtpPacket.h"
#include "support/WaitUntil.h"
#include "timing/PtpWorker.h"

namespace {

using namespace std::chrono_literals;
using namespace orvex::avb;

constexpr std::uint64_t kTalkerStreamId = 0x0200000000010001;

RemoteAddressConfig AvbDestination(const std::string& interface, bool reservation = false) {
  RemoteAddressConfig destination;
  destination.media_transport = 1;
  destination.avb_settings.stream_id = kTalkerStreamId;
  destination.avb_settings.interface_name = interface;
  destination.avb_settings.reservation_enabled = reservation;
  return destination;
}

// One frame the listener side captured: its headers and samples.
struct CapturedAvtp {
  EthernetHeader ethernet;
  AafHeader aaf;
  std::vector<std::uint8_t> samples;
  std::size_t length = 0;
};

class AvbOutputTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespaces_ = std::make_unique<NetworkNamespacePair>();
    if (!namespaces_->Available()) GTEST_SKIP() << "AVB talker test skipped: " << namespaces_->WhyNot();
    ASSERT_TRUE(namespaces_->EnterB());
    std::string error;
    ASSERT_TRUE(capture_.Open(NetworkNamespacePair::kLinkB, kAvtpEthertype, error)) << error;
    ASSERT_TRUE(capture_.AddMulticast(DefaultDestinationMac(kTalkerStreamId)));
    namespaces_->Leave();
  }
  void TearDown() override {
    if (namespaces_) namespaces_->Leave();
  }

  std::unique_ptr<AvbOutputTransport> Talker(const RemoteAddressConfig& destination, const OutputMediaFormat& format) {
    EXPECT_TRUE(namespaces_->EnterA());
    auto talker = std::make_unique<AvbOutputTransport>(destination, settings_, format);
    namespaces_->Leave();
    return talker;
  }

  // received_ns: the capture time, on the system clock.
  std::optional<CapturedAvtp> NextFrame(std::chrono::milliseconds wait = 2000ms, std::int64_t* received_ns = nullptr) {
    std::vector<std::uint8_t> frame(2048);
    const int n = capture_.Receive(frame.data(), frame.size(), received_ns, static_cast<int>(wait.count()));
    if (n <= 0) return std::nullopt;
    CapturedAvtp out;
    out.length = static_cast<std::size_t>(n);
    std::size_t offset = 0;
    const auto ethernet = ParseEthernetHeader(frame.data(), out.length, &offset);
    if (!ethernet) return std::nullopt;
    out.ethernet = *ethernet;
    const auto aaf = ParseAafHeader(frame.data() + offset, out.length - offset);
    if (!aaf) return std::nullopt;
    out.aaf = *aaf;
    const std::uint8_t* samples = frame.data() + offset + kAafHeaderBytes;
    out.samples.assign(samples, samples + aaf->stream_data_length);
    return out;
  }

  static std::uint32_t MediaClockNow(std::uint32_t rate) {
    return static_cast<std::uint32_t>(SampleIndexAt(PtpWorker::GetPtpTime().totalNanoseconds(), rate));
  }

  std::unique_ptr<NetworkNamespacePair> namespaces_;
  orvex::ArcRwLock<orvex::SystemConfig> settings_ = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
  orvex::RawEthernetSocket capture_;
};

TEST_F(AvbOutputTransportTest, OneMillisecondAt48kHzClassAIsEightFramesOfSixSamples) {
  auto talker = Talker(AvbDestination(NetworkNamespacePair::kLinkA), {48000, 2, 3, 48, 7});
  ASSERT_TRUE(talker->IsReady()) << talker->GetLastError();
  EXPECT_EQ(talker->GetDescription(),
            "AVB talker 02:00:00:00:00:01:0001 -> 91:E0:F0:00:00:01 on " + std::string(NetworkNamespacePair::kLinkA));

  std::vector<std::int32_t> samples;
  for (int i = 0; i < 96; ++i) samples.push_back((i * 65537) & 0x7FFFFF);
  const std::vector<std::uint8_t> payload = orvex::testing::PcmPayload(samples, 3);
  const std::uint32_t rtp = MediaClockNow(48000);
  const auto packet = orvex::testing::MakeRtpPacket({.sequence = 1, .timestamp = rtp}, payload);
  const std::int64_t ptp_now = PtpWorker::GetPtpTime().totalNanoseconds();
  ASSERT_TRUE(talker->SendAudio(packet.data(), packet.size(), 0, 0));

  std::vector<CapturedAvtp> frames;
  while (frames.size() < 8) {
    auto frame = NextFrame();
    ASSERT_TRUE(frame) << "after " << frames.size() << " frames";
    frames.push_back(*frame);
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const CapturedAvtp& f = frames[i];
    EXPECT_EQ(f.length, 78u);
    EXPECT_TRUE(f.ethernet.vlan_tagged);
    EXPECT_EQ(f.ethernet.vlan_id, 2);
    EXPECT_EQ(f.ethernet.priority, 3);
    EXPECT_EQ(f.ethernet.destination, DefaultDestinationMac(kTalkerStreamId));
    EXPECT_EQ(f.aaf.stream_id, kTalkerStreamId);
    EXPECT_EQ(f.aaf.format, AafFormat::Int24);
    EXPECT_EQ(f.aaf.sample_rate, 48000u);
    EXPECT_EQ(f.aaf.channels, 2);
    EXPECT_EQ(f.aaf.bit_depth, 24);
    EXPECT_EQ(f.aaf.stream_data_length, 36);
    EXPECT_TRUE(f.aaf.timestamp_valid);
    EXPECT_TRUE(f.aaf.timestamp_uncertain);  // no gPTP: PTP timescale
    EXPECT_EQ(f.aaf.sequence_number, static_cast<std::uint8_t>(frames[0].aaf.sequence_number + i));
    EXPECT_EQ(f.aaf.avtp_timestamp - frames[0].aaf.avtp_timestamp, 125'000u * i);
    EXPECT_EQ(f.samples, std::vector<std::uint8_t>(payload.begin() + 36 * i, payload.begin() + 36 * (i + 1)));
  }
  // The presentation time is the sample's time plus the 2 ms of class A.
  const auto lead = static_cast<std::int32_t>(frames[0].aaf.avtp_timestamp - static_cast<std::uint32_t>(ptp_now));
  EXPECT_NEAR(lead, 2'000'000, 1'000'000);

  // The counters follow the send that the capture may see first.
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return talker->GetLiveStatus({}).packets_sent >= 8u; }));
  const auto status = talker->GetLiveStatus({});
  EXPECT_EQ(status.status, orvex::kStatusReady);
  EXPECT_EQ(status.packets_sent, 8u);
  EXPECT_EQ(status.bytes_sent, 8u * 78);
  EXPECT_TRUE(status.multicast);
  ASSERT_TRUE(status.avb_status);
  EXPECT_EQ(status.avb_status->reservation_state, static_cast<std::int32_t>(ReservationState::NotRequired));
  EXPECT_EQ(status.avb_status->frames_sent, 8u);
}

TEST_F(AvbOutputTransportTest, ContainersAndTheDecidedSampleSize) {
  // 32-bit containers around 16-bit samples: the source bytes and two zeros.
  RemoteAddressConfig wide = AvbDestination(NetworkNamespacePair::kLinkA);
  wide.avb_settings.container_bits = 32;
  {
    auto talker = Talker(wide, {48000, 1, 2, 6, 1});
    ASSERT_TRUE(talker->IsReady()) << talker->GetLastError();
    const auto packet =
        orvex::testing::MakeRtpPacket({.timestamp = MediaClockNow(48000)}, orvex::testing::PcmPayload({0x1234, 1, 2, 3, 4, -1}, 2));
    ASSERT_TRUE(talker->SendAudio(packet.data(), packet.size(), 0, 0));
    const auto frame = NextFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->aaf.format, AafFormat::Int32);
    EXPECT_EQ(frame->aaf.bit_depth, 16);
    ASSERT_EQ(frame->samples.size(), 24u);
    EXPECT_EQ(std::vector<std::uint8_t>(frame->samples.begin(), frame->samples.begin() + 4),
              (std::vector<std::uint8_t>{0x12, 0x34, 0x00, 0x00}));
    EXPECT_EQ(std::vector<std::uint8_t>(frame->samples.end() - 4, frame->samples.end()),
              (std::vector<std::uint8_t>{0xFF, 0xFF, 0x00, 0x00}));
  }
  // Bytes per sample left to the payload: 35 bytes decide nothing, 36 decide 3.
  auto talker = Talker(AvbDestination(NetworkNamespacePair::kLinkA), {48000, 2, 0, 6, 2});
  ASSERT_TRUE(talker->IsReady());
  const auto odd = orvex::testing::MakeRtpPacket({.timestamp = 5}, std::vector<std::uint8_t>(35, 1));
  EXPECT_FALSE(talker->SendAudio(odd.data(), odd.size(), 0, 0));
  EXPECT_EQ(talker->GetDroppedPackets(), 1u);
  const auto even = orvex::testing::MakeRtpPacket({.timestamp = MediaClockNow(48000)}, std::vector<std::uint8_t>(36, 1));
  EXPECT_TRUE(talker->SendAudio(even.data(), even.size(), 0, 0));
  const auto frame = NextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->aaf.format, AafFormat::Int24);
  EXPECT_EQ(frame->aaf.stream_data_length, 36);
  // Not RTP at all: refused, not counted.
  const std::vector<std::uint8_t> junk(40, 0x10);
  EXPECT_FALSE(talker->SendAudio(junk.data(), junk.size(), 0, 0));
  EXPECT_EQ(talker->GetDroppedPackets(), 1u);
}

TEST_F(AvbOutputTransportTest, ASampleSizeItCannotCarryIsToldOnceAndGoesOnceOneIsDecided) {
  // A forwarding stream's source of mono samples under a stereo stream: its
  // 12-byte payloads of 6 frames read as 8-bit samples, packet after packet.
  orvex::testing::CapturingLogSink log;
  auto talker = Talker(AvbDestination(NetworkNamespacePair::kLinkA), {48000, 2, 0, 6, 3});
  ASSERT_TRUE(talker->IsReady()) << talker->GetLastError();
  const std::string refusal = "AVB carries 16, 24 or 32 bit PCM; got 8 bit samples";
  const auto narrow = orvex::testing::MakeRtpPacket({.timestamp = 5}, std::vector<std::uint8_t>(12, 1));
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(talker->SendAudio(narrow.data(), narrow.size(), 0, 0));
  EXPECT_EQ(talker->GetDroppedPackets(), 50u);
  EXPECT_EQ(talker->GetLastError(), refusal);
  EXPECT_EQ(log.matching(refusal).size(), 1u);

  // 24 bytes decide 16-bit samples: they go, and the refusal is no longer shown.
  const auto wide = orvex::testing::MakeRtpPacket({.timestamp = MediaClockNow(48000)}, std::vector<std::uint8_t>(24, 1));
  ASSERT_TRUE(talker->SendAudio(wide.data(), wide.size(), 0, 0));
  const auto frame = NextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->aaf.format, AafFormat::Int16);
  EXPECT_EQ(frame->aaf.stream_data_length, 24);
  EXPECT_EQ(talker->GetLastError(), "");
  const auto status = talker->GetLiveStatus({});
  EXPECT_EQ(status.status, orvex::kStatusReady);
  EXPECT_EQ(status.last_error, "");
  EXPECT_EQ(log.matching(refusal).size(), 1u);
}

TEST_F(AvbOutputTransportTest, RefusalsAndDrops) {
  struct Case {
    const char* name;
    std::string interface;
    OutputMediaFormat format;
    std::string error;
    // The error the live status names: the interface only when it is not
    // there; a format the talker cannot carry says so in its text alone.
    std::vector<orvex::ConnectionError> errors;
  };
  using orvex::ConnectionError;
  const Case cases[] = {
      {"44.1 kHz", NetworkNamespacePair::kLinkA, {44100, 2, 3, 44, 1},
       "sample rate 44100 does not divide into the SR class interval", {}},
      // Whole samples per class interval, but no AAF rate code: a forwarded stream's rate.
      {"64 kHz", NetworkNamespacePair::kLinkA, {64000, 2, 3, 64, 1},
       "sample rate 64000 has no AAF rate code; AVB carries 8000, 16000, 24000, 32000, 44100, 48000, 88200, 96000, "
       "176400 or 192000 Hz",
       {}},
      {"no interface", "", {48000, 2, 3, 48, 1}, "no AVB interface: set one on the stream or in the core's AVB settings",
       {ConnectionError::InterfaceNotFound}},
      {"no channels", NetworkNamespacePair::kLinkA, {48000, 0, 3, 48, 1}, "AVB stream needs 1-1023 channels", {}},
      {"unknown interface", "orvNoSuch", {48000, 2, 3, 48, 1},
       "interface 'orvNoSuch' not found or has no Ethernet address", {ConnectionError::InterfaceNotFound}},
      {"8-bit samples", NetworkNamespacePair::kLinkA, {48000, 2, 1, 48, 1},
       "AVB carries 16, 24 or 32 bit PCM; got 8 bit samples", {}},
  };
  const auto packet = orvex::testing::MakeRtpPacket({}, std::vector<std::uint8_t>(288, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto talker = Talker(AvbDestination(c.interface), c.format);
    EXPECT_EQ(talker->GetLastError(), c.error);
    if (talker->IsReady()) {
      EXPECT_FALSE(talker->SendAudio(packet.data(), packet.size(), 0, 0));
      continue;
    }
    EXPECT_FALSE(talker->SendAudio(packet.data(), packet.size(), 0, 0));
    const auto status = talker->GetLiveStatus({});
    EXPECT_EQ(status.status, orvex::kStatusError);
    EXPECT_EQ(status.errors, c.errors);
    EXPECT_EQ(status.last_error, c.error);
  }

  // The factory makes the talker for an AVB destination whatever its protocol.
  RemoteAddressConfig tcp = AvbDestination("");
  tcp.transport_protocol = 2;
  const auto made = CreateOutputTransport(tcp, settings_, {48000, 2, 3, 48, 1}, orvex::TrafficClass::Audio);
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->IsReady());
  EXPECT_NE(dynamic_cast<AvbOutputTransport*>(made.get()), nullptr);

  // 1023 channels of 4-byte containers make frames of 24,552 data bytes: all dropped.
  RemoteAddressConfig wide = AvbDestination(NetworkNamespacePair::kLinkA);
  wide.avb_settings.container_bits = 32;
  auto huge = Talker(wide, {48000, 1023, 3, 6, 1});
  ASSERT_TRUE(huge->IsReady()) << huge->GetLastError();
  const auto big = orvex::testing::MakeRtpPacket({}, std::vector<std::uint8_t>(1023 * 3 * 6, 0));
  EXPECT_TRUE(huge->SendAudio(big.data(), big.size(), 0, 0));
  EXPECT_EQ(huge->GetDroppedPackets(), 1u);
  EXPECT_FALSE(NextFrame(100ms));

  // Packets faster than real time: past 8 ms ahead the queue is flushed.
  auto fast = Talker(AvbDestination(NetworkNamespacePair::kLinkA), {48000, 2, 3, 48, 1});
  ASSERT_TRUE(fast->IsReady());
  const std::uint32_t start = MediaClockNow(48000);
  // A loaded machine may hold this thread up between packets, so they go on
  // (up to two seconds of audio) until the schedule runs far enough ahead.
  for (std::uint32_t i = 0; i < 2000 && fast->GetDroppedPackets() == 0; ++i) {
    const auto ms = orvex::testing::MakeRtpPacket({.timestamp = start + 48 * i}, std::vector<std::uint8_t>(288, 0));
    ASSERT_TRUE(fast->SendAudio(ms.data(), ms.size(), 0, 0));
  }
  EXPECT_GT(fast->GetDroppedPackets(), 0u);
}

// An outbound stream's sending thread held up for some 7 ms sends the
// packets it owes back to back. Their frames were queued one class interval
// after the other behind the talker's schedule, so the frames of the packet
// due now left 6 ms late, past their presentation time (4 ms here), and so
// did every frame after them, for good. Each frame is now due at its
// samples' time: the owed ones catch up, and the present packet's go on time.
TEST_F(AvbOutputTransportTest, FramesAHeldUpSenderOwedDelayNoneAfterThem) {
  RemoteAddressConfig destination = AvbDestination(NetworkNamespacePair::kLinkA);
  destination.avb_settings.max_transit_time_us = 4000;
  auto talker = Talker(destination, {48000, 2, 3, 48, 1});
  ASSERT_TRUE(talker->IsReady()) << talker->GetLastError();
  std::uint16_t sequence = 0;
  const auto send = [&](std::uint32_t timestamp) {
    const auto packet =
        orvex::testing::MakeRtpPacket({.sequence = sequence++, .timestamp = timestamp}, std::vector<std::uint8_t>(288, 0));
    return talker->SendAudio(packet.data(), packet.size(), 0, 0);
  };
  // On time, then held up.
  const std::uint32_t first = MediaClockNow(48000);
  ASSERT_TRUE(send(first));
  for (int frame = 0; frame < 8; ++frame) ASSERT_TRUE(NextFrame()) << "frame " << frame;
  std::this_thread::sleep_for(7ms);
  // The owed packets and last the one whose first sample is the present.
  const std::uint32_t packets = (MediaClockNow(48000) - first) / 48;
  ASSERT_GE(packets, 7u);
  for (std::uint32_t p = 1; p <= packets; ++p) ASSERT_TRUE(send(first + 48 * p));

  // The PTP time of a capture on the system clock.
  const std::int64_t ptp_minus_wall =
      PtpWorker::GetPtpTime().totalNanoseconds() - orvex::RawEthernetSocket::RealtimeNanoseconds();
  for (std::uint32_t frame = 0; frame < 8 * packets; ++frame) {
    std::int64_t received_ns = 0;
    const auto captured = NextFrame(2000ms, &received_ns);
    ASSERT_TRUE(captured) << "frame " << frame;
    if (frame < 8 * (packets - 1)) continue;
    const auto ahead =
        static_cast<std::int32_t>(captured->aaf.avtp_timestamp - static_cast<std::uint32_t>(received_ns + ptp_minus_wall));
    EXPECT_GT(ahead, 0) << "frame " << frame % 8 << " of the present packet arrived " << -ahead / 1000
                        << " us past its presentation time";
  }
  EXPECT_EQ(talker->GetDroppedPackets(), 0u);
}

// A packet longer than the 8 ms the schedule may run ahead (20 ms of class
// B, 80 frames) goes whole: its later frames are due later, not early.
TEST_F(AvbOutputTransportTest, APacketLongerThanTheScheduleRunsAheadGoesWhole) {
  RemoteAddressConfig destination = AvbDestination(NetworkNamespacePair::kLinkA);
  destination.avb_settings.sr_class = 1;
  auto talker = Talker(destination, {48000, 2, 3, 960, 1});
  ASSERT_TRUE(talker->IsReady()) << talker->GetLastError();
  const auto packet =
      orvex::testing::MakeRtpPacket({.timestamp = MediaClockNow(48000)}, std::vector<std::uint8_t>(960 * 2 * 3, 0));
  ASSERT_TRUE(talker->SendAudio(packet.data(), packet.size(), 0, 0));
  for (int frame = 0; frame < 80; ++frame) {
    const auto captured = NextFrame();
    ASSERT_TRUE(captured) << "frame " << frame;
    EXPECT_EQ(captured->aaf.stream_data_length, 12 * 2 * 3);
  }
  EXPECT_EQ(talker->GetDroppedPackets(), 0u);
}

TEST_F(AvbOutputTransportTest, TheTalkerDeclarationReachesTheOtherSide) {
  ASSERT_TRUE(namespaces_->EnterB());
  orvex::RawEthernetSocket peer;
  std::string error;
  ASSERT_TRUE(peer.Open(NetworkNamespacePair::kLinkB, kMsrpEthertype, error)) << error;
  ASSERT_TRUE(peer.AddMulticast({0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E}));
  namespaces_->Leave();

  auto talker = Talker(AvbDestination(NetworkNamespacePair::kLinkA, true), {48000, 2, 3, 48, 1});
  ASSERT_TRUE(talker->IsReady());
  std::optional<MsrpAttribute> declared;
  std::vector<std::uint8_t> frame(2048);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!declared && std::chrono::steady_clock::now() < deadline) {
    const int n = peer.Receive(frame.data(), frame.size(), nullptr, 50);
    if (n <= 14) continue;
    const auto pdu = DecodeMsrp(frame.data() + 14, static_cast<std::size_t>(n) - 14);
    if (!pdu) continue;
    for (const MsrpAttribute& a : pdu->attributes)
      if (a.type == kTalkerAdvertise) declared = a;
  }
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->talker.stream_id, kTalkerStreamId);
  EXPECT_EQ(declared->talker.destination, DefaultDestinationMac(kTalkerStreamId));
  EXPECT_EQ(declared->talker.vlan_id, 2);
  EXPECT_EQ(declared->talker.max_frame_size, 3 * 6 * 2 + 24);
  EXPECT_EQ(declared->talker.priority, 3);
  auto status = talker->GetLiveStatus({});
  ASSERT_TRUE(status.avb_status);
  EXPECT_EQ(status.avb_status->reservation_state, static_cast<std::int32_t>(ReservationState::Pending));

  // The other side's listener is ready: so is the reservation.
  MsrpAttribute ready;
  ready.type = kListener;
  ready.event = MrpEvent::JoinIn;
  ready.listener_stream_id = kTalkerStreamId;
  ready.declaration = ListenerDeclaration::Ready;
  std::vector<std::uint8_t> reply(14);
  EthernetHeader header;
  header.destination = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E};
  header.source = peer.mac();
  header.ethertype = kMsrpEthertype;
  WriteEthernetHeader(header, reply.data());
  const auto pdu = EncodeMsrp({ready}, false);
  reply.insert(reply.end(), pdu.begin(), pdu.end());
  reply.resize(60);
  ASSERT_TRUE(peer.Send(reply.data(), reply.size()));
  const auto ready_by = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < ready_by) {
    status = talker->GetLiveStatus({});
    if (status.avb_status->reservation_state == static_cast<std::int32_t>(ReservationState::Ready)) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(status.avb_status->reservation_state, static_cast<std::int32_t>(ReservationState::Ready));

  // Withdrawn when the talker goes: Lv for the stream.
  talker.reset();
  bool left = false;
  const auto leave_by = std::chrono::steady_clock::now() + 3s;
  while (!left && std::chrono::steady_clock::now() < leave_by) {
    const int n = peer.Receive(frame.data(), frame.size(), nullptr, 50);
    if (n <= 14) continue;
    const auto leave = DecodeMsrp(frame.data() + 14, static_cast<std::size_t>(n) - 14);
    if (!leave) continue;
    for (const MsrpAttribute& a : leave->attributes)
      left = left || (a.type == kTalkerAdvertise && a.event == MrpEvent::Lv && a.talker.stream_id == kTalkerStreamId);
  }
  EXPECT_TRUE(left);
}

// An interface removed and made again under its name (a VLAN, USB or virtual
// interface) is another one: while it is gone the live status says so; once
// it is made again the talker's frames go out on it, from its address, and the
// status is ready with nothing left of the sends that failed meanwhile.
TEST_F(AvbOutputTransportTest, AnInterfaceMadeAgainCarriesTheFramesAgain) {
  using orvex::testing::WaitUntil;
  auto talker = Talker(AvbDestination(NetworkNamespacePair::kLinkA), {48000, 2, 3, 48, 1});
  ASSERT_TRUE(talker->IsReady()) << talker->GetLastError();
  std::uint16_t sequence = 0;
  const std::vector<std::uint8_t> payload = orvex::testing::PcmPayload(std::vector<std::int32_t>(96, 0x123456), 3);
  const auto send = [&] {
    const auto packet =
        orvex::testing::MakeRtpPacket({.sequence = sequence++, .timestamp = MediaClockNow(48000)}, payload);
    return talker->SendAudio(packet.data(), packet.size(), 0, 0);
  };
  const auto status = [&] { return talker->GetLiveStatus({}); };
  ASSERT_TRUE(send());
  ASSERT_TRUE(NextFrame());

  ASSERT_TRUE(namespaces_->RemoveLink());
  EXPECT_TRUE(WaitUntil([&] { return send() && status().send_errors > 0; }, 5s));
  EXPECT_EQ(status().status, orvex::kStatusError);
  EXPECT_EQ(status().last_error, "interface 'orvA' is gone");
  EXPECT_TRUE(status().HasError(orvex::ConnectionError::InterfaceNotFound));

  ASSERT_TRUE(namespaces_->RemakeLink());
  std::string error;
  ASSERT_TRUE(namespaces_->EnterB());
  ASSERT_TRUE(capture_.Open(NetworkNamespacePair::kLinkB, kAvtpEthertype, error)) << error;
  ASSERT_TRUE(capture_.AddMulticast(DefaultDestinationMac(kTalkerStreamId)));
  ASSERT_TRUE(namespaces_->EnterA());
  orvex::RawEthernetSocket::Mac made_again{};
  ASSERT_TRUE(orvex::RawEthernetSocket::LookupMac(NetworkNamespacePair::kLinkA, made_again));
  namespaces_->Leave();
  std::optional<CapturedAvtp> frame;
  for (int pass = 0; pass < 50 && !frame; ++pass) {
    ASSERT_TRUE(send());
    frame = NextFrame(100ms);
  }
  ASSERT_TRUE(frame) << status().last_error;
  EXPECT_EQ(frame->ethernet.source, made_again);
  EXPECT_EQ(frame->aaf.stream_id, kTalkerStreamId);
  const auto ready = [&] {
    const auto now = status();
    return now.status == orvex::kStatusReady && now.last_error.empty() && now.errors.empty();
  };
  EXPECT_TRUE(WaitUntil([&] { return send() && ready(); }, 5s)) << status().last_error;
}

}  // namespace
