#include <gtest/gtest.h>

#include <wavpack/wavpack.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <vector>

#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "video/core/WavPackBlock.h"
#include "video/core/WavPackBlockEncoder.h"
#include "video/core/WavPackFileWriter.h"

namespace wavpack_test {

using orvex::wavpack::BlockEncoder;

TEST(WavPackBlockSizes, WorstCaseAndChannelMask) {
  // 3 bytes a sample, an eighth more, 192 for each mono or stereo group.
  EXPECT_EQ(orvex::wavpack::WorstCaseBlockBytes(48, 2), 288u + 12u + 192u);
  EXPECT_EQ(orvex::wavpack::WorstCaseBlockBytes(48, 1), 144u + 6u + 192u);
  EXPECT_EQ(orvex::wavpack::WorstCaseBlockBytes(48, 8), 1152u + 48u + 768u);
  EXPECT_EQ(orvex::wavpack::WorstCaseBlockBytes(0, 8), 768u);
  EXPECT_EQ(orvex::wavpack::ChannelMask(1), 4);
  EXPECT_EQ(orvex::wavpack::ChannelMask(2), 3);
  EXPECT_EQ(orvex::wavpack::ChannelMask(6), 0);
  for (const auto& [channels, mask] : {std::pair{1u, 0x4}, std::pair{2u, 0x3}, std::pair{3u, 0x7}, std::pair{6u, 0x3F},
                                       std::pair{18u, 0x3FFFF}, std::pair{19u, 0x3FFFF}, std::pair{64u, 0x3FFFF}}) {
    EXPECT_EQ(orvex::wavpack::FileChannelMask(channels), mask) << channels;
  }
}

TEST(WavPackBlockEncoderSamples, ClampScaleAndRoundTiesToEven) {
  EXPECT_EQ(BlockEncoder::ToSample(1.5f), 8388607);
  EXPECT_EQ(BlockEncoder::ToSample(-1.5f), -8388607);
  EXPECT_EQ(BlockEncoder::ToSample(0.5f), 4194304);  // 4194303.5 rounds to even
  EXPECT_EQ(BlockEncoder::ToSample(-1.0f), -8388607);
  EXPECT_EQ(BlockEncoder::ToSample(NAN), 0);
}

std::vector<float> Ramp(std::size_t frames, unsigned channels, float scale) {
  std::vector<float> x(frames * channels);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = scale * static_cast<float>(std::sin(0.37 * i));
  return x;
}

TEST(WavPackBlocks, EachBlockDecodesOnItsOwnAcrossLengthChanges) {
  BlockEncoder encoder(48000, 2);
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<std::vector<float>> inputs;
  for (const std::size_t frames : {48u, 96u, 48u, 96u}) {
    inputs.push_back(Ramp(frames, 2, 0.9f));
    std::vector<std::uint8_t> block{1, 2, 3};
    ASSERT_TRUE(encoder.Encode(inputs.back().data(), frames, block));
    ASSERT_GE(block.size(), 32u);
    EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "wvpk");
    EXPECT_LE(block.size(), orvex::wavpack::WorstCaseBlockBytes(frames, 2));
    blocks.push_back(block);
  }
  // Decoded out of order: no block leans on another.
  for (const std::size_t i : {3u, 0u, 2u, 1u}) {
    const std::size_t frames = inputs[i].size() / 2;
    std::vector<float> out(frames * 2);
    ASSERT_EQ(orvex::wavpack::DecodeBlock(blocks[i].data(), blocks[i].size(), 2, out.data(), frames), frames);
    for (std::size_t k = 0; k < out.size(); ++k) {
      ASSERT_NEAR(out[k], inputs[i][k], 0.6 / 8388607.0 + 1e-7) << i << " " << k;
    }
  }
  // A shorter output takes only what fits.
  std::vector<float> half(24 * 2);
  EXPECT_EQ(orvex::wavpack::DecodeBlock(blocks[0].data(), blocks[0].size(), 2, half.data(), 24), 24u);
}

