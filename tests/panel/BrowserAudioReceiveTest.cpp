// The browser microphone's receive path without a network: decoders,
// slots, the arrival jitter and the receiver's placement numbers, the audio
// section answered to canned Chromium offers, the Opus format parameters,
// the encoder settings and the media-profile frame.

#include <gtest/gtest.h>

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <set>
#include <vector>

#include "audio/G711.h"
#include "panel/ArrivalJitter.h"
#include "panel/BrowserAudioSection.h"
#include "panel/G711Decoder.h"
#include "panel/L16Decoder.h"
#include "panel/OpusReceiveDecoder.h"
#include "panel/PanelMediaFrame.h"
#include "panel/SlotAssembler.h"
#include "panel/WebRtcAudioReceiver.h"
#include "timing/RtpTimestamp.h"
#include "webrtc/ChromiumOffers.h"
#include "webrtc/Description.h"
#include "webrtc/Track.h"
#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "panel/AudioConnection.h"
#include "panel/DecoderContext.h"
#include "panel/WebAudioService.h"
#include "panel/WebAudioServiceAccess.h"
#include "config/EngineConfigs.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"
#include "timing/PtpWorker.h"

namespace browser_audio_receive_test {

namespace media = orvex::panel_media;
using orvex::WebRtcAudioReceiver;

struct Emitted {
  std::uint32_t start;
  std::vector<float> samples;
};

struct Collector {
  std::vector<Emitted> slots;
  void operator()(std::uint32_t start, const float* samples, std::uint32_t frames) {
    slots.push_back({start, std::vector<float>(samples, samples + frames)});
  }
};

// A decoder of 1.0-valued frames: the payload's first byte tells how many
// tens of frames; concealment writes -1, recovery -2.
class CountingDecoder final : public orvex::ReceiveDecoder {
 public:
  int Decode(const std::uint8_t* data, std::size_t length, float* out, int capacity) override {
    if (length == 0 || data[0] == 0) return -1;
    const int n = std::min(capacity, data[0] * 10);
    std::fill_n(out, n, 1.0f);
    return n;
  }
  int Conceal(float* out, int frames) override {
    concealed += frames;
    std::fill_n(out, frames, -1.0f);
    return frames;
  }
  int Recover(const std::uint8_t*, std::size_t, float* out, int frames) override {
    recovered += frames;
    std::fill_n(out, frames, -2.0f);
    return frames;
  }
  void Reset() override { ++resets; }
  int concealed = 0;
  int recovered = 0;
  int resets = 0;
};

// Packets that came behind the readers, whether dropped or placed with their head cut.
std::uint64_t LateArrivals(const WebRtcAudioReceiver& receiver) {
  return receiver.latePackets.load() + receiver.trimmedPackets.load();
}

// Drives one receiver on a media clock given in frames at 48 kHz.
struct Rig {
  explicit Rig(WebRtcAudioReceiver::Options options = {}) : receiver(options) {}
  // A packet of frames frames stamped timestamp, arriving at media-clock frame now.
  void Packet(std::uint32_t now, std::uint32_t timestamp, std::uint8_t tens, std::int64_t arrivalNs,
              std::uint32_t delay = 0) {
    const PtpTime ptp{now / 48000, static_cast<std::int64_t>(now % 48000) * 1'000'000'000 / 48000 + 1};
    const std::uint8_t payload[1] = {tens};
    receiver.Receive(ptp, arrivalNs, delay, timestamp, payload, 1, decoder, sink);
  }
  WebRtcAudioReceiver receiver;
  CountingDecoder decoder;
  Collector sink;
};

TEST(SlotAssemblerTest, WholeAlignedSlotsAndAForwardJumpInsideTheOpenSlotEmitsItOnce) {
  orvex::SlotAssembler assembler(480);
  Collector sink;
  std::vector<float> ones(480, 1.0f);
  assembler.Add(100, ones.data(), 480, sink);  // frames 100..579
  ASSERT_EQ(sink.slots.size(), 1u);
  EXPECT_EQ(sink.slots[0].start, 0u);
  EXPECT_EQ(sink.slots[0].samples[99], 0.0f);
  EXPECT_EQ(sink.slots[0].samples[100], 1.0f);
  EXPECT_TRUE(assembler.open());
  EXPECT_EQ(assembler.fill(), 100u);

  std::vector<float> twos(480, 2.0f);
  assembler.Add(700, twos.data(), 480, sink);  // jump from 580 to 700 inside slot 480
  ASSERT_EQ(sink.slots.size(), 2u) << "slot 480 emitted once, when it fills";
  const Emitted& slot = sink.slots[1];
  EXPECT_EQ(slot.start, 480u);
  EXPECT_EQ(slot.samples[0], 1.0f) << "frames 480..579 kept";
  EXPECT_EQ(slot.samples[99], 1.0f);
  EXPECT_EQ(slot.samples[100], 0.0f) << "frames 580..699 skipped";
  EXPECT_EQ(slot.samples[219], 0.0f);
  EXPECT_EQ(slot.samples[220], 2.0f);
  EXPECT_EQ(assembler.openStart(), 960u);
  EXPECT_EQ(assembler.fill(), 220u);

  assembler.Add(2000, ones.data(), 10, sink);  // another slot: the open one goes out zero-filled
  ASSERT_EQ(sink.slots.size(), 3u);
  EXPECT_EQ(sink.slots[2].start, 960u);
  EXPECT_EQ(sink.slots[2].samples[219], 2.0f);
  EXPECT_EQ(sink.slots[2].samples[220], 0.0f);
  assembler.Reset();
  assembler.Flush(sink);
  EXPECT_EQ(sink.slots.size(), 3u);
}

TEST(SlotAssemblerTest, TheGridGoesOnPastTheWrapOfTheMediaClock) {
  orvex::SlotAssembler assembler(480);
  Collector sink;
  std::vector<float> ones(960, 1.0f);
  // 2^32 is no multiple of 480: the channel's blocks go on past the wrap, so
  // the slot holding it is whole and the slots after it start at 224 + 480k.
  const std::uint32_t start = 4294967040u;  // 480 x 8947848
  assembler.Add(start, ones.data(), 960, sink);
  ASSERT_EQ(sink.slots.size(), 2u);
  EXPECT_EQ(sink.slots[0].start, start);
  EXPECT_EQ(sink.slots[0].samples.size(), 480u) << "the slot holding the wrap is whole";
  EXPECT_EQ(sink.slots[1].start, 224u);
  EXPECT_EQ(sink.slots[1].samples.size(), 480u);
  EXPECT_EQ(sink.slots[1].samples[0], 1.0f);
  EXPECT_FALSE(assembler.open());
  EXPECT_EQ(assembler.PhaseOf(704), 0u);
  EXPECT_EQ(assembler.PhaseOf(0), 256u);
  assembler.Add(704 + 100, ones.data(), 100, sink);
  EXPECT_EQ(assembler.openStart(), 704u);
  EXPECT_EQ(assembler.fill(), 200u);
}

TEST(ReceiveDecoderTest, G711AndL16Edges) {
  orvex::G711Decoder ulaw(orvex::G711Decoder::Law::ulaw);
  std::vector<std::uint8_t> bytes(80, 0xFF);
  std::vector<float> out(11520);
  EXPECT_EQ(ulaw.Decode(bytes.data(), 80, out.data(), 11520), 480);
  EXPECT_EQ(ulaw.Decode(bytes.data(), 80, out.data(), 300), 300) << "50 bytes fit 300 frames";
  EXPECT_EQ(ulaw.Decode(bytes.data(), 0, out.data(), 300), -1);
  EXPECT_EQ(ulaw.Decode(nullptr, 10, out.data(), 300), -1);
  EXPECT_EQ(ulaw.Conceal(out.data(), 0), 0);
  EXPECT_EQ(ulaw.Conceal(out.data(), 480), 480);

  orvex::L16Decoder l16(48000);
  const std::uint8_t odd[3] = {1, 2, 3};
  EXPECT_EQ(l16.Decode(odd, 3, out.data(), 100), -1);
  EXPECT_EQ(l16.Decode(odd, 1, out.data(), 100), -1);
  const std::uint8_t extremes[4] = {0x7F, 0xFF, 0x80, 0x00};
  ASSERT_EQ(l16.Decode(extremes, 4, out.data(), 100), 2);
  EXPECT_FLOAT_EQ(out[0], 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(out[1], -1.0f);
  EXPECT_EQ(l16.Decode(extremes, 4, out.data(), 1), 1);
}

TEST(ReceiveDecoderTest, G711ToneKeepsItsFrequencyAndLevelAt48kHz) {
  for (const auto law : {orvex::G711Decoder::Law::ulaw, orvex::G711Decoder::Law::alaw}) {
    orvex::G711Decoder decoder(law);
    std::vector<float> decoded;
    std::vector<float> out(11520);
    for (int packet = 0; packet < 20; ++packet) {
      std::uint8_t bytes[80];
      for (int i = 0; i < 80; ++i) {
        const double t = (packet * 80 + i) / 8000.0;
        const auto x = static_cast<std::int32_t>(16384 * std::sin(2 * std::numbers::pi * 1000 * t));
        bytes[i] = law == orvex::G711Decoder::Law::ulaw ? orvex::g711::EncodeUlaw(x) : orvex::g711::EncodeAlaw(x);
      }
      const int n = decoder.Decode(bytes, 80, out.data(), 11520);
      ASSERT_EQ(n, 480);
      decoded.insert(decoded.end(), out.begin(), out.begin() + n);
    }
    // Level of the steady part: a 0.5 sine has an RMS of 0.354; correlation at 1 kHz.
    double power = 0, re = 0, im = 0;
    for (std::size_t i = 960; i < decoded.size(); ++i) {
      power += decoded[i] * decoded[i];
      re += decoded[i] * std::cos(2 * std::numbers::pi * 1000 * i / 48000.0);
      im += decoded[i] * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0);
    }
    const double count = static_cast<double>(decoded.size() - 960);
    EXPECT_NEAR(std::sqrt(power / count), 0.354, 0.03);
    EXPECT_NEAR(2 * std::hypot(re, im) / count, 0.5, 0.05);
  }
}

// A packet after a gap too long to fill starts the stream again: a talker
// whose losses had been faded out is heard at once, not after the restore
// count, and nothing of the audio before the gap leaks into the new start.
TEST(ReceiveDecoderTest, AResetStartsTheStreamAgain) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<orvex::ReceiveDecoder>()> make;
    // 10 ms of a 0.5 sine at 1 kHz (or of silence) as the decoder's payload.
    std::function<std::vector<std::uint8_t>(bool tone)> packet;
  };
  const auto ulaw_packet = [](bool tone) {
    std::vector<std::uint8_t> bytes(80);
    for (int i = 0; i < 80; ++i) {
      const double x = tone ? 16384 * std::sin(2 * std::numbers::pi * 1000 * i / 8000.0) : 0.0;
      bytes[static_cast<std::size_t>(i)] = orvex::g711::EncodeUlaw(static_cast<std::int32_t>(x));
    }
    return bytes;
  };
  const auto l16_packet = [](bool tone) {
    std::vector<std::uint8_t> bytes(960);
    for (int i = 0; i < 480; ++i) {
      const double x = tone ? 16384 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0) : 0.0;
      const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(x));
      bytes[2 * static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> 8);
      bytes[2 * static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(v);
    }
    return bytes;
  };
  const Case cases[] = {
      {"G.711", [] { return std::make_unique<orvex::G711Decoder>(orvex::G711Decoder::Law::ulaw); }, ulaw_packet},
      {"L16", [] { return std::make_unique<orvex::L16Decoder>(48000); }, l16_packet},
  };
  for (const Case& c : cases) {
    const auto decoder = c.make();
    std::vector<float> out(11520);
    const auto tone = c.packet(true);
    const auto silence = c.packet(false);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(decoder->Decode(tone.data(), tone.size(), out.data(), 11520), 480) << c.name;
    decoder->Reset();
    ASSERT_EQ(decoder->Decode(silence.data(), silence.size(), out.data(), 11520), 480) << c.name;
    float peak = 0;
    for (int i = 0; i < 480; ++i) peak = std::max(peak, std::abs(out[static_cast<std::size_t>(i)]));
    EXPECT_LT(peak, 1e-3f) << c.name << ": the audio before the gap leaks into the new start";
    // Six packets lost: faded out to silence.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(decoder->Conceal(out.data(), 480), 480) << c.name;
    EXPECT_EQ(*std::max_element(out.begin(), out.begin() + 480), 0.0f) << c.name << ": muted after six losses";
    decoder->Reset();
    ASSERT_EQ(decoder->Decode(tone.data(), tone.size(), out.data(), 11520), 480) << c.name;
    double power = 0;
    for (int i = 96; i < 480; ++i) power += out[static_cast<std::size_t>(i)] * out[static_cast<std::size_t>(i)];
    EXPECT_NEAR(std::sqrt(power / 384), 0.354, 0.03) << c.name << ": the new start is heard at once";
  }
}

