// The inbound stream on crafted RTP and an injected PTP clock: the header
// rules, placement on the media clock (announced and retimed offsets),
// redundant legs sharing one channel set, supervision and dead links, and a
// soak across the 32-bit timestamp wrap.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioFormatConverter.h"
#include "audio/AudioChannelManager.h"
#include "config/AudioTuning.h"
#include "common/AudioPayloadFormat.h"
#include "common/EntityKey.h"
#include "inbound/RtpPacketBuilder.h"
#include "inbound/InboundChannelSet.h"
#include "inbound/InboundStream.h"
#include "net/TcpFramer.h"
#include "inbound/SdpClockRegistry.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"
#include "timing/FakePtpClockSource.h"
#include "timing/MediaClockRetimer.h"
#include "timing/PtpWorker.h"

namespace inbound_stream_test {

using inbound_test::L24Payload;
using inbound_test::RtpOptions;
using inbound_test::RtpPacket;
using inbound_test::SineFrames;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFpp = 48;
constexpr std::int64_t kMs = 1'000'000;

int CountLines(const orvex::testing::CapturingLogSink& log, const std::string& text) {
  int n = 0;
  for (const auto& m : log.messages()) n += m.find(text) != std::string::npos;
  return n;
}

class InboundStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { tuning_ = std::make_shared<orvex::AudioTuning>(orvex::SystemConfigAudioTuning{}); }
  void TearDown() override {
    streams_.clear();
    ptp_.Stop();
  }

  // A free-running PTP slave: synced, with a grandmaster of its own per port.
  // The media clock offsets are the process's, kept by grandmaster: each case
  // takes ports of its own, or a case run after another in one process would
  // join the offsets that one left.
  void StartPtp(std::uint16_t port) { ptp_.Start("", 0, 100, true, 8, port, false); }

  static InboundAudioStreamConfig Config(std::uint32_t session, const std::string& address, int port,
                                         std::uint8_t channels = 2, std::int32_t clock_reference = 1) {
    InboundAudioStreamConfig c;
    c.session_id = session;
    c.source_address.ip_address = address;
    c.source_address.port = port;
    c.source_address.transport_protocol = 1;
    c.source_address.clock_reference = clock_reference;
    c.number_of_channels = channels;
    c.sample_rate = kRate;
    c.packet_time = 3;
    c.audio_format = 4;
    c.redundant_leg = true;
    return c;
  }

  std::shared_ptr<InboundChannelSet> NewSet(std::uint32_t session, std::uint8_t channels) {
    std::vector<AudioChannel*> claimed;
    for (int i = 0; i < channels; ++i) {
      claimed.push_back(pool_.ClaimChannel(MakeEntityKey(session, kEntityTypeInboundChannel), i, kRate, 4, 3, 0));
    }
    return std::make_shared<InboundChannelSet>(std::move(claimed));
  }

  // A stream attached to the set, after its supervision's first pass.
  InboundStream& Stream(const InboundAudioStreamConfig& config, std::shared_ptr<InboundChannelSet> set) {
    streams_.push_back(std::make_unique<InboundStream>(config, tuning_, 0, nullptr));
    InboundStream& s = *streams_.back();
    s.attach_channels(std::move(set));
    WaitForPasses(s, 1);
    return s;
  }

  // A COMMON_PTP source 3.2 ms late with 0.6 ms of jitter (3.8 ms for the
  // slowest tenth) on a playout delay of 2 ms that follows the need: after
  // its 100 packets the delay has been raised once, to 5 ms. seq goes on.
  InboundStream& RaisedFrom2To5Ms(std::uint32_t session, const char* address, std::uint16_t& seq) {
    orvex::SystemConfigAudioTuning values;
    values.playout_delay_ms = std::chrono::milliseconds(2);
    values.playout_delay_auto = true;
    tuning_ = std::make_shared<orvex::AudioTuning>(values);
    InboundStream& s = Stream(Config(session, address, 5004), NewSet(session, 2));
    for (int i = 0; i < 100; ++i) {
      Send(s, seq++, Now() - (i < 90 ? 154 : 183), SineFrames(0, kFpp, 2));  // 3.208 ms, 3.812 ms
      clock_.Advance(kMs);
    }
    Pass(s);
    return s;
  }

  static void WaitForPasses(const InboundStream& s, std::uint64_t n) {
    for (int i = 0; i < 5000 && s.supervision_passes() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(s.supervision_passes(), n);
  }
  static void Pass(InboundStream& s) {
    const std::uint64_t n = s.supervision_passes();
    s.WakeSupervision();
    WaitForPasses(s, n + 1);
  }

  static orvex::RtpTimestamp Now() { return orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kRate); }

  // The first sender of a restart case: ms of its packets (2 ms on the way,
  // from sequence number 0), then pause_ms without any, with the
  // supervision's passes.
  void SendThenPause(InboundStream& s, std::uint32_t base, std::int64_t ms, std::int64_t pause_ms);

  static void Send(InboundStream& s, std::uint16_t seq, std::uint32_t ts, const std::vector<float>& frames,
                   const RtpOptions& options = {}) {
    auto packet = RtpPacket(seq, ts, L24Payload(frames), options);
    s.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  }

  static std::vector<float> Read(AudioChannel& channel, orvex::RtpTimestamp index, unsigned count = kFpp) {
    std::vector<float> out(count);
    channel.get_buffer_native(index, out.data(), count, false);
    return out;
  }

  // Channel c of interleaved frames.
  static std::vector<float> ChannelOf(const std::vector<float>& frames, unsigned c, unsigned channels = 2) {
    std::vector<float> out;
    for (std::size_t i = c; i < frames.size(); i += channels) out.push_back(frames[i]);
    return out;
  }

  static void ExpectSamples(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << what << " sample " << i;
  }

  orvex::FakePtpClockSource clock_;
  PtpWorker ptp_{nullptr, false};
  AudioChannelManager pool_{nullptr};
  std::shared_ptr<orvex::AudioTuning> tuning_;
  orvex::testing::CapturingLogSink log_;
  std::vector<std::unique_ptr<InboundStream>> streams_;
};

TEST_F(InboundStreamTest, HeaderRulesDecideWhatIsWrittenAndDropsAreCounted) {
  auto set = NewSet(1, 2);
  AudioChannel& left = *set->channels()[0];
  InboundStream& s = Stream(Config(1, "10.1.1.1", 5004), set);
  struct Case {
    const char* what;
    RtpOptions options;
    int trim;  // bytes removed (negative: added) at the end of the payload
    bool written;
    int last_byte = -1;    // overwrites the packet's last byte (a padding count)
    int second_byte = -1;  // overwrites marker and payload type (RTCP's packet type)
  };
  const std::vector<Case> cases = {
      {"plain 300 bytes", {}, 0, true},
      {"299 bytes", {}, 1, false},
      {"301 bytes", {}, -1, false},
      {"version 1", {.version = 1}, 0, false},
      {"static payload type 11", {.payload_type = 11}, 0, true},
      {"then payload type 72", {.payload_type = 72}, 0, true},
      {"RTCP on the port", {}, 0, false, -1, 200},
      {"a second sender", {.ssrc = 0x55667788}, 0, false},
      {"two CSRCs and a 3-word extension", {.csrc_count = 2, .extension_words = 3}, 0, true},
      {"4 bytes of padding", {.padding = 4}, 0, true},
      {"a padding count of 0", {.padding = 4}, 0, false, 0},
      {"padding that eats into the frames", {.padding = 4}, 0, false, 255},
  };
  std::uint16_t seq = 100;
  for (const Case& c : cases) {
    const orvex::RtpTimestamp ts = Now() + 96;
    const auto frames = SineFrames(seq * 1000, kFpp, 2);
    auto payload = L24Payload(frames);
    if (c.trim > 0) payload.resize(payload.size() - static_cast<std::size_t>(c.trim));
    if (c.trim < 0) payload.push_back(0);
    auto packet = RtpPacket(seq++, ts, payload, c.options);
    if (c.last_byte >= 0) packet.back() = static_cast<std::uint8_t>(c.last_byte);
    if (c.second_byte >= 0) packet[1] = static_cast<std::uint8_t>(c.second_byte);
    if (std::string(c.what) == "plain 300 bytes") {
      EXPECT_EQ(packet.size(), 300u);
    }
    s.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    const auto got = Read(left, ts);
    if (c.written) {
      ExpectSamples(got, ChannelOf(frames, 0), c.what);
    } else {
      EXPECT_EQ(got, std::vector<float>(kFpp, 0.0f)) << c.what;
    }
    clock_.Advance(kMs);
  }
  std::vector<std::uint8_t> too_short(11, 0x80);
  s.ProcessPacket(too_short.data(), static_cast<std::uint32_t>(too_short.size()));
  std::vector<std::uint8_t> padding_past_the_header = RtpPacket(seq++, Now() + 96, {1, 2, 3}, {.padding = 4});
  padding_past_the_header.back() = 200;
  s.ProcessPacket(padding_past_the_header.data(), static_cast<std::uint32_t>(padding_past_the_header.size()));
  const auto drops = s.drop_counts();
  EXPECT_EQ(drops.wrong_length, 3u);
  EXPECT_EQ(drops.wrong_version, 1u);
  EXPECT_EQ(drops.rtcp, 1u);
  EXPECT_EQ(drops.second_sender, 1u);
  EXPECT_EQ(drops.too_short, 1u);
  EXPECT_EQ(drops.bad_padding, 2u);
  EXPECT_EQ(drops.placement, 0u);
  EXPECT_EQ(s.last_ssrc(), 0x11223344u);
  // Only the packets that were written reached the timeline.
  EXPECT_EQ(s.get_receive_statistics().rx, 5);
}