// Every block a packet makes fits the allowance its buffers are sized by,
// whatever the audio: full-scale noise (the most a coder can add), square
// waves at full scale, a tone and silence, at channel counts whose blocks
// hold one group and several, and packet lengths from the shortest a block
// can have to 20 ms, and a square wave whose period changes between packets
// (the coder's predictors, trained on the first, overshoot on the next: a
// stereo 96-frame block took 1040 bytes of its 792). Each mono or stereo
// group is a block of its own with its header: at 8 channels and 48 frames a
// block of tones took 1764 bytes.
TEST(WavPackBlocks, EveryBlockFitsItsAllowance) {
  std::uint32_t seed = 1;
  const auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f;
  };
  const std::function<float(std::size_t, unsigned, int)> kinds[] = {
      [&](std::size_t, unsigned, int) { return noise(); },
      [](std::size_t frame, unsigned, int) { return (frame / 3) % 2 ? 1.0f : -1.0f; },
      [](std::size_t frame, unsigned channel, int) { return 0.9f * std::sin(0.37f * (frame + 11 * channel)); },
      [](std::size_t, unsigned, int) { return 0.0f; },
      [](std::size_t frame, unsigned channel, int packet) {
        const std::size_t period = packet % 2 == 0 ? 2 : 4;
        return (frame + channel) % period < period / 2 ? 1.0f : -1.0f;
      },
  };
  for (const unsigned channels : {1u, 2u, 3u, 6u, 8u, 16u, 64u}) {
    for (const std::size_t frames : {16u, 48u, 96u, 240u, 960u}) {
      for (std::size_t kind = 0; kind < std::size(kinds); ++kind) {
        BlockEncoder encoder(48000, channels);
        std::vector<float> samples(frames * channels);
        for (int packet = 0; packet < 4; ++packet) {
          for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = kinds[kind](i / channels, i % channels, packet);
          std::vector<std::uint8_t> block;
          ASSERT_TRUE(encoder.Encode(samples.data(), frames, block)) << channels << " channels, " << frames;
          EXPECT_LE(block.size(), orvex::wavpack::WorstCaseBlockBytes(frames, channels))
              << channels << " channels, " << frames << " frames, kind " << kind;
        }
      }
    }
  }
}

TEST(WavPackBlocks, RefusalsGiveNothing) {
  BlockEncoder encoder(48000, 2);
  std::vector<std::uint8_t> block;
  const auto in = Ramp(48, 2, 0.5f);
  EXPECT_FALSE(encoder.Encode(nullptr, 48, block));
  EXPECT_FALSE(encoder.Encode(in.data(), 0, block));
  EXPECT_TRUE(block.empty());
  BlockEncoder no_channels(48000, 0);
  EXPECT_FALSE(no_channels.Encode(in.data(), 48, block));

  ASSERT_TRUE(encoder.Encode(in.data(), 48, block));
  std::vector<float> out(96);
  EXPECT_EQ(orvex::wavpack::DecodeBlock(block.data(), block.size(), 1, out.data(), 96), 0u);
  EXPECT_EQ(orvex::wavpack::DecodeBlock(block.data(), block.size(), 0, out.data(), 48), 0u);
  EXPECT_EQ(orvex::wavpack::DecodeBlock(block.data(), 31, 2, out.data(), 48), 0u);
  EXPECT_EQ(orvex::wavpack::DecodeBlock(nullptr, block.size(), 2, out.data(), 48), 0u);
  auto broken = block;
  broken[0] = 'x';
  EXPECT_EQ(orvex::wavpack::DecodeBlock(broken.data(), broken.size(), 2, out.data(), 48), 0u);
  std::vector<std::uint8_t> garbage(block.size(), 0xAB);
  std::copy_n("wvpk", 4, garbage.begin());
  EXPECT_EQ(orvex::wavpack::DecodeBlock(garbage.data(), garbage.size(), 2, out.data(), 48), 0u);
}

std::int64_t SamplesInFile(const std::string& path, int* bits, int* channels) {
  char error[80];
  WavpackContext* file = WavpackOpenFileInput(path.c_str(), error, 0, 0);
  if (file == nullptr) return -1;
  const std::int64_t samples = WavpackGetNumSamples64(file);
  *bits = WavpackGetBitsPerSample(file);
  *channels = WavpackGetNumChannels(file);
  WavpackCloseFile(file);
  return samples;
}

