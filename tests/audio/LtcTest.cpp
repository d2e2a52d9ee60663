#include <gtest/gtest.h>
#include <ltc.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "audio/LtcDecoder.h"
#include "audio/LtcGenerator.h"
#include "audio/LtcTimecode.h"
#include "support/LtcSignal.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"

namespace ltc_test {

using orvex::ltc::Frame;
using orvex::ltc::FrameRate;
using orvex::ltc::LtcDecoder;
using orvex::ltc::LtcGenerator;
using orvex::ltc::Timecode;

constexpr unsigned kRate = 48000;

std::string Text(const Timecode& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d%c%02d", t.hours, t.minutes, t.seconds, t.drop_frame ? ';' : ':',
                t.frames);
  return text;
}

// What the decoder showed at each frame it completed.
struct DecodedFrame {
  Timecode timecode;
  FrameRate rate;
  bool locked;
};

// Feeds sample by sample and notes every newly decoded frame.
std::vector<DecodedFrame> FeedAndRecord(LtcDecoder& decoder, const std::vector<float>& signal) {
  std::vector<DecodedFrame> frames;
  std::optional<Timecode> last = decoder.last_timecode();
  for (float x : signal) {
    decoder.Feed(&x, 1, 1);
    const auto now = decoder.last_timecode();
    if (now && (!last || !(*now == *last))) frames.push_back({*now, decoder.frame_rate(), decoder.locked()});
    last = now;
  }
  return frames;
}

