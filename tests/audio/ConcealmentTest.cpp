#include <gtest/gtest.h>
#include <ltc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "audio/ChannelConcealer.h"
#include "audio/ConcealmentAlarms.h"
#include "audio/LtcDecoder.h"
#include "audio/PacketConcealer.h"
#include "audio/RtpPayload.h"
#include "support/LtcSignal.h"
#include "support/RtpPacket.h"

namespace concealment_test {

using orvex::ConcealmentEvents;
using orvex::ConcealmentSettings;
using orvex::FadeState;
using orvex::PacketConcealer;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFrames = 48;  // 1 ms at 48 kHz
constexpr std::int32_t kLevel = 16000;

struct Calls {
  std::vector<std::uint32_t> faded_out;
  int restored = 0;
  std::vector<std::pair<std::size_t, std::size_t>> mismatches;
};

ConcealmentEvents EventsInto(Calls& calls) {
  ConcealmentEvents events;
  events.faded_out = [&calls](std::uint32_t lost) { calls.faded_out.push_back(lost); };
  events.restored = [&calls] { ++calls.restored; };
  events.size_mismatch = [&calls](std::size_t e, std::size_t a) { calls.mismatches.emplace_back(e, a); };
  return events;
}

Bytes MonoL16Packet(std::uint16_t sequence, std::int32_t value, const orvex::testing::RtpPacketFields& base = {}) {
  auto fields = base;
  fields.sequence = sequence;
  fields.timestamp = 1000u + sequence * kFrames;
  return orvex::testing::MakeRtpPacket(fields, orvex::testing::PcmPayload(std::vector<std::int32_t>(kFrames, value), 2));
}

// Sample f of channel c of the payload of an L16/L24 packet.
std::int32_t SampleAt(const Bytes& packet, std::uint32_t f, std::uint32_t c = 0, std::uint32_t channels = 1,
                      std::size_t bytes = 2) {
  const auto span = orvex::rtp::FindPayload(packet.data(), packet.size());
  return orvex::rtp::ReadSample(packet.data() + span->offset + (f * channels + c) * bytes, bytes);
}

// The packet concealer's state machine, one row per run of packet slots:
// fade after 4 losses, restore after 8 packets, 20 ms fades at 48 kHz (a gain
// step of 1/960 per frame), 1 ms packets of a constant 16000.
TEST(PacketConcealerSequence, RepeatFadeOutMuteFadeIn) {
  ConcealmentSettings settings;  // the defaults are exactly these figures
  Calls calls;
  PacketConcealer concealer(settings, EventsInto(calls));
  struct Row {
    const char* what;
    bool real;
    int packets;
    FadeState state;       // after the run
    std::int32_t first;    // first frame of the run's last packet
    std::int32_t last;     // its last frame
    std::uint64_t fades;
    bool muted;
    int restored;
  };
  const Row rows[] = {
      {"first real packet", true, 1, FadeState::kNormal, kLevel, kLevel, 0, false, 0},
      {"losses 1-3 repeat at full level", false, 3, FadeState::kNormal, kLevel, kLevel, 0, false, 0},
      {"loss 4 starts the fade, its first frame at full level", false, 1, FadeState::kFadingOut, kLevel, 15217, 1,
       true, 0},
      {"loss 5 goes on down", false, 1, FadeState::kFadingOut, 15200, 14417, 1, true, 0},
      {"losses 6-22", false, 17, FadeState::kFadingOut, 1600, 817, 1, true, 0},
      // 960 steps of 1/960: the ramp ends with the last frame of loss 23.
      {"loss 23 ends the fade", false, 1, FadeState::kMuted, 800, 17, 1, true, 0},
      {"loss 24 is silence", false, 1, FadeState::kMuted, 0, 0, 1, true, 0},
      {"muted losses are silence", false, 4, FadeState::kMuted, 0, 0, 1, true, 0},
      {"real packets 1-7 stay silent", true, 7, FadeState::kMuted, 0, 0, 1, true, 0},
      {"the 8th starts the fade-in from 0", true, 1, FadeState::kFadingIn, 0, 783, 1, true, 0},
      {"fading in", true, 18, FadeState::kFadingIn, 14400, 15183, 1, true, 0},
      {"the 20th fade-in packet reaches 1.0: restored", true, 1, FadeState::kNormal, 15200, 15983, 1, false, 1},
      {"full level", true, 1, FadeState::kNormal, kLevel, kLevel, 1, false, 1},
      {"normal again", true, 1, FadeState::kNormal, kLevel, kLevel, 1, false, 1},
  };
  std::uint16_t sequence = 0;
  std::uint64_t concealed = 0;
  for (const auto& row : rows) {
    Bytes out;
    for (int i = 0; i < row.packets; ++i, ++sequence) {
      if (row.real) {
        const Bytes packet = MonoL16Packet(sequence, kLevel);
        concealer.OnReal(packet.data(), packet.size(), out);
      } else {
        ASSERT_TRUE(concealer.Conceal(1000u + sequence * kFrames, sequence, out)) << row.what;
        ++concealed;
        EXPECT_EQ(orvex::rtp::SequenceNumber(out.data()), sequence);
        EXPECT_EQ(orvex::rtp::Timestamp(out.data()), 1000u + sequence * kFrames);
      }
    }
    EXPECT_EQ(concealer.fade_state(), row.state) << row.what;
    EXPECT_NEAR(SampleAt(out, 0), row.first, 1) << row.what;
    EXPECT_NEAR(SampleAt(out, kFrames - 1), row.last, 1) << row.what;
    EXPECT_EQ(concealer.fades(), row.fades) << row.what;
    EXPECT_EQ(concealer.muted(), row.muted) << row.what;
    EXPECT_EQ(calls.restored, row.restored) << row.what;
  }
  EXPECT_EQ(calls.faded_out, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(concealer.packets_concealed(), concealed);
  EXPECT_TRUE(calls.mismatches.empty());
}

TEST(PacketConcealerSequence, ALossDuringTheFadeInFadesOutFromThere) {
  ConcealmentSettings settings;
  settings.restore_after_packets = 1;
  Calls calls;
  PacketConcealer concealer(settings, EventsInto(calls));
  Bytes out;
  std::uint16_t sequence = 0;
  auto real = [&] {
    const Bytes packet = MonoL16Packet(sequence++, kLevel);
    concealer.OnReal(packet.data(), packet.size(), out);
  };
  auto lost = [&] { ASSERT_TRUE(concealer.Conceal(sequence * kFrames, sequence, out)); ++sequence; };
  real();
  for (int i = 0; i < 30; ++i) lost();
  ASSERT_EQ(concealer.fade_state(), FadeState::kMuted);
  for (int i = 0; i < 5; ++i) real();  // the first starts the fade-in
  ASSERT_EQ(concealer.fade_state(), FadeState::kFadingIn);
  const std::int32_t peak = SampleAt(out, kFrames - 1);
  EXPECT_NEAR(peak, kLevel * 239.0 / 960.0, 1);
  lost();
  EXPECT_EQ(concealer.fade_state(), FadeState::kFadingOut);
  EXPECT_NEAR(SampleAt(out, 0), kLevel * 240.0 / 960.0, 1);  // down from where it was
  EXPECT_LT(SampleAt(out, kFrames - 1), SampleAt(out, 0));
  EXPECT_EQ(concealer.fades(), 1u);
  EXPECT_EQ(calls.faded_out.size(), 1u);
  EXPECT_TRUE(concealer.muted());
}

TEST(PacketConcealerTest, ConcealBeforeAnyRealPacketDoesNothing) {
  PacketConcealer concealer(ConcealmentSettings{}, {});
  Bytes out{1, 2, 3};
  EXPECT_FALSE(concealer.Conceal(0, 0, out));
  EXPECT_EQ(concealer.packets_concealed(), 0u);
  EXPECT_FALSE(concealer.NoteLate(0));
}

TEST(PacketConcealerTest, ConcealedPacketsKeepTheLastRealHeader) {
  orvex::testing::RtpPacketFields fields;
  fields.csrc_count = 2;
  fields.extension_words = 1;
  fields.marker = true;
  fields.padding = 4;
  PacketConcealer concealer(ConcealmentSettings{}, {});
  const Bytes real = MonoL16Packet(7, 1234, fields);
  Bytes out;
  concealer.OnReal(real.data(), real.size(), out);
  EXPECT_EQ(out, real);
  ASSERT_TRUE(concealer.Conceal(0xA1B2C3D4u, 0xBEEF, out));
  ASSERT_EQ(out.size(), real.size());
  EXPECT_EQ(out[2], 0xBE);
  EXPECT_EQ(out[3], 0xEF);
  EXPECT_EQ(orvex::rtp::Timestamp(out.data()), 0xA1B2C3D4u);
  Bytes expected = real;
  std::copy(out.begin() + 2, out.begin() + 8, expected.begin() + 2);
  EXPECT_EQ(out, expected);  // marker, type, SSRC, CSRCs, extension, padding, audio
}

TEST(PacketConcealerTest, GainRoundsToEvenAndZeroes) {
  // 1 frame packets at 2 kHz with a 1 ms fade: a step of 0.5 per frame.
  ConcealmentSettings settings;
  settings.frames = 1;
  settings.sample_rate = 2000;
  settings.fade_milliseconds = 1;
  settings.fade_after_lost_packets = 1;
  PacketConcealer concealer(settings, {});
  const Bytes real = orvex::testing::MakeRtpPacket({}, orvex::testing::PcmPayload({0x7FFF}, 2));
  Bytes out;
  concealer.OnReal(real.data(), real.size(), out);
  const std::int32_t expected[] = {0x7FFF, 0x4000, 0x0000};  // gain 1, 0.5 (16383.5 to even), 0
  for (std::int32_t value : expected) {
    ASSERT_TRUE(concealer.Conceal(0, 0, out));
    EXPECT_EQ(SampleAt(out, 0), value);
  }
}

TEST(PacketConcealerTest, ZeroFadeTimeSilencesAfterTheFirstFrame) {
  ConcealmentSettings settings;
  settings.fade_milliseconds = 0;
  settings.fade_after_lost_packets = 1;
  PacketConcealer concealer(settings, {});
  const Bytes real = MonoL16Packet(0, kLevel);
  Bytes out;
  concealer.OnReal(real.data(), real.size(), out);
  ASSERT_TRUE(concealer.Conceal(48, 1, out));
  EXPECT_EQ(SampleAt(out, 0), kLevel);
  for (std::uint32_t f = 1; f < kFrames; ++f) EXPECT_EQ(SampleAt(out, f), 0) << f;
  EXPECT_EQ(concealer.fade_state(), FadeState::kMuted);
}

TEST(PacketConcealerTest, UnusablePayloadsPassUnchangedAndMismatchesAreReportedOnce) {
  Calls calls;
  PacketConcealer concealer(ConcealmentSettings{}, EventsInto(calls));
  Bytes out;
  // Padding bit with a count of 0: no usable payload, no size report.
  orvex::testing::RtpPacketFields zero_padding;
  zero_padding.padding_count_override = 0;
  const Bytes bad = MonoL16Packet(0, kLevel, zero_padding);
  concealer.OnReal(bad.data(), bad.size(), out);
  EXPECT_EQ(out, bad);
  EXPECT_TRUE(calls.mismatches.empty());
  // Wrong length: reported once, however many follow.
  const Bytes short_packet =
      orvex::testing::MakeRtpPacket({}, orvex::testing::PcmPayload(std::vector<std::int32_t>(40, 1), 2));
  for (int i = 0; i < 3; ++i) {
    concealer.OnReal(short_packet.data(), short_packet.size(), out);
    EXPECT_EQ(out, short_packet);
  }
  EXPECT_EQ(calls.mismatches, (std::vector<std::pair<std::size_t, std::size_t>>{{96, 80}}));
  // A concealment of an unusable last packet is a plain copy.
  ASSERT_TRUE(concealer.Conceal(5, 5, out));
  EXPECT_EQ(out.size(), short_packet.size());
}

TEST(PacketConcealerTest, LateArrivalsAreFoundInTheLast64) {
  PacketConcealer concealer(ConcealmentSettings{}, {});
  const Bytes real = MonoL16Packet(0, 1);
  Bytes out;
  concealer.OnReal(real.data(), real.size(), out);
  for (std::uint32_t i = 0; i < 70; ++i) ASSERT_TRUE(concealer.Conceal(i * kFrames, static_cast<std::uint16_t>(i), out));
  EXPECT_FALSE(concealer.NoteLate(5 * kFrames));  // 65 concealments ago
  EXPECT_TRUE(concealer.NoteLate(6 * kFrames));
  EXPECT_TRUE(concealer.NoteLate(6 * kFrames));  // counted twice
  EXPECT_FALSE(concealer.NoteLate(7));
  EXPECT_EQ(concealer.concealed_then_arrived(), 2u);
}

TEST(PacketConcealerTest, AnLtcChannelBeyondTheChannelsIsOff) {
  ConcealmentSettings settings;
  settings.channels = 2;
  settings.ltc_enabled = true;
  settings.ltc_channel = 2;
  PacketConcealer concealer(settings, {});
  EXPECT_FALSE(concealer.settings().ltc_enabled);
  settings.ltc_channel = 1;
  EXPECT_TRUE(PacketConcealer(settings, {}).settings().ltc_enabled);
}

// Two L24 channels, timecode at 25 fps on channel 1: while packets are lost
// channel 0 fades to silence and channel 1 carries timecode that goes on
// exactly where the lost packets' timecode would have been.
TEST(PacketConcealerSequence, TheLtcChannelIsRegeneratedNotRepeated) {
  ConcealmentSettings settings;
  settings.l24 = 1;
  settings.channels = 2;
  settings.ltc_enabled = true;
  settings.ltc_channel = 1;
  Calls calls;
  PacketConcealer concealer(settings, EventsInto(calls));
  constexpr int kPackets = 400;
  const auto ltc = orvex::testing::LtcSignal({10, 0, 0, 0, false}, orvex::ltc::FrameRate::Fps25, 48000,
                                             kPackets * kFrames);
  auto packet_for = [&](int n) { return orvex::testing::TimecodePacket(ltc, n, kFrames); };
  orvex::ltc::LtcDecoder listener(48000);  // a device reading the forwarded timecode
  std::vector<float> heard(kFrames);
  Bytes out;
  auto listen = [&] {
    for (std::uint32_t f = 0; f < kFrames; ++f) heard[f] = SampleAt(out, f, 1, 2, 3) / 8388608.0f;
    listener.Feed(heard.data(), kFrames, 1);
  };
  int n = 0;
  for (; n < 200; ++n) {
    const Bytes p = packet_for(n);
    concealer.OnReal(p.data(), p.size(), out);
    listen();
  }
  ASSERT_TRUE(concealer.ltc_locked());
  ASSERT_TRUE(listener.locked());
  for (; n < 300; ++n) {  // 100 ms of losses
    ASSERT_TRUE(concealer.Conceal(static_cast<std::uint32_t>(n * kFrames), static_cast<std::uint16_t>(n), out));
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      ASSERT_EQ(SampleAt(out, f, 1, 2, 3), std::lround(ltc[n * kFrames + f] * 8388608.0)) << "packet " << n;
    }
    listen();
    ASSERT_TRUE(listener.locked()) << "packet " << n;
  }
  EXPECT_EQ(concealer.fade_state(), FadeState::kMuted);
  EXPECT_EQ(SampleAt(out, 0, 0, 2, 3), 0);  // the audio channel is silent
  EXPECT_EQ(calls.faded_out.size(), 1u);
  for (; n < kPackets; ++n) {
    const Bytes p = packet_for(n);
    concealer.OnReal(p.data(), p.size(), out);
    listen();
    ASSERT_TRUE(listener.locked()) << "packet " << n;
  }
  EXPECT_EQ(concealer.fade_state(), FadeState::kNormal);
  EXPECT_EQ(calls.restored, 1);
  EXPECT_EQ(SampleAt(out, 0, 0, 2, 3), 2000000);
  // 400 ms from 10:00:00:00 at 25 fps: the listener is at frame 9.
  ASSERT_TRUE(listener.last_timecode());
  EXPECT_EQ(listener.last_timecode()->frames, 9);
}

// ---- Channel concealment ----

using orvex::ChannelConcealer;
using orvex::ConcealmentOptions;

TEST(ChannelConcealerSequence, RepeatFadeOutMuteFadeIn) {
  int fade_outs = 0;
  int restores = 0;
  ChannelConcealer concealer(ConcealmentOptions{}, 48000, kFrames, false, [&] { ++fade_outs; }, [&] { ++restores; });
  struct Row {
    const char* what;
    bool real;
    int blocks;
    FadeState state;
    float first;  // first sample of the run's last block
    float last;
    std::uint64_t fades;
    bool muted;
  };
  const float a = 0.5f;
  const Row rows[] = {
      {"real", true, 1, FadeState::kNormal, a, a, 0, false},
      {"3 missing blocks repeat", false, 3, FadeState::kNormal, a, a, 0, false},
      {"the 4th starts the fade", false, 1, FadeState::kFadingOut, a, a * (1 - 47 / 960.0f), 1, true},
      // 960 steps of 1/960: the ramp ends with the run's last sample.
      {"fading", false, 19, FadeState::kMuted, a * 48 / 960.0f, a * 1 / 960.0f, 1, true},
      {"silence", false, 1, FadeState::kMuted, 0, 0, 1, true},
      {"muted", false, 1, FadeState::kMuted, 0, 0, 1, true},
      {"7 real blocks stay silent", true, 7, FadeState::kMuted, 0, 0, 1, true},
      {"the 8th fades in", true, 1, FadeState::kFadingIn, 0, a * 47 / 960.0f, 1, true},
      {"fading in to restored", true, 19, FadeState::kNormal, a * 912 / 960.0f, a * 959 / 960.0f, 1, false},
      {"full level", true, 1, FadeState::kNormal, a, a, 1, false},
      {"normal", true, 1, FadeState::kNormal, a, a, 1, false},
  };
  std::vector<float> block(kFrames);
  for (const auto& row : rows) {
    for (int i = 0; i < row.blocks; ++i) {
      std::fill(block.begin(), block.end(), row.real ? a : 0.0f);
      concealer.Process(block.data(), block.size(), row.real);
    }
    EXPECT_EQ(concealer.fade_state(), row.state) << row.what;
    EXPECT_NEAR(block[0], row.first, 2e-4) << row.what;
    EXPECT_NEAR(block[kFrames - 1], row.last, 2e-4) << row.what;
    EXPECT_EQ(concealer.fades(), row.fades) << row.what;
    EXPECT_EQ(concealer.muted(), row.muted) << row.what;
  }
  EXPECT_EQ(fade_outs, 1);
  EXPECT_EQ(restores, 1);
  EXPECT_EQ(concealer.ConcealedPackets(), 25u);
}

TEST(ChannelConcealerTest, RepeatsTheLastBlockCyclicallyAndWaitsForAFirstOne) {
  ChannelConcealer concealer(ConcealmentOptions{}, 48000, 4, false, {}, {});
  std::vector<float> block = {9, 9, 9, 9, 9, 9};
  concealer.Process(block.data(), block.size(), false);  // nothing heard yet
  EXPECT_EQ(block, (std::vector<float>{9, 9, 9, 9, 9, 9}));
  EXPECT_EQ(concealer.ConcealedPackets(), 0u);
  std::vector<float> real = {1, 2, 3, 4};
  concealer.Process(real.data(), real.size(), true);
  concealer.Process(block.data(), block.size(), false);
  EXPECT_EQ(block, (std::vector<float>{1, 2, 3, 4, 1, 2}));
  concealer.Process(block.data(), 0, false);
  EXPECT_EQ(concealer.concealed_samples(), 6u);
}

// Long fades, up to the longest the settings hold, follow every step: the
// first second of the fade-out takes one second's share of the gain, and a
// fade of 90 s at 384 kHz (34.56 million steps) mutes and restores in its
// own length.
TEST(ChannelConcealerSequence, LongFadesFollowEveryStep) {
  struct Row {
    std::uint32_t rate;
    std::uint32_t fade_ms;
    bool whole;  // run the whole fade out and back in
  };
  for (const Row row : {Row{48000, 1200000, false}, Row{384000, 90000, true},
                        Row{384000, std::numeric_limits<std::uint32_t>::max(), false}}) {
    SCOPED_TRACE(std::to_string(row.rate) + " Hz, " + std::to_string(row.fade_ms) + " ms");
    ConcealmentOptions options;
    options.fade_milliseconds = row.fade_ms;
    const std::uint32_t packet = row.rate / 1000;
    ChannelConcealer concealer(options, row.rate, packet, false, {}, {});
    std::vector<float> block(packet * 10, 0.5f);
    concealer.Process(block.data(), block.size(), true);
    const double fade_frames = static_cast<double>(row.fade_ms) * row.rate / 1000.0;
    // The first lost block passes the four lost packets that start the fade:
    // all of it is faded.
    concealer.Process(block.data(), block.size(), false);
    std::uint64_t faded = block.size();
    ASSERT_EQ(concealer.fade_state(), FadeState::kFadingOut);
    for (; faded < row.rate; faded += block.size()) concealer.Process(block.data(), block.size(), false);
    // Within a float's step near 1 (the gain reads as a float).
    EXPECT_NEAR(concealer.gain(), 1.0 - faded / fade_frames, 0.05 * faded / fade_frames + 6e-8);
    if (!row.whole) continue;
    const auto frames = static_cast<std::uint64_t>(fade_frames);
    for (; faded <= frames && concealer.fade_state() == FadeState::kFadingOut; faded += block.size())
      concealer.Process(block.data(), block.size(), false);
    EXPECT_EQ(concealer.fade_state(), FadeState::kMuted);
    EXPECT_NEAR(static_cast<double>(faded), fade_frames, static_cast<double>(block.size()));
    std::uint64_t restored = 0;
    for (; restored <= frames + row.rate && concealer.fade_state() != FadeState::kNormal; restored += block.size()) {
      std::fill(block.begin(), block.end(), 0.5f);
      concealer.Process(block.data(), block.size(), true);
    }
    EXPECT_EQ(concealer.fade_state(), FadeState::kNormal);
    EXPECT_FALSE(concealer.muted());
    // The wait for eight real packets, then the fade-in.
    EXPECT_NEAR(static_cast<double>(restored), fade_frames + 8 * packet, 2.0 * block.size());
  }
}

// An LTC channel is regenerated while blocks are missing, passes the fade
// states without a ramp, and restores once real blocks are back.
TEST(ChannelConcealerSequence, TheLtcChannelIsRegeneratedNotRepeated) {
  int fade_outs = 0;
  int restores = 0;
  ChannelConcealer concealer(ConcealmentOptions{}, 48000, kFrames, true, [&] { ++fade_outs; }, [&] { ++restores; });
  const auto ltc = orvex::testing::LtcSignal({1, 0, 0, 0, false}, orvex::ltc::FrameRate::Fps30, 48000, 600 * kFrames);
  struct Row {
    const char* what;
    bool real;
    int blocks;
    FadeState state;
    bool regenerated;  // the run's blocks equal the reference timecode
    bool muted;
  };
  const Row rows[] = {
      {"real timecode", true, 200, FadeState::kNormal, true, false},
      {"3 missing blocks: timecode goes on", false, 3, FadeState::kNormal, true, false},
      {"the 4th: muted at once, timecode still goes on", false, 1, FadeState::kMuted, true, true},
      {"still missing", false, 96, FadeState::kMuted, true, true},
      {"7 real blocks", true, 7, FadeState::kMuted, true, true},
      {"the 8th restores at once", true, 1, FadeState::kNormal, true, false},
  };
  std::vector<float> block(kFrames);
  std::size_t at = 0;
  for (const auto& row : rows) {
    for (int i = 0; i < row.blocks; ++i, at += kFrames) {
      if (row.real) std::copy(ltc.begin() + at, ltc.begin() + at + kFrames, block.begin());
      else std::fill(block.begin(), block.end(), 0.0f);
      concealer.Process(block.data(), block.size(), row.real);
      if (row.regenerated) {
        for (std::uint32_t f = 0; f < kFrames; ++f) ASSERT_EQ(block[f], ltc[at + f]) << row.what << " sample " << f;
      }
    }
    EXPECT_EQ(concealer.fade_state(), row.state) << row.what;
    EXPECT_EQ(concealer.muted(), row.muted) << row.what;
    EXPECT_TRUE(concealer.ltc_locked()) << row.what;
  }
  EXPECT_EQ(fade_outs, 1);
  EXPECT_EQ(restores, 1);
}

// ---- Timecode the concealers could not lock on ----

// libltc's reading of a mono signal at 48 kHz, each frame as "hh:mm:ss:ff".
std::vector<std::string> ReadByLibltc(const std::vector<float>& signal, double fps) {
  LTCDecoder* decoder = ltc_decoder_create(static_cast<int>(48000 / fps), 64);
  std::vector<float> copy(signal);
  std::vector<std::string> read;
  // A millisecond at a time, its frames taken out as they come (its queue holds 64).
  for (std::size_t at = 0; at < copy.size(); at += kFrames) {
    const std::size_t n = std::min<std::size_t>(kFrames, copy.size() - at);
    ltc_decoder_write_float(decoder, copy.data() + at, n, static_cast<ltc_off_t>(at));
    LTCFrameExt frame;
    while (ltc_decoder_read(decoder, &frame) > 0) {
      SMPTETimecode tc;
      ltc_frame_to_time(&tc, &frame.ltc, 0);
      char text[16];
      std::snprintf(text, sizeof text, "%02d:%02d:%02d:%02d", tc.hours, tc.mins, tc.secs, tc.frame);
      read.push_back(text);
    }
  }
  ltc_decoder_free(decoder);
  return read;
}

// libltc's timecode from 10:00:00:00, as floats of its unsigned 8-bit samples.
std::vector<float> EncodedByLibltc(double fps, LTC_TV_STANDARD standard, std::size_t samples) {
  LTCEncoder* encoder = ltc_encoder_create(48000, fps, standard, 0);
  SMPTETimecode tc{};
  std::snprintf(tc.timezone, sizeof tc.timezone, "+0000");
  tc.hours = 10;
  ltc_encoder_set_timecode(encoder, &tc);
  std::vector<float> signal;
  while (signal.size() < samples) {
    ltc_encoder_encode_frame(encoder);
    ltcsnd_sample_t* buffer = nullptr;
    const int n = ltc_encoder_get_bufferptr(encoder, &buffer, 1);
    for (int i = 0; i < n && signal.size() < samples; ++i) signal.push_back((static_cast<int>(buffer[i]) - 128) / 128.0f);
    ltc_encoder_inc_timecode(encoder);
  }
  ltc_encoder_free(encoder);
  return signal;
}

// 24 fps timecode (libltc's) losing 5 and 20 ms of every 200 ms: its decoder locks
// seldom, so most losses find no timecode to go on with. What goes out on the
// timecode channel then is silence: libltc, reading it as a device would,
// finds only frames the source sent (the last real millisecond repeated made
// frames such as 10:00:20:03 in 10:00:02, 10:00:00:30 and 20:00:00:10).
TEST(ConcealmentLtcTest, AnUnlockedTimecodeIsNotRepeatedIntoFramesThatNeverWere) {
  constexpr int kPackets = 20000;
  const auto ltc = EncodedByLibltc(24.0, LTC_TV_FILM_24, kPackets * kFrames);
  const auto sent = ReadByLibltc(ltc, 24.0);
  const std::set<std::string> frames_sent(sent.begin(), sent.end());
  const auto lost = [](int n) { return (n % 200 >= 100 && n % 200 < 105) || (n % 200 >= 150 && n % 200 < 170); };
  struct Row {
    const char* what;
    std::function<void(int n, float* timecode)> pass;  // the packet's timecode channel, as sent on
  };
  ConcealmentSettings settings;
  settings.l24 = 1;
  settings.channels = 2;
  settings.ltc_enabled = true;
  settings.ltc_channel = 1;
  PacketConcealer packets(settings, {});
  ChannelConcealer blocks(ConcealmentOptions{}, 48000, kFrames, true, {}, {});
  const Row rows[] = {
      {"packet concealer",
       [&](int n, float* timecode) {
         const Bytes p = orvex::testing::TimecodePacket(ltc, n, kFrames);
         Bytes out;
         if (lost(n)) {
           ASSERT_TRUE(packets.Conceal(static_cast<std::uint32_t>(n * kFrames), static_cast<std::uint16_t>(n), out));
         } else {
           packets.OnReal(p.data(), p.size(), out);
         }
         for (std::uint32_t f = 0; f < kFrames; ++f) timecode[f] = SampleAt(out, f, 1, 2, 3) / 8388608.0f;
       }},
      {"channel concealer",
       [&](int n, float* timecode) {
         if (lost(n)) {
           std::fill(timecode, timecode + kFrames, 0.0f);
         } else {
           std::copy(ltc.begin() + n * kFrames, ltc.begin() + (n + 1) * kFrames, timecode);
         }
         blocks.Process(timecode, kFrames, !lost(n));
       }},
  };
  for (const auto& row : rows) {
    std::vector<float> heard(ltc.size());
    for (int n = 0; n < kPackets; ++n) row.pass(n, heard.data() + n * kFrames);
    const auto read = ReadByLibltc(heard, 24.0);
    std::vector<std::string> never_sent;
    for (const auto& t : read)
      if (!frames_sent.contains(t)) never_sent.push_back(t);
    EXPECT_EQ(never_sent, std::vector<std::string>{}) << row.what;
    // Not a silent channel: the frames whole between the losses are read.
    EXPECT_GT(read.size(), sent.size() / 2) << row.what;
  }
}

// ---- Alarms ----

TEST(ConcealmentAlarmsTest, OneAlarmPerSourceCountedAcrossReports) {
  std::vector<std::string> log;
  {
    orvex::ConcealmentAlarms alarms(
        "concealment/outbound/7", "Studio feed",
        [&](const std::string& id, const std::string& title, const std::string& detail) {
          log.push_back("raise " + id + " | " + title + " | " + detail);
        },
        [&](const std::string& id) { log.push_back("clear " + id); });
    EXPECT_EQ(alarms.Id("9:12"), "concealment/outbound/7/9:12");
    alarms.FadedOut("9:12", "Desk A");
    alarms.FadedOut("9:12", "Desk A");
    alarms.FadedOut("9:13", "session 13");
    alarms.Restored("9:12");
    alarms.Restored("9:99");  // unknown: nothing
    EXPECT_EQ(log.size(), 2u);
    alarms.Restored("9:12");
    alarms.Restored("9:12");  // already cleared: nothing
    EXPECT_EQ(log.size(), 3u);
  }
  EXPECT_EQ(log, (std::vector<std::string>{
                     "raise concealment/outbound/7/9:12 | Studio feed: Desk A faded out | Packets from Desk A stopped "
                     "arriving, so its audio is faded out until it comes back.",
                     "raise concealment/outbound/7/9:13 | Studio feed: session 13 faded out | Packets from session 13 "
                     "stopped arriving, so its audio is faded out until it comes back.",
                     "clear concealment/outbound/7/9:12",
                     "clear concealment/outbound/7/9:13",  // by the destructor
                 }));
  orvex::ConcealmentAlarms silent("p", "l", {}, {});
  silent.FadedOut("k", "n");  // empty callbacks are skipped
  silent.Restored("k");
}

}  // namespace concealment_test
