// The AVB listener on a veth pair between two network namespaces: AAF frames
// gathered into RTP packets of the receiving stream's size on the media clock,
// gaps, refusals (counted as dropped, and named while they last) and the
// counters of the live status; and a whole AVB stream
// from the talker through the port registry to a receiving stream, with both
// MSRP reservations, judged by tshark on the captured frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avb/AvbFormats.h"
#include "avb/MsrpParticipant.h"
#include "config/AvbSettingsJson.h"
#include "config/RemoteAddressConfig.h"
#include "config/SystemConfig.h"
#include "InboundTransport/AvbInboundTransport.h"
#include "net/RawEthernetSocket.h"
#include "net/ports/SocketManager.h"
#include "OutputTransport/AvbOutputTransport.h"
#include "support/FakeReceiveStream.h"
#include "support/NetworkNamespace.h"
#include "support/PcapFile.h"
#include "support/RtpPacket.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "timing/PtpWorker.h"

namespace {

using namespace std::chrono_literals;
using namespace orvex::avb;
using orvex::AvbInboundTransport;
using orvex::RawEthernetSocket;

// Drives the AVB listener with hand-built AAF frames and compares the RTP packets and live status
// that come out with values worked out from the media clock. A sender in namespace A and a
// listener in namespace B share a virtual link; one test skips the network and hands frames
// straight to the listener. Frames are described by a small spec, turned into bytes, sent, and
// awaited through a fake receiving stream. The last test replaces the hand-built frames with the
// real talker, records the wire beside it and has tshark read the capture.
constexpr std::uint64_t kListenedId = 0x0200000000020002;
// Two milliseconds, or 96 samples at 48 kHz, between a sample's media-clock time and its
// presentation. The test of late frames counts on it: a sample 5 ms old was due 3 ms ago.
constexpr std::int64_t kClassATransitNs = 2'000'000;

// The sample index is cut to 32 bits, as an RTP timestamp is, and so wraps after about 24.9 hours
// at 48 kHz. The tests add to it in unsigned arithmetic, so a run across the wrap still compares
// equal.
std::uint32_t MediaClockIndexNow() {
  return static_cast<std::uint32_t>(SampleIndexAt(PtpWorker::GetPtpTime().totalNanoseconds(), 48000));
}

// The presentation time the talker would give the sample at rtp.
std::uint32_t PresentationOf(std::uint32_t rtp) {
  // The capture check calls this again for a sample sent earlier and expects the value the talker
  // wrote, so the current time may serve to place the 32-bit index but must not shift the result.
  return RtpToAvtpTimestamp(rtp, 48000, PtpWorker::GetPtpTime().totalNanoseconds(), 0, kClassATransitNs);
}

// The defaults describe a good frame: six stereo samples of 24 bits, 36 bytes of audio lasting 125
// microseconds. A test names just what differs, in the order of the fields, as designated
// initialisers require.
struct AafFrameSpec {
  std::uint64_t stream_id = kListenedId;
  std::uint8_t sequence = 0;
  std::uint32_t rtp = 0;  // the media-clock index of its first sample
  std::uint16_t channels = 2;
  std::uint32_t samples = 6;
  std::uint32_t sample_rate = 48000;
  bool timestamp_valid = true;
  // Added to the byte pattern of the audio, so that frames with different values can be told apart
  // in a packet.
  std::uint8_t fill = 0;
  AafFormat format = AafFormat::Int24;
};

// Builds a whole frame, Ethernet header included. The socket lends its MAC address and nothing
// else, so one that was never opened will do when the frame is not sent.
std::vector<std::uint8_t> AafFrame(const RawEthernetSocket& from, const AafFrameSpec& spec) {
  const std::uint32_t bytes = ContainerBytes(spec.format);
  // 18 bytes are the Ethernet header with its VLAN tag: 12 of addresses, 4 of tag, 2 of type. The
  // tests skip the same 18 to reach the audio, so the frame must stay tagged.
  std::vector<std::uint8_t> frame(18 + kAafHeaderBytes + std::size_t{spec.samples} * spec.channels * bytes);
  EthernetHeader ethernet;
  ethernet.destination = DefaultDestinationMac(spec.stream_id);
  ethernet.source = from.mac();
  ethernet.vlan_tagged = true;
  ethernet.vlan_id = 2;
  ethernet.priority = 3;
  ethernet.ethertype = kAvtpEthertype;
  const std::size_t at = WriteEthernetHeader(ethernet, frame.data());
  AafHeader aaf;
  aaf.sequence_number = spec.sequence;
  aaf.timestamp_valid = spec.timestamp_valid;
  aaf.stream_id = spec.stream_id;
  aaf.avtp_timestamp = PresentationOf(spec.rtp);
  aaf.format = spec.format;
  aaf.sample_rate = spec.sample_rate;
  aaf.channels = spec.channels;
  aaf.bit_depth = static_cast<std::uint8_t>(8 * bytes);
  // Six stereo samples of three bytes give 36; a spec with no samples gives 0, which is how the
  // test makes an empty frame.
  aaf.stream_data_length = static_cast<std::uint16_t>(spec.samples * spec.channels * bytes);
  WriteAafHeader(aaf, frame.data() + at);
  // Each audio byte is its offset in the frame plus the fill, modulo 256, so a byte that is moved,
  // lost or doubled shows in the comparison.
  for (std::size_t i = at + kAafHeaderBytes; i < frame.size(); ++i)
    frame[i] = static_cast<std::uint8_t>(spec.fill + i);
  return frame;
}

// Reads in network order without checking the length: p must hold four bytes from at.
std::uint32_t Be32(const std::vector<std::uint8_t>& p, std::size_t at) {
  return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) | p[at + 3];
}
std::uint16_t Be16(const std::vector<std::uint8_t>& p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

// The key is made from the address and port that stand for the stream id, the same pair the
// registry test puts in its source. A key need not be tied to the id: another test registers a
// second, unrelated one for the same stream.
StreamKey ListenedKey() {
  return StreamKey::FromAddressText(SyntheticAddress(kListenedId), SyntheticPort(kListenedId));
}

// The listened stream's settings, its reservation left out.
AvbSettingsConfig ListenedSettings() {
  AvbSettingsConfig settings;
  settings.stream_id = kListenedId;
  // With no reservation asked for, the status reports NotRequired and the listener can be tested
  // with no MSRP partner on the link.
  settings.reservation_enabled = false;
  return settings;
}

// A receiving stream of stereo L24 at 48 kHz, in packets of `frames` frames.
std::shared_ptr<FakeReceiveStream> StereoL24Stream(unsigned frames) {
  auto stream = std::make_shared<FakeReceiveStream>();
  // The hint gives rate, channels, bytes per sample and frames per packet. With 48 frames a packet
  // takes eight default AAF frames, with 6 it takes one.
  stream->SetFormatHint({48000, 2, 3, frames});
  return stream;
}

// Holds the namespace pair and a sender already open in A. Sockets belong to the namespace their
// thread was in when they were made, so a thread enters one just for the opening and then leaves;
// the sockets go on working there.
class AvbInboundTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespaces_ = std::make_unique<NetworkNamespacePair>();
    // A skip in SetUp also skips the test's body, so the tests need not ask again whether
    // namespaces can be made here.
    if (!namespaces_->Available()) GTEST_SKIP() << "AVB listener test skipped: " << namespaces_->WhyNot();
    std::string error;
    ASSERT_TRUE(namespaces_->EnterA());
    ASSERT_TRUE(sender_.Open(NetworkNamespacePair::kLinkA, kAvtpEthertype, error)) << error;
    namespaces_->Leave();
  }
  void TearDown() override {
    // A failed assertion in SetUp or a test may return while the thread is still inside a
    // namespace; leaving here keeps the next test from starting in it.
    if (namespaces_) namespaces_->Leave();
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result; a caller must check
  // the pointer itself before going on.
  std::shared_ptr<AvbInboundTransport> ListenerInB() {
    EXPECT_TRUE(namespaces_->EnterB());
    std::string error;
    auto listener = AvbInboundTransport::Acquire(NetworkNamespacePair::kLinkB, error);
    namespaces_->Leave();
    EXPECT_TRUE(listener) << error;
    return listener;
  }
  void Send(const AafFrameSpec& spec) {
    const auto frame = AafFrame(sender_, spec);
    // A failure here leaves this helper but not the calling test, which then goes on to its next
    // wait.
    ASSERT_TRUE(sender_.Send(frame.data(), frame.size()));
  }

  std::unique_ptr<NetworkNamespacePair> namespaces_;
  // Declared after the namespaces, so it is closed before they are taken down.
  RawEthernetSocket sender_;
};