TEST(WavPackFileWriterTest, WritesAFileWithItsFinalSampleCount) {
  orvex::testing::TempFolder folder;
  for (const std::size_t frames : {100u, 48000u * 3u}) {
    const std::string path = folder.file("take.wv");
    orvex::wavpack::FileWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, 48000, 2, 16, error)) << error;
    std::vector<std::int32_t> samples(frames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int32_t>((i * 37) % 20000) - 10000;
    for (std::size_t done = 0; done < frames; done += 480) {
      ASSERT_TRUE(writer.Write(samples.data() + done * 2, std::min<std::size_t>(480, frames - done)));
    }
    EXPECT_TRUE(writer.Write(samples.data(), 0));
    ASSERT_TRUE(writer.Close());
    EXPECT_TRUE(writer.Close());
    int bits = 0, channels = 0;
    EXPECT_EQ(SamplesInFile(path, &bits, &channels), static_cast<std::int64_t>(frames));
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(channels, 2);
  }
}

TEST(WavPackFileWriterTest, MissingFolderIsReported) {
  orvex::testing::TempFolder folder;
  orvex::wavpack::FileWriter writer;
  std::string error;
  const std::string path = folder.file("missing/take.wv");
  EXPECT_FALSE(writer.Open(path, 48000, 1, 24, error));
  EXPECT_EQ(error, "could not create " + path);
  const std::int32_t sample = 0;
  EXPECT_FALSE(writer.Write(&sample, 1));
}

// wvunpack, an independent decoder, verifies a stream and decodes it to raw
// little-endian PCM of its own width.
std::vector<std::int32_t> Wvunpack(const std::string& path, int bytes_per_sample) {
  const auto verify = orvex::testing::RunShellCommand("/usr/bin/wvunpack -v " + orvex::testing::ShellQuoted(path) + " 2>&1");
  EXPECT_EQ(verify.code, 0) << verify.out;
  const std::string raw = path + ".raw";
  const auto run = orvex::testing::RunShellCommand("/usr/bin/wvunpack -q -y -r " + orvex::testing::ShellQuoted(path) +
                                                   " -o " + orvex::testing::ShellQuoted(raw) + " 2>&1");
  EXPECT_EQ(run.code, 0) << run.out;
  const std::string bytes = orvex::testing::ReadWholeFile(raw);
  std::vector<std::int32_t> samples;
  for (std::size_t at = 0; at + bytes_per_sample <= bytes.size(); at += bytes_per_sample) {
    std::uint32_t v = 0;
    for (int b = 0; b < bytes_per_sample; ++b) v |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + b])} << (8 * b);
    const int shift = 32 - 8 * bytes_per_sample;
    samples.push_back(static_cast<std::int32_t>(v << shift) >> shift);
  }
  return samples;
}

class WavPackWvunpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/wvunpack", X_OK) != 0) GTEST_SKIP() << "wvunpack is missing (scripts/packages/video.txt)";
  }
  orvex::testing::TempFolder folder_;
};

TEST_F(WavPackWvunpackTest, WrittenFilesDecodeBitExact) {
  for (const std::uint32_t bits : {16u, 24u}) {
    const std::string path = folder_.file("take" + std::to_string(bits) + ".wv");
    const std::int32_t top = (1 << (bits - 1)) - 1;
    std::vector<std::int32_t> samples(48000 * 2 + 123 * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<std::int32_t>(top * 0.8 * std::sin(0.013 * static_cast<double>(i)) + (i % 7) - 3);
    }
    orvex::wavpack::FileWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, 48000, 2, bits, error)) << error;
    for (std::size_t done = 0; done < samples.size() / 2; done += 480) {
      ASSERT_TRUE(writer.Write(samples.data() + done * 2, std::min<std::size_t>(480, samples.size() / 2 - done)));
    }
    ASSERT_TRUE(writer.Close());
    EXPECT_EQ(Wvunpack(path, static_cast<int>(bits / 8)), samples) << bits;
  }
}

// Samples of a few seconds' worth of frames, each channel a tone of its own.
std::vector<std::int32_t> ChannelTones(std::size_t frames, unsigned channels) {
  std::vector<std::int32_t> samples(frames * channels);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double step = 0.01 * static_cast<double>(1 + i % channels);
    samples[i] = static_cast<std::int32_t>(12000 * std::sin(step * static_cast<double>(i / channels)));
  }
  return samples;
}