TEST(ReceiveDecoderTest, OpusDecodesConcealsAndRecoversFromRedundancy) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  ASSERT_EQ(error, OPUS_OK);
  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(20));
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32000));
  OpusDecoder* handle = opus_decoder_create(48000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  OpusReceiveDecoder decoder(handle);
  std::vector<float> pcm(960), out(11520);
  std::uint8_t packet[1500];
  int recovered = 0;
  for (int i = 0; i < 30; ++i) {
    for (int s = 0; s < 960; ++s) pcm[s] = 0.3f * std::sin(2 * std::numbers::pi * 440 * (i * 960 + s) / 48000.0);
    const int bytes = opus_encode_float(encoder, pcm.data(), 960, packet, sizeof packet);
    ASSERT_GT(bytes, 0);
    if (i == 20) continue;  // lost
    if (i == 21) recovered = decoder.Recover(packet, static_cast<std::size_t>(bytes), out.data(), 960);
    EXPECT_EQ(decoder.Decode(packet, static_cast<std::size_t>(bytes), out.data(), 11520), 960);
  }
  EXPECT_EQ(recovered, 960);
  EXPECT_EQ(decoder.Conceal(out.data(), 1000), 1000) << "concealment of a length Opus cannot make zero-fills the rest";
  EXPECT_EQ(decoder.Conceal(out.data(), 0), 0);
  const std::uint8_t junk[3] = {0xFF, 0xFF, 0xFF};
  EXPECT_LT(decoder.Decode(junk, 3, out.data(), 11520), 0);
  opus_decoder_destroy(handle);
  opus_encoder_destroy(encoder);
}

TEST(ArrivalJitterTest, ConstructionClampsTheStartAndLateRaisesByHalf) {
  orvex::ArrivalJitter odd(96, 50, 10);
  EXPECT_EQ(odd.maximum(), 96u);
  EXPECT_EQ(odd.MarginFrames(0), 96u);

  struct Case {
    std::uint32_t start, expected;
  };
  for (const Case c : {Case{960, 1440}, Case{2000, 2880}}) {
    orvex::ArrivalJitter jitter(96, 2880, c.start);
    jitter.NoteLate();
    EXPECT_EQ(jitter.targetFrames(), c.expected) << c.start;
  }
}