TEST_F(AvbInboundTransportTest, FramesBecomeRtpPacketsOfTheStreamsSizeWithGapsAndRefusals) {
  auto listener = ListenerInB();
  ASSERT_TRUE(listener);
  auto stream = StereoL24Stream(48);
  AvbSettingsConfig settings = ListenedSettings();
  std::string error;
  AvbSettingsConfig nameless = settings;
  nameless.stream_id = 0;
  // Id 0 counts as no id: the registration is refused although the key and the stream are good.
  EXPECT_FALSE(listener->Register(ListenedKey(), nameless, stream, error));
  EXPECT_EQ(error, "AVB listener needs the talker's stream_id");
  ASSERT_TRUE(listener->Register(ListenedKey(), settings, stream, error)) << error;
  EXPECT_EQ(listener->StreamCount(), 1u);

  // Eight frames of six samples make one packet of 48.
  const std::uint32_t start = MediaClockIndexNow() + 4800;
  std::vector<std::uint8_t> expected;
  for (std::uint8_t i = 0; i < 8; ++i) {
    // The fill wraps in its byte: frame 6 has 240 and frame 7 has 280 - 256 = 24, so the eight
    // frames still differ.
    const AafFrameSpec spec{.sequence = i, .rtp = start + 6u * i, .fill = static_cast<std::uint8_t>(i * 40)};
    Send(spec);
    // Built a second time just for its audio, which depends on the spec alone; the clock may have
    // moved since the sending.
    const auto frame = AafFrame(sender_, spec);
    expected.insert(expected.end(), frame.begin() + 18 + kAafHeaderBytes, frame.end());
  }
  ASSERT_TRUE(stream->WaitForPackets(1));
  auto packets = stream->packets();
  // 12 bytes of RTP header and 48 samples * 2 channels * 3 bytes = 288 of audio.
  ASSERT_EQ(packets[0].size(), 12u + 288);
  // RTP version 2 with no padding, extension or contributing sources; the next byte is payload
  // type 96 with the marker bit clear.
  EXPECT_EQ(packets[0][0], 0x80);
  EXPECT_EQ(packets[0][1], 0x60);
  EXPECT_EQ(Be32(packets[0], 4), start);
  // The RTP source identifier is the low half of the stream id, here 0x00020002.
  EXPECT_EQ(Be32(packets[0], 8), static_cast<std::uint32_t>(kListenedId));
  EXPECT_EQ(std::vector<std::uint8_t>(packets[0].begin() + 12, packets[0].end()), expected);
  // The first number is not fixed by the test, so later ones are compared with it.
  const std::uint16_t first_sequence = Be16(packets[0], 2);

  // Frames 8-15 lost: the next packet skips one sequence number.
  for (std::uint8_t i = 16; i < 24; ++i) Send({.sequence = i, .rtp = start + 6u * i});
  ASSERT_TRUE(stream->WaitForPackets(2));
  packets = stream->packets();
  // Eight lost frames are 48 samples, one whole packet: its number is left out, and the timestamp
  // moves on by 16 * 6 = 96. The cast lets the sum wrap at 65536.
  EXPECT_EQ(Be16(packets[1], 2), static_cast<std::uint16_t>(first_sequence + 2));
  EXPECT_EQ(Be32(packets[1], 4), start + 96);

  // Counted but not used: no valid timestamp, four channels for a stereo
  // stream, a whole packet's samples at 96 kHz for a 48 kHz stream. Dropped:
  // no samples. Unmatched: a stream nobody registered.
  Send({.sequence = 24, .rtp = start + 144, .timestamp_valid = false});
  for (std::uint8_t i = 25; i < 33; ++i) Send({.sequence = i, .rtp = start + 6u * i, .channels = 4});
  // Dropped frames are counted, and the status says why while they are.
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return listener->GetLiveStatus(ListenedKey()).packets_dropped == 8u; }));
  // Read before the next bad frame is sent, while the channel count is still the latest reason.
  // The frame without a valid timestamp came earlier and is not among the eight dropped.
  EXPECT_EQ(listener->GetLiveStatus(ListenedKey()).last_error,
            "AVB frames carry 4 channels; the stream takes 2; dropped");
  Send({.sequence = 33, .rtp = start + 198, .samples = 48, .sample_rate = 96000});
  Send({.sequence = 34, .rtp = start + 246, .samples = 0});
  Send({.stream_id = kListenedId + 1, .rtp = start});
  // A marker packet behind them all.
  for (std::uint8_t i = 40; i < 48; ++i) Send({.sequence = i, .rtp = start + 6u * i});
  // The marker frames were sent last on the same socket, so their packet shows that the refused
  // ones before them have been dealt with. The total of three then proves that those made no
  // packet.
  ASSERT_TRUE(stream->WaitForPackets(3));
  packets = stream->packets();
  EXPECT_EQ(packets.size(), 3u);
  EXPECT_EQ(Be32(packets[2], 4), start + 240);

  const auto status = listener->GetLiveStatus(ListenedKey());
  EXPECT_EQ(status.status, orvex::kStatusListening);
  EXPECT_EQ(status.unmatched_packets, 1u);
  // In order: the first packet's frames, the second's, the one without a valid timestamp, the
  // four-channel ones, the 96 kHz one and the marker's. The frame with no samples is missing here
  // but counts as dropped.
  EXPECT_EQ(status.packets_received, 8u + 8 + 1 + 8 + 1 + 8);
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.streams_sharing_port, 1u);
  ASSERT_TRUE(status.avb_status);
  EXPECT_EQ(status.avb_status->reservation_state, static_cast<std::int32_t>(ReservationState::NotRequired));
  EXPECT_EQ(status.avb_status->frames_received, status.packets_received);
  // A gap counts once, however many frames it lost: 7 to 16 is one error, not eight.
  EXPECT_EQ(status.avb_status->sequence_errors, 2u);  // before 16 and before 40
  // Eight frames with four channels, one at 96 kHz and one with no samples.
  EXPECT_EQ(status.packets_dropped, 8u + 1 + 1);
  EXPECT_EQ(status.last_error, "");  // the marker's frames were used
  // Every key sees the unmatched frames.
  EXPECT_EQ(listener->GetLiveStatus(StreamKey::Ipv4(1, 1)).unmatched_packets, 1u);

  listener->Unregister(ListenedKey(), stream);
  EXPECT_EQ(listener->StreamCount(), 0u);
}