TEST(LtcTimecodeTest, NextCountsFramesAndDropsAtMinutes) {
  struct Case {
    Timecode from;
    FrameRate rate;
    Timecode to;
  };
  const Case cases[] = {
      {{23, 59, 59, 29, false}, FrameRate::Fps30, {0, 0, 0, 0, false}},
      {{0, 0, 59, 29, true}, FrameRate::Fps2997, {0, 1, 0, 2, true}},
      {{0, 9, 59, 29, true}, FrameRate::Fps2997, {0, 10, 0, 0, true}},
      {{0, 0, 59, 29, false}, FrameRate::Fps2997, {0, 1, 0, 0, false}},
      {{0, 0, 0, 24, false}, FrameRate::Unknown, {0, 0, 0, 25, false}},
      {{0, 0, 0, 24, false}, FrameRate::Fps25, {0, 0, 1, 0, false}},
      {{0, 0, 0, 23, false}, FrameRate::Fps24, {0, 0, 1, 0, false}},
      {{1, 59, 59, 23, false}, FrameRate::Fps24, {2, 0, 0, 0, false}},
      {{0, 1, 0, 2, true}, FrameRate::Fps2997, {0, 1, 0, 3, true}},
      // Drop-frame counting belongs to 29.97 only: the flag alone drops nothing at 30.
      {{0, 0, 59, 29, true}, FrameRate::Fps30, {0, 1, 0, 0, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(orvex::ltc::Next(c.from, c.rate)), Text(c.to)) << Text(c.from);
    EXPECT_EQ(orvex::ltc::Next(c.from, c.rate).drop_frame, c.to.drop_frame);
  }
}

TEST(LtcTimecodeTest, RatesTable) {
  EXPECT_EQ(orvex::ltc::FramesPerSecond(FrameRate::Fps2997), 30000.0 / 1001.0);
  EXPECT_EQ(orvex::ltc::NominalFrames(FrameRate::Fps2997), 30);
  EXPECT_EQ(orvex::ltc::BitsPerSecond(FrameRate::Fps24), 1920.0);
  EXPECT_EQ(orvex::ltc::BitsPerSecond(FrameRate::Fps25), 2000.0);
  EXPECT_EQ(orvex::ltc::BitsPerSecond(FrameRate::Fps30), 2400.0);
  EXPECT_EQ(orvex::ltc::FramesPerSecond(static_cast<FrameRate>(9)), 0.0);
  EXPECT_EQ(orvex::ltc::NominalFrames(static_cast<FrameRate>(9)), 30);
}

TEST(LtcTimecodeTest, EncodeSetsDigitsSyncWordAndPolarityBit) {
  const Frame zero{};
  const Frame at30 = orvex::ltc::Encode({0, 0, 0, 0, false}, FrameRate::Fps30, zero);
  EXPECT_EQ(at30[27], 1);  // 67 zeros before the correction
  EXPECT_EQ(at30[59], 0);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(at30[64 + k], orvex::ltc::kSyncWord[k]) << k;
  const Frame at25 = orvex::ltc::Encode({0, 0, 0, 0, false}, FrameRate::Fps25, zero);
  EXPECT_EQ(at25[59], 1);
  EXPECT_EQ(at25[27], 0);

  // Digits least significant bit first; user bits and flags from the base.
  Frame base{};
  base[4] = base[11] = base[43] = base[58] = base[63] = 1;
  base[0] = base[10] = 1;  // overwritten by the digits and the drop-frame flag
  const Frame f = orvex::ltc::Encode({23, 45, 37, 19, false}, FrameRate::Fps30, base);
  const std::vector<std::uint8_t> head(f.begin(), f.begin() + 12);
  // frame units 9 = 1001, user 1000, frame tens 1 = 10, drop 0, bit 11 from base.
  EXPECT_EQ(head, (std::vector<std::uint8_t>{1, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(f[43], 1);
  EXPECT_EQ(f[58], 1);
  EXPECT_EQ(f[63], 1);
  int zeros = 0;
  for (auto bit : f) zeros += bit == 0;
  EXPECT_EQ(zeros % 2, 0);
  const auto decoded = orvex::ltc::Decode(f);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Text(*decoded), "23:45:37:19");
}

TEST(LtcTimecodeTest, DecodeRejectsBadDigitsAndSyncWords) {
  const Frame good = orvex::ltc::Encode({23, 59, 59, 29, true}, FrameRate::Fps2997, Frame{});
  const auto decoded = orvex::ltc::Decode(good);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (Timecode{23, 59, 59, 29, true}));

  Frame units10 = orvex::ltc::Encode({0, 0, 0, 0, false}, FrameRate::Fps30, Frame{});
  units10[1] = units10[3] = 1;  // frame units 0b1010
  EXPECT_FALSE(orvex::ltc::Decode(units10));
  Frame thirty = orvex::ltc::Encode({0, 0, 0, 0, false}, FrameRate::Fps30, Frame{});
  thirty[8] = thirty[9] = 1;  // frame tens 3
  EXPECT_FALSE(orvex::ltc::Decode(thirty));
  for (int k = 64; k < 80; ++k) {
    Frame broken = good;
    broken[k] ^= 1;
    EXPECT_FALSE(orvex::ltc::Decode(broken)) << "sync bit " << k;
  }
  Frame hours24 = orvex::ltc::Encode({20, 0, 0, 0, false}, FrameRate::Fps30, Frame{});
  hours24[50] = 1;  // hours units 4 -> 24
  EXPECT_FALSE(orvex::ltc::Decode(hours24));
}

TEST(LtcDecoderTest, StartsAtTheMiddleBitLength) {
  LtcDecoder decoder(kRate);
  EXPECT_NEAR(decoder.bit_period(), 22.22, 0.01);
  EXPECT_NEAR(decoder.MinBitSamples(), 19.35, 0.01);
  EXPECT_NEAR(decoder.MaxBitSamples(), 26.09, 0.01);
  LtcDecoder defaulted(0);
  EXPECT_NEAR(defaulted.bit_period(), 22.22, 0.01);
  EXPECT_FALSE(decoder.ContinuationAfterLastSample());
}

// A locked timecode that stops (the source is unplugged and the channel falls
// silent or holds a level) is no longer locked once a bit has gone by without
// its edge, and leaves nothing to continue: a continuation taken after a long
// silence would jump the timecode ahead by the silence and make the generator
// draw every bit of it at its first sample.
TEST(LtcDecoderTest, ASignalThatStopsDropsTheLock) {
  const struct {
    const char* what;
    float held;
  } rows[] = {{"silence", 0.0f}, {"a held level", 0.4f}, {"a held negative level", -0.4f}};
  for (const auto& row : rows) {
    LtcDecoder decoder(kRate);
    const auto signal = orvex::testing::LtcSignal({1, 0, 0, 0, false}, FrameRate::Fps25, kRate, 8 * 1920);
    decoder.Feed(signal.data(), signal.size(), 1);
    ASSERT_TRUE(decoder.locked()) << row.what;
    ASSERT_TRUE(decoder.ContinuationAfterLastSample()) << row.what;
    const std::vector<float> held(2 * 24, row.held);  // two bits at 25 fps
    decoder.Feed(held.data(), held.size(), 1);
    EXPECT_FALSE(decoder.locked()) << row.what;
    EXPECT_FALSE(decoder.ContinuationAfterLastSample()) << row.what;
  }
}

// Our generator into our decoder at every rate: the decoder locks at the third
// valid frame (the first, cut by the start of the signal, is not seen) and
// follows the count, drop-frame minutes included.
TEST(LtcDecoderTest, LocksOnTheGeneratorAtEveryRate) {
  struct Case {
    FrameRate rate;
    Timecode start;
  };
  const Case cases[] = {
      {FrameRate::Fps24, {10, 0, 59, 20, false}},
      {FrameRate::Fps25, {10, 0, 59, 20, false}},
      {FrameRate::Fps2997, {0, 0, 59, 24, true}},  // crosses 00:01:00;02
      {FrameRate::Fps2997, {0, 9, 59, 24, true}},  // crosses 00:10:00;00
      {FrameRate::Fps30, {23, 59, 59, 24, false}},  // wraps to 00:00:00:00
  };
  for (const auto& c : cases) {
    const auto samples = static_cast<std::size_t>(16 * kRate / orvex::ltc::FramesPerSecond(c.rate));
    const auto signal = orvex::testing::LtcSignal(c.start, c.rate, kRate, samples);
    LtcDecoder decoder(kRate);
    const auto frames = FeedAndRecord(decoder, signal);
    ASSERT_GE(frames.size(), 14u) << Text(c.start);
    Timecode expected = orvex::ltc::Next(c.start, c.rate);  // the first frame is cut
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(Text(frames[i].timecode), Text(expected)) << i;
      EXPECT_EQ(frames[i].locked, i >= 2) << Text(c.start) << " frame " << i;
      if (i >= 1) {
        EXPECT_EQ(frames[i].rate, c.rate) << Text(c.start) << " frame " << i;
      }
      expected = orvex::ltc::Next(expected, c.rate);
    }
    EXPECT_TRUE(decoder.locked());
    EXPECT_NEAR(decoder.bit_period(), kRate / orvex::ltc::BitsPerSecond(c.rate), 1e-9);
  }
}

TEST(LtcDecoderTest, ContinuationGoesOnWithTheBitInFlight) {
  constexpr std::size_t kFrameSamples = kRate / 25;  // 1920, 24 per bit
  const Timecode start{1, 2, 3, 4, false};
  const auto reference = orvex::testing::LtcSignal(start, FrameRate::Fps25, kRate, 10 * kFrameSamples);
  // Up to 40 bits and 5 samples into frame 6.
  const std::size_t cut = 6 * kFrameSamples + 40 * 24 + 5;
  LtcDecoder decoder(kRate);
  decoder.Feed(reference.data(), cut, 1);
  ASSERT_TRUE(decoder.locked());
  const auto continuation = decoder.ContinuationAfterLastSample();
  ASSERT_TRUE(continuation);
  Timecode frame6 = start;
  for (int i = 0; i < 6; ++i) frame6 = orvex::ltc::Next(frame6, FrameRate::Fps25);
  EXPECT_EQ(continuation->bit_index, 40);
  EXPECT_EQ(continuation->rate, FrameRate::Fps25);
  EXPECT_EQ(Text(continuation->timecode), Text(frame6));
  EXPECT_EQ(continuation->bit_period, 24.0);
  EXPECT_FLOAT_EQ(continuation->level, 0.5f);

  // The generator draws exactly what the signal would have carried.
  LtcGenerator generator(*continuation);
  std::vector<float> rest(reference.size() - cut);
  generator.Generate(rest.data(), rest.size(), 1);
  for (std::size_t i = 0; i < rest.size(); ++i) ASSERT_EQ(rest[i], reference[cut + i]) << "sample " << i;
  // The last sample drawn is the first of frame 10 (each bit flips as its
  // first sample is written).
  EXPECT_EQ(Text(generator.state().timecode), "01:02:03:14");
}

TEST(LtcDecoderTest, AGapEmptiesTheRateHistory) {
  LtcDecoder decoder(kRate);
  const auto before = orvex::testing::LtcSignal({0, 0, 0, 0, false}, FrameRate::Fps25, kRate, 8 * 1920);
  FeedAndRecord(decoder, before);
  ASSERT_TRUE(decoder.locked());
  // 40 ms of silence, then timecode from elsewhere: the first frame after the
  // gap measures a length beyond 1/23 s, so the rate is unknown and the lock
  // comes back only after two more matching frames.
  std::vector<float> after(1920, 0.0f);
  const auto resumed = orvex::testing::LtcSignal({5, 0, 0, 0, false}, FrameRate::Fps25, kRate, 8 * 1920);
  after.insert(after.end(), resumed.begin(), resumed.end());
  const auto frames = FeedAndRecord(decoder, after);
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0].rate, FrameRate::Unknown);
  EXPECT_FALSE(frames[0].locked);
  EXPECT_EQ(frames[1].rate, FrameRate::Fps25);
  EXPECT_FALSE(frames[1].locked);
  EXPECT_TRUE(frames[2].locked);
}