TEST(WebRtcAudioReceiverTest, FirstLeadIsTheStartMarginAndTheMarginFallsAfterOneSecond) {
  Rig rig;
  // 20 ms packets whose transit varies by 192 frames within each second; the
  // first lands one margin ahead on a slot boundary.
  std::uint32_t clock = 100320;
  std::uint32_t ts = 5000;
  rig.Packet(clock, ts, 96, 0);
  EXPECT_EQ(rig.receiver.leadFrames.load(), 960);
  EXPECT_EQ(rig.receiver.marginFrames.load(), 960u);
  std::int64_t arrival = 0;
  for (int i = 1; i < 50; ++i) {
    arrival += 20'000'000;
    ts += 960;
    rig.Packet(clock + i * 960 + (i % 2 ? 192 : 0), ts, 96, arrival);
    EXPECT_EQ(rig.receiver.marginFrames.load(), 960u) << i;
  }
  arrival = 1'000'000'000;
  ts += 960;
  rig.Packet(clock + 50 * 960, ts, 96, arrival);
  EXPECT_EQ(rig.receiver.marginFrames.load(), 288u) << "192 + 48 guard + 192/4";
  EXPECT_EQ(LateArrivals(rig.receiver) + rig.receiver.earlyPackets.load(), 0u);
}

// A packet a little behind the readers is placed from their position on,
// the frames they have passed cut; one wholly behind them is dropped, as is
// one too far ahead.
TEST(WebRtcAudioReceiverTest, LateEarlyAndStalePacketsAreCountedAndDropped) {
  struct Case {
    const char* name;
    std::int32_t lead;  // of the second packet, relative to the anchor
    bool late, early, trimmed;
  };
  const std::uint32_t delay = 480;
  for (const Case c : {Case{"placed at 6240", 6240, false, false, false}, Case{"early at 6241", 6241, false, true, false},
                       Case{"cut at -1", -1, false, false, true}, Case{"cut at -479", -479, false, false, true},
                       Case{"late at -480, the whole packet", -480, true, false, false}}) {
    Rig rig;
    rig.Packet(199680, 1000, 48, 0, delay);  // lead 960, written at 200160 on a slot boundary
    const std::uint32_t ts = 1000 + 480;
    // Arrival shifted so that W - (now - D) equals the lead asked for: now moves by 960 - lead + 480.
    const std::uint32_t now = 199680 + 480 + static_cast<std::uint32_t>(960 - c.lead);
    rig.Packet(now, ts, 48, 1000, delay);
    EXPECT_EQ(rig.receiver.leadFrames.load(), c.lead) << c.name;
    EXPECT_EQ(rig.receiver.latePackets.load(), c.late ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.receiver.earlyPackets.load(), c.early ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.receiver.trimmedPackets.load(), c.trimmed ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.receiver.placedPackets.load(), c.late || c.early ? 1u : 2u) << c.name;
    if (!c.trimmed) continue;
    // The second packet's slot (200640, on the grid): zeros where the readers
    // have been, its frames from their position on.
    const auto behind = static_cast<std::size_t>(-c.lead);
    const auto slot = std::find_if(rig.sink.slots.begin(), rig.sink.slots.end(),
                                   [](const Emitted& e) { return e.start == 200640; });
    ASSERT_NE(slot, rig.sink.slots.end()) << c.name;
    EXPECT_EQ(std::count(slot->samples.begin(), slot->samples.begin() + static_cast<std::ptrdiff_t>(behind), 0.0f),
              static_cast<std::ptrdiff_t>(behind))
        << c.name;
    EXPECT_EQ(std::count(slot->samples.begin() + static_cast<std::ptrdiff_t>(behind), slot->samples.end(), 1.0f),
              static_cast<std::ptrdiff_t>(480 - behind))
        << c.name;
  }
  Rig stale;
  stale.Packet(200000, 1000, 48, 0);
  stale.Packet(200480, 1480, 48, 1000);
  stale.Packet(200960, 1000, 48, 2000);  // one packet behind
  EXPECT_EQ(stale.receiver.stalePackets.load(), 1u);
  EXPECT_EQ(stale.receiver.placedPackets.load(), 2u);
}

// A packet placed off the slot grid straddles two slots, its tail waiting in
// the open slot until the next packet completes it. Every other packet
// arrives 900 frames late, within the start margin of 960: whatever the
// phase of the arrivals on the grid, no packet is late and no slot reaches
// the sink behind the readers.
TEST(WebRtcAudioReceiverTest, SlotsReachTheReadersWithinTheMarginWhateverThePhaseOfThePackets) {
  for (const std::uint32_t phase : {0u, 22u, 240u, 458u}) {
    Rig rig;
    const std::uint32_t start = 300000 + phase;  // 300000 is a multiple of the slot
    std::size_t behind = 0;
    for (std::uint32_t i = 0; i < 20; ++i) {
      const std::uint32_t now = start + i * 480 + (i % 2 ? 900 : 0);
      const std::size_t before = rig.sink.slots.size();
      rig.Packet(now, 1000 + i * 480, 48, static_cast<std::int64_t>(i) * 10'000'000);
      for (std::size_t slot = before; slot < rig.sink.slots.size(); ++slot)
        if (static_cast<std::int32_t>(rig.sink.slots[slot].start - now) < 0) ++behind;
    }
    EXPECT_EQ(LateArrivals(rig.receiver), 0u) << "phase " << phase;
    EXPECT_EQ(rig.receiver.placedPackets.load(), 20u) << "phase " << phase;
    EXPECT_EQ(behind, 0u) << "slots emitted behind the readers at phase " << phase;
    EXPECT_GE(rig.receiver.leadFrames.load(), 960 - 900) << "phase " << phase;
    EXPECT_LT(rig.receiver.leadFrames.load(), 960 + 480 - 900) << "at most a slot added, phase " << phase;
  }
}

// Every other packet arrives 700 frames after the rest, within the margin of
// 960; after the first second every transit rises by 400 frames, so the
// earliest arrivals keep a lead of 560, more than half the margin, and every
// delayed packet comes late. The next check moves the placement back to one
// margin ahead: from then on nothing is late.
TEST(WebRtcAudioReceiverTest, LatePacketsMoveThePlacementAtTheNextCheckThoughTheLeadIsOverHalfTheMargin) {
  Rig rig;
  const std::uint32_t start = 300000;  // on the slot grid
  std::uint64_t lateAtTheCheck = 0;
  for (std::uint32_t i = 0; i < 300; ++i) {
    const std::uint32_t rise = i >= 100 ? 400 : 0;
    const std::uint32_t now = start + i * 480 + rise + (i % 2 ? 700 : 0);
    rig.Packet(now, 1000 + i * 480, 48, static_cast<std::int64_t>(i) * 10'000'000);
    if (i == 99) {
      EXPECT_EQ(LateArrivals(rig.receiver), 0u) << "the first second";
    }
    if (i == 200) lateAtTheCheck = LateArrivals(rig.receiver);
  }
  EXPECT_EQ(rig.receiver.marginFrames.load(), 923u) << "700 + 48 guard + 700 / 4";
  EXPECT_GE(lateAtTheCheck, 45u) << "every delayed packet of the second after the rise";
  EXPECT_EQ(LateArrivals(rig.receiver), lateAtTheCheck) << "late after the placement moved";
  EXPECT_EQ(rig.receiver.reanchors(), 1u);
}