// Opus packets of the largest frames: one of the stream's 20 ms plays; one
// of more audio than the packet's buffer holds (80 ms fills it) is dropped
// and counted.
TEST_F(InboundStreamTest, AnOpusPacketLongerThanItsBufferIsCountedAsDropped) {
  auto set = NewSet(2, 1);
  AudioChannel& channel = *set->channels()[0];
  InboundAudioStreamConfig config = Config(2, "10.1.1.2", 5006, 1);
  config.audio_format = 256;
  config.packet_time = 6;
  InboundStream& s = Stream(config, set);
  constexpr unsigned kOpusFpp = 960;
  struct Case {
    int frames;  // of 20 ms, 1275 bytes each
    bool written;
    std::uint64_t dropped;
  };
  std::uint16_t seq = 10;
  std::uint32_t noise = 12345;
  for (const Case& c : {Case{1, true, 0}, Case{4, true, 0}, Case{6, false, 1}}) {
    // Full-band CELT 20 ms frames: one frame alone, several as a packet of
    // equal frames.
    std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(c.frames == 1 ? 0xF8 : 0xFB)};
    if (c.frames > 1) payload.push_back(static_cast<std::uint8_t>(c.frames));
    for (int i = 0; i < c.frames * 1275; ++i) {
      noise = noise * 1103515245u + 12345u;
      payload.push_back(static_cast<std::uint8_t>(noise >> 16));
    }
    const orvex::RtpTimestamp ts = Now() + 96;
    auto packet = RtpPacket(seq++, ts, payload);
    s.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    const auto got = Read(channel, ts, kOpusFpp);
    EXPECT_EQ(std::any_of(got.begin(), got.end(), [](float v) { return v != 0.0f; }), c.written) << c.frames;
    EXPECT_EQ(s.drop_counts().wrong_length, c.dropped) << c.frames;
    clock_.Advance(100 * kMs);
  }
}

// A tone with a flood of other RTP at the port between its packets: another
// sender's packets (its own SSRC, sequence and timestamps), the tone's SSRC
// with payloads that are not whole frames, bad padding and another version.
// Every packet of the tone is written where it belongs; the second sender is
// logged once, then at most every 10 s.

// The stream plays one sender at a time: a second SSRC interleaving with the
// live one is dropped, but a sender whose SSRC changes (an engine's changes
// with each edit of its stream) is played again once the old SSRC has been
// quiet for a few packet times, well within 20 ms, also while a third SSRC
// sends packets the stream cannot decode.
TEST_F(InboundStreamTest, ASenderWhoseSsrcChangesIsHeardAgainAtOnce) {
  auto set = NewSet(1, 2);
  AudioChannel& left = *set->channels()[0];
  InboundStream& s = Stream(Config(1, "10.1.1.1", 5004), set);
  std::uint16_t seq = 100;
  // One packet of that SSRC now; whether its audio was written. The clock moves on 1 ms.
  const auto send = [&](std::uint32_t ssrc, bool advance = true) {
    const orvex::RtpTimestamp ts = Now() + 96;
    const auto frames = SineFrames(seq * 1000, kFpp, 2);
    Send(s, seq++, ts, frames, {.ssrc = ssrc});
    const auto got = Read(left, ts);
    const auto want = ChannelOf(frames, 0);
    bool written = true;
    for (std::size_t i = 0; i < got.size(); ++i) written = written && std::abs(got[i] - want[i]) < 1e-5f;
    if (advance) clock_.Advance(kMs);
    return written;
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(0x11223344)) << i;
  // A second sender between the live one's packets: never heard.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(send(0x11223344, false)) << i;
    EXPECT_FALSE(send(0x55667788)) << i;
  }
  EXPECT_EQ(s.drop_counts().second_sender, 20u);
  // The sender's SSRC changes: heard again within 20 ms of its first packet.
  int first_heard = -1;
  for (int i = 0; i < 20; ++i)
    if (send(0x99AABBCC) && first_heard < 0) first_heard = i;
  EXPECT_GE(first_heard, 1) << "not while the old SSRC had just sent";
  EXPECT_LT(first_heard, 20);
  EXPECT_EQ(s.last_ssrc(), 0x99AABBCCu);
  EXPECT_TRUE(log_.any("went quiet; playing SSRC 0x99AABBCC"));
  // The old SSRC, back between the new one's packets, is the second sender now.
  EXPECT_FALSE(send(0x11223344, false));
  EXPECT_TRUE(send(0x99AABBCC));
  // The sender goes quiet while packets of another SSRC that cannot be
  // decoded keep coming: they are not its arrivals, and the next sender is
  // heard as soon as after a change of SSRC.
  first_heard = -1;
  for (int i = 0; i < 20; ++i) {
    Send(s, seq, Now() + 96, SineFrames(0, kFpp - 1, 2), {.ssrc = 0xBADBAD00u});
    if (send(0x0A0B0C0D) && first_heard < 0) first_heard = i;
  }
  EXPECT_GE(first_heard, 1);
  EXPECT_LT(first_heard, 20) << "undecodable packets of another SSRC held the quiet sender's lock";
  EXPECT_EQ(s.last_ssrc(), 0x0A0B0C0Du);
}

// A sender made again with its SSRC (an engine's stream re-added with the same
// session version) starts its sequence anew, here at the number its first run
// started at, a few milliseconds after that run's last packet: the stream is
// not dead yet, and plays the new run from its first packet. Nothing of it is
// a copy, and its timestamps are not judged against the first run's.
TEST_F(InboundStreamTest, ASenderThatStartsAgainWithNumbersItUsedIsHeardAtOnce) {
  auto set = NewSet(6, 2);
  AudioChannel& left = *set->channels()[0];
  InboundStream& s = Stream(Config(6, "10.1.1.6", 5004), set);
  const auto send = [&](std::uint16_t seq) {
    const orvex::RtpTimestamp ts = Now() + 96;
    const auto frames = SineFrames(seq * 1000, kFpp, 2);
    Send(s, seq, ts, frames);
    const auto got = Read(left, ts);
    const auto want = ChannelOf(frames, 0);
    bool written = true;
    for (std::size_t i = 0; i < got.size(); ++i) written = written && std::abs(got[i] - want[i]) < 1e-5f;
    clock_.Advance(kMs);
    return written;
  };
  for (std::uint16_t seq = 100; seq < 300; ++seq) ASSERT_TRUE(send(seq)) << seq;
  clock_.Advance(5 * kMs);
  for (std::uint16_t seq = 100; seq < 120; ++seq) EXPECT_TRUE(send(seq)) << "the new run's " << seq;
  const auto c = s.get_receive_statistics();
  EXPECT_EQ(c.duplicated, 0);
  EXPECT_EQ(c.resyncs, 1);
  EXPECT_EQ(s.timestamp_anomalies(), 0u);
}