TEST(LtcDecoderTest, NoiseAndSilenceNeverLock) {
  LtcDecoder decoder(kRate);
  std::vector<float> noise(kRate);
  std::uint32_t state = 12345;
  for (auto& x : noise) {
    state = state * 1664525u + 1013904223u;
    x = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
  }
  decoder.Feed(noise.data(), noise.size(), 1);
  EXPECT_FALSE(decoder.locked());
  const std::vector<float> silence(kRate, 0.0f);
  decoder.Feed(silence.data(), silence.size(), 1);
  EXPECT_FALSE(decoder.locked());
  EXPECT_FALSE(decoder.ContinuationAfterLastSample());
}

// ---- Against libltc, an independent implementation of SMPTE 12M LTC ----

struct LibltcRate {
  FrameRate rate;
  double fps;
  LTC_TV_STANDARD standard;
  bool drop_frame;
  Timecode start;
};

const LibltcRate kLibltcRates[] = {
    {FrameRate::Fps24, 24.0, LTC_TV_FILM_24, false, {12, 34, 58, 10, false}},
    {FrameRate::Fps25, 25.0, LTC_TV_625_50, false, {12, 34, 58, 10, false}},
    {FrameRate::Fps2997, 30000.0 / 1001.0, LTC_TV_525_60, true, {0, 0, 59, 20, true}},
    {FrameRate::Fps30, 30.0, LTC_TV_525_60, false, {12, 34, 58, 10, false}},
};