// A call's first packets arrive in one backlog (the first of them `backlog`
// - 1 packets late), then on time with every other packet 400 frames late.
// The backlog's spread raises the margin to its ceiling, and the placement
// taken on the first packet would keep that packet's delay on top of it
// (lead 960 + 4320 = 5280, inside twice the margin and a slot): the first
// check moves it onto the earliest arrivals, one margin ahead. Without a
// backlog the first packet is as early as any and the placement stays.
TEST(WebRtcAudioReceiverTest, AFirstPacketsDelayIsNotKeptPastTheFirstCheck) {
  struct Case {
    const char* name;
    std::uint32_t backlog;
    std::uint64_t reanchors;
    std::int32_t lowest, highest;  // the lead of an on-time packet after the check
  };
  for (const Case c : {Case{"no backlog", 1, 0, 960, 960}, Case{"a backlog of 90 ms", 10, 1, 2880, 2880 + 479}}) {
    Rig rig;
    const std::uint32_t start = 300000;
    std::int32_t lead = 0;
    for (std::uint32_t i = 0; i < 200; ++i) {
      const bool queued = i < c.backlog;
      const std::uint32_t now = queued ? start + (c.backlog - 1) * 480 : start + i * 480 + (i % 2 ? 400 : 0);
      const std::int64_t arrival = static_cast<std::int64_t>(queued ? c.backlog - 1 : i) * 10'000'000;
      rig.Packet(now, 1000 + i * 480, 48, arrival);
      if (i == 198) lead = rig.receiver.leadFrames.load();
    }
    EXPECT_EQ(rig.receiver.reanchors(), c.reanchors) << c.name;
    EXPECT_GE(lead, c.lowest) << c.name;
    EXPECT_LE(lead, c.highest) << c.name;
    EXPECT_EQ(LateArrivals(rig.receiver), 0u) << c.name;
    EXPECT_EQ(rig.receiver.earlyPackets.load(), 0u) << c.name;
  }
}

// Steady 20 ms packets, every other one a millisecond late, so that the margin
// falls to a few milliseconds: every slot reaches the readers ahead of them
// and lies on the grid of the channel's blocks, also once the media clock has
// wrapped (2^32 is no multiple of the slot: the grid goes on past the wrap as
// the channel's blocks do, and the packets placed on it stay on it).
TEST(WebRtcAudioReceiverTest, SlotsKeepTheGridAndReachTheReadersAcrossTheWrapOfTheMediaClock) {
  struct Case {
    const char* name;
    std::uint32_t clockStart;
  };
  for (const Case c : {Case{"away from the wrap", 300000u}, Case{"across the wrap", 4294967296u - 48000u * 5}}) {
    Rig rig;
    std::size_t behind = 0, offGrid = 0;
    std::int64_t continued = c.clockStart;  // the media clock's index past the wrap
    for (std::uint32_t i = 0; i < 500; ++i) {  // 10 s
      const std::uint32_t now = c.clockStart + i * 960 + (i % 2 ? 48 : 0);
      const std::size_t before = rig.sink.slots.size();
      rig.Packet(now, 777 + i * 960, 96, static_cast<std::int64_t>(i) * 20'000'000 + (i % 2 ? 1'000'000 : 0));
      for (std::size_t slot = before; slot < rig.sink.slots.size(); ++slot) {
        if (static_cast<std::int32_t>(rig.sink.slots[slot].start - now) < 0) ++behind;
        continued = orvex::RtpTimestampExtend(continued, rig.sink.slots[slot].start);
        if (orvex::FloorMod(continued, 480) != 0) ++offGrid;
      }
    }
    EXPECT_LT(rig.receiver.marginFrames.load(), 240u) << c.name;
    EXPECT_EQ(behind, 0u) << "slots that reached the channel behind its readers, " << c.name;
    EXPECT_EQ(offGrid, 0u) << c.name;
    EXPECT_EQ(rig.sink.slots.size(), 1000u) << c.name;
    EXPECT_EQ(LateArrivals(rig.receiver), 0u) << c.name;
  }
}

// A browser's RTP timestamps start anywhere, so a transit (the media clock
// less the timestamp) lies anywhere on the 32-bit circle. Steady packets,
// every other one late by a spread within the margin, keep the placement one
// margin ahead of the earliest through three checks wherever the transit
// lies: beside 0, where that placement passes 2^31, and where the transits
// themselves straddle 2^31 (the earliest is the one below it).
TEST(WebRtcAudioReceiverTest, ThePlacementHoldsWhereverOnTheClockTheTransitLies) {
  struct Case {
    const char* name;
    std::uint32_t transit;  // of the on-time packets
    std::uint32_t late;     // every other packet's delay
  };
  for (const Case c : {Case{"beside 0", 299000u, 400}, Case{"the placement passes 2^31", 2147483648u - 500u, 400},
                       Case{"the transits straddle 2^31", 2147483648u - 300u, 700},
                       Case{"just past 2^31", 2147483648u + 100u, 400}}) {
    Rig rig;
    const std::uint32_t start = 300000;
    std::int32_t lowest = std::numeric_limits<std::int32_t>::max(), highest = std::numeric_limits<std::int32_t>::min();
    for (std::uint32_t i = 0; i < 400; ++i) {
      const std::uint32_t now = start + i * 480 + (i % 2 ? c.late : 0);
      rig.Packet(now, start - c.transit + i * 480, 48, static_cast<std::int64_t>(i) * 10'000'000);
      if (i % 2 == 0 && i > 0) {
        lowest = std::min(lowest, rig.receiver.leadFrames.load());
        highest = std::max(highest, rig.receiver.leadFrames.load());
      }
    }
    EXPECT_EQ(rig.receiver.reanchors(), 0u) << c.name;
    EXPECT_EQ(LateArrivals(rig.receiver), 0u) << c.name;
    EXPECT_EQ(rig.receiver.earlyPackets.load(), 0u) << c.name;
    EXPECT_EQ(rig.receiver.placedPackets.load(), 400u) << c.name;
    EXPECT_GE(lowest, 960) << "the on-time packets' lead, " << c.name;
    EXPECT_LE(highest, 960 + 479) << "the on-time packets' lead, " << c.name;
  }
}

TEST(WebRtcAudioReceiverTest, GapsAreConcealedRecoveredOrDroppedAndNoSlotIsWrittenTwice) {
  struct Case {
    const char* name;
    std::uint32_t gap;
    int concealed, recovered;
    std::uint64_t dropped;  // the gap too long to fill: the decoder starts afresh
  };
  for (const Case c : {Case{"one lost packet", 960, 0, 960, 0}, Case{"two lost packets", 1920, 960, 960, 0},
                       Case{"gap 5761", 5761, 0, 0, 1}}) {
    Rig rig;
    std::uint32_t now = 300000, ts = 7680;  // slot-aligned for clarity
    rig.Packet(now, ts, 96, 0);
    rig.Packet(now + 960, ts + 960, 96, 1);
    // The receiver's placement makes lead 960 on arrival time; give the late packet the clock it would have.
    const std::uint32_t next = ts + 1920 + c.gap;
    rig.Packet(now + 1920 + c.gap, next, 96, 2);
    EXPECT_EQ(rig.decoder.concealed, c.concealed) << c.name;
    EXPECT_EQ(rig.decoder.recovered, c.recovered) << c.name;
    EXPECT_EQ(rig.receiver.droppedGaps.load(), c.dropped) << c.name;
    EXPECT_EQ(rig.decoder.resets, static_cast<int>(c.dropped)) << c.name;
    if (c.dropped == 0) {
      EXPECT_EQ(rig.receiver.filledFrames.load(), c.gap) << c.name;
    }
    std::set<std::uint32_t> starts;
    for (const Emitted& slot : rig.sink.slots) {
      EXPECT_EQ(slot.start % 480, 0u);
      EXPECT_TRUE(starts.insert(slot.start).second) << c.name << ": slot " << slot.start << " written twice";
    }
  }
}

