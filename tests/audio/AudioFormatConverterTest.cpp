/*
 * Checks AudioFormatConverter by pushing float samples through it and comparing bytes, floats or
 * tone levels with known answers. PCM and G.711 results are compared exactly, against hand-written
 * bytes, sox output or the interleaved path. Opus is lossy, so its audio is judged by the level of
 * test tones per channel, and WavPack by a tolerance of 1.5 steps of a 24-bit sample. Refusals
 * show as a result of 0 throughout. A converter instance that handles Opus packets must see them
 * in stream order, because the codec carries state from one packet to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include <opus.h>

#include "audio/AudioFormatConverter.h"
#include "common/AudioPayloadFormat.h"
#include "support/CapturingLogSink.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "video/core/WavPackBlock.h"

namespace audio_format_converter_test {

using Bytes = std::vector<std::uint8_t>;

// Allocates room bytes, lets the converter fill them and cuts the vector to the byte count it
// returns, so a refused call yields an empty vector. The converter isn't told the size of the
// buffer, so room must cover the largest possible result; three bytes per sample is enough for
// both L16 and L24.
Bytes Encode(AudioFormatConverter& converter, const std::vector<float>& samples, std::size_t frames,
             std::uint64_t format, std::size_t room) {
  Bytes out(room);
  out.resize(converter.ConvertToFormat(samples.data(), out.data(), frames, format));
  return out;
}

// The float of the 16-bit value k: k / 2^15, exact.
float FloatFor16(std::int32_t k) { return static_cast<float>(k) / 32768.0f; }

// Runs sox over raw files; true when it exits with 0.
bool Sox(const std::vector<std::string>& args) { return orvex::testing::RunTool("/usr/bin/sox", args); }

// Writes the low byte first, which is what sox reads under -L: -2 becomes FE FF. The casts keep
// just the low eight bits, so negative values come out in two's complement.
Bytes SixteenBitLittleEndian(const std::vector<std::int32_t>& values) {
  Bytes raw;
  for (std::int32_t v : values) {
    raw.push_back(static_cast<std::uint8_t>(v));
    raw.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return raw;
}

// Both conversions go by length and not by a terminator, so zero bytes inside audio data survive
// the trip through a string.
std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Samples go out high byte first. Full scale positive has no code of its own: 1.0 would be 32768,
// so it is clamped to 32767 (7F FF), as is 1.7, while -1.0 fits exactly as 80 00. NaN becomes
// silence.
TEST(AudioFormatConverterPcm, EncodesTheSpecifiedBytes) {
  AudioFormatConverter converter(48000, 1, false);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> in = {1.0f, -1.0f, 0.5f, -0.5f, 1.7f, nan, 0.0f};
  EXPECT_EQ(Encode(converter, in, in.size(), kPayloadL16, 64),
            (Bytes{0x7F, 0xFF, 0x80, 0x00, 0x40, 0x00, 0xC0, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Encode(converter, {1.0f, -1.0f, 0.5f}, 3, kPayloadL24, 64),
            (Bytes{0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00}));
}

// Decoding and encoding again returns every 16- and 24-bit integer unchanged,
// and a float between two integers (after a gain or a mix) goes to the
// nearer, a half to the even one, with no bias toward zero.
TEST(AudioFormatConverterPcm, EveryIntegerSurvivesAndBetweenValuesRound) {
  AudioFormatConverter converter(48000, 1, false);
  struct Format {
    std::uint64_t code;
    std::size_t width;
    // Magnitude of the most negative code, 2^(8 * width - 1), which is also the scale between
    // integers and floats.
    std::int32_t full;
  };
  // A float has 24 significant bits, so all 24-bit integers divided by 2^23 are exact. That is why
  // the round trip below can demand equal bytes and needs no tolerance.
  for (const Format f : {Format{kPayloadL16, 2, 32768}, Format{kPayloadL24, 3, 8388608}}) {
    SCOPED_TRACE(f.width * 8);
    const std::size_t count = static_cast<std::size_t>(f.full) * 2;
    Bytes payload(count * f.width);
    for (std::size_t i = 0; i < count; ++i) {
      // Index i stands for the value i - full, so the payload climbs from the most negative code
      // to the most positive. The unsigned type makes the shifts on the next line work on the
      // plain bit pattern.
      const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(i) - f.full);
      // The highest byte goes first: for width 3 the shifts are 16, 8 and 0.
      for (std::size_t b = 0; b < f.width; ++b) payload[i * f.width + b] = static_cast<std::uint8_t>(v >> (8 * (f.width - 1 - b)));
    }
    std::vector<float> decoded(count);
    ASSERT_EQ(converter.ConvertFromFormat(payload.data(), decoded.data(), payload.size(), count, f.code), count);
    EXPECT_EQ(decoded.front(), -1.0f);
    // Index full holds the integer 0, as i - full is 0 there.
    EXPECT_EQ(decoded[static_cast<std::size_t>(f.full)], 0.0f);
    EXPECT_EQ(Encode(converter, decoded, count, f.code, payload.size()), payload);

    const double lsb = 1.0 / f.full;
    // Inputs are given in steps of the format. The ties show the rounding rule: 2.5 goes to 2 and
    // 3.5 to 4, where rounding halves away from zero would give 3 and 4. The last two check the
    // clamps, with -1.2 ending at -full and 1.0 at full - 1.
    const std::vector<float> between = {static_cast<float>(0.75 * lsb), static_cast<float>(0.25 * lsb),
                                        static_cast<float>(-0.75 * lsb), static_cast<float>(-0.25 * lsb),
                                        static_cast<float>(2.5 * lsb), static_cast<float>(-2.5 * lsb),
                                        static_cast<float>(3.5 * lsb), static_cast<float>(-1.2), 1.0f};
    const std::vector<std::int32_t> expected = {1, 0, -1, 0, 2, -2, 4, -f.full, f.full - 1};
    const Bytes coded = Encode(converter, between, between.size(), f.code, between.size() * 3);
    // Must stop the test on a mismatch, since the loop below indexes coded by this size.
    ASSERT_EQ(coded.size(), between.size() * f.width);
    for (std::size_t i = 0; i < between.size(); ++i) {
      // The first byte is read as signed and carries the sign; the rest are added as unsigned. FF
      // FF gives -1 * 256 + 255 = -1, and 80 00 gives -128 * 256 = -32768.
      std::int32_t v = static_cast<std::int8_t>(coded[i * f.width]);
      for (std::size_t b = 1; b < f.width; ++b) v = v * 256 + coded[i * f.width + b];
      EXPECT_EQ(v, expected[i]) << between[i] * f.full << " LSB";
    }
  }
}

TEST(AudioFormatConverterPcm, DecodesWholeSamplesOnly) {
  AudioFormatConverter mono(48000, 1, false);
  // 9.0 lies outside the range that PCM decodes to, so an element still holding it was not
  // written.
  std::vector<float> out(8, 9.0f);
  const Bytes most_negative = {0x80, 0x00, 0x7F, 0xFF, 0x12};
  // Five bytes hold two 16-bit samples and a stray byte, which is ignored. The 0 passed as the
  // frame limit does not cap the result.
  EXPECT_EQ(mono.ConvertFromFormat(most_negative.data(), out.data(), 5, 0, kPayloadL16), 2u);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 32767.0f / 32768.0f);
  EXPECT_EQ(out[2], 9.0f);

  AudioFormatConverter stereo(48000, 2, false);
  const Bytes six(6, 0x40);
  // The count returned is in whole frames, yet samples are written for the whole payload: six
  // bytes are three samples, thus one stereo frame plus one extra sample. An output buffer sized
  // from the returned frames alone would be too short here.
  EXPECT_EQ(stereo.ConvertFromFormat(six.data(), out.data(), 6, 0, kPayloadL16), 1u);
  EXPECT_EQ(out[2], static_cast<float>(0x4040) / 32768.0f);  // the third sample is still written

  const Bytes l24 = {0x80, 0x00, 0x00, 0x40, 0x00, 0x00};
  EXPECT_EQ(mono.ConvertFromFormat(l24.data(), out.data(), 6, 0, kPayloadL24), 2u);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 0.5f);
}

// The planar paths the streams take (one block per channel, no interleaved
// copy) give exactly the bytes and floats of interleaving and the interleaved
// converter: clamping, NaN, the most negative codes, and a packet of exactly
// the payload's size so that no write lands past the last sample.
TEST(AudioFormatConverterPcm, PlanarPathsMatchTheInterleavedOnes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> pattern = {1.0f, -1.0f, 0.5f, -0.5f, 1.7f, -3.0f, nan, 0.0f, 1e-7f, -0.999999f, 0.3f};
  for (const std::uint64_t format : {kPayloadL16, kPayloadL24}) {
    for (const std::int32_t channels : {1, 2, 3, 8}) {
      // 48 divides evenly by 4, 8 and 16 while 1, 7 and 50 do not, so a conversion working in
      // groups of samples would also meet leftovers.
      for (const std::size_t frames : {std::size_t{1}, std::size_t{7}, std::size_t{48}, std::size_t{50}}) {
        SCOPED_TRACE(::testing::Message() << "format " << format << ", " << channels << " ch, " << frames << " frames");
        AudioFormatConverter converter(48000, channels, false);
        const auto c_count = static_cast<std::size_t>(channels);
        std::vector<std::vector<float>> blocks(c_count, std::vector<float>(frames));
        std::vector<float> interleaved(frames * c_count);
        for (std::size_t c = 0; c < c_count; ++c) {
          for (std::size_t f = 0; f < frames; ++f) {
            // The pattern has 11 entries and 5 shares no factor with 11, so 11 frames in a row
            // visit all of them. The offset per channel and the factor -0.7 on odd channels make
            // the channels differ, so swapped channels would show. Clamping is still reached on
            // odd channels, as -3.0 turns into 2.1.
            blocks[c][f] = pattern[(f * 5 + c * 3) % pattern.size()] * (c % 2 == 0 ? 1.0f : -0.7f);
            interleaved[f * c_count + c] = blocks[c][f];
          }
        }
        // These pointers lead into the storage of blocks, which must not be resized while they are
        // in use.
        std::vector<const float*> inputs;
        for (const auto& b : blocks) inputs.push_back(b.data());
        const Bytes expected = Encode(converter, interleaved, frames, format, interleaved.size() * 3);
        Bytes planar(expected.size() + 1, 0xAB);  // one guard byte behind the payload
        ASSERT_EQ(converter.ConvertPlanarToPcm(inputs.data(), planar.data(), frames, format), expected.size());
        // Checked before the guard is removed, because the comparison that follows covers just the
        // payload.
        EXPECT_EQ(planar.back(), 0xAB);
        planar.pop_back();
        EXPECT_EQ(planar, expected);

        std::vector<float> decoded(frames * c_count);
        ASSERT_EQ(converter.ConvertFromFormat(expected.data(), decoded.data(), expected.size(), frames, format), frames);
        // One extra element per channel serves as a guard, checked after the samples are compared.
        std::vector<std::vector<float>> outputs(c_count, std::vector<float>(frames + 1, 9.0f));
        std::vector<float*> targets;
        for (auto& o : outputs) targets.push_back(o.data());
        ASSERT_EQ(converter.ConvertFromPcmPlanar(expected.data(), targets.data(), expected.size(), frames, format),
                  frames);
        for (std::size_t c = 0; c < c_count; ++c) {
          // Exact float equality works even with NaN in the pattern, because encoding already
          // turned NaN into 0 before this payload was decoded.
          for (std::size_t f = 0; f < frames; ++f) ASSERT_EQ(outputs[c][f], decoded[f * c_count + c]) << c << "/" << f;
          EXPECT_EQ(outputs[c][frames], 9.0f);  // nothing past the block
        }
      }
    }
  }
  AudioFormatConverter stereo(48000, 2, false);
  // Two blocks of two floats share one array, which is enough for the two stereo frames that the
  // 12-byte L24 payload holds.
  float block[4];
  float* two[] = {block, block + 2};
  const Bytes payload(12, 0x40);
  EXPECT_EQ(stereo.ConvertFromPcmPlanar(payload.data(), two, payload.size(), 1, kPayloadL24), 1u);  // at most max_frames
  // The planar calls handle PCM alone and refuse Opus by returning 0. The limit of 4 frames is
  // more than the blocks hold, so the refusal has to come before any write.
  EXPECT_EQ(stereo.ConvertFromPcmPlanar(payload.data(), two, payload.size(), 4, kPayloadOpus), 0u);
  EXPECT_EQ(stereo.ConvertPlanarToPcm(two, nullptr, 1, kPayloadL24), 0u);
}

TEST(AudioFormatConverterPcm, RefusesUnknownFormatsAndBadArguments) {
  AudioFormatConverter converter(48000, 1, false);
  const std::vector<float> in(48, 0.1f);
  Bytes out(512);
  // Format 257 is refused in both directions. The following calls vary one argument at a time: a
  // null input, a null output, no frames.
  EXPECT_EQ(converter.ConvertToFormat(in.data(), out.data(), 48, 257), 0u);
  float decoded[48];
  EXPECT_EQ(converter.ConvertFromFormat(out.data(), decoded, 96, 48, 257), 0u);
  EXPECT_EQ(converter.ConvertToFormat(nullptr, out.data(), 48, kPayloadL16), 0u);
  EXPECT_EQ(converter.ConvertToFormat(in.data(), nullptr, 48, kPayloadL16), 0u);
  EXPECT_EQ(converter.ConvertToFormat(in.data(), out.data(), 0, kPayloadL16), 0u);
  EXPECT_EQ(converter.ConvertFromFormat(out.data(), nullptr, 4, 0, kPayloadG711Ulaw), 0u);

  // A converter with no channels can be built, but it converts nothing in either direction.
  AudioFormatConverter no_channels(48000, 0, false);
  EXPECT_EQ(no_channels.ConvertToFormat(in.data(), out.data(), 48, kPayloadL24), 0u);
  EXPECT_EQ(no_channels.ConvertFromFormat(out.data(), decoded, 6, 48, kPayloadL16), 0u);
}

// Mu-law has two zero codes, 0xFF and 0x7F. Values too small for its 14 bits keep their sign: 3
// encodes as 0xFF like silence, and -3 as 0x7F.
TEST(AudioFormatConverterG711, EdgeValues) {
  AudioFormatConverter converter(8000, 1, false);
  const std::vector<float> in = {0.0f, 1.0f, -1.0f, FloatFor16(3), FloatFor16(-3)};
  EXPECT_EQ(Encode(converter, in, in.size(), kPayloadG711Ulaw, 8), (Bytes{0xFF, 0x80, 0x00, 0xFF, 0x7F}));
  EXPECT_EQ(Encode(converter, {0.0f, 1.0f, -1.0f}, 3, kPayloadG711Alaw, 8), (Bytes{0xD5, 0xAA, 0x2A}));
  const Bytes zeros = {0xFF, 0x7F};
  float out[2];
  ASSERT_EQ(converter.ConvertFromFormat(zeros.data(), out, 2, 0, kPayloadG711Ulaw), 2u);
  // The zero codes decode to +2 and -2 on the 16-bit scale, not to 0, so silence sent through
  // mu-law returns as a tiny constant offset.
  EXPECT_EQ(out[0], 2.0f / 32768.0f);
  EXPECT_EQ(out[1], -2.0f / 32768.0f);
}

// Golden bytes from sox converting the same 16-bit values.
TEST(AudioFormatConverterGolden, MatchesSoxForPcmAndG711) {
  orvex::testing::TempFolder folder;
  std::vector<std::int32_t> values;
  for (std::int32_t k = -32768; k <= 32767; ++k) values.push_back(k);
  std::vector<float> floats;
  for (std::int32_t k : values) floats.push_back(FloatFor16(k));
  orvex::testing::WriteWholeFile(folder.file("in.s16"), AsText(SixteenBitLittleEndian(values)));
  // -D turns off dither, which sox could otherwise add when it reduces the bit depth, making the
  // bytes differ from the converter's. The file name stands last because sox applies format
  // options to the file that follows them.
  const std::vector<std::string> input = {"-D", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16",
                                          "-c", "1", "-L", folder.file("in.s16")};
  auto sox_to = [&](const std::string& name, const std::vector<std::string>& output) {
    std::vector<std::string> args = input;
    args.insert(args.end(), {"-t", "raw"});
    args.insert(args.end(), output.begin(), output.end());
    args.push_back(folder.file(name));
    // EXPECT is needed here: the ASSERT macros return without a value, which does not compile in a
    // lambda that returns bytes.
    EXPECT_TRUE(Sox(args)) << name;
    return AsBytes(orvex::testing::ReadWholeFile(folder.file(name)));
  };
  AudioFormatConverter converter(8000, 1, false);
  const std::size_t n = values.size();

  EXPECT_EQ(Encode(converter, floats, n, kPayloadL16, n * 2), sox_to("out.s16be", {"-e", "signed", "-b", "16", "-B"}));

  // G.711 companding proper: sox rounds where it reduces 16-bit values to the
  // 14 (mu-law) or 13 (A-law) bits the laws work on, the engine truncates, so
  // the codes are compared at the values where both reductions agree
  // (multiples of 4 and 8), which still reach every code.
  for (const auto& [format, encoding, step] :
       {std::tuple{kPayloadG711Ulaw, "u-law", 4}, std::tuple{kPayloadG711Alaw, "a-law", 8}}) {
    const Bytes ours = Encode(converter, floats, n, format, n);
    const Bytes theirs = sox_to(std::string("out.") + encoding, {"-e", encoding, "-b", "8"});
    // Protects the loop below from indexing past a short or missing sox result.
    ASSERT_EQ(ours.size(), theirs.size());
    std::set<std::uint8_t> codes_seen;
    for (std::size_t i = 0; i < n; ++i) {
      // Index i stands for the 16-bit value i - 32768. The remainder of a negative multiple is
      // also 0, so both signs are compared.
      if (values[i] % step != 0) continue;
      ASSERT_EQ(ours[i], theirs[i]) << encoding << " of 16-bit value " << values[i];
      codes_seen.insert(ours[i]);
    }
    // Mu-law reaches 255 codes because 0 is the one multiple of 4 that reduces to zero, and it
    // encodes as 0xFF. The negative zero 0x7F needs a value such as -3, which the step skips.
    // A-law has no such pair, so all 256 appear.
    EXPECT_EQ(codes_seen.size(), format == kPayloadG711Ulaw ? 255u : 256u) << encoding;
  }

  // L24: the byte layout of 24-bit values, from sox reading them as 32-bit.
  Bytes wide;
  std::vector<float> floats24;
  for (std::int32_t k : {-8388608, -8388607, -4194304, -1, 0, 1, 255, 65536, 4194303, 8388607}) {
    // Puts the 24-bit value in the upper three bytes of a 32-bit sample. The lowest byte is zero,
    // so sox has nothing to round when it goes back to 24 bits: 1 becomes 0x00000100, stored as 00
    // 01 00 00.
    const std::uint32_t v = static_cast<std::uint32_t>(k) << 8;
    for (int b = 0; b < 4; ++b) wide.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    // The quarter step toward zero exposes truncation: for k = 1 the input is 0.75, which rounds
    // to 1 but would truncate to 0.
    floats24.push_back(static_cast<float>((k + (k < 0 ? 0.25 : -0.25)) / 8388608.0));  // rounds back to k
  }
  orvex::testing::WriteWholeFile(folder.file("in.s32"), AsText(wide));
  ASSERT_TRUE(Sox({"-D", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "32", "-c", "1", "-L",
                   folder.file("in.s32"), "-t", "raw", "-e", "signed", "-b", "24", "-B", folder.file("out.s24be")}));
  EXPECT_EQ(Encode(converter, floats24, floats24.size(), kPayloadL24, 64),
            AsBytes(orvex::testing::ReadWholeFile(folder.file("out.s24be"))));

  // Decoding every code but the two mu-law zeros, against sox's expansion.
  Bytes codes;
  // The position in the file equals the code, so both decoded arrays can be indexed by code below.
  for (int c = 0; c < 256; ++c) codes.push_back(static_cast<std::uint8_t>(c));
  orvex::testing::WriteWholeFile(folder.file("codes"), AsText(codes));
  for (const auto& [encoding, format] : {std::pair{"u-law", kPayloadG711Ulaw}, std::pair{"a-law", kPayloadG711Alaw}}) {
    ASSERT_TRUE(Sox({"-t", "raw", "-r", "8000", "-e", encoding, "-b", "8", "-c", "1", folder.file("codes"), "-t",
                     "raw", "-e", "signed", "-b", "16", "-L", folder.file("expanded")}));
    const Bytes expanded = AsBytes(orvex::testing::ReadWholeFile(folder.file("expanded")));
    ASSERT_EQ(expanded.size(), 512u);
    float decoded[256];
    ASSERT_EQ(converter.ConvertFromFormat(codes.data(), decoded, 256, 0, format), 256u);
    for (int c = 0; c < 256; ++c) {
      // The converter gives +2 and -2 for these two codes, which EdgeValues checks on its own.
      if (format == kPayloadG711Ulaw && (c == 0x7F || c == 0xFF)) continue;
      // Joins low and high byte, and the cast restores the sign: 00 80 is 0x8000, hence -32768.
      const auto linear = static_cast<std::int16_t>(expanded[2 * c] | (expanded[2 * c + 1] << 8));
      EXPECT_EQ(decoded[c] * 32768.0f, linear) << encoding << " code " << c;
    }
  }
}

// Measures the amplitude of one frequency in one channel of interleaved audio with the Goertzel
// recurrence. A sine of amplitude A over n samples yields a magnitude of A * n / 2, hence the
// factor 2 / n at the end. This is exact when the samples span whole cycles: the Opus tests pass
// 19200 frames, 0.4 s, which is 400 cycles of 1000 Hz and 176 of 440 Hz, so neither tone leaks
// into the other's reading. Phase has no effect, so codec delay doesn't disturb it. x must hold at
// least one sample of the channel.
double SineLevelAt(const std::vector<float>& x, std::size_t stride, std::size_t channel, double frequency,
                   double rate) {
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  double s1 = 0, s2 = 0;
  std::size_t n = 0;
  for (std::size_t i = channel; i < x.size(); i += stride, ++n) {
    const double s0 = x[i] + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2) * 2.0 / static_cast<double>(n);
}

TEST(AudioFormatConverterOpus, StereoRoundTripKeepsEachChannelsTone) {
  AudioFormatConverter converter(48000, 2, false);
  const std::size_t frames = 960;  // 20 ms
  std::vector<float> heard;
  for (int packet = 0; packet < 25; ++packet) {
    std::vector<float> in(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
      // Time runs on across packets, so the tones have no jump at packet borders that would spread
      // energy to other frequencies.
      const double t = (packet * frames + f) / 48000.0;
      in[2 * f] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t));
      in[2 * f + 1] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 440 * t));
    }
    Bytes payload(frames * 2 * 4);
    const std::size_t bytes = converter.ConvertToFormat(in.data(), payload.data(), frames, kPayloadOpus);
    ASSERT_GT(bytes, 0u);
    std::vector<float> out(frames * 2);
    ASSERT_EQ(converter.ConvertFromFormat(payload.data(), out.data(), bytes, frames, kPayloadOpus), frames);
    // The first five packets, 100 ms, are left out so that codec delay and start-up don't lower
    // the measured level.
    if (packet >= 5) heard.insert(heard.end(), out.begin(), out.end());
  }
  EXPECT_NEAR(SineLevelAt(heard, 2, 0, 1000, 48000), 0.5, 0.05);
  EXPECT_NEAR(SineLevelAt(heard, 2, 1, 440, 48000), 0.25, 0.03);
  // The right channel's tone must be almost absent on the left, which a level check of the wanted
  // tones alone would not prove.
  EXPECT_LT(SineLevelAt(heard, 2, 0, 440, 48000), 0.02);
}

// A stereo stream is what an RTP Opus peer sends and plays: libopus's own
// stereo decoder hears each channel's tone in the converter's packets, and the
// converter hears a stereo encoder's packets, both ways channel for channel.
TEST(AudioFormatConverterOpus, StereoPacketsArePlainStereoOpusBothWays) {
  constexpr std::size_t kFrames = 960;  // 20 ms
  AudioFormatConverter converter(48000, 2, false);
  int error = OPUS_OK;
  OpusDecoder* peer_decoder = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  OpusEncoder* peer_encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> peer_heard, converter_heard;
  for (int packet = 0; packet < 25; ++packet) {
    std::vector<float> in(kFrames * 2);
    for (std::size_t f = 0; f < kFrames; ++f) {
      const double t = (packet * kFrames + f) / 48000.0;
      in[2 * f] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t));
      in[2 * f + 1] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 440 * t));
    }
    Bytes payload(kFrames * 2 * 4);
    const std::size_t bytes = converter.ConvertToFormat(in.data(), payload.data(), kFrames, kPayloadOpus);
    ASSERT_GT(bytes, 0u);
    std::vector<float> out(kFrames * 2);
    // The frame count is per channel, and the final 0 asks for normal decoding without forward
    // error correction.
    ASSERT_EQ(opus_decode_float(peer_decoder, payload.data(), static_cast<opus_int32>(bytes), out.data(),
                                static_cast<int>(kFrames), 0),
              static_cast<int>(kFrames));
    if (packet >= 5) peer_heard.insert(peer_heard.end(), out.begin(), out.end());

    // Reuses payload and out, so this must come after the peer has decoded the converter's packet
    // and its audio has been copied to peer_heard.
    const opus_int32 sent = opus_encode_float(peer_encoder, in.data(), static_cast<int>(kFrames), payload.data(),
                                              static_cast<opus_int32>(payload.size()));
    ASSERT_GT(sent, 0);
    ASSERT_EQ(converter.ConvertFromFormat(payload.data(), out.data(), static_cast<std::size_t>(sent), kFrames,
                                          kPayloadOpus),
              kFrames);
    if (packet >= 5) converter_heard.insert(converter_heard.end(), out.begin(), out.end());
  }
  opus_decoder_destroy(peer_decoder);
  opus_encoder_destroy(peer_encoder);
  for (const auto* heard : {&peer_heard, &converter_heard}) {
    EXPECT_NEAR(SineLevelAt(*heard, 2, 0, 1000, 48000), 0.5, 0.05);
    EXPECT_NEAR(SineLevelAt(*heard, 2, 1, 440, 48000), 0.25, 0.03);
    EXPECT_LT(SineLevelAt(*heard, 2, 0, 440, 48000), 0.02);
    EXPECT_LT(SineLevelAt(*heard, 2, 1, 1000, 48000), 0.02);
    // The tones peak at 0.5 and 0.25, so a sample at 1.0 would mean a wrong gain or a burst that
    // the averaged tone level could hide.
    float peak = 0.0f;
    for (float x : *heard) peak = std::max(peak, std::fabs(x));
    EXPECT_LT(peak, 1.0f);
  }
}

// Noise at the highest bitrate makes the largest packets the encoder writes:
// with a limit every packet fits it, and the audio still decodes.
TEST(AudioFormatConverterOpus, PacketsStayWithinTheirLimitAtAnyBitrate) {
  constexpr std::size_t kChannels = 4;
  constexpr std::size_t kFrames = 960;  // 20 ms
  struct Case {
    std::size_t limit;
    std::size_t most;  // every packet at most this
    std::size_t over;  // and some packet above this
  };
  // A limit of 0 means no limit. At 510000 bits per second for each of four channels, 20 ms come
  // to 2040000 * 0.02 / 8 = 5100 bytes, just under the bound of 5120. The first case must also
  // exceed 1488, which proves that the noise really needs the limit set in the second. The lower
  // bounds of the limited cases make sure that the allowed space is used and packets aren't
  // needlessly small.
  const Case cases[] = {{0, kChannels * 1280, 1488}, {1488, 1488, 1000}, {300, 300, 200}};
  for (const Case& c : cases) {
    AudioFormatConverter converter(48000, kChannels, false);
    OpusEncoderSettings settings;
    settings.bitrate = 510000 * kChannels;
    ASSERT_TRUE(converter.SetOpusSettings(settings));
    converter.LimitOpusPacketBytes(c.limit);
    // Restarting from the same seed gives all cases identical noise, so their packet sizes differ
    // by the limit alone.
    std::uint32_t seed = 1;
    std::size_t largest = 0;
    for (int packet = 0; packet < 10; ++packet) {
      std::vector<float> in(kFrames * kChannels);
      for (float& sample : in) {
        // Unsigned arithmetic wraps modulo 2^32, which this generator relies on.
        seed = seed * 1664525u + 1013904223u;
        // Drops the low eight bits, the least random ones of such a generator. The 24 bits left
        // fit a float exactly and map to -0.8 up to just below 0.8: 2^23 gives 0.5 * 1.6 - 0.8 =
        // 0.
        sample = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 1.6f - 0.8f;
      }
      Bytes payload(kFrames * kChannels * 4);
      const std::size_t bytes = converter.ConvertToFormat(in.data(), payload.data(), kFrames, kPayloadOpus);
      ASSERT_GT(bytes, 0u) << c.limit;
      std::vector<float> out(kFrames * kChannels);
      ASSERT_EQ(converter.ConvertFromFormat(payload.data(), out.data(), bytes, kFrames, kPayloadOpus), kFrames);
      largest = std::max(largest, bytes);
    }
    EXPECT_LE(largest, c.most) << c.limit;
    EXPECT_GT(largest, c.over) << c.limit;
  }
}

TEST(AudioFormatConverterOpus, SettingsAreClampedAndBadFrameCountsFail) {
  AudioFormatConverter converter(48000, 1, true);
  OpusEncoderSettings settings;
  // All three values lie outside what Opus accepts, for example a complexity of 15 where 10 is the
  // highest, yet the call succeeds because they are clamped.
  settings.bitrate = 0;
  settings.complexity = 15;
  settings.packet_loss_percent = 150;
  EXPECT_TRUE(converter.SetOpusSettings(settings));
  const std::vector<float> in(7, 0.1f);
  Bytes out(64);
  // Seven samples are no Opus frame length; the shortest at 48000 Hz is 120 samples, 2.5 ms.
  EXPECT_EQ(converter.ConvertToFormat(in.data(), out.data(), 7, kPayloadOpus), 0u);
}

// Rates Opus does not have, a stream of no channels and one of more channels
// than Opus carries refuse every Opus call without creating a codec (and
// without an error line: such a stream of another format is sound); the other
// formats still work where they can.
TEST(AudioFormatConverterOpus, RatesOpusDoesNotHaveAndNoChannelsAreRefused) {
  struct Case {
    std::int32_t rate;
    std::int32_t channels;
  };
  for (const Case c : {Case{44100, 1}, Case{96000, 1}, Case{10000, 1}, Case{48000, 0}, Case{16000, 0},
                       Case{48000, 256}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    // The rate is the cause just in the mono cases. The others use rates that Opus supports and
    // are refused for their channel count.
    if (c.channels == 1) {
      EXPECT_FALSE(AudioFormatConverter::OpusRateError(c.rate).empty());
    }
    // Must exist before the converter, so that lines logged during construction are captured.
    orvex::testing::CapturingLogSink log;
    AudioFormatConverter converter(c.rate, c.channels, false);
    // The streamed message is evaluated just when the check fails, so front() is not called on an
    // empty list.
    EXPECT_FALSE(log.any("Opus")) << log.matching("Opus").front();
    const std::size_t frames = static_cast<std::size_t>(c.rate / 100);
    // Holds samples even for zero channels, so the input pointer is valid and the refusal comes
    // from the channel count, not from a null pointer.
    const std::vector<float> in(frames * static_cast<std::size_t>(std::max(c.channels, 1)), 0.1f);
    Bytes out(in.size() * 4);
    EXPECT_EQ(converter.ConvertToFormat(in.data(), out.data(), frames, kPayloadOpus), 0u);
    float decoded[8];
    EXPECT_EQ(converter.ConvertFromFormat(out.data(), decoded, 3, 8, kPayloadOpus), 0u);
    EXPECT_FALSE(converter.SetOpusSettings(OpusEncoderSettings{}));
    // The other formats work at any rate, and carry nothing without channels.
    EXPECT_EQ(converter.ConvertToFormat(in.data(), out.data(), frames, kPayloadL24),
              c.channels > 0 ? in.size() * 3 : 0u);
  }
  // An empty text means that the rate is supported; this guards against a check that rejects
  // everything.
  EXPECT_TRUE(AudioFormatConverter::OpusRateError(16000).empty());
}

TEST(AudioFormatConverterWavPack, BlocksRoundTripAtTwentyFourBits) {
  AudioFormatConverter converter(48000, 2, false);
  // The block length changes from call to call on one converter, so a codec state fitted to the
  // first length would fail here.
  for (const std::size_t frames : {48u, 96u, 48u}) {
    std::vector<float> in(frames * 2);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(0.01 * i) * 0.8);
    // The converter isn't given the buffer size, so the payload is allocated for the largest block
    // that this many stereo frames can produce.
    Bytes payload(orvex::wavpack::WorstCaseBlockBytes(frames, 2));
    const std::size_t bytes = converter.ConvertToFormat(in.data(), payload.data(), frames, kPayloadWavPack);
    ASSERT_GT(bytes, 0u);
    ASSERT_LE(bytes, payload.size());
    std::vector<float> out(frames * 2);
    ASSERT_EQ(converter.ConvertFromFormat(payload.data(), out.data(), bytes, frames, kPayloadWavPack), frames);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1.5 / 8388607.0) << i;
    AudioFormatConverter mono(48000, 1, false);
    // A stereo block given to a mono converter is refused as a whole instead of being decoded in
    // part or mixed down.
    EXPECT_EQ(mono.ConvertFromFormat(payload.data(), out.data(), bytes, frames, kPayloadWavPack), 0u);
  }
}

}  // namespace audio_format_converter_test