// The listener reuses one reading of the clocks for 20 ms. A frame that came
// past its presentation time shortly after another had the reading taken was
// judged against that older time, and not counted late: a frame 3 ms late,
// half again a class A transit, 12 ms after the reading.
TEST_F(AvbInboundTransportTest, AFrameAfterItsPresentationTimeIsCountedLateWhateverTheReadingsAge) {
  auto listener = ListenerInB();
  ASSERT_TRUE(listener);
  auto stream = StereoL24Stream(48);
  AvbSettingsConfig settings = ListenedSettings();
  std::string error;
  ASSERT_TRUE(listener->Register(ListenedKey(), settings, stream, error)) << error;
  const auto received = [&] { return listener->GetLiveStatus(ListenedKey()).packets_received; };

  Send({.sequence = 0, .rtp = MediaClockIndexNow() + 4800});  // 100 ms ahead: the reading is taken
  // The sleep may start only after the first frame was handled, as that is when the clock reading
  // is taken.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return received() == 1; }));
  // Long enough to make the reading stale, yet inside the 20 ms for which it is reused.
  std::this_thread::sleep_for(12ms);
  // 240 samples are 5 ms, less the 2 ms transit gives 3 ms late. Against a reading 12 ms old the
  // same frame would seem 9 ms early.
  Send({.sequence = 1, .rtp = MediaClockIndexNow() - 5 * 48});  // presented 3 ms ago
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return received() == 2; }));
  const auto status = listener->GetLiveStatus(ListenedKey());
  ASSERT_TRUE(status.avb_status);
  EXPECT_EQ(status.avb_status->frames_late, 1u);
  listener->Unregister(ListenedKey(), stream);
}