// A talker's Opus audio cut for 3 s and back with silence (its page muted
// the microphone meanwhile): what is placed after the cut is silent, not the
// tail of the tone before it.
TEST(WebRtcAudioReceiverTest, AudioBackAfterACutBeginsWithoutTheTailOfWhatCameBefore) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  ASSERT_EQ(error, OPUS_OK);
  OpusDecoder* handle = opus_decoder_create(48000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  OpusReceiveDecoder decoder(handle);
  WebRtcAudioReceiver receiver(WebRtcAudioReceiver::Options{});
  float afterCut = 0.0f, beforeCut = 0.0f;
  bool cut = false;
  auto sink = [&](std::uint32_t, const float* samples, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i) (cut ? afterCut : beforeCut) = std::max(cut ? afterCut : beforeCut, std::fabs(samples[i]));
  };
  std::vector<float> pcm(480);
  std::uint8_t packet[1500];
  const std::uint32_t clockStart = 960000, tsStart = 4242;
  for (int i = 0; i < 400; ++i) {  // 10 ms packets: 1 s of tone, 3 s cut, silence
    const bool tone = i < 100;
    for (int s = 0; s < 480; ++s)
      pcm[s] = tone ? 0.5f * std::sin(2 * std::numbers::pi * 440 * (i * 480 + s) / 48000.0) : 0.0f;
    const int bytes = opus_encode_float(encoder, pcm.data(), 480, packet, sizeof packet);
    ASSERT_GT(bytes, 0);
    if (i >= 100 && i < 390) continue;
    cut = i >= 390;
    const std::int64_t arrival = static_cast<std::int64_t>(i) * 10'000'000;
    const std::uint32_t now = clockStart + static_cast<std::uint32_t>(i) * 480;
    const PtpTime ptp{static_cast<std::int64_t>(now / 48000), static_cast<std::int64_t>(now % 48000) * 62500 / 3 + 1};
    receiver.Receive(ptp, arrival, 864, tsStart + static_cast<std::uint32_t>(i) * 480, packet,
                     static_cast<std::size_t>(bytes), decoder, sink);
  }
  EXPECT_GT(beforeCut, 0.3f);
  EXPECT_EQ(receiver.droppedGaps.load(), 1u);
  EXPECT_GT(receiver.placedPackets.load(), 105u);
  EXPECT_LT(afterCut, 0.01f) << "the audio after the cut begins with the tone's tail (-40 dBFS is 0.01)";
  opus_decoder_destroy(handle);
  opus_encoder_destroy(encoder);
}

TEST(WebRtcAudioReceiverTest, AWildTimestampFarAheadLeavesTheStreamAndTheOpenSlotAlone) {
  Rig rig;
  rig.Packet(499680, 4800, 24, 0);  // 240 frames at a slot start: half filled
  rig.Packet(499920, 4800 + 1'000'000, 24, 1);  // far ahead
  EXPECT_EQ(rig.receiver.earlyPackets.load(), 1u);
  rig.Packet(499920, 5040, 24, 2);
  EXPECT_EQ(rig.receiver.stalePackets.load(), 0u);
  EXPECT_EQ(rig.receiver.droppedGaps.load(), 0u);
  EXPECT_EQ(rig.receiver.placedPackets.load(), 2u);
  ASSERT_FALSE(rig.sink.slots.empty());
  for (const float sample : rig.sink.slots.back().samples) EXPECT_EQ(sample, 1.0f) << "the slot was not discarded";
}

TEST(WebRtcAudioReceiverTest, ABacklogAtTheStartIsPlacedAfterAFewEarlyDropsNotASecondOfThem) {
  // The first second of 20 ms packets arrives within 10 ms (queued while the
  // call was set up), then the stream runs on time.
  Rig rig;
  const std::uint32_t delay = 480, start = 600000, ts0 = 96000;
  const std::uint32_t backlog = 50;
  std::int64_t arrival = 0;
  for (std::uint32_t i = 0; i < backlog; ++i) {
    rig.Packet(start + i * 10, ts0 + i * 960, 96, arrival, delay);
    if (i == 0) {
      EXPECT_EQ(rig.receiver.leadFrames.load(), 960) << "the first lead stays the start margin";
    }
    arrival += 200'000;
  }
  const std::uint64_t earlyInBacklog = rig.receiver.earlyPackets.load();
  EXPECT_GT(earlyInBacklog, 0u);
  // Only D + 2 x 60 ms fit ahead of the readers: each early packet re-anchors
  // and the next few are placed (the newest overwriting older ones before they
  // are read), instead of all but the first few being dropped until the
  // once-a-second check.
  EXPECT_LE(earlyInBacklog, backlog / 4) << "one packet dropped per re-anchor, not the whole backlog";
  EXPECT_EQ(rig.receiver.reanchors(), earlyInBacklog);
  // On time from here: the newest backlog packet was stamped 49 x 960 frames after the first.
  const std::uint64_t placedBefore = rig.receiver.placedPackets.load();
  for (std::uint32_t i = backlog; i < backlog + 100; ++i) {
    const std::uint32_t now = start + (backlog - 1) * 10 + (i - backlog + 1) * 960;
    arrival = 10'000'000 + static_cast<std::int64_t>(i - backlog + 1) * 20'000'000;
    rig.Packet(now, ts0 + i * 960, 96, arrival, delay);
    EXPECT_GE(rig.receiver.leadFrames.load(), 0) << i;
  }
  EXPECT_EQ(rig.receiver.earlyPackets.load(), earlyInBacklog) << "nothing early once the stream runs on time";
  EXPECT_EQ(LateArrivals(rig.receiver), 0u);
  EXPECT_EQ(rig.receiver.placedPackets.load() - placedBefore, 100u);
  EXPECT_LE(rig.receiver.leadFrames.load(), 2 * static_cast<std::int32_t>(rig.receiver.marginFrames.load()))
      << "the once-a-second check keeps the lead within twice the margin";
}

// A stream of 20 ms packets on time for two seconds, then every transit rises
// by 100 ms and stays (the sender held up, as a browser on a loaded machine):
// a few packets are dropped as late and the placement moves onto the new
// transit, instead of every packet being dropped until the next check, up to
// a second of the talker's speech. Packets that come late now and then, with
// others on time around them, still wait for the check.
TEST(WebRtcAudioReceiverTest, ATransitThatRisesAndStaysLosesAFewPacketsNotASecondOfThem) {
  struct Case {
    const char* name;
    bool everyOther;  // only every other packet delayed
    std::uint64_t lateAfterRise;
  };
  const Case cases[] = {
      {"every packet delayed", false, WebRtcAudioReceiver::kLateRunToPlace},
      {"every other packet delayed", true, 25},
  };
  for (const Case& c : cases) {
    Rig rig;
    const std::uint32_t start = 600000, ts0 = 96000, rise = 4800;
    for (std::uint32_t i = 0; i < 150; ++i) {
      const bool delayed = i >= 100 && (!c.everyOther || i % 2 == 1);
      rig.Packet(start + i * 960 + (delayed ? rise : 0), ts0 + i * 960, 96,
                 static_cast<std::int64_t>(i) * 20'000'000 + (delayed ? 100'000'000 : 0));
      if (i == 99) {
        ASSERT_EQ(LateArrivals(rig.receiver), 0u) << c.name << ": on time for two seconds";
      }
    }
    // The check at 3 s has not come yet.
    EXPECT_EQ(LateArrivals(rig.receiver), c.lateAfterRise) << c.name;
    if (!c.everyOther) {
      const std::uint64_t placed = rig.receiver.placedPackets.load();
      for (std::uint32_t i = 150; i < 250; ++i)
        rig.Packet(start + i * 960 + rise, ts0 + i * 960, 96, static_cast<std::int64_t>(i) * 20'000'000 + 100'000'000);
      EXPECT_EQ(LateArrivals(rig.receiver), c.lateAfterRise) << c.name << ": nothing late on the new transit";
      EXPECT_EQ(rig.receiver.placedPackets.load() - placed, 100u) << c.name;
    }
  }
}

