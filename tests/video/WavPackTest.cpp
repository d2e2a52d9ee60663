/*
 * Checks that float audio survives the trip through single WavPack blocks, and that whole files
 * written from integer samples read back with the right length and format. The block tests feed
 * the encoder's output straight to the decoder and compare samples, while the file tests read the
 * result with the WavPack library itself instead of the project's own code. Blocks carry 24-bit
 * samples, so floats are scaled by 8388607 and comparisons allow for the rounding. A file is read
 * back only after its writer has been closed.
 */
#include <gtest/gtest.h>

#include <wavpack/wavpack.h>

#include <cmath>
#include <vector>

#include "support/TempFolder.h"
#include "video/WavPackBlock.h"
#include "video/WavPackBlockEncoder.h"
#include "video/WavPackFileWriter.h"

namespace wavpack_test {

using orvex::wavpack::BlockEncoder;

TEST(WavPackBlockSizes, WorstCaseAndChannelMask) {
  // The figures fit 160 fixed bytes plus 3 for each sample: 160 + 48 * 2 * 3 = 448, and no frames
  // leave the 160 alone.
  EXPECT_EQ(orvex::wavpack::WorstCaseBlockBytes(48, 2), 448u);
  EXPECT_EQ(orvex::wavpack::WorstCaseBlockBytes(0, 8), 160u);
  // The masks use the WAVE speaker bits: 4 is front centre for mono, 3 is left plus right. Six
  // channels get 0, which assigns no speakers.
  EXPECT_EQ(orvex::wavpack::ChannelMask(1), 4);
  EXPECT_EQ(orvex::wavpack::ChannelMask(2), 3);
  EXPECT_EQ(orvex::wavpack::ChannelMask(6), 0);
}

TEST(WavPackBlockEncoderSamples, ClampScaleAndRoundTiesToEven) {
  // The scale is the same on both sides of zero, so full negative input gives -8388607 and not the
  // lowest 24-bit value, -8388608.
  EXPECT_EQ(BlockEncoder::ToSample(1.5f), 8388607);
  EXPECT_EQ(BlockEncoder::ToSample(-1.5f), -8388607);
  EXPECT_EQ(BlockEncoder::ToSample(0.5f), 4194304);  // 4194303.5 rounds to even
  EXPECT_EQ(BlockEncoder::ToSample(-1.0f), -8388607);
  // NaN needs a rule of its own, since converting it to an integer is undefined in C++.
  EXPECT_EQ(BlockEncoder::ToSample(NAN), 0);
}

// The sine advances with each interleaved sample, not each frame, so neighbouring channels differ
// and a swap of channels would show. A scale below 1 keeps the values clear of clamping.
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
    // The three stale bytes show that Encode replaces what the vector holds: were it to append,
    // the block wouldn't begin with "wvpk".
    std::vector<std::uint8_t> block{1, 2, 3};
    ASSERT_TRUE(encoder.Encode(inputs.back().data(), frames, block));
    // 32 bytes is the size of a WavPack block header. Stopping here also keeps the four-byte read
    // below within the vector.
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
      // Rounding to 24 bits costs at most half a step, 0.5 / 8388607. The 0.6 and the 1e-7 leave
      // room for float arithmetic on top.
      ASSERT_NEAR(out[k], inputs[i][k], 0.6 / 8388607.0 + 1e-7) << i << " " << k;
    }
  }
  // A shorter output takes only what fits.
  std::vector<float> half(24 * 2);
  EXPECT_EQ(orvex::wavpack::DecodeBlock(blocks[0].data(), blocks[0].size(), 2, half.data(), 24), 24u);
}

TEST(WavPackBlocks, RefusalsGiveNothing) {
  BlockEncoder encoder(48000, 2);
  std::vector<std::uint8_t> block;
  const auto in = Ramp(48, 2, 0.5f);
  EXPECT_FALSE(encoder.Encode(nullptr, 48, block));
  EXPECT_FALSE(encoder.Encode(in.data(), 0, block));
  EXPECT_TRUE(block.empty());
  // An encoder without channels can be built; the refusal comes from Encode.
  BlockEncoder no_channels(48000, 0);
  EXPECT_FALSE(no_channels.Encode(in.data(), 48, block));

  ASSERT_TRUE(encoder.Encode(in.data(), 48, block));
  std::vector<float> out(96);
  // The buffer has room for 96 mono frames, so the channel count, which differs from the block's
  // two, is the reason for the refusal.
  EXPECT_EQ(orvex::wavpack::DecodeBlock(block.data(), block.size(), 1, out.data(), 96), 0u);
  EXPECT_EQ(orvex::wavpack::DecodeBlock(block.data(), block.size(), 0, out.data(), 48), 0u);
  // One byte less than a block header.
  EXPECT_EQ(orvex::wavpack::DecodeBlock(block.data(), 31, 2, out.data(), 48), 0u);
  EXPECT_EQ(orvex::wavpack::DecodeBlock(nullptr, block.size(), 2, out.data(), 48), 0u);
  auto broken = block;
  broken[0] = 'x';
  EXPECT_EQ(orvex::wavpack::DecodeBlock(broken.data(), broken.size(), 2, out.data(), 48), 0u);
  std::vector<std::uint8_t> garbage(block.size(), 0xAB);
  // With the right tag in front, the garbage gets past a check of the first four bytes and has to
  // be refused for what follows.
  std::copy_n("wvpk", 4, garbage.begin());
  EXPECT_EQ(orvex::wavpack::DecodeBlock(garbage.data(), garbage.size(), 2, out.data(), 48), 0u);
}

// Returns -1 when the library can't open the file, and then leaves bits and channels as they were.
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
  // 100 frames fit in one short write; 144000 frames take 300 writes of 480.
  for (const std::size_t frames : {100u, 48000u * 3u}) {
    const std::string path = folder.file("take.wv");
    orvex::wavpack::FileWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, 48000, 2, 16, error)) << error;
    std::vector<std::int32_t> samples(frames * 2);
    // The values run from -10000 to 9999, within the 16 bits the file is opened with.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int32_t>((i * 37) % 20000) - 10000;
    for (std::size_t done = 0; done < frames; done += 480) {
      ASSERT_TRUE(writer.Write(samples.data() + done * 2, std::min<std::size_t>(480, frames - done)));
    }
    // Writing no frames succeeds and adds nothing to the count checked below. A second Close
    // succeeds too.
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
  // After a failed Open the writer stays unusable and refuses samples.
  EXPECT_FALSE(writer.Write(&sample, 1));
}

}  // namespace wavpack_test