TEST_F(InboundStreamTest, AFloodOfForeignAndMalformedPacketsLeavesNoDropout) {
  auto set = NewSet(14, 2);
  AudioChannel& right = *set->channels()[1];
  InboundStream& s = Stream(Config(14, "10.1.1.15", 5004), set);
  const orvex::RtpTimestamp start = Now() + 480;
  std::uint32_t junk = 12345;
  auto next_junk = [&] { return junk = junk * 1103515245u + 12345u; };
  for (std::uint64_t packet = 0; packet < 2000; ++packet) {
    const orvex::RtpTimestamp ts = start + static_cast<orvex::RtpTimestamp>(packet * kFpp);
    const auto frames = SineFrames(packet * kFpp, kFpp, 2, 997.0);
    Send(s, static_cast<std::uint16_t>(packet), ts, frames);
    const auto noise = SineFrames(0, kFpp, 2, 3000.0);
    Send(s, static_cast<std::uint16_t>(next_junk()), next_junk(), noise, {.ssrc = 0xBADBAD00u});
    Send(s, static_cast<std::uint16_t>(packet), ts, SineFrames(0, kFpp - 1, 2, 3000.0));
    auto padded = RtpPacket(static_cast<std::uint16_t>(next_junk()), next_junk(), L24Payload(noise), {.padding = 4});
    padded.back() = packet % 2 ? 255 : 0;  // into the frames, or a count of 0
    s.ProcessPacket(padded.data(), static_cast<std::uint32_t>(padded.size()));
    Send(s, static_cast<std::uint16_t>(packet), ts, noise, {.version = 3});
    ExpectSamples(Read(right, ts), ChannelOf(frames, 1), "packet " + std::to_string(packet));
    clock_.Advance(kMs);
  }
  const auto c = s.get_receive_statistics();
  EXPECT_EQ(c.rx, 2000);
  EXPECT_EQ(c.lost + c.late + c.early + c.duplicated + c.resyncs + c.gaps + c.timestamp_anomalies, 0);
  const auto drops = s.drop_counts();
  EXPECT_EQ(drops.second_sender, 2000u);
  EXPECT_EQ(drops.wrong_length, 3000u);
  EXPECT_EQ(drops.bad_padding, 1000u);
  EXPECT_EQ(drops.wrong_version, 2000u);
  EXPECT_EQ(CountLines(log_, "]: dropping packets of a second sender (SSRC 0xBADBAD00) while SSRC 0x11223344 plays"), 1);
  // Ten seconds on, with the first sender still sending, the line comes again.
  clock_.Advance(10'000 * kMs);
  Send(s, 2000, Now(), SineFrames(0, kFpp, 2));
  Send(s, 7, Now(), SineFrames(0, kFpp, 2), {.ssrc = 0xBADBAD00u});
  EXPECT_EQ(CountLines(log_, "]: dropping packets of a second sender"), 2);
}

// Packets of the wrong channel count or packet time keep the link alive as
// arrivals that cannot be decoded; the mismatch is logged once per episode and
// named while it lasts, and a stray sender beside the right one is none.
TEST_F(InboundStreamTest, PacketsOfAnotherFormatAreNamedNotTakenForADeadLink) {
  struct Case {
    const char* what;
    unsigned frames;
    std::uint8_t channels;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"one channel where two are expected", kFpp, 1, "packets of 144 bytes: 2 channels of L24 at 1 ms expect 288"},
      {"a 125 us packet time where 1 ms is expected", 6, 2, "packets of 36 bytes: 2 channels of L24 at 1 ms expect 288"},
  };
  std::uint32_t session = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto set = NewSet(session, 2);
    InboundStream& s = Stream(Config(session, "10.1.1.40", 5004), set);
    ++session;
    const int logged_before = CountLines(log_, c.text);
    orvex::RtpTimestamp ts = Now() + 96;
    for (int k = 0; k < 600; ++k) {
      Send(s, static_cast<std::uint16_t>(k), ts, SineFrames(0, c.frames, c.channels));
      ts += c.frames;
      clock_.Advance(kMs);
      if (k % 100 == 99) Pass(s);
    }
    EXPECT_FALSE(s.dead());
    EXPECT_EQ(s.format_mismatch(), c.text);
    EXPECT_EQ(CountLines(log_, c.text), logged_before + 1);
    EXPECT_EQ(s.drop_counts().wrong_length, 600u);
    // The sender stops: dead after its time, the episode over after a second.
    clock_.Advance(500 * kMs);
    Pass(s);
    EXPECT_TRUE(s.dead());
    clock_.Advance(600 * kMs);
    Pass(s);
    EXPECT_EQ(s.format_mismatch(), "");
    // A later episode is logged again, and revives the link.
    Send(s, 1000, Now() + 96, SineFrames(0, c.frames, c.channels));
    EXPECT_FALSE(s.dead());
    EXPECT_EQ(CountLines(log_, c.text), logged_before + 2);
    // The right sender beside it: no mismatch of the stream.
    Send(s, 1001, Now() + 96, SineFrames(0, kFpp, 2));
    EXPECT_EQ(s.format_mismatch(), "");
  }
}

// The lock holds while the first sender lives and moves once it is dead.
TEST_F(InboundStreamTest, TheSenderLockMovesWhenTheStreamIsDead) {
  auto set = NewSet(15, 2);
  AudioChannel& left = *set->channels()[0];
  InboundStream& s = Stream(Config(15, "10.1.1.16", 5004), set);
  const auto first = SineFrames(0, kFpp, 2, 500.0), second = SineFrames(0, kFpp, 2, 1500.0);
  orvex::RtpTimestamp ts = Now() + 96;
  Send(s, 1, ts, first, {.ssrc = 1});
  Send(s, 9, ts + kFpp, second, {.ssrc = 2});
  EXPECT_EQ(Read(left, ts + kFpp), std::vector<float>(kFpp, 0.0f));
  // Nothing from now on: the stream dies (451 ms), the lock moves.
  clock_.Advance(300 * kMs);
  Pass(s);
  EXPECT_FALSE(s.dead());
  clock_.Advance(200 * kMs);
  Pass(s);
  ASSERT_TRUE(s.dead());
  ts = Now() + 96;
  Send(s, 11, ts, second, {.ssrc = 2});
  ExpectSamples(Read(left, ts), ChannelOf(second, 0), "the second sender once the first is gone");
  EXPECT_EQ(s.last_ssrc(), 2u);
  Send(s, 2, ts + kFpp, first, {.ssrc = 1});
  EXPECT_EQ(Read(left, ts + kFpp), std::vector<float>(kFpp, 0.0f));
  EXPECT_EQ(s.drop_counts().second_sender, 2u);
}

TEST_F(InboundStreamTest, CommonPtpSourceIsPlacedAtItsAnnouncedOffset) {
  orvex::SdpClockRegistry::Update(
      "v=0\r\no=- 1 1 IN IP4 10.9.9.9\r\ns=x\r\nc=IN IP4 239.69.1.1/32\r\nt=0 0\r\n"
      "m=audio 5004 RTP/AVP 96\r\na=ts-refclk:ptp=IEEE1588-2008:traceable\r\na=mediaclk:direct=1000\r\n");
  auto set = NewSet(2, 2);
  AudioChannel& left = *set->channels()[0];
  InboundStream& s = Stream(Config(2, "239.69.1.1", 5004), set);
  const orvex::RtpTimestamp index = Now() + 480;
  const auto frames = SineFrames(0, kFpp, 2);
  Send(s, 1, index + 1000, frames);
  ExpectSamples(Read(left, index), ChannelOf(frames, 0), "at the announced offset");
  EXPECT_EQ(s.effective_clock_reference(), InboundStream::kClockCommonPtp);
}

// Opus stamps its packets on a 48 kHz clock at every rate, and its announced
// offset is in those ticks: a 16 kHz stream announcing 3000 (1000 of its own
// ticks) has a packet stamped 3000 past a 48 kHz instant written at that
// instant's 16 kHz index.
TEST_F(InboundStreamTest, OpusAtSixteenKilohertzIsPlacedAtItsAnnouncedOffsetOnTheOpusClock) {
  orvex::SdpClockRegistry::Update(
      "v=0\r\no=- 2 1 IN IP4 10.9.9.8\r\ns=x\r\nc=IN IP4 239.69.1.2/32\r\nt=0 0\r\n"
      "m=audio 5006 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\na=ts-refclk:ptp=IEEE1588-2008:traceable\r\n"
      "a=mediaclk:direct=3000\r\n");
  constexpr std::uint32_t kOpusRate = 16000, kOpusFrames = 320;
  AudioChannel* channel =
      pool_.ClaimChannel(MakeEntityKey(26, kEntityTypeInboundChannel), 0, kOpusRate, kPayloadOpus, 6, 0);
  ASSERT_NE(channel, nullptr);
  InboundAudioStreamConfig c = Config(26, "239.69.1.2", 5006, 1);
  c.sample_rate = kOpusRate;
  c.packet_time = 6;
  c.audio_format = kPayloadOpus;
  InboundStream& s = Stream(c, std::make_shared<InboundChannelSet>(std::vector<AudioChannel*>{channel}));

  AudioFormatConverter encoder(static_cast<std::int32_t>(kOpusRate), 1, false);
  std::vector<float> tone(kOpusFrames);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 440 * i / kOpusRate);
  std::vector<std::uint8_t> payload(4000);
  payload.resize(encoder.ConvertToFormat(tone.data(), payload.data(), kOpusFrames, kPayloadOpus));
  ASSERT_FALSE(payload.empty());
  // The next whole packet of the media clock, up to 20 ms ahead, on both clocks.
  const std::int64_t at =
      (orvex::MediaClockIndex64(PtpWorker::GetPtpTime(), kOpusRate) / kOpusFrames + 1) * kOpusFrames;
  auto packet = RtpPacket(1, static_cast<std::uint32_t>(at * 3 + 3000), payload);
  s.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  EXPECT_TRUE(channel->check_written(kOpusRate, static_cast<std::uint32_t>(at), kOpusFrames));
  EXPECT_EQ(s.effective_clock_reference(), InboundStream::kClockCommonPtp);
}

TEST_F(InboundStreamTest, RedundantLegsFillGapsOnlyWhereNoLegWrote) {
  for (const bool partner_delivers : {true, false}) {
    const std::uint32_t session = partner_delivers ? 3 : 4;
    auto set = NewSet(session, 2);
    AudioChannel& left = *set->channels()[0];
    InboundStream& a = Stream(Config(session, "10.1.1.2", 5004), set);
    InboundStream& b = Stream(Config(session, "10.1.1.3", 5004), set);
    const orvex::RtpTimestamp base = Now() + 480;
    auto ts = [&](std::uint16_t seq) { return base + (seq - 10) * kFpp; };
    // Something already in the slots of 11 and 12 that silence would erase.
    const std::vector<float> old(2 * kFpp, 0.5f);
    left.set_buffer(ts(11), old.data(), 2 * kFpp);
    if (partner_delivers) {
      for (std::uint16_t seq = 10; seq <= 12; ++seq) Send(a, seq, ts(seq), SineFrames(seq * kFpp, kFpp, 2));
    }
    Send(b, 10, ts(10), SineFrames(10 * kFpp, kFpp, 2));
    Send(b, 13, ts(13), SineFrames(13 * kFpp, kFpp, 2));
    for (std::uint16_t seq : {11, 12}) {
      const auto got = Read(left, ts(seq));
      if (partner_delivers) {
        ExpectSamples(got, ChannelOf(SineFrames(seq * kFpp, kFpp, 2), 0), "the partner's packet");
      } else {
        EXPECT_EQ(got, std::vector<float>(kFpp, 0.0f)) << "silence for " << seq;
        // The silence is no packet: a consumer's concealment still hides it.
        EXPECT_FALSE(left.check_written(kRate, ts(seq), kFpp)) << "lost packet " << seq << " shown as arrived";
      }
    }
    if (partner_delivers) {
      for (std::uint16_t seq : {11, 12}) EXPECT_TRUE(left.check_written(kRate, ts(seq), kFpp)) << seq;
      unsigned legs = 0;
      const auto combined = b.get_combined_receive_statistics(&legs);
      ASSERT_TRUE(combined);
      EXPECT_EQ(legs, 2u);
      // 10 came on both legs and counts once.
      EXPECT_EQ(combined->rx, 4);
      EXPECT_EQ(a.get_receive_statistics().rx, 3);
      EXPECT_EQ(b.get_receive_statistics().rx, 2);
    }
    streams_.clear();
  }
}