TEST(WebRtcAudioReceiverTest, OnlyThePartOfAFillerAheadOfTheReadersIsWritten) {
  struct Case {
    const char* name;
    std::int32_t extraClock;  // how much further the clock ran than the 1920-frame gap
    std::int32_t lead;
    std::uint32_t fillerWritten;
  };
  for (const Case c : {Case{"gap within the lead", -960, 1920, 1920}, Case{"lead 960 of a 1920 gap", 0, 960, 960},
                       Case{"lead 480 of a 1920 gap", 480, 480, 480}, Case{"the packet itself late", 1440, -480, 0}}) {
    Rig rig;
    rig.Packet(300000, 9600, 96, 0);  // lead 960
    const std::uint32_t now = 300000 + 960 + 1920 + static_cast<std::uint32_t>(c.extraClock);
    rig.Packet(now, 9600 + 960 + 1920, 96, 1);
    EXPECT_EQ(rig.receiver.leadFrames.load(), c.lead) << c.name;
    EXPECT_EQ(rig.receiver.gapFills.load(), 1u) << c.name;
    std::uint32_t filler = 0;
    for (const Emitted& slot : rig.sink.slots)
      for (std::uint32_t i = 0; i < slot.samples.size(); ++i) {
        if (slot.samples[i] >= 0.0f) continue;
        ++filler;
        EXPECT_GE(static_cast<std::int32_t>(slot.start + i - now), 0) << c.name << ": filler behind the readers";
      }
    EXPECT_EQ(filler, c.fillerWritten) << c.name;
  }
}

TEST(WebRtcAudioReceiverTest, DecodeFailureExpectsTheNextPacketAtItsTimestamp) {
  Rig rig;
  rig.Packet(400000, 4800, 96, 0);
  rig.Packet(400960, 5760, 0, 1);  // undecodable
  EXPECT_EQ(rig.receiver.decodeFailures.load(), 1u);
  rig.Packet(401920, 6720, 96, 2);
  EXPECT_EQ(rig.receiver.gapFills.load(), 1u);
  EXPECT_EQ(rig.receiver.filledFrames.load(), 960u);
}

TEST(BrowserAudioSectionTest, CannedChromiumOffersUnderEachProfile) {
  const orvex::rtc::Description offer(webrtc_test::ChromiumAudioOffer("u", "p", "AA:BB"), "offer");
  const orvex::rtc::MediaSection& offered = offer.media().front();
  struct Case {
    const char* name;
    media::AudioCodec codec;
    std::uint32_t ptime;
    bool monitor;
    media::AudioCodec used;
    std::vector<int> payloadTypes;
    std::uint32_t clockRate;
  };
  const std::vector<Case> cases{
      {"PCMU profile", media::AudioCodec::pcmu, 20, false, media::AudioCodec::pcmu, {0}, 8000},
      {"PCMA profile", media::AudioCodec::pcma, 10, false, media::AudioCodec::pcma, {8}, 8000},
      {"Opus profile", media::AudioCodec::opus, 20, false, media::AudioCodec::opus, {111, 0, 8}, 48000},
      {"Opus monitor", media::AudioCodec::opus, 10, true, media::AudioCodec::opus, {111, 0, 8}, 48000},
  };
  for (const Case& c : cases) {
    orvex::rtc::MediaSection answer = offered;
    answer.codecs = {*offered.codec(111), *offered.codec(0), *offered.codec(8)};
    answer.ptime = 60;
    media::Resolved profile;
    profile.audio.codec = c.codec;
    profile.audio.packet_time_ms = c.ptime;
    const orvex::BrowserAudioChoice choice = orvex::ChooseBrowserAudio(7, offered, answer, profile, c.monitor);
    EXPECT_EQ(choice.codec, c.used) << c.name;
    std::vector<int> types;
    for (const auto& codec : answer.codecs) types.push_back(codec.payloadType);
    EXPECT_EQ(types, c.payloadTypes) << c.name;
    EXPECT_EQ(choice.clockRate, c.clockRate) << c.name;
    EXPECT_EQ(answer.ptime, c.ptime) << c.name;
    EXPECT_EQ(answer.direction, c.monitor ? "sendonly" : "sendrecv") << c.name;
    EXPECT_EQ(answer.cname, "server-audio-7");
    EXPECT_EQ(choice.opusPayloadType, 111);
    EXPECT_EQ(choice.pcmuPayloadType, 0);
    if (c.used == media::AudioCodec::opus) {
      EXPECT_EQ(answer.codecs.front().fmtp, "minptime=" + std::to_string(c.ptime) +
                                                ";useinbandfec=1;usedtx=0;stereo=0;sprop-stereo=0");
    }
  }
  // The written answer carries one ptime line.
  const std::string sdp = webrtc_test::ChromiumAudioOffer("u", "p", "AA:BB") + "a=ptime:40\r\n";
  EXPECT_EQ(orvex::rtc::Description(sdp, "offer").media().front().ptime, 40u);
}

TEST(BrowserAudioSectionTest, OfferScanRules) {
  struct Case {
    const char* name;
    std::vector<orvex::rtc::Codec> codecs;
    media::AudioCodec profile;
    media::AudioCodec used;
    int opus, l16;
    std::vector<int> answered;  // the answer's payload types, in order
  };
  // A codec as an offer's rtpmap line gives it.
  const auto offered = [](int payload_type, std::string name, int clock_rate, int channels = 1) {
    orvex::rtc::Codec codec;
    codec.payloadType = payload_type;
    codec.name = std::move(name);
    codec.clockRate = clock_rate;
    codec.channels = channels;
    return codec;
  };
  const std::vector<Case> cases{
      {"no Opus offered", {offered(0, "PCMU", 8000)}, media::AudioCodec::opus, media::AudioCodec::pcmu, 111, -1, {0}},
      {"no Opus, PCMA and PCMU offered", {offered(8, "PCMA", 8000), offered(0, "PCMU", 8000)},
       media::AudioCodec::opus, media::AudioCodec::pcmu, 111, -1, {0}},
      {"no Opus nor PCMU, PCMA offered", {offered(8, "PCMA", 8000)}, media::AudioCodec::pcmu,
       media::AudioCodec::pcma, 111, -1, {8}},
      {"Opus at 109", {offered(109, "OPUS", 48000, 2), offered(0, "PCMU", 8000)}, media::AudioCodec::pcmu,
       media::AudioCodec::pcmu, 109, -1, {0}},
      {"PCMA at 16 kHz only", {offered(8, "PCMA", 16000)}, media::AudioCodec::pcma, media::AudioCodec::opus, 111, -1,
       {}},
      {"L16 stereo refused", {offered(96, "L16", 48000, 2)}, media::AudioCodec::opus, media::AudioCodec::opus, 111, -1,
       {}},
      {"L16 mono", {offered(97, "l16", 48000, 1), offered(98, "L16", 48000)}, media::AudioCodec::opus,
       media::AudioCodec::opus, 111, 97, {}},
      {"nothing", {}, media::AudioCodec::pcmu, media::AudioCodec::opus, 111, -1, {}},
  };
  for (const Case& c : cases) {
    orvex::rtc::MediaSection offered;
    offered.kind = "audio";
    offered.codecs = c.codecs;
    // The answer starts from the codecs the core sends (Opus, PCMU, PCMA), as the peer connection makes it.
    orvex::rtc::MediaSection answer = offered;
    std::erase_if(answer.codecs, [](const orvex::rtc::Codec& codec) {
      return codec.name != "OPUS" && codec.name != "opus" && codec.name != "PCMU" && codec.name != "PCMA";
    });
    media::Resolved profile;
    profile.audio.codec = c.profile;
    const auto choice = orvex::ChooseBrowserAudio(1, offered, answer, profile, false);
    EXPECT_EQ(choice.codec, c.used) << c.name;
    EXPECT_EQ(choice.opusPayloadType, c.opus) << c.name;
    EXPECT_EQ(choice.l16PayloadType, c.l16) << c.name;
    std::vector<int> answered;
    for (const auto& codec : answer.codecs) answered.push_back(codec.payloadType);
    EXPECT_EQ(answered, c.answered) << c.name;
  }
}