// A stream that names no sample size (a forwarding stream) takes each frame's
// own; a talker that changes it mid-packet starts the packet again rather than
// cutting one from samples of two sizes.
TEST(AvbInboundTransportLayout, ASampleSizeChangeStartsThePacketAgain) {
  // Made directly instead of through Acquire, with frames given to HandleFrame in this thread, so
  // the test needs neither namespaces nor waiting.
  AvbInboundTransport listener("unopened");
  auto stream = std::make_shared<FakeReceiveStream>();
  // The 0 leaves the bytes per sample open; 12 frames to a packet means two AAF frames must agree
  // before one is sent.
  stream->SetFormatHint({48000, 2, 0, 12});
  AvbSettingsConfig settings = ListenedSettings();
  std::string error;
  ASSERT_TRUE(listener.Register(ListenedKey(), settings, stream, error)) << error;

  const RawEthernetSocket unbound;
  const std::uint32_t start = MediaClockIndexNow() + 4800;
  const auto handle = [&](const AafFrameSpec& spec) {
    const auto frame = AafFrame(unbound, spec);
    listener.HandleFrame(frame.data(), frame.size());
    return std::vector<std::uint8_t>(frame.begin() + 18 + kAafHeaderBytes, frame.end());
  };
  handle({.sequence = 0, .rtp = start, .format = AafFormat::Int16});
  // The six 16-bit samples are thrown away and the packet begins anew at start + 6. Twelve samples
  // have now come, which would have filled a packet had the sizes matched.
  std::vector<std::uint8_t> expected = handle({.sequence = 1, .rtp = start + 6, .format = AafFormat::Int32});
  EXPECT_TRUE(stream->packets().empty());
  const auto second = handle({.sequence = 2, .rtp = start + 12, .fill = 90, .format = AafFormat::Int32});
  expected.insert(expected.end(), second.begin(), second.end());

  const auto packets = stream->packets();
  ASSERT_EQ(packets.size(), 1u);
  // 12 bytes of header and 12 samples * 2 channels * 4 bytes = 96, all from the two 32-bit frames.
  ASSERT_EQ(packets[0].size(), 12u + 12 * 2 * 4);
  EXPECT_EQ(Be32(packets[0], 4), start + 6);
  EXPECT_EQ(std::vector<std::uint8_t>(packets[0].begin() + 12, packets[0].end()), expected);
  listener.Unregister(ListenedKey(), stream);
}