TEST_F(InboundStreamTest, ABlockALossesSilenceSharesWithTheNextPacketIsNoAudioUntilThatPacketComes) {
  // A sender's timestamps need not begin the channel's blocks: at phase 28
  // every packet ends 28 frames into a block. 10 comes, 11 and 12 are lost,
  // 13 comes: the block where 13 begins holds 28 frames of the loss's
  // silence, and a consumer reading it as audio would play them.
  for (const std::uint32_t phase : {0u, 28u}) {
    const std::uint32_t session = 30 + phase;
    auto set = NewSet(session, 2);
    AudioChannel& left = *set->channels()[0];
    InboundStream& s = Stream(Config(session, "10.1.2.1", 5004), set);
    const orvex::RtpTimestamp base = (Now() + 480) / kFpp * kFpp + phase;
    auto ts = [&](std::uint16_t seq) { return base + (seq - 10) * kFpp; };
    Send(s, 10, ts(10), SineFrames(10 * kFpp, kFpp, 2));
    Send(s, 13, ts(13), SineFrames(13 * kFpp, kFpp, 2));
    const orvex::RtpTimestamp shared = ts(13) - phase;
    EXPECT_EQ(left.check_written(kRate, shared, kFpp), phase == 0) << "phase " << phase;
    EXPECT_EQ(left.late_arrivals(), 0u) << "phase " << phase << ": the loss's silence counted as audio come late";
    // 12 after all, in time: the block is whole, and came late for the read above.
    Send(s, 12, ts(12), SineFrames(12 * kFpp, kFpp, 2));
    EXPECT_TRUE(left.check_written(kRate, shared, kFpp)) << "phase " << phase;
    EXPECT_EQ(left.late_arrivals(), phase == 0 ? 0u : 1u) << "phase " << phase;
    streams_.clear();
  }
}

TEST_F(InboundStreamTest, TimestampsThatDoNotAdvanceWithTheSequenceAreReported) {
  auto set = NewSet(5, 2);
  InboundStream& s = Stream(Config(5, "10.1.1.4", 5004), set);
  const orvex::RtpTimestamp ts = Now() + 480;
  Send(s, 1, ts, SineFrames(0, kFpp, 2));
  EXPECT_EQ(s.timestamp_anomalies(), 0u);
  Send(s, 2, ts + 2 * kFpp, SineFrames(0, kFpp, 2));
  EXPECT_EQ(s.timestamp_anomalies(), 1u);
  Pass(s);
  const auto messages = log_.messages();
  EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                         [](const std::string& m) {
                           return m.find("1 packet(s) from 10.1.1.4:5004 carry a media clock that does not advance "
                                         "with their sequence number") != std::string::npos;
                         }),
            messages.end());
}

TEST_F(InboundStreamTest, SourceClockIdentityIsStoredAndLoggedOnChange) {
  auto set = NewSet(6, 2);
  InboundStream& s = Stream(Config(6, "10.1.1.5", 5004), set);
  orvex::SourceClockIdentity identity{{0x0011223344556677, 0}, 1, 99, 0};
  auto count = [&] {
    int n = 0;
    for (const auto& m : log_.messages()) n += m.find("]: source clock ") != std::string::npos;
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    auto message = TcpFramer::Framer::EncodeSourceClockIdentity(identity);
    s.ProcessPacket(message.data(), static_cast<std::uint32_t>(message.size()));
  }
  EXPECT_EQ(count(), 1);
  identity.epoch = 2;
  auto message = TcpFramer::Framer::EncodeSourceClockIdentity(identity);
  s.ProcessPacket(message.data(), static_cast<std::uint32_t>(message.size()));
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(s.source_clock_identity(), identity);
}

TEST_F(InboundStreamTest, ASourceChangingWithEveryPacketIsLoggedAtPowersOfTwo) {
  struct Case {
    const char* name;
    bool malformed;  // else a valid identity that changes with every frame
    const char* line;
    bool new_ssrcs = false;  // instead: audio of a new SSRC every 10 ms
  };
  const Case cases[] = {
      {"a frame of another version every packet", true, "ignoring malformed ptp_master_id"},
      {"an identity flipping every packet", false, "]: source clock "},
      {"a new SSRC after every pause", false, "went quiet; playing SSRC", true},
  };
  std::uint32_t session = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InboundStream& s = Stream(Config(++session, "10.1.1.6", 5004), NewSet(session, 1));
    for (int n = 0; n < (c.new_ssrcs ? 201 : 0); ++n) {
      Send(s, static_cast<std::uint16_t>(n), Now() + 96, SineFrames(0, kFpp, 2),
           {.ssrc = static_cast<std::uint32_t>(0x1000 + n)});
      clock_.Advance(10 * kMs);
    }
    for (int n = 0; n < (c.new_ssrcs ? 0 : 200); ++n) {
      auto frame = TcpFramer::Framer::EncodeSourceClockIdentity(
          orvex::SourceClockIdentity{{static_cast<std::uint64_t>(0x1000 + n % 2), 0}, 1, 2, 0});
      if (c.malformed) frame[8] = 3;
      s.ProcessPacket(frame.data(), static_cast<std::uint32_t>(frame.size()));
    }
    std::vector<std::string> lines;
    for (const auto& m : log_.matching(c.line))
      if (m.find("InboundStream[" + std::to_string(session) + "]") != std::string::npos) lines.push_back(m);
    // The 1st, 2nd, 4th ... 128th of the 200.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_NE(lines.back().find("(128 times)"), std::string::npos) << lines.back();
  }
}