// libltc's encoder, frame by frame: unsigned 8-bit samples and the timecodes sent.
std::vector<std::uint8_t> EncodeWithLibltc(const LibltcRate& r, int frames, std::vector<Timecode>& sent) {
  LTCEncoder* encoder = ltc_encoder_create(kRate, r.fps, r.standard, 0);
  SMPTETimecode tc{};
  std::strcpy(tc.timezone, "+0000");
  tc.hours = static_cast<unsigned char>(r.start.hours);
  tc.mins = static_cast<unsigned char>(r.start.minutes);
  tc.secs = static_cast<unsigned char>(r.start.seconds);
  tc.frame = static_cast<unsigned char>(r.start.frames);
  ltc_encoder_set_timecode(encoder, &tc);
  if (r.drop_frame) {
    LTCFrame frame;
    ltc_encoder_get_frame(encoder, &frame);
    frame.dfbit = 1;
    ltc_encoder_set_frame(encoder, &frame);
  }
  std::vector<std::uint8_t> audio;
  for (int i = 0; i < frames; ++i) {
    ltc_encoder_get_timecode(encoder, &tc);
    sent.push_back({tc.hours, tc.mins, tc.secs, tc.frame, r.drop_frame});
    ltc_encoder_encode_frame(encoder);
    ltcsnd_sample_t* buffer = nullptr;
    const int n = ltc_encoder_get_bufferptr(encoder, &buffer, 1);
    audio.insert(audio.end(), buffer, buffer + n);
    ltc_encoder_inc_timecode(encoder);
  }
  ltc_encoder_free(encoder);
  return audio;
}