TEST_F(AvbInboundTransportTest, TwoStreamsOfOneIdShareItAndItsGroup) {
  auto listener = ListenerInB();
  ASSERT_TRUE(listener);
  auto first = std::make_shared<FakeReceiveStream>();
  auto second = std::make_shared<FakeReceiveStream>();
  AvbSettingsConfig settings = ListenedSettings();
  settings.destination_mac = DefaultDestinationMac(kListenedId);
  std::string error;
  ASSERT_TRUE(listener->Register(ListenedKey(), settings, first, error));
  // Frames are matched by the stream id in the settings; the key just tells the two receivers
  // apart.
  const StreamKey other_key = StreamKey::Ipv4(0x01020304, 7);
  ASSERT_TRUE(listener->Register(other_key, settings, second, error));
  // Counts stream ids, not registrations: two receivers of one id are one stream, which stays
  // until the last of them leaves.
  EXPECT_EQ(listener->StreamCount(), 1u);
  const std::string listing = "ip -n " + namespaces_->NameB() + " maddr show dev " + NetworkNamespacePair::kLinkB;
  EXPECT_NE(orvex::testing::RunShellCommand(listing).out.find("91:e0:f0:00:00:02"), std::string::npos);

  const std::uint32_t start = MediaClockIndexNow();
  Send({.sequence = 0, .rtp = start});
  // These streams were given no format hint, and a single frame is enough for a packet.
  ASSERT_TRUE(first->WaitForPackets(1));
  ASSERT_TRUE(second->WaitForPackets(1));
  EXPECT_EQ(first->packets()[0], second->packets()[0]);
  EXPECT_EQ(listener->GetLiveStatus(other_key).streams_sharing_port, 2u);
  EXPECT_TRUE(listener->GetLiveStatus(other_key).multicast_joined);

  listener->Unregister(ListenedKey(), first);
  EXPECT_EQ(listener->StreamCount(), 1u);
  Send({.sequence = 1, .rtp = start + 6});
  ASSERT_TRUE(second->WaitForPackets(2));
  // Checked after the second receiver has its packet, so the frame has certainly passed through
  // the listener.
  EXPECT_EQ(first->packet_count(), 1u);
  listener->Unregister(other_key, second);
  EXPECT_EQ(listener->StreamCount(), 0u);
  // The group is left with the last receiver, and already when Unregister returns: the listing is
  // read once, with no waiting.
  EXPECT_EQ(orvex::testing::RunShellCommand(listing).out.find("91:e0:f0:00:00:02"), std::string::npos);
}