TEST_F(InboundStreamTest, AutoOverUdpTurnsIndependentWhenAnotherGrandmasterIsAnnounced) {
  StartPtp(42001);
  auto set = NewSet(7, 2);
  InboundStream& s = Stream(Config(7, "239.69.1.7", 5004, 2, 0), set);
  Send(s, 1, Now() + 480, SineFrames(0, kFpp, 2));
  EXPECT_EQ(s.effective_clock_reference(), InboundStream::kClockCommonPtp);
  orvex::SdpClockRegistry::Update(
      "v=0\r\nc=IN IP4 239.69.1.7\r\nm=audio 5004 RTP/AVP 96\r\na=ts-refclk:ptp=IEEE1588-2008:00-11-22-33-44-55-66-77:0\r\n");
  s.refresh_announced_clock();
  Send(s, 2, Now() + 528, SineFrames(0, kFpp, 2));
  EXPECT_EQ(s.effective_clock_reference(), InboundStream::kClockIndependent);
  int lines = 0;
  for (const auto& m : log_.messages()) lines += m.find("]: clock reference now INDEPENDENT") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// An independent sender (its own clock, 3 ms away): audio is held until the
// first round commits an offset, about 11 s in, then written on the local
// timeline, all on injected time.
TEST_F(InboundStreamTest, IndependentSourceIsHeldUntilCalibratedThenRetimed) {
  StartPtp(42002);
  auto set = NewSet(8, 2);
  AudioChannel& left = *set->channels()[0];
  InboundStream& s = Stream(Config(8, "10.1.1.8", 5004, 2, 2), set);
  const std::uint32_t sender_base = 0x5A5A0000u;
  std::uint16_t seq = 0;
  std::int64_t first_written_ms = -1;
  for (std::int64_t ms = 0; ms < 13'000; ++ms) {
    const PtpTime now = PtpWorker::GetPtpTime();
    const orvex::RtpTimestamp sent = orvex::MediaClockIndex(PtpTime{now.seconds, now.nanoseconds - 3 * kMs}, kRate) + sender_base;
    const auto frames = SineFrames(static_cast<std::uint64_t>(ms) * kFpp, kFpp, 2);
    Send(s, seq++, sent, frames);
    if (first_written_ms < 0 && s.retimer()->offsetTicks()) {
      const orvex::RtpTimestamp placed = sent + static_cast<orvex::RtpTimestamp>(*s.retimer()->offsetTicks());
      if (Read(left, placed)[1] != 0.0f) first_written_ms = ms;
    }
    clock_.Advance(kMs);
  }
  EXPECT_GE(first_written_ms, 11'000);
  EXPECT_LT(first_written_ms, 11'700);
  EXPECT_GT(s.drop_counts().held, 10'000u);
  EXPECT_EQ(s.retimer()->heldPackets(), s.drop_counts().held);
  // The offset takes the sender's timestamps to about 5 ms ahead of arrival.
  const auto counters = s.get_receive_statistics();
  EXPECT_EQ(counters.late + counters.early + counters.lost + counters.resyncs, 0);
}

// The timestamp an independent sender stamps now: its clock runs `base`
// ticks apart from ours and its packets take latency_ms to arrive.
orvex::RtpTimestamp SenderNow(std::uint32_t base, std::int64_t latency_ms) {
  const PtpTime now = PtpWorker::GetPtpTime();
  return orvex::MediaClockIndex(PtpTime{now.seconds, now.nanoseconds - latency_ms * kMs}, kRate) + base;
}

void InboundStreamTest::SendThenPause(InboundStream& s, std::uint32_t base, std::int64_t ms, std::int64_t pause_ms) {
  std::uint16_t seq = 0;
  for (std::int64_t i = 0; i < ms; ++i) {
    Send(s, seq++, SenderNow(base, 2), SineFrames(0, kFpp, 2));
    clock_.Advance(kMs);
  }
  for (std::int64_t i = 0; i < pause_ms; i += 100) {
    clock_.Advance(100 * kMs);
    Pass(s);
  }
}

// Two unrelated independent senders (timestamp bases hours apart) and a
// session with two redundant legs of one sender: each source calibrates on its
// own, both legs of the redundant one share one domain and one offset, and
// nobody is left out as "too slow".
TEST_F(InboundStreamTest, IndependentSourcesCalibrateApartAndRedundantLegsTogether) {
  StartPtp(42004);
  auto set_a = NewSet(30, 2), set_b = NewSet(31, 2), set_c = NewSet(32, 2);
  AudioChannel& left_a = *set_a->channels()[0];
  AudioChannel& left_b = *set_b->channels()[0];
  AudioChannel& left_c = *set_c->channels()[0];
  InboundStream& a = Stream(Config(30, "10.1.3.1", 5004, 2, 2), set_a);
  InboundStream& b = Stream(Config(31, "10.1.3.2", 5004, 2, 2), set_b);
  InboundStream& c1 = Stream(Config(32, "10.1.3.3", 5004, 2, 2), set_c);
  InboundStream& c2 = Stream(Config(32, "10.1.3.4", 5004, 2, 2), set_c);
  const std::uint32_t base_a = 0x5A5A0000u, base_b = 0xC0000000u, base_c = 0x01234567u;
  std::uint16_t seq = 0;
  std::vector<float> last_a, last_b, last_c;
  orvex::RtpTimestamp sent_a = 0, sent_b = 0, sent_c = 0;
  for (std::int64_t ms = 0; ms < 12'500; ++ms, ++seq) {
    last_a = SineFrames(static_cast<std::uint64_t>(ms) * kFpp, kFpp, 2, 440.0);
    last_b = SineFrames(static_cast<std::uint64_t>(ms) * kFpp, kFpp, 2, 1000.0);
    last_c = SineFrames(static_cast<std::uint64_t>(ms) * kFpp, kFpp, 2, 700.0);
    sent_a = SenderNow(base_a, 2);
    sent_b = SenderNow(base_b, 3);
    Send(a, seq, sent_a, last_a);
    Send(b, seq, sent_b, last_b);
    sent_c = SenderNow(base_c, 2);
    Send(c1, seq, sent_c, last_c);
    Send(c2, seq, sent_c, last_c);
    clock_.Advance(kMs);
  }
  for (InboundStream* st : {&a, &b, &c1, &c2}) ASSERT_TRUE(st->retimer()->offsetTicks()) << st->session_id();
  ASSERT_TRUE(a.retimer()->domainKey() && b.retimer()->domainKey() && c1.retimer()->domainKey());
  EXPECT_NE(*a.retimer()->domainKey(), *b.retimer()->domainKey());
  EXPECT_EQ(*c1.retimer()->domainKey(), *c2.retimer()->domainKey());
  EXPECT_EQ(c1.retimer()->offsetTicks(), c2.retimer()->offsetTicks());
  auto written_at = [](const InboundStream& st, orvex::RtpTimestamp sent) {
    return sent + static_cast<orvex::RtpTimestamp>(*st.retimer()->offsetTicks());
  };
  ExpectSamples(Read(left_a, written_at(a, sent_a)), ChannelOf(last_a, 0), "the first source");
  ExpectSamples(Read(left_b, written_at(b, sent_b)), ChannelOf(last_b, 0), "the second source");
  ExpectSamples(Read(left_c, written_at(c1, sent_c)), ChannelOf(last_c, 0), "the redundant source");
  EXPECT_EQ(CountLines(log_, "too slow (backup only)"), 0);
  EXPECT_EQ(CountLines(log_, "so it's late"), 0);
  // Three domains, the redundant one with both legs.
  EXPECT_EQ(CountLines(log_, "applied (first offset)"), 3);
  EXPECT_GE(CountLines(log_, " legs=2"), 1);
  EXPECT_EQ(CountLines(log_, " legs=3") + CountLines(log_, " legs=4"), 0);
}

// A calibrated independent sender restarts with a new timestamp base that
// wraps 12.5 s later: after a pause (the stream dies and comes back) or at once
// (its packets all land outside the window), the leg calibrates afresh and
// plays again within one round, across the wrap, sample for sample.
TEST_F(InboundStreamTest, ARestartedSenderIsCalibratedAfreshAndPlaysAcrossTheWrap) {
  struct Case {
    std::uint32_t session;
    std::uint16_t port;
    std::int64_t pause_ms;
    std::uint32_t new_ssrc;
  };
  for (const Case& c : {Case{33, 42005, 1'000, 0x0BADF00Du}, Case{34, 42006, 0, 0x11223344u}}) {
    StartPtp(c.port);
    auto set = NewSet(c.session, 2);
    AudioChannel& left = *set->channels()[0];
    InboundStream& s = Stream(Config(c.session, "10.1.3.5", 5004, 2, 2), set);
    SendThenPause(s, 0x5A5A0000u, 12'000, 0);
    ASSERT_TRUE(s.retimer()->offsetTicks()) << c.session;
    SendThenPause(s, 0, 0, c.pause_ms);
    EXPECT_EQ(s.dead(), c.pause_ms > 0);
    std::uint16_t seq = 0;
    // The restarted sender: timestamps 12.5 s short of the wrap, new sequence numbers.
    const orvex::RtpTimestamp first_sent = 0u - 25u * kRate / 2;
    const std::uint32_t base = first_sent - SenderNow(0, 2);
    std::int64_t first_written_ms = -1;
    std::uint64_t checked = 0;
    bool wrapped = false;
    seq = 40000;
    for (std::int64_t ms = 0; ms < 14'000; ++ms) {
      const orvex::RtpTimestamp sent = SenderNow(base, 2);
      const auto frames = SineFrames(static_cast<std::uint64_t>(ms) * kFpp, kFpp, 2, 1234.0);
      Send(s, seq++, sent, frames, {.ssrc = c.new_ssrc});
      // (The old offset puts the first packets after the restart anywhere.)
      if (const auto offset = s.retimer()->offsetTicks(); offset && s.recalibrations() > 0) {
        const auto got = Read(left, sent + static_cast<orvex::RtpTimestamp>(*offset));
        if (first_written_ms < 0 && got[1] != 0.0f) first_written_ms = ms;
        if (first_written_ms >= 0) {
          ExpectSamples(got, ChannelOf(frames, 0), "packet " + std::to_string(ms));
          ++checked;
          wrapped |= sent < first_sent;
        }
      }
      clock_.Advance(kMs);
    }
    EXPECT_EQ(s.recalibrations(), 1u) << c.session;
    EXPECT_GE(first_written_ms, 11'000) << c.session;
    EXPECT_LT(first_written_ms, 11'700) << c.session;
    EXPECT_GT(checked, 2'000u);
    EXPECT_TRUE(wrapped);
    EXPECT_EQ(CountLines(log_, "the sender's timeline jumped (restarted?), calibrating the media clock offset afresh"),
              static_cast<int>(c.session - 32));
    streams_.clear();
    ptp_.Stop();
  }
}

// An independent sender restarts 3 s into the first calibration, with a new
// timestamp base and SSRC, after a pause or at once: the calibration starts
// again on the new timeline and the leg plays one round after the restart,
// not after a round on both timelines and another one after it.
TEST_F(InboundStreamTest, ASenderRestartedWhileCalibratingIsCalibratedAgainAtOnce) {
  struct Case {
    std::uint32_t session;
    std::uint16_t port;
    std::int64_t pause_ms;
  };
  for (const Case& c : {Case{35, 42007, 1'000}, Case{36, 42008, 0}}) {
    StartPtp(c.port);
    auto set = NewSet(c.session, 2);
    AudioChannel& left = *set->channels()[0];
    InboundStream& s = Stream(Config(c.session, "10.1.3.6", 5004, 2, 2), set);
    SendThenPause(s, 0x5A5A0000u, 3'000, 0);
    ASSERT_FALSE(s.retimer()->offsetTicks()) << c.session;
    SendThenPause(s, 0, 0, c.pause_ms);
    std::int64_t first_written_ms = -1;
    std::uint16_t seq = 20000;
    for (std::int64_t ms = 0; ms < 13'000 && first_written_ms < 0; ++ms) {
      const orvex::RtpTimestamp sent = SenderNow(0x13579BDFu, 2);
      Send(s, seq++, sent, SineFrames(static_cast<std::uint64_t>(ms) * kFpp, kFpp, 2, 777.0), {.ssrc = 0x0FACADE0u});
      if (const auto offset = s.retimer()->offsetTicks()) {
        if (Read(left, sent + static_cast<orvex::RtpTimestamp>(*offset))[1] != 0.0f) first_written_ms = ms;
      }
      clock_.Advance(kMs);
    }
    EXPECT_GE(first_written_ms, 10'000) << c.session;
    EXPECT_LT(first_written_ms, 11'700) << c.session;
    EXPECT_EQ(s.recalibrations(), 1u) << c.session;
    EXPECT_EQ(CountLines(log_, "InboundStream[" + std::to_string(c.session) +
                                   "]: the sender's timestamps jumped while the media clock offset was still being "
                                   "calibrated"),
              1)
        << c.session;
    EXPECT_EQ(CountLines(log_, "InboundStream[" + std::to_string(c.session) + "]: every packet for "), 0);
    streams_.clear();
    ptp_.Stop();
  }
}

// Two independent senders taking turns on one stream, two packets at a time
// (a second sender on the group, with the first one's SSRC), while it
// calibrates: every turn is a jump of the timeline and starts the
// calibration again, but the stream's and the retimer's lines come at the
// 1st, 2nd, 4th ... time only, not at every turn on the receive thread.
TEST_F(InboundStreamTest, TwoSendersTakingTurnsWhileCalibratingAreLoggedAtPowersOfTwo) {
  constexpr std::uint32_t kSession = 37;
  StartPtp(42009);
  InboundStream& s = Stream(Config(kSession, "10.1.3.7", 5004, 2, 2), NewSet(kSession, 2));
  std::uint16_t seq = 0;
  for (int turn = 0; turn < 200; ++turn) {
    const std::uint32_t base = turn % 2 == 0 ? 0x5A5A0000u : 0x13579BDFu;
    for (int i = 0; i < 2; ++i) {
      Send(s, seq++, SenderNow(base, 2), SineFrames(0, kFpp, 2));
      clock_.Advance(kMs);
    }
  }
  ASSERT_GE(s.recalibrations(), 150u) << "the turns are jumps";
  const std::string jumped = "InboundStream[" + std::to_string(kSession) + "]: the sender's timestamps jumped";
  // 1, 2, 4 ... 128 of at least 150.
  EXPECT_EQ(CountLines(log_, jumped), 8);
  EXPECT_EQ(CountLines(log_, jumped + " while the media clock offset was still being calibrated (the sender "
                                      "restarted?), starting the calibration again on the new timeline "
                                      "source=10.1.3.7:5004 (128 times)"),
            1);
  EXPECT_EQ(CountLines(log_, "calibrating media clock offset afresh, holding audio ("), 8);
  EXPECT_LE(CountLines(log_, "holding audio until the media clock offset is calibrated"), 9);
}

// One redundant leg's path turns 6 s slower (a backlog far behind the window)
// while its partner delivers on time: no new calibration, the offset stays.
TEST_F(InboundStreamTest, ASlowRedundantLegDoesNotRecalibrateWhileItsPartnerPlays) {
  StartPtp(42012);
  auto set = NewSet(35, 2);
  InboundStream& fast = Stream(Config(35, "10.1.3.6", 5004, 2, 2), set);
  InboundStream& slow = Stream(Config(35, "10.1.3.7", 5004, 2, 2), set);
  std::uint16_t seq = 0;
  for (std::int64_t ms = 0; ms < 14'000; ++ms, ++seq) {
    const std::int64_t slow_latency = ms < 12'000 ? 2 : 6'000;
    Send(fast, seq, SenderNow(0x5A5A0000u, 2), SineFrames(0, kFpp, 2));
    Send(slow, seq, SenderNow(0x5A5A0000u - static_cast<std::uint32_t>((slow_latency - 2) * 48), 2),
         SineFrames(0, kFpp, 2));
    clock_.Advance(kMs);
  }
  ASSERT_TRUE(fast.retimer()->offsetTicks());
  EXPECT_GT(slow.drop_counts().placement, 1'000u);
  EXPECT_EQ(fast.recalibrations() + slow.recalibrations(), 0u);
  EXPECT_EQ(fast.retimer()->offsetChanges(), 0u);
}

// The host (or the sender) stalls for a while and the packets of the stall
// then arrive in one burst, late: a stall that ends is not a restarted
// sender, so the leg keeps its offset and plays on once packets are on time.
TEST_F(InboundStreamTest, AStallThatEndsKeepsTheOffsetAndPlaysOn) {
  struct Case {
    std::uint32_t session;
    std::uint16_t port;
    std::int64_t stall_ms;
  };
  for (const Case& c : {Case{36, 42013, 180}, Case{37, 42009, 450}, Case{38, 42010, 2'000}}) {
    StartPtp(c.port);
    auto set = NewSet(c.session, 2);
    AudioChannel& left = *set->channels()[0];
    InboundStream& s = Stream(Config(c.session, "10.1.3.8", 5004, 2, 2), set);
    std::uint16_t seq = 0;
    std::uint64_t frame = 0;
    auto send_now = [&](std::int64_t latency_ms) {
      Send(s, seq++, SenderNow(0x5A5A0000u, latency_ms), SineFrames(frame, kFpp, 2, 1234.0));
      frame += kFpp;
    };
    for (std::int64_t ms = 0; ms < 12'000; ++ms) {
      send_now(2);
      clock_.Advance(kMs);
    }
    ASSERT_TRUE(s.retimer()->offsetTicks()) << c.session;
    const std::int64_t offset = *s.retimer()->offsetTicks();
    // Nothing arrives for the stall, then its packets come at once, each as
    // late as the stall left it, then the flow is on time again.
    clock_.Advance(c.stall_ms * kMs);
    if (c.stall_ms > 450) Pass(s);
    for (std::int64_t k = c.stall_ms; k > 0; --k) send_now(2 + k);
    std::int64_t silent = 0, checked = 0;
    for (std::int64_t ms = 0; ms < 30'000; ++ms) {
      const orvex::RtpTimestamp sent = SenderNow(0x5A5A0000u, 2);
      const auto frames = SineFrames(frame, kFpp, 2, 1234.0);
      send_now(2);
      if (ms >= 100) {
        const auto got_offset = s.retimer()->offsetTicks();
        if (!got_offset) {
          ++silent;
        } else {
          const auto got = Read(left, sent + static_cast<orvex::RtpTimestamp>(*got_offset));
          if (got[1] == 0.0f) ++silent;
          ++checked;
        }
      }
      (void)frames;
      clock_.Advance(kMs);
    }
    EXPECT_EQ(s.recalibrations(), 0u) << c.stall_ms << " ms stall";
    EXPECT_EQ(silent, 0) << c.stall_ms << " ms stall";
    EXPECT_GT(checked, 29'000) << c.stall_ms << " ms stall";
    EXPECT_EQ(*s.retimer()->offsetTicks(), offset) << c.stall_ms << " ms stall";
    streams_.clear();
    ptp_.Stop();
  }
}

// A busy sender host delivers in bursts while the leg calibrates, so the
// offset covers 60 ms of jitter, more than the 40 ms early window; then the
// jitter settles. The packets that now arrive on time land that much ahead of
// the slowest: the leg's window holds them, so it plays on without a drop, is
// not taken for a restarted sender, and the next round brings the offset down.
TEST_F(InboundStreamTest, JitterThatSettlesIsNotTakenForARestartedSender) {
  StartPtp(42011);
  auto set = NewSet(39, 2);
  AudioChannel& left = *set->channels()[0];
  InboundStream& s = Stream(Config(39, "10.1.3.9", 5004, 2, 2), set);
  std::uint16_t seq = 0;
  // Every 60 ms the last 60 ms of packets at once, 10 µs apart.
  for (std::int64_t ms = 0; ms < 12'000; ++ms) {
    if (ms % 60 == 59) {
      for (std::int64_t k = 59; k >= 0; --k) {
        Send(s, seq++, SenderNow(0x5A5A0000u, 2 + k), SineFrames(0, kFpp, 2));
        clock_.Advance(10'000);
      }
      clock_.Advance(kMs - 600'000);
    } else {
      clock_.Advance(kMs);
    }
  }
  ASSERT_TRUE(s.retimer()->offsetTicks());
  const std::int64_t bursty = *s.retimer()->offsetTicks();
  const std::int64_t early_before = s.get_receive_statistics().early;
  const std::int64_t late_before = s.get_receive_statistics().late;
  std::int64_t heard_at = -1;
  // The offset comes down once two rounds in a row measured the settled jitter.
  for (std::int64_t ms = 0; ms < 24'000; ++ms) {
    const orvex::RtpTimestamp sent = SenderNow(0x5A5A0000u, 2);
    const auto frames = SineFrames(static_cast<std::uint64_t>(ms) * kFpp, kFpp, 2, 1234.0);
    Send(s, seq++, sent, frames);
    const auto offset = s.retimer()->offsetTicks();
    if (heard_at < 0 && offset) {
      const auto got = Read(left, sent + static_cast<orvex::RtpTimestamp>(*offset));
      if (std::fabs(got[1] - ChannelOf(frames, 0)[1]) < 1e-5f) heard_at = ms;
    }
    clock_.Advance(kMs);
  }
  EXPECT_EQ(s.recalibrations(), 0u);
  EXPECT_EQ(CountLines(log_, "the sender's timeline jumped"), 0);
  EXPECT_EQ(heard_at, 0);
  EXPECT_EQ(s.get_receive_statistics().early, early_before);
  EXPECT_EQ(s.get_receive_statistics().late, late_before);
  ASSERT_TRUE(s.retimer()->offsetTicks());
  EXPECT_LT(*s.retimer()->offsetTicks(), bursty - 40 * static_cast<std::int64_t>(kRate) / 1000);
}

// The latency of a calibrated source rises for good. While the playout delay
// (18 ms) still covers the rise by more than 5 ms, the offset is kept and the
// audio plays on without a jump; once packets come closer to their playout
// point than that, or too late to play, it grows (a rise all at once, as
// here, as soon as the leg has seen it hold for 50 ms).
TEST_F(InboundStreamTest, ARiseGrowsTheOffsetOnlyOnceThePlayoutDelayNoLongerCoversIt) {
  struct Case {
    std::uint32_t session;
    std::uint16_t port;
    std::int64_t latency_ms;  // after the rise, from 2 ms
    bool grows, late;
  };
  for (const Case& c : {Case{46, 42016, 12, false, false}, Case{47, 42017, 22, true, false},
                        Case{48, 42018, 40, true, true}}) {
    StartPtp(c.port);
    InboundStream& s = Stream(Config(c.session, "10.1.3.12", 5004, 2, 2), NewSet(c.session, 2));
    std::uint16_t seq = 0;
    for (std::int64_t ms = 0; ms < 12'000; ++ms) {
      Send(s, seq++, SenderNow(0x5A5A0000u, 2), SineFrames(0, kFpp, 2));
      clock_.Advance(kMs);
    }
    ASSERT_TRUE(s.retimer()->offsetTicks()) << c.session;
    const std::int64_t calibrated = *s.retimer()->offsetTicks();
    const std::int64_t late_before = s.get_receive_statistics().late;
    std::int64_t grew = -1;
    for (std::int64_t ms = 0; ms < 30'000 && grew < 0; ++ms) {
      Send(s, seq++, SenderNow(0x5A5A0000u, c.latency_ms), SineFrames(0, kFpp, 2));
      if (*s.retimer()->offsetTicks() != calibrated) grew = ms;
      clock_.Advance(kMs);
    }
    SCOPED_TRACE(std::to_string(c.latency_ms) + " ms");
    EXPECT_EQ(s.get_receive_statistics().late > late_before, c.late);
    EXPECT_EQ(s.recalibrations(), 0u);
    if (c.grows) {
      // Rounds end about every 11.25 s: the rise comes 0.75 s into one.
      EXPECT_GT(grew, 0);
      EXPECT_LT(grew, 12'000) << "a rise the playout delay no longer covers grows";
      EXPECT_NEAR(static_cast<double>(*s.retimer()->offsetTicks() - calibrated),
                  static_cast<double>((c.latency_ms - 2) * kRate / 1000), kRate / 1000.0);
    } else {
      EXPECT_EQ(grew, -1) << "a rise the playout delay covers keeps the offset";
    }
    streams_.clear();
    ptp_.Stop();
  }
  EXPECT_EQ(CountLines(log_, "kept the committed offset, the playout delay still covers the rise"), 2);
}

// A calibrated independent sender whose clock steps by less than a second,
// back or forward (its grandmaster changed): its audio lands on the timeline
// again within a few packets, the offset having moved by the step at once,
// without a recalibration. A step forward of 900 ms would otherwise place it
// beyond the early window (dropped, then calibrated afresh with the audio
// held for 11 s); a step back beyond the playout delay would leave it late.
TEST_F(InboundStreamTest, ASenderWhoseClockStepsUnderASecondIsHeardAgainWithinAFewPackets) {
  struct Case {
    std::uint32_t session;
    std::int32_t step_ms;  // of its timestamps: negative, back
  };
  for (const Case& c : {Case{50, -20}, Case{51, -900}, Case{52, 100}, Case{53, 900}}) {
    SCOPED_TRACE(std::to_string(c.step_ms) + " ms");
    StartPtp(static_cast<std::uint16_t>(orvex::testing::FreePort(SOCK_DGRAM)));
    auto set = NewSet(c.session, 2);
    AudioChannel& left = *set->channels()[0];
    InboundStream& s = Stream(Config(c.session, "10.1.3.20", 5004, 2, 2), set);
    std::uint32_t base = 0x5A5A0000u;
    std::uint16_t seq = 0;
    std::int64_t unheard = 0;
    std::int64_t unheard_late = 0;  // in the last second
    const auto send_for = [&](std::int64_t ms, bool count) {
      for (std::int64_t i = 0; i < ms; ++i) {
        const orvex::RtpTimestamp sent = SenderNow(base, 2);
        const auto frames = SineFrames(static_cast<std::uint64_t>(seq) * kFpp, kFpp, 2, 1234.0);
        Send(s, seq++, sent, frames);
        const auto offset = s.retimer()->offsetTicks();
        const bool heard = offset && std::fabs(Read(left, sent + static_cast<orvex::RtpTimestamp>(*offset))[1] -
                                               ChannelOf(frames, 0)[1]) < 1e-5f;
        if (count && !heard) {
          ++unheard;
          if (i >= ms - 1'000) ++unheard_late;
        }
        clock_.Advance(kMs);
      }
    };
    send_for(12'000, false);
    ASSERT_TRUE(s.retimer()->offsetTicks()) << "never calibrated";
    const std::int64_t calibrated = *s.retimer()->offsetTicks();
    base += static_cast<std::uint32_t>(c.step_ms * static_cast<std::int32_t>(kRate / 1000));
    send_for(3'000, true);
    EXPECT_LE(unheard, 60) << "packets not heard after the step";
    EXPECT_EQ(unheard_late, 0);
    EXPECT_EQ(s.recalibrations(), 0u);
    EXPECT_NEAR(static_cast<double>(*s.retimer()->offsetTicks() - calibrated),
                -static_cast<double>(c.step_ms) * kRate / 1000, kRate / 1000.0);
    streams_.clear();
    ptp_.Stop();
  }
  EXPECT_EQ(CountLines(log_, "timeline stepped by"), 4);
}

// An AUTO source over UDP is on the common clock unless it says otherwise;
// one whose timestamps are hours (or seconds) away is told what is wrong once
// per episode, without advice about the playout delay.
TEST_F(InboundStreamTest, ASourceOffTheMediaClockIsNamedOncePerEpisode) {
  struct Case {
    std::uint32_t session;
    std::int64_t off_ms;  // positive: behind our clock
    bool automatic;
    const char* text;
  };
  for (const Case& c : {Case{36, 14'040'000, true, "]: packets are 3.9 h behind this core's media clock"},
                        Case{37, -12'500, false, "]: packets are 12.5 s ahead of this core's media clock"}}) {
    orvex::SystemConfigAudioTuning values;
    values.playout_delay_auto = c.automatic;
    tuning_ = std::make_shared<orvex::AudioTuning>(values);
    InboundStream& s = Stream(Config(c.session, "10.1.3.8", 5004, 2, 0), NewSet(c.session, 2));
    std::uint16_t seq = 0;
    auto second_off_by = [&](std::int64_t off_ms) {
      for (int i = 0; i < 100; ++i) {
        Send(s, seq++, Now() - static_cast<orvex::RtpTimestamp>(off_ms * 48), SineFrames(0, kFpp, 2));
        clock_.Advance(10 * kMs);
      }
      Pass(s);
    };
    second_off_by(c.off_ms);
    second_off_by(c.off_ms);
    EXPECT_EQ(s.effective_clock_reference(), InboundStream::kClockCommonPtp);
    const std::string line = std::string(c.text) +
                             ", so the sender is not on its grandmaster or announces no offset: set "
                             "CLOCK_REFERENCE_INDEPENDENT or lock the sender to PTP (its packets are dropped meanwhile)";
    EXPECT_EQ(CountLines(log_, line), 1) << c.session;
    // Back on the clock for a while ends the episode.
    second_off_by(0);
    second_off_by(0);
    second_off_by(c.off_ms);
    EXPECT_EQ(CountLines(log_, line), 2) << c.session;
    EXPECT_EQ(CountLines(log_, "Raise playout_delay_ms"), 0);
    EXPECT_EQ(CountLines(log_, "playout_delay_auto limit"), 0);
    streams_.clear();
  }
}

TEST_F(InboundStreamTest, DeadLinkAfter451MillisecondsClearsAndMarksTheChannelsLost) {
  auto set = NewSet(9, 2);
  AudioChannel& left = *set->channels()[0];
  InboundStream& a = Stream(Config(9, "10.1.1.9", 5004), set);
  InboundStream& b = Stream(Config(9, "10.1.1.10", 5004), set);
  // Nothing received yet: dead at the first pass, channels lost.
  EXPECT_TRUE(a.dead());
  EXPECT_TRUE(left.lost());
  const orvex::RtpTimestamp ts = Now() + 480;
  Send(a, 1, ts, SineFrames(0, kFpp, 2));
  Send(b, 1, ts, SineFrames(0, kFpp, 2));
  EXPECT_FALSE(a.dead());
  EXPECT_FALSE(left.lost());
  // Leg a goes silent: 450 ms is still alive, 452 ms dead; b keeps the audio.
  clock_.Advance(450 * kMs);
  Send(b, 2, ts + kFpp, SineFrames(kFpp, kFpp, 2));
  Pass(a);
  EXPECT_FALSE(a.dead());
  clock_.Advance(2 * kMs);
  Pass(a);
  EXPECT_TRUE(a.dead());
  EXPECT_FALSE(left.lost());
  EXPECT_NE(Read(left, ts)[1], 0.0f);
  // The last leg going silent clears the session's channels and marks them lost.
  clock_.Advance(452 * kMs);
  Pass(b);
  EXPECT_TRUE(b.dead());
  EXPECT_TRUE(left.lost());
  EXPECT_EQ(Read(left, ts), std::vector<float>(kFpp, 0.0f));
  // The next packet brings it back.
  Send(b, 3, Now() + 480, SineFrames(0, kFpp, 2));
  EXPECT_FALSE(b.dead());
  EXPECT_FALSE(left.lost());
}

// Sender and engine injected 3 s before the media clock's 32-bit wrap (and the
// sequence numbers near theirs): 6 s of audio cross both with every sample in
// its place, none lost or doubled, no resync.
TEST_F(InboundStreamTest, AudioPassesAcrossTheTimestampWrapWithoutLossOrResync) {
  const orvex::RtpTimestamp now = Now();
  const std::uint32_t to_target = (0u - 3u * kRate) - now;
  clock_.Advance(static_cast<std::int64_t>(static_cast<double>(to_target) * 1e9 / kRate) + 1);
  auto set = NewSet(10, 2);
  AudioChannel& right = *set->channels()[1];
  InboundStream& s = Stream(Config(10, "10.1.1.11", 5004), set);
  const orvex::RtpTimestamp start = Now() + 96;
  std::uint16_t seq = 65000;
  bool crossed = false;
  for (std::uint64_t packet = 0; packet < 6000; ++packet) {
    const orvex::RtpTimestamp ts = start + static_cast<orvex::RtpTimestamp>(packet * kFpp);
    crossed |= ts < start;
    const auto frames = SineFrames(packet * kFpp, kFpp, 2, 997.0);
    Send(s, seq++, ts, frames);
    ExpectSamples(Read(right, ts), ChannelOf(frames, 1), "packet " + std::to_string(packet));
    clock_.Advance(kMs);
    if (packet % 500 == 0) Pass(s);
  }
  EXPECT_TRUE(crossed);
  const auto c = s.get_receive_statistics();
  EXPECT_EQ(c.rx, 6000);
  EXPECT_EQ(c.lost + c.late + c.early + c.duplicated + c.resyncs + c.gaps + c.timestamp_anomalies, 0);
  EXPECT_EQ(s.timestamp_anomalies(), 0u);
  EXPECT_EQ(s.drop_counts().total(), 0u);
}

// The same for an independent sender: calibration first, then the local media
// clock wraps at about 14 s and the sender's timestamps at about 17 s.
TEST_F(InboundStreamTest, RetimedAudioPassesAcrossBothWrapsWithoutLossOrResync) {
  StartPtp(42003);
  const std::uint32_t to_target = (0u - 14u * kRate) - Now();
  clock_.Advance(static_cast<std::int64_t>(static_cast<double>(to_target) * 1e9 / kRate) + 1);
  auto set = NewSet(11, 2);
  AudioChannel& left = *set->channels()[0];
  InboundStream& s = Stream(Config(11, "10.1.1.12", 5004, 2, 2), set);
  const orvex::RtpTimestamp first_sent = (0u - 17u * kRate);
  std::uint16_t seq = 1;
  std::uint64_t checked = 0;
  bool local_wrapped = false, sender_wrapped = false;
  const orvex::RtpTimestamp local_start = Now();
  for (std::uint64_t packet = 0; packet < 20'000; ++packet) {
    const orvex::RtpTimestamp sent = first_sent + static_cast<orvex::RtpTimestamp>(packet * kFpp);
    const auto frames = SineFrames(packet * kFpp, kFpp, 2, 1234.0);
    Send(s, seq++, sent, frames);
    if (const auto offset = s.retimer()->offsetTicks(); offset && packet >= 12'000) {
      ExpectSamples(Read(left, sent + static_cast<orvex::RtpTimestamp>(*offset)), ChannelOf(frames, 0),
                    "packet " + std::to_string(packet));
      ++checked;
      local_wrapped |= Now() < local_start;
      sender_wrapped |= sent < first_sent;
    }
    clock_.Advance(kMs);
  }
  EXPECT_EQ(checked, 8'000u);
  EXPECT_TRUE(local_wrapped && sender_wrapped);
  EXPECT_EQ(s.retimer()->offsetChanges(), 0u);
  const auto c = s.get_receive_statistics();
  EXPECT_EQ(c.lost + c.late + c.early + c.duplicated + c.resyncs + c.gaps + c.timestamp_anomalies, 0);
  const auto timing = s.get_media_timing();
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->jitter_us, 0);
}

// A COMMON_PTP source 3.2 ms late with 0.6 ms of jitter needs 5 ms: the
// playout delay of 2 ms is raised once. When the need then grows with the
// delay, the source carries our own output back and is no longer followed.
TEST_F(InboundStreamTest, PlayoutDelayRisesToTheNeedAndStopsFollowingAnOwnOutputLoop) {
  std::uint16_t seq = 0;
  InboundStream& s = RaisedFrom2To5Ms(12, "10.1.1.13", seq);
  auto send_late_by = [&](std::uint32_t ticks) { Send(s, seq++, Now() - ticks, SineFrames(0, kFpp, 2)); };
  EXPECT_EQ(tuning_->playoutDelay.load().count(), 5);
  EXPECT_EQ(CountLines(log_, "]: playout_delay_ms raised from 2 to 5 ms (latency 3.208 ms + jitter 0.604 ms)"), 1);
  clock_.Advance(1'100 * kMs);
  for (int i = 0; i < 100; ++i) {
    send_late_by(260);  // 5.417 ms: needs 7
    clock_.Advance(kMs);
  }
  Pass(s);
  EXPECT_TRUE(s.own_output_loop());
  EXPECT_EQ(tuning_->playoutDelay.load().count(), 5);
  EXPECT_EQ(CountLines(log_, "]: needs 7 ms after the playout delay went from 2 to 5 ms: it carries this core's own output back"), 1);
}

// After a raise, a packet late past the new delay makes the need the delay
// plus its lateness: a need that grows with the delay whatever the source
// does. A source whose latency stayed where it was is no loop: it was taken
// for one at its first jitter spike and never followed again.
TEST_F(InboundStreamTest, ALatePacketAfterARaiseIsNoOwnOutputLoop) {
  std::uint16_t seq = 0;
  InboundStream& s = RaisedFrom2To5Ms(14, "10.1.1.15", seq);
  auto send_late_by = [&](std::uint32_t ticks) { Send(s, seq++, Now() - ticks, SineFrames(0, kFpp, 2)); };
  ASSERT_EQ(tuning_->playoutDelay.load().count(), 5);
  clock_.Advance(1'100 * kMs);
  // The same latency, but one packet held up 5.625 ms on its way.
  for (int i = 0; i < 300; ++i) {
    send_late_by(i == 150 ? 270 : 154);
    clock_.Advance(kMs);
  }
  Pass(s);
  EXPECT_FALSE(s.own_output_loop());
  EXPECT_EQ(CountLines(log_, "it carries this core's own output back"), 0);
  EXPECT_EQ(tuning_->playoutDelay.load().count(), 7);
}

TEST_F(InboundStreamTest, ANeedBeyondTheAutomaticLimitRaisesTo50AndThenOnlyWarns) {
  orvex::SystemConfigAudioTuning values;
  values.playout_delay_ms = std::chrono::milliseconds(2);
  values.playout_delay_auto = true;
  tuning_ = std::make_shared<orvex::AudioTuning>(values);
  auto set = NewSet(13, 2);
  InboundStream& s = Stream(Config(13, "10.1.1.14", 5004), set);
  std::uint16_t seq = 0;
  auto second_of_80ms_late = [&] {
    for (int i = 0; i < 50; ++i) {
      Send(s, seq++, Now() - 80 * kRate / 1000, SineFrames(0, kFpp, 2));
      clock_.Advance(kMs);
    }
  };
  second_of_80ms_late();
  Pass(s);
  EXPECT_EQ(tuning_->playoutDelay.load().count(), 50);
  for (int pass = 0; pass < 3; ++pass) {
    second_of_80ms_late();
    Pass(s);
  }
  EXPECT_EQ(CountLines(log_, "ms, past the 50 ms playout_delay_auto limit"), 1);
  EXPECT_FALSE(s.own_output_loop());
  clock_.Advance(31'000 * kMs);
  second_of_80ms_late();
  Pass(s);
  EXPECT_EQ(CountLines(log_, "ms, past the 50 ms playout_delay_auto limit"), 2);
}

TEST_F(InboundStreamTest, TheFirstStatisticsWindowArmsWithTheArrivalGapAlarmOfThePacketTime) {
  struct Case {
    std::int32_t packet_time;
    std::uint32_t custom_us;
    const char* line;
  };
  std::uint32_t session = 20;
  for (const Case& c : {Case{3, 0, "frames_per_packet=48 packet_interval_us=1000 arrival_gap_alarm_us=50000"},
                        Case{1, 0, "frames_per_packet=6 packet_interval_us=125 arrival_gap_alarm_us=6250"},
                        Case{7, 50, "frames_per_packet=2 packet_interval_us=41 arrival_gap_alarm_us=5000"}}) {
    auto config = Config(session, "10.1.2." + std::to_string(session), 5004);
    config.packet_time = c.packet_time;
    config.packet_time_custom_microseconds = c.custom_us;
    InboundStream& s = Stream(config, NewSet(session++, 2));
    Send(s, 1, Now() + 96, SineFrames(0, s.frames_per_packet(), 2));
    clock_.Advance(10'000 * kMs);
    Pass(s);
    EXPECT_EQ(CountLines(log_, std::string("stats armed name= source=") + "10.1.2." + std::to_string(session - 1) +
                                    ":5004 rtp=1 (loss detection active) " + c.line),
              1)
        << c.line;
    streams_.clear();
  }
}

}  // namespace inbound_stream_test