std::string WriteTones(const std::string& path, const std::vector<std::int32_t>& samples, unsigned channels) {
  orvex::wavpack::FileWriter writer;
  std::string error;
  if (!writer.Open(path, 48000, channels, 16, error)) return error;
  const std::size_t frames = samples.size() / channels;
  for (std::size_t done = 0; done < frames; done += 480) {
    if (!writer.Write(samples.data() + done * channels, std::min<std::size_t>(480, frames - done))) return "write";
  }
  return writer.Close() ? "" : "close";
}

// ffprobe and ffmpeg read a file of every channel count their decoder takes
// (as many as a mask has speaker positions): the count, and every sample
// decoded back. Past those the format's own decoder reads every channel.
TEST_F(WavPackWvunpackTest, FilesOfEveryChannelCountAreReadByFfmpeg) {
  if (::access("/usr/bin/ffprobe", X_OK) != 0 || ::access("/usr/bin/ffmpeg", X_OK) != 0) {
    GTEST_SKIP() << "ffmpeg is missing (scripts/packages/audio.txt)";
  }
  for (const unsigned channels : {1u, 2u, 3u, 4u, 5u, 6u, 8u, 16u, 18u}) {
    const std::string path = folder_.file("take" + std::to_string(channels) + ".wv");
    const auto samples = ChannelTones(4800 + 17, channels);
    ASSERT_EQ(WriteTones(path, samples, channels), "") << channels;
    const auto probe = orvex::testing::RunShellCommand(
        "/usr/bin/ffprobe -v error -show_entries stream=channels -of default=noprint_wrappers=1 " +
        orvex::testing::ShellQuoted(path));
    EXPECT_EQ(probe.code, 0) << channels << ": " << probe.err;
    EXPECT_EQ(probe.err, "") << channels;
    EXPECT_EQ(probe.out, "channels=" + std::to_string(channels) + "\n") << channels;
    const std::string raw = path + ".s16";
    const auto decode = orvex::testing::RunShellCommand("/usr/bin/ffmpeg -v error -i " + orvex::testing::ShellQuoted(path) +
                                                        " -f s16le -c:a pcm_s16le -y " + orvex::testing::ShellQuoted(raw));
    EXPECT_EQ(decode.code, 0) << channels << ": " << decode.err;
    EXPECT_EQ(decode.err, "") << channels;
    const std::string bytes = orvex::testing::ReadWholeFile(raw);
    std::vector<std::int32_t> decoded;
    for (std::size_t at = 0; at + 2 <= bytes.size(); at += 2) {
      decoded.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                                  static_cast<std::uint8_t>(bytes[at + 1]) << 8));
    }
    EXPECT_TRUE(decoded == samples) << channels << " channels: " << decoded.size() << " samples of " << samples.size();
  }
  for (const unsigned channels : {19u, 64u}) {
    const std::string path = folder_.file("take" + std::to_string(channels) + ".wv");
    const auto samples = ChannelTones(4800 + 17, channels);
    ASSERT_EQ(WriteTones(path, samples, channels), "") << channels;
    EXPECT_TRUE(Wvunpack(path, 2) == samples) << channels;
    char error[80];
    WavpackContext* file = WavpackOpenFileInput(path.c_str(), error, 0, 0);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_EQ(WavpackGetNumChannels(file), static_cast<int>(channels));
    EXPECT_EQ(WavpackGetChannelMask(file), 0x3FFFF);
    WavpackCloseFile(file);
  }
}

TEST_F(WavPackWvunpackTest, OneEncodersBlocksEndToEndDecodeBitExact) {
  BlockEncoder encoder(48000, 2);
  std::vector<std::uint8_t> stream;
  std::vector<std::int32_t> expected;
  for (int packet = 0; packet < 50; ++packet) {
    std::vector<float> in(48 * 2);
    for (std::size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<float>(0.7 * std::sin(0.05 * static_cast<double>(packet * 96 + i)));
      expected.push_back(BlockEncoder::ToSample(in[i]));
    }
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(encoder.Encode(in.data(), 48, block));
    stream.insert(stream.end(), block.begin(), block.end());
  }
  const std::string path = folder_.file("blocks.wv");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                              static_cast<std::streamsize>(stream.size()));
  EXPECT_EQ(Wvunpack(path, 3), expected);
}

}  // namespace wavpack_test