// The live status says what keeps frames out while it does, and no more once
// they can come again: the interface taken down and up, then removed and made
// again (a VLAN, USB or virtual interface), which the listener opens anew,
// its group joined again, and hears.
TEST_F(AvbInboundTransportTest, TheLiveStatusFollowsTheLinkAndAnInterfaceMadeAgainIsHeardAgain) {
  using orvex::testing::RunShellCommand;
  using orvex::testing::WaitUntil;
  auto listener = ListenerInB();
  ASSERT_TRUE(listener);
  // Six samples to a packet, so a single frame sent is a single packet heard.
  auto stream = StereoL24Stream(6);
  AvbSettingsConfig settings = ListenedSettings();
  settings.destination_mac = DefaultDestinationMac(kListenedId);
  std::string error;
  ASSERT_TRUE(listener->Register(ListenedKey(), settings, stream, error)) << error;
  const auto status = [&] { return listener->GetLiveStatus(ListenedKey()); };
  // The state alone is not enough: an old error text or error flag left behind after recovery must
  // fail the test too.
  const auto listening = [&] {
    const auto now = status();
    return now.status == orvex::kStatusListening && now.last_error.empty() && now.errors.empty();
  };
  const std::string link = "ip -n " + namespaces_->NameB() + " link set " + NetworkNamespacePair::kLinkB;
  const std::string groups = "ip -n " + namespaces_->NameB() + " maddr show dev " + NetworkNamespacePair::kLinkB;
  std::uint8_t sequence = 0;
  // The count is the total since the start, not the number of new packets, so the calls ask for 1,
  // 2 and 3.
  const auto heard = [&](std::size_t count) {
    Send({.sequence = sequence++, .rtp = MediaClockIndexNow() + 4800});
    return stream->WaitForPackets(count, 5s);
  };
  ASSERT_TRUE(heard(1));
  EXPECT_TRUE(listening());

  ASSERT_EQ(RunShellCommand(link + " down").code, 0);
  EXPECT_TRUE(WaitUntil([&] { return status().status == orvex::kStatusError; }, 5s));
  EXPECT_EQ(status().last_error, "interface 'orvB' is down");
  ASSERT_EQ(RunShellCommand(link + " up").code, 0);
  EXPECT_TRUE(WaitUntil(listening, 10s)) << status().last_error;
  ASSERT_TRUE(heard(2));

  // Removing a veth link takes both ends away, so the sender in A loses its interface as well and
  // has to be opened again below.
  ASSERT_TRUE(namespaces_->RemoveLink());
  EXPECT_TRUE(WaitUntil([&] { return status().status == orvex::kStatusError; }, 5s));
  EXPECT_EQ(status().last_error, "interface 'orvB' is gone");
  EXPECT_TRUE(status().HasError(orvex::ConnectionError::InterfaceNotFound));
  ASSERT_TRUE(namespaces_->RemakeLink());
  EXPECT_TRUE(WaitUntil(listening, 10s)) << status().last_error;
  // Group memberships vanish with the interface, so finding the group on the new one shows that it
  // was joined again.
  EXPECT_NE(RunShellCommand(groups).out.find("91:e0:f0:00:00:02"), std::string::npos);
  ASSERT_TRUE(namespaces_->EnterA());
  ASSERT_TRUE(sender_.Open(NetworkNamespacePair::kLinkA, kAvtpEthertype, error)) << error;
  namespaces_->Leave();
  EXPECT_TRUE(heard(3));
  // The count carries on from before the interface was lost; opening it anew does not reset the
  // statistics.
  EXPECT_EQ(status().packets_received, 3u);
  listener->Unregister(ListenedKey(), stream);
}

// Frames of several raw sockets, a receiving thread each, for a capture file.
class FrameRecorder {
 public:
  // The sockets are borrowed and must outlive the threads; the test declares them before the
  // recorder, so they are destroyed after it.
  explicit FrameRecorder(const std::vector<RawEthernetSocket*>& sockets) {
    for (RawEthernetSocket* socket : sockets) {
      threads_.emplace_back([this, socket] {
        std::vector<std::uint8_t> buffer(2048);
        while (!stop_) {
          std::int64_t at = 0;
          const int n = socket->Receive(buffer.data(), buffer.size(), &at, 10);
          // A wait that brought no frame comes back here, so that the loop sees the stop flag and
          // the thread can be joined.
          if (n <= 0) continue;
          std::lock_guard lock(mutex_);
          frames_.push_back({std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), at});
        }
      });
    }
  }
  ~FrameRecorder() { Stop(); }
  // May be called more than once: the destructor calls it again after the test did, and threads
  // already joined are passed over.
  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  std::vector<orvex::testing::CapturedFrame> frames() {
    std::lock_guard lock(mutex_);
    auto out = frames_;
    // Threads append in whatever order they get the lock, so the frames are put in order of their
    // receive times; equal times keep the order of arrival.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.time_ns < b.time_ns; });
    return out;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<orvex::testing::CapturedFrame> frames_;
  std::vector<std::thread> threads_;
};

// The fields of every frame of a capture file as tshark dissects it.
std::vector<std::vector<std::string>> TsharkFields(const std::string& file, const std::vector<std::string>& fields) {
  // With "occurrence=a" a field found several times in a frame is printed with all its values in
  // one cell, which is why the MSRP checks look for a beginning or a part of the text.
  std::string command = "tshark -n -r '" + file + "' -T fields -E separator=/t -E occurrence=a";
  for (const std::string& field : fields) command += " -e " + field;
  const auto result = orvex::testing::RunShellCommand(command, std::chrono::minutes(4));
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> row;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) row.push_back(cell);
    // Empty cells at the end of a line may be missing from the row, so the caller must widen it
    // before using a column number.
    rows.push_back(row);
  }
  return rows;
}