// The samples of a mono 16-bit PCM WAV file, walking its chunks.
std::optional<std::vector<float>> ReadMonoWav16(const std::string& path) {
  const std::string bytes = orvex::testing::ReadWholeFile(path);
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
  };
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      static_cast<std::uint8_t>(bytes[at + 1]) << 8);
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
  bool format_ok = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::size_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (body + size > bytes.size()) return std::nullopt;
    if (id == "fmt ") {
      format_ok = size >= 16 && u16(body) == 1 && u16(body + 2) == 1 && u32(body + 4) == kRate &&
                  u16(body + 14) == 16;
    } else if (id == "data" && format_ok) {
      std::vector<float> samples(size / 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(u16(body + 2 * i)) / 32768.0f;
      }
      return samples;
    }
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

// libltc writes the timecode, sox makes the WAV file, our decoder reads it.
TEST(LtcLibltcTest, DecodesAWavMadeByLibltcAndSox) {
  orvex::testing::TempFolder folder;
  for (const auto& r : kLibltcRates) {
    std::vector<Timecode> sent;
    const auto audio = EncodeWithLibltc(r, 40, sent);
    const std::string raw = folder.file("ltc.u8");
    const std::string wav = folder.file("ltc.wav");
    orvex::testing::WriteWholeFile(raw, std::string(audio.begin(), audio.end()));
    ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/sox", {"-t", "raw", "-r", "48000", "-e", "unsigned-integer", "-b",
                                                          "8", "-c", "1", raw, "-e", "signed-integer", "-b", "16",
                                                          wav}));
    const auto samples = ReadMonoWav16(wav);
    ASSERT_TRUE(samples) << "no mono 16-bit WAV from sox";
    LtcDecoder decoder(kRate);
    const auto frames = FeedAndRecord(decoder, *samples);
    // Every frame is found, in order, but the first (its first edge only
    // starts the bit clock) and the last (its closing transition belongs to a
    // frame that never follows); and the decoder locks.
    ASSERT_GE(frames.size(), sent.size() - 2) << Text(r.start);
    std::size_t offset = 0;
    while (offset < sent.size() && !(sent[offset] == frames[0].timecode)) ++offset;
    ASSERT_LE(offset, 1u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(Text(frames[i].timecode), Text(sent[i + offset])) << Text(r.start) << " frame " << i;
    }
    EXPECT_TRUE(decoder.locked()) << Text(r.start);
    EXPECT_EQ(decoder.frame_rate(), r.rate) << Text(r.start);
  }
}

// Our generator, read by libltc's decoder.
TEST(LtcLibltcTest, LibltcReadsTheGenerator) {
  for (const auto& r : kLibltcRates) {
    const int frames = 40;
    const auto samples = static_cast<std::size_t>(frames * kRate / r.fps);
    auto signal = orvex::testing::LtcSignal(r.start, r.rate, kRate, samples);
    LTCDecoder* decoder = ltc_decoder_create(static_cast<int>(kRate / r.fps), 64);
    ltc_decoder_write_float(decoder, signal.data(), signal.size(), 0);
    std::vector<Timecode> read;
    LTCFrameExt frame;
    while (ltc_decoder_read(decoder, &frame) > 0) {
      SMPTETimecode tc;
      ltc_frame_to_time(&tc, &frame.ltc, 0);
      read.push_back({tc.hours, tc.mins, tc.secs, tc.frame, frame.ltc.dfbit != 0});
    }
    ltc_decoder_free(decoder);
    ASSERT_GE(read.size(), static_cast<std::size_t>(frames - 2)) << Text(r.start);
    // libltc may skip the first frame; line the rest up with our count.
    Timecode expected = r.start;
    while (!(expected == read.front())) expected = orvex::ltc::Next(expected, r.rate);
    for (const auto& t : read) {
      EXPECT_EQ(Text(t), Text(expected));
      expected = orvex::ltc::Next(expected, r.rate);
    }
  }
}

}  // namespace ltc_test