TEST(PanelMediaFrameTest, OpusFmtpTable) {
  struct Case {
    const char* name;
    std::string fmtp;
    std::uint32_t ptime, bitrate;
    bool fec, dtx;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"replaced", "minptime=10;useinbandfec=1", 20, 32, true, false,
       "minptime=20;useinbandfec=1;usedtx=0;maxaveragebitrate=32000;stereo=0;sprop-stereo=0"},
      {"kept trimmed, managed keys in any case", " MaxPlaybackRate=48000 \t;USEDTX=1", 10, 0, true, false,
       "MaxPlaybackRate=48000;minptime=10;useinbandfec=1;usedtx=0;stereo=0;sprop-stereo=0"},
      {"stereo dropped", "stereo=1;SPROP-STEREO=1;;", 10, 0, false, true,
       "minptime=10;useinbandfec=0;usedtx=1;stereo=0;sprop-stereo=0"},
      {"empty", "", 60, 510, true, true,
       "minptime=60;useinbandfec=1;usedtx=1;maxaveragebitrate=510000;stereo=0;sprop-stereo=0"},
      {"key without value", "cbr", 10, 0, true, false, "cbr;minptime=10;useinbandfec=1;usedtx=0;stereo=0;sprop-stereo=0"},
  };
  for (const Case& c : cases) {
    media::AudioProfile audio;
    audio.packet_time_ms = c.ptime;
    audio.bitrate_kbps = c.bitrate;
    audio.fec = c.fec;
    audio.dtx = c.dtx;
    EXPECT_EQ(media::OpusFmtp(audio, c.fmtp), c.expected) << c.name;
  }
}

TEST(PanelMediaFrameTest, EncoderSettingsVideoCodecAndFrame) {
  media::AudioProfile audio;
  audio.application = media::OpusApplication::music;
  audio.bitrate_kbps = 64;
  audio.complexity = 5;
  audio.dtx = true;
  audio.packet_loss_percent = 7;
  OpusEncoderSettings settings = media::EncoderSettings(audio);
  EXPECT_EQ(settings.application, 2);
  EXPECT_EQ(settings.bitrate, 64000);
  EXPECT_EQ(settings.complexity, 5);
  EXPECT_TRUE(settings.fec);
  EXPECT_TRUE(settings.dtx);
  EXPECT_EQ(settings.packet_loss_percent, 7);
  audio.application = static_cast<media::OpusApplication>(9);
  EXPECT_EQ(media::EncoderSettings(audio).application, 0);

  using V = media::VideoCodec;
  struct Case {
    V requested;
    bool encrypted, encodable;
    V expected;
  };
  for (const Case c : {Case{V::h264, false, true, V::h264}, Case{V::h264, true, true, V::vp8},
                       Case{V::av1, false, false, V::vp8}, Case{V::vp9, false, true, V::vp9}})
    EXPECT_EQ(media::EffectiveVideoCodec(c.requested, c.encrypted, c.encodable), c.expected);

  media::Resolved resolved;
  resolved.audio.codec = media::AudioCodec::pcma;
  resolved.audioSource = media::Source::user;
  resolved.video.codec = V::av1;
  resolved.videoSource = media::Source::role;
  const nlohmann::json frame = media::Frame(resolved, V::vp8);
  EXPECT_EQ(frame.dump(),
            R"({"audio":{"application":"low_delay","bitrateKbps":0,"codec":"pcma","complexity":9,"dtx":false,)"
            R"("fec":true,"from":"user","packetLossPercent":0,"packetTimeMs":10},"type":"orvex.media_profile",)"
            R"("video":{"codec":"vp8","from":"role","maxFps":0,"maxHeight":0,"maxKbps":1500,"requestedCodec":"av1"}})");
}

}  // namespace browser_audio_receive_test

namespace browser_audio_receive_test {

// The service's packet handler with a real microphone channel: bad packets
// are dropped and counted, the channel plays on.
class InboundPacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto web = orvex::WebPanelConfigData::defaults();
    web.webrtc_udp_port = static_cast<std::uint16_t>(orvex::testing::FreePort(SOCK_DGRAM));
    configs = std::make_unique<orvex::EngineConfigs>(*orvex::EngineConfigs::inMemory(
        orvex::SystemConfigData::defaults(), web, orvex::IntrameshConfigData::defaults()));
    channels = std::make_shared<AudioChannelManager>(nullptr);
    service = std::make_shared<WebAudioService>(*configs, nullptr, channels, nullptr, nullptr);
    mic = channels->ClaimChannel(MakeEntityKey(5, kEntityTypeWebRtcChannel), 0, 48000, 256, 5, 0);
    ASSERT_NE(mic, nullptr);
    context = std::make_shared<DecoderContext>();
    context->opusPayloadType = 111;
    context->l16PayloadType = 96;
    context->receiver = std::make_unique<orvex::WebRtcAudioReceiver>(orvex::WebRtcAudioReceiver::Options{});
    AudioConnection record;
    record.connectionId = 5;
    record.token = "t5";
    record.micChannel = mic;
    record.decoder = context;
    ASSERT_TRUE(service->insertConnectionForTests(record));
  }
  void TearDown() override {
    service.reset();
    if (mic) mic->disable();
  }
  // An L16 packet of 480 frames of 0.25 whose timestamp is offset frames from now.
  std::vector<std::uint8_t> L16(std::int32_t offset, int payloadType = 96) const {
    std::vector<std::uint8_t> packet(12 + 960);
    packet[0] = 0x80;
    packet[1] = static_cast<std::uint8_t>(payloadType);
    const std::uint32_t ts = WebRtcAudioReceiver::FrameIndex(PtpWorker::GetPtpTime(), 48000) + offset;
    packet[4] = ts >> 24, packet[5] = ts >> 16, packet[6] = ts >> 8, packet[7] = ts;
    for (std::size_t i = 12; i < packet.size(); i += 2) packet[i] = 0x20;
    return packet;
  }
  void Send(const std::vector<std::uint8_t>& packet) { service->onInboundRtpPacket(5, packet.data(), packet.size()); }

  std::unique_ptr<orvex::EngineConfigs> configs;
  std::shared_ptr<AudioChannelManager> channels;
  std::shared_ptr<WebAudioService> service;
  AudioChannel* mic = nullptr;
  std::shared_ptr<DecoderContext> context;
};