TEST_F(AvbInboundTransportTest, TalkerToListenerWithReservationsAsTsharkSeesIt) {
  if (orvex::testing::RunShellCommand("command -v tshark").code != 0) GTEST_SKIP() << "tshark is not installed";
  constexpr std::uint64_t kId = kListenedId;
  // Captures beside the engine's sockets: AVTP and the talker's MSRP at the
  // listener, the listener's MSRP at the talker.
  RawEthernetSocket avtp_at_b;
  RawEthernetSocket msrp_at_b;
  RawEthernetSocket msrp_at_a;
  std::string error;
  ASSERT_TRUE(namespaces_->EnterB());
  ASSERT_TRUE(avtp_at_b.Open(NetworkNamespacePair::kLinkB, kAvtpEthertype, error)) << error;
  ASSERT_TRUE(msrp_at_b.Open(NetworkNamespacePair::kLinkB, kMsrpEthertype, error)) << error;
  ASSERT_TRUE(namespaces_->EnterA());
  ASSERT_TRUE(msrp_at_a.Open(NetworkNamespacePair::kLinkA, kMsrpEthertype, error)) << error;
  namespaces_->Leave();
  // Recording begins before either side exists, so their first declarations are in the capture.
  FrameRecorder recorder({&avtp_at_b, &msrp_at_b, &msrp_at_a});

  auto settings = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
  RemoteAddressConfig source;
  source.media_transport = 1;
  source.avb_settings.stream_id = kId;
  source.avb_settings.interface_name = NetworkNamespacePair::kLinkB;
  source.ip_address = SyntheticAddress(kId);
  source.port = SyntheticPort(kId);
  auto stream = StereoL24Stream(48);
  orvex::SocketManager registry;
  ASSERT_TRUE(namespaces_->EnterB());
  // Subscribed while in B and the talker made while in A, so that each opens its sockets at its
  // own end of the link.
  auto subscription = registry.Subscribe(source, ListenedKey(), stream, "", "", 8, settings, "AvbTest",
                                         orvex::TrafficClass::Audio);
  namespaces_->Leave();
  ASSERT_TRUE(subscription);
  EXPECT_EQ(subscription->port, SyntheticPort(kId));

  RemoteAddressConfig destination = source;
  destination.avb_settings.interface_name = NetworkNamespacePair::kLinkA;
  ASSERT_TRUE(namespaces_->EnterA());
  auto talker = std::make_unique<AvbOutputTransport>(destination, settings, OutputMediaFormat{48000, 2, 3, 48, 9});
  namespaces_->Leave();
  ASSERT_TRUE(talker->IsReady()) << talker->GetLastError();

  // Each side hears the other's declaration: both reservations become ready.
  const auto ready = [](const orvex::ConnectionLiveStatus& status) {
    return status.avb_status && status.avb_status->reservation_state ==
                                    static_cast<std::int32_t>(ReservationState::Ready);
  };
  const auto reserved_by = std::chrono::steady_clock::now() + 5s;
  // Polls both sides for at most five seconds; the two checks after the loop then tell which side
  // did not become ready.
  while (!(ready(talker->GetLiveStatus(destination)) && ready(registry.GetLiveStatus(subscription->port, ListenedKey()))) &&
         std::chrono::steady_clock::now() < reserved_by)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(ready(talker->GetLiveStatus(destination)));
  EXPECT_TRUE(ready(registry.GetLiveStatus(subscription->port, ListenedKey())));

  // 20 ms of audio, one packet a millisecond.
  constexpr int kPackets = 20;
  const std::uint32_t start = MediaClockIndexNow() + 480;
  std::vector<std::vector<std::uint8_t>> sent;
  for (int p = 0; p < kPackets; ++p) {
    std::vector<std::int32_t> samples;
    // The factor is odd, so no two of the 1920 samples have the same 24-bit value and any mix-up
    // shows. The largest product, 1919 * 40503, still fits an int.
    for (int i = 0; i < 96; ++i) samples.push_back(((p * 96 + i) * 40503) & 0xFFFFFF);
    sent.push_back(orvex::testing::PcmPayload(samples, 3));
    const auto packet = orvex::testing::MakeRtpPacket(
        {.sequence = static_cast<std::uint16_t>(p), .timestamp = start + 48u * p}, sent.back());
    ASSERT_TRUE(talker->SendAudio(packet.data(), packet.size(), 0, 0));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(stream->WaitForPackets(kPackets, 5s)) << stream->packet_count();
  const auto packets = stream->packets();
  for (int p = 0; p < kPackets; ++p) {
    SCOPED_TRACE(p);
    // The timestamp went out as a presentation time in the AAF frames and must come back as the
    // same media-clock index.
    EXPECT_EQ(Be32(packets[p], 4), start + 48u * p);
    EXPECT_EQ(Be16(packets[p], 2), static_cast<std::uint16_t>(Be16(packets[0], 2) + p));
    EXPECT_EQ(std::vector<std::uint8_t>(packets[p].begin() + 12, packets[p].end()), sent[p]);
  }
  const auto status = registry.GetLiveStatus(subscription->port, ListenedKey());
  // The talker cuts each packet of 48 samples into eight frames of six, 160 in all.
  EXPECT_EQ(status.avb_status->frames_received, 8u * kPackets);
  EXPECT_EQ(status.avb_status->sequence_errors, 0u);

  // Both sides are closed before the recorder stops, so whatever they send while closing is also
  // checked by tshark.
  talker.reset();
  registry.Unsubscribe(*subscription);
  recorder.Stop();

  const orvex::testing::TempFolder folder;
  const std::string file = (folder.path() / "avb.pcap").string();
  ASSERT_TRUE(orvex::testing::WritePcap(file, recorder.frames()));

  // One tshark pass over the capture (it starts slowly on a busy machine).
  enum Column { kProtocols, kMalformed, kExpert, kAafId, kFormat, kRate, kChannels, kDepth, kLength, kTimestamp,
                kMsrpType, kMsrpId, kMaxFrame, kDeclaration, kColumns };
  // The fields must stand in the order of the Column names, which are used as indexes into each
  // row.
  auto rows = TsharkFields(file, {"frame.protocols", "_ws.malformed", "_ws.expert.severity", "aaf.stream_id",
                                  "aaf.format_info", "aaf.nominal_sample_rate", "aaf.channels_per_frame",
                                  "aaf.bit_depth", "aaf.stream_data_len", "aaf.avtp_timestamp",
                                  "mrp-msrp.attribute_type", "mrp-msrp.stream_id", "mrp-msrp.tspec_max_frame_size",
                                  "mrp-msrp.four_packed_event"});
  std::vector<std::vector<std::string>> aaf;
  std::vector<std::vector<std::string>> msrp;
  for (auto& row : rows) {
    row.resize(kColumns);
    // No malformed frame, no expert note of any severity.
    EXPECT_EQ(row[kMalformed] + row[kExpert], "") << row[kProtocols];
    if (row[kProtocols].ends_with(":aaf")) aaf.push_back(row);
    if (row[kProtocols].ends_with(":mrp-msrp")) msrp.push_back(row);
  }
  ASSERT_EQ(aaf.size(), 8u * kPackets);
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < aaf.size(); ++i) {
    SCOPED_TRACE(i);
    // Base 0 takes the number as tshark prints it, with 0x or in decimal.
    EXPECT_EQ(std::stoull(aaf[i][kAafId], nullptr, 0), kId);
    EXPECT_EQ(std::stoul(aaf[i][kFormat], nullptr, 0), 3u);  // 24-bit integer
    EXPECT_EQ(std::stoul(aaf[i][kRate], nullptr, 0), 5u);    // 48 kHz
    EXPECT_EQ(aaf[i][kChannels], "2");
    EXPECT_EQ(aaf[i][kDepth], "24");
    EXPECT_EQ(aaf[i][kLength], "36");
    const auto timestamp = static_cast<std::uint32_t>(std::stoul(aaf[i][kTimestamp], nullptr, 0));
    if (i == 0) {
      EXPECT_EQ(timestamp, PresentationOf(start));
    } else {
      // Six samples at 48 kHz last 125 microseconds. The unsigned difference holds even when the
      // 32-bit nanosecond timestamp wraps, about every 4.3 seconds.
      EXPECT_EQ(timestamp - previous, 125'000u);
    }
    previous = timestamp;
  }

  // The talker's advertise (type 1, 60-byte frames) and the listener's Ready
  // (type 3, four-packed declaration 2) for the stream.
  bool talker_seen = false;
  bool listener_seen = false;
  for (const auto& row : msrp) {
    const bool ours = row[kMsrpId].find("0x0200000000020002") != std::string::npos;
    // One frame must meet all the conditions at once. The size of 60 is the 36 bytes of audio with
    // the 24-byte AAF header, the Ethernet header left out.
    talker_seen = talker_seen || (ours && row[kMsrpType].starts_with("1") && row[kMaxFrame] == "60");
    listener_seen = listener_seen || (ours && row[kMsrpType].starts_with("3") && row[kDeclaration] == "2");
  }
  EXPECT_TRUE(talker_seen);
  EXPECT_TRUE(listener_seen);
}

}  // namespace