TEST_F(InboundPacketTest, MalformedUnknownAndFarOffPacketsAreDroppedAndCounted) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
  };
  std::vector<Case> cases{{"11 bytes", std::vector<std::uint8_t>(11, 0x80)},
                          {"version 1", {0x40, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
                          {"CSRCs past the end", {0x82, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}},
                          {"extension past the end", {0x90, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 1}},
                          {"padding count 0", {0xA0, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0}},
                          {"padding past the payload", {0xA0, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 9}},
                          {"empty payload", {0x80, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};
  orvex::testing::CapturingLogSink log;
  for (const Case& c : cases) Send(c.packet);
  EXPECT_EQ(service->malformedPackets(), cases.size());
  EXPECT_EQ(log.matching("[Receive] Dropped a malformed RTP packet from user 5").size(), 1u) << "throttled";

  Send(L16(0, 97));
  EXPECT_EQ(service->unknownPayloadPackets(), 1u);
  EXPECT_EQ(context->receiver->placedPackets.load(), 0u);

  // A good packet, then bursts far ahead of and far behind the readers.
  Send(L16(0));
  EXPECT_EQ(context->receiver->placedPackets.load(), 1u);
  EXPECT_GT(mic->get_activity(), 0) << "written";
  for (int i = 1; i <= 3; ++i) Send(L16(480 * i + 48000));
  EXPECT_EQ(context->receiver->earlyPackets.load(), 3u);
  Send(L16(480));
  Send(L16(960));
  EXPECT_EQ(context->receiver->placedPackets.load(), 3u) << "the channel plays on";
  EXPECT_EQ(context->receiver->stalePackets.load(), 0u);
  EXPECT_EQ(log.matching("too far ahead of readers").size(), 1u) << "the 1st of each hundred";
}

}  // namespace browser_audio_receive_test

namespace browser_audio_receive_test {

// Real Opus packets through a simulated relay that drops and delays them,
// on an injected clock: the margin adapts to the delay spread, lost packets
// are recovered or concealed, and no slot is written twice.
TEST(WebRtcAudioReceiverTest, LossAndJitterThroughARelay) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  ASSERT_EQ(error, OPUS_OK);
  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(10));
  OpusDecoder* handle = opus_decoder_create(48000, 1, &error);
  OpusReceiveDecoder decoder(handle);
  WebRtcAudioReceiver receiver(WebRtcAudioReceiver::Options{});
  std::set<std::uint32_t> starts;
  bool twice = false;
  std::uint64_t emitted = 0;
  auto sink = [&](std::uint32_t start, const float*, std::uint32_t) {
    twice |= !starts.insert(start).second;
    ++emitted;
  };
  std::uint32_t lcg = 12345;
  const auto random = [&lcg] { return (lcg = lcg * 1664525u + 1013904223u) >> 8; };
  struct InFlight {
    std::int64_t arrivalNs;
    std::uint32_t timestamp;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<InFlight> flight;
  std::vector<float> pcm(960);
  const std::uint32_t clockStart = 4294967296u - 48000u * 3;  // wraps during the run
  const std::uint32_t tsStart = 77777;
  std::uint64_t dropped = 0;
  for (int i = 0; i < 500; ++i) {  // 10 s of 20 ms packets
    for (int s = 0; s < 960; ++s) pcm[s] = 0.3f * std::sin(2 * std::numbers::pi * 440 * (i * 960 + s) / 48000.0);
    std::uint8_t packet[1500];
    const int bytes = opus_encode_float(encoder, pcm.data(), 960, packet, sizeof packet);
    ASSERT_GT(bytes, 0);
    if (random() % 100 < 5) {
      ++dropped;
      continue;
    }
    const std::int64_t sentNs = static_cast<std::int64_t>(i) * 20'000'000;
    const std::int64_t delayNs = static_cast<std::int64_t>(random() % 30) * 1'000'000;  // 0-29 ms
    flight.push_back({sentNs + delayNs, tsStart + static_cast<std::uint32_t>(i) * 960,
                      std::vector<std::uint8_t>(packet, packet + bytes)});
  }
  std::stable_sort(flight.begin(), flight.end(),
                   [](const InFlight& a, const InFlight& b) { return a.arrivalNs < b.arrivalNs; });
  std::uint32_t marginAfterFirstSecond = 0;
  for (const InFlight& p : flight) {
    const std::uint32_t now = clockStart + static_cast<std::uint32_t>(p.arrivalNs * 48 / 1'000'000);
    const PtpTime ptp{static_cast<std::int64_t>(now / 48000), static_cast<std::int64_t>(now % 48000) * 62500 / 3 + 1};
    receiver.Receive(ptp, p.arrivalNs, 480, p.timestamp, p.bytes.data(), p.bytes.size(), decoder, sink);
    if (p.arrivalNs > 2'000'000'000 && marginAfterFirstSecond == 0) marginAfterFirstSecond = receiver.marginFrames.load();
  }
  EXPECT_FALSE(twice) << "a slot was written twice";
  EXPECT_GT(dropped, 10u);
  EXPECT_GT(receiver.gapFills.load(), 10u) << "losses concealed or recovered";
  EXPECT_GE(receiver.filledFrames.load(), 960u * 10);
  // About 29 ms of spread: the margin falls from 960 to spread + guard + spread / 4 and stays there.
  EXPECT_GT(marginAfterFirstSecond, 1392u / 2);
  EXPECT_LT(marginAfterFirstSecond, 960u * 2);
  EXPECT_LE(LateArrivals(receiver), 2u);
  EXPECT_EQ(receiver.earlyPackets.load(), 0u);
  EXPECT_GT(receiver.placedPackets.load(), 450u);
  EXPECT_GT(emitted, 900u);
  opus_decoder_destroy(handle);
  opus_encoder_destroy(encoder);
}

}  // namespace browser_audio_receive_test

namespace browser_audio_receive_test {

// Every audio track a browser's connection offers, in one offer or added by
// renegotiations, plays through the one microphone channel it holds, on the
// grid of the channel's blocks.
TEST(MicrophoneTrackTest, FurtherAudioTracksOfAConnectionKeepItsOneMicrophoneChannel) {
  auto web = orvex::WebPanelConfigData::defaults();
  web.webrtc_udp_port = static_cast<std::uint16_t>(orvex::testing::FreePort(SOCK_DGRAM));
  auto configs = std::make_unique<orvex::EngineConfigs>(*orvex::EngineConfigs::inMemory(
      orvex::SystemConfigData::defaults(), web, orvex::IntrameshConfigData::defaults()));
  auto channels = std::make_shared<AudioChannelManager>(nullptr);
  auto service = std::make_shared<WebAudioService>(*configs, nullptr, channels, nullptr, nullptr);
  for (std::uint32_t id : {9u, 10u}) {
    AudioConnection record;
    record.connectionId = id;
    record.token = "t" + std::to_string(id);
    ASSERT_TRUE(service->insertConnectionForTests(record));
  }
  auto audioTrack = [](int mid) {
    orvex::rtc::MediaSection offered;
    offered.kind = "audio";
    offered.port = 9;
    offered.mid = std::to_string(mid);
    offered.codecs.push_back({111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {}});
    offered.codecs.push_back({0, "PCMU", 8000, 1, "", {}});
    for (const auto& codec : offered.codecs) offered.formats.push_back(std::to_string(codec.payloadType));
    return std::make_shared<orvex::rtc::Track>(offered.mid, offered, 0);
  };
  std::vector<std::shared_ptr<orvex::rtc::Track>> tracks;
  const auto receiverOf = [&](std::uint32_t id) {
    const orvex::WebRtcAudioReceiver* receiver = nullptr;
    WebAudioServiceAccess::Edit(*service, id, [&](AudioConnection& c) { receiver = c.decoder->receiver.get(); });
    return receiver;
  };
  for (int round = 0; round < 6; ++round) {
    tracks.push_back(audioTrack(round));
    service->onTrackCallback(9, tracks.back());
    EXPECT_EQ(channels->GetUsedRemoteChannelCount(), 1u) << "after audio track " << round + 1;
    if (round == 0) {
      // The first track's receiver has placed audio past a wrap of the media
      // clock, as a call does once a day: its grid goes on at 224 + 480k.
      orvex::WebRtcAudioReceiver::Options pastTheWrap;
      pastTheWrap.gridReference = (std::int64_t{1} << 32) + 224;
      WebAudioServiceAccess::Edit(*service, 9, [&](AudioConnection& c) {
        std::lock_guard decoding(c.decoder->lock);
        c.decoder->receiver = std::make_unique<orvex::WebRtcAudioReceiver>(pastTheWrap);
      });
    }
    if (round == 1) {
      EXPECT_EQ(receiverOf(9)->assembler().PhaseOf(704u), 0u) << "the next track's slots go on on that grid";
      EXPECT_EQ(receiverOf(9)->assembler().PhaseOf(0u), 256u);
    }
  }
  tracks.push_back(audioTrack(0));
  service->onTrackCallback(10, tracks.back());
  EXPECT_EQ(channels->GetUsedRemoteChannelCount(), 2u) << "one channel per connection";
  AudioChannel* mic9 = nullptr;
  EXPECT_TRUE(channels->FindRemoteChannel(MakeEntityKey(9, kEntityTypeWebRtcChannel), 0, &mic9));
  service.reset();
  EXPECT_EQ(channels->GetUsedRemoteChannelCount(), 0u) << "closing releases every channel";
}

}  // namespace browser_audio_receive_test
