#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "common/EntityKey.h"
#include "support/ToneMeasure.h"
#include "timing/FakePtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace audio_channel_test {

using orvex::testing::ToneLevel;

constexpr EntityKey kInbound7 = MakeEntityKey(7, kEntityTypeInboundChannel);

// A block whose samples name their own media-clock index, so a read shows
// exactly where it landed.
std::vector<float> IndexedSamples(std::uint32_t index, unsigned count) {
  std::vector<float> out(count);
  for (unsigned i = 0; i < count; ++i) out[i] = static_cast<float>((index + i) % 100000) + 1.0f;
  return out;
}

struct SizingCase {
  unsigned long rate;
  unsigned long packet_time;
  unsigned custom_us;
  unsigned frames;
  unsigned blocks;
};

TEST(AudioChannelSizing, BlocksCoverOnePointTwoSeconds) {
  const SizingCase cases[] = {
      {48000, 3, 0, 48, 1200},  {48000, 6, 0, 960, 60},   {44100, 3, 0, 44, 1202},
      {96000, 2, 0, 24, 4800},  {48000, 7, 333, 16, 3600}, {48000, 1, 0, 6, 9600},
      {48000, 5, 0, 480, 120},  {48000, 4, 0, 192, 300},  {48000, 7, 0, 0, 0},
      {48000, 0, 0, 0, 0},      {48000, 9, 0, 0, 0},      {0, 3, 0, 0, 0},
  };
  for (const auto& c : cases) {
    AudioChannel channel;
    ASSERT_TRUE(channel.enable(kInbound7, 0, c.rate, 4, c.packet_time, c.custom_us));
    EXPECT_EQ(channel.frames_per_block(), c.frames) << c.rate << " " << c.packet_time;
    EXPECT_EQ(channel.block_count(), c.blocks) << c.rate << " " << c.packet_time;
    EXPECT_EQ(channel.ring_samples(), c.frames * c.blocks);
  }
}

TEST(AudioChannelSizing, ChannelWithoutRingRefusesWritesAndReadsSilence) {
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(kInbound7, 0, 48000, 4, 8, 0));
  const auto block = IndexedSamples(0, 48);
  EXPECT_EQ(channel.set_buffer(0, block.data(), 48), 0u);
  std::vector<float> out(48, 5.0f);
  EXPECT_EQ(channel.get_buffer(48000, 0, out.data(), 48, false), 0u);
  EXPECT_EQ(out, std::vector<float>(48, 0.0f));
}

TEST(AudioChannelState, EnableAndDisableOnlyFromTheRightState) {
  AudioChannel channel;
  EXPECT_FALSE(channel.disable());
  ASSERT_TRUE(channel.enable(kInbound7, 1, 48000, 4, 3, 0));
  EXPECT_FALSE(channel.enable(kInbound7, 1, 48000, 4, 3, 0));
  EXPECT_EQ(channel.channel_key(), (AudioChannelKey{kInbound7, 1}));
  EXPECT_TRUE(channel.disable());
  EXPECT_EQ(channel.channel_state(), AudioChannel::kFree);
  std::vector<float> out(48, 5.0f);
  EXPECT_EQ(channel.get_buffer(48000, 0, out.data(), 48, false), 0u);
  EXPECT_EQ(out, std::vector<float>(48, 0.0f));
}

TEST(AudioChannelRing, WholeBlocksAndShortReadsLandAtTheirIndex) {
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(kInbound7, 0, 48000, 4, 3, 0));
  const auto block = IndexedSamples(4800, 48);
  ASSERT_EQ(channel.set_buffer(4800, block.data(), 48), 48u);
  EXPECT_EQ(channel.last_write_start(), 100u * 48u);  // block 100, slot 100

  std::vector<float> out(48);
  ASSERT_EQ(channel.get_buffer(48000, 4800, out.data(), 48, false), 48u);
  EXPECT_EQ(out, block);

  // A 16-sample read at 4820 starts 20 samples into slot 100: the same place
  // a 16-sample write at 4820 goes.
  std::vector<float> part(16);
  ASSERT_EQ(channel.get_buffer(48000, 4820, part.data(), 16, false), 16u);
  EXPECT_EQ(part, std::vector<float>(block.begin() + 20, block.begin() + 36));
  EXPECT_EQ(channel.last_read_start(), 100u * 48u + 20u);
}

TEST(AudioChannelRing, PiecesOfAnyLengthFormOneContinuousTimeline) {
  // Device callbacks of 64 and 441 frames, a short last piece, and a piece
  // that crosses the end of the ring (57,600 samples at 48 kHz, 1 ms).
  for (const unsigned piece : {64u, 441u, 17u, 48u}) {
    AudioChannel channel;
    ASSERT_TRUE(channel.enable(kInbound7, 0, 48000, 4, 3, 0));
    const std::uint32_t start = 57600u * 3u - 1000u;
    const unsigned total = 48 * 60;
    const auto audio = IndexedSamples(start, total);
    for (unsigned done = 0; done < total; done += piece) {
      const unsigned n = std::min(piece, total - done);
      ASSERT_EQ(channel.set_buffer(start + done, audio.data() + done, n), n) << piece;
    }
    std::vector<float> out(total);
    for (unsigned done = 0; done < total; done += 48) {
      ASSERT_EQ(channel.get_buffer(48000, start + done, out.data() + done, 48, false), 48u);
    }
    EXPECT_EQ(out, audio) << "pieces of " << piece;
  }
}

TEST(AudioChannelRing, WritesLongerThanTheRingAreRefused) {
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(kInbound7, 0, 48000, 4, 6, 0));
  std::vector<float> big(57601, 0.5f);
  EXPECT_EQ(channel.set_buffer(0, big.data(), 57601), 0u);
  EXPECT_EQ(channel.set_buffer(0, big.data(), 57600), 57600u);
  std::vector<float> out(57601);
  EXPECT_EQ(channel.get_buffer(48000, 0, out.data(), 57601, false), 0u);
}

TEST(AudioChannelRing, ReadWithClearErasesHalfARingAhead) {
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(kInbound7, 0, 48000, 4, 3, 0));
  const std::uint32_t k = 10;
  const std::uint32_t ahead = (k + 600) * 48;
  const auto later = IndexedSamples(ahead, 48);
  const auto now = IndexedSamples(k * 48, 48);
  ASSERT_EQ(channel.set_buffer(ahead, later.data(), 48), 48u);
  ASSERT_EQ(channel.set_buffer(k * 48, now.data(), 48), 48u);
  std::vector<float> out(48);
  ASSERT_EQ(channel.get_buffer(48000, k * 48, out.data(), 48, true), 48u);
  EXPECT_EQ(out, now);
  ASSERT_EQ(channel.get_buffer(48000, ahead, out.data(), 48, false), 48u);
  EXPECT_EQ(out, std::vector<float>(48, 0.0f));
}

TEST(AudioChannelRing, WritesAndReadsAcrossThe32BitWrap) {
  // 2^32 is not a multiple of 48: the block sequence must carry on across
  // the wrap, so that audio written just before it survives the blocks
  // written just after it.
  for (const unsigned piece : {48u, 441u}) {
    AudioChannel channel;
    ASSERT_TRUE(channel.enable(kInbound7, 0, 48000, 4, 3, 0));
    const std::uint32_t start = 0u - 48u * 200u - 7u;
    const unsigned total = 48 * 400;
    std::vector<float> audio(total);
    for (unsigned i = 0; i < total; ++i) audio[i] = static_cast<float>(i + 1);
    for (unsigned done = 0; done < total; done += piece) {
      const unsigned n = std::min(piece, total - done);
      ASSERT_EQ(channel.set_buffer(start + done, audio.data() + done, n), n);
    }
    std::vector<float> out(total);
    for (unsigned done = 0; done < total; done += 48) {
      ASSERT_EQ(channel.get_buffer(48000, start + done, out.data() + done, 48, false), 48u);
    }
    EXPECT_EQ(out, audio) << "pieces of " << piece;
  }
}

TEST(AudioChannelMarkers, LateArrivalsCountBlocksWrittenAfterAMiss) {
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(kInbound7, 0, 48000, 4, 3, 0));
  const auto block = IndexedSamples(0, 48);

  ASSERT_EQ(channel.set_buffer(48 * 5, block.data(), 48), 48u);
  EXPECT_TRUE(channel.check_written(48000, 48 * 5, 48));
  EXPECT_EQ(channel.late_arrivals(), 0u);

  EXPECT_FALSE(channel.check_written(48000, 48 * 7, 48));
  ASSERT_EQ(channel.set_buffer(48 * 7, block.data(), 48), 48u);
  EXPECT_EQ(channel.late_arrivals(), 1u);
  ASSERT_EQ(channel.set_buffer(48 * 7, block.data(), 48), 48u);
  EXPECT_EQ(channel.late_arrivals(), 2u);
  EXPECT_TRUE(channel.check_written(48000, 48 * 7, 48));

  // A read spanning three blocks marks every missing one.
  EXPECT_FALSE(channel.check_written(48000, 48 * 20 + 10, 96));
  for (unsigned b = 20; b <= 22; ++b) channel.set_buffer(48 * b, block.data(), 48);
  EXPECT_EQ(channel.late_arrivals(), 5u);

  // A block completed by two short pieces counts once.
  EXPECT_FALSE(channel.check_written(48000, 48 * 30, 48));
  channel.set_buffer(48 * 30, block.data(), 20);
  EXPECT_EQ(channel.late_arrivals(), 5u);
  channel.set_buffer(48 * 30 + 20, block.data(), 28);
  EXPECT_EQ(channel.late_arrivals(), 6u);
}

TEST(AudioChannelStatus, ActivityAndReportedVolumeFollowTheLastWrite) {
  orvex::FakePtpClockSource clock;
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(kInbound7, 0, 48000, 4, 3, 0));
  EXPECT_EQ(channel.get_activity(), 0);
  EXPECT_EQ(channel.get_reported_volume(), -72.0f);

  std::vector<float> square(48);
  for (unsigned i = 0; i < 48; ++i) square[i] = i % 2 ? 1.0f : -1.0f;
  channel.set_buffer(0, square.data(), 48);
  EXPECT_EQ(channel.get_activity(), 1);
  EXPECT_NEAR(channel.get_reported_volume(), 0.0f, 1e-4);

  clock.Advance(450'000'000);
  EXPECT_EQ(channel.get_activity(), 1);
  clock.Advance(1);
  EXPECT_EQ(channel.get_activity(), 2);
  EXPECT_EQ(channel.get_reported_volume(), -72.0f);

  const std::vector<float> zeros(48, 0.0f);
  channel.set_buffer(48, zeros.data(), 48);
  EXPECT_EQ(channel.level_dbfs(), -72.0f);
  channel.set_lost(true);
  EXPECT_EQ(channel.get_activity(), 2);
  EXPECT_TRUE(channel.disable());
  EXPECT_FALSE(channel.lost());
  EXPECT_EQ(channel.get_activity(), 0);
}

class AudioChannelResampling : public ::testing::TestWithParam<unsigned> {};

TEST_P(AudioChannelResampling, SixteenKilohertzReaderHearsTheSineAtItsPitchAndLevel) {
  orvex::FakePtpClockSource clock;
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(kInbound7, 0, 48000, 4, 3, 0));

  // The first read creates the ring; it holds zeros until the next write.
  std::vector<float> out(16, 1.0f);
  const PtpTime now = PtpWorker::GetPtpTime();
  const std::uint32_t now16 = orvex::MediaClockIndex(now, 16000);
  const std::uint32_t now48 = orvex::MediaClockIndex(now, 48000);
  ASSERT_EQ(channel.get_buffer(16000, now16, out.data(), 16, false), 16u);
  EXPECT_EQ(out, std::vector<float>(16, 0.0f));
  ASSERT_EQ(channel.resampled_rings()->at(16000)->ring_size, 19200u);

  // 400 ms of a 1 kHz sine at half scale ending now, written in 1 ms blocks
  // or, like a device callback, in pieces of 441 frames.
  const double amplitude = 0.5;
  const unsigned total = 48 * 400;
  const std::uint32_t first48 = now48 - total;
  std::vector<float> sine(total);
  for (unsigned i = 0; i < total; ++i) {
    sine[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0));
  }
  for (unsigned done = 0; done < total; done += GetParam()) {
    const unsigned n = std::min(GetParam(), total - done);
    ASSERT_EQ(channel.set_buffer(first48 + done, sine.data() + done, n), n);
  }
  // Read 200 ms in 1 ms pieces, from 300 ms to 100 ms before now.
  std::vector<float> heard;
  for (unsigned m = 0; m < 200; ++m) {
    ASSERT_EQ(channel.get_buffer(16000, now16 - 16 * 300 + 16 * m, out.data(), 16, false), 16u);
    heard.insert(heard.end(), out.begin(), out.end());
  }
  EXPECT_NEAR(ToneLevel(heard, 1000.0, 16000.0), amplitude, 0.02);
  EXPECT_LT(ToneLevel(heard, 1100.0, 16000.0), 0.02);
  double energy = 0;
  for (float v : heard) energy += v * v;
  EXPECT_NEAR(std::sqrt(energy / heard.size()), amplitude / std::sqrt(2.0), 0.02);

  EXPECT_TRUE(channel.remove_required_sample_rate(16000));
  EXPECT_FALSE(channel.remove_required_sample_rate(16000));
}

INSTANTIATE_TEST_SUITE_P(Pieces, AudioChannelResampling, ::testing::Values(48u, 441u));

TEST(AudioChannelConcurrency, OneWriterAndSeveralReadersShareTheRing) {
  orvex::FakePtpClockSource clock;
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(kInbound7, 0, 48000, 4, 3, 0));
  ASSERT_TRUE(channel.add_required_sample_rate(44100));
  constexpr unsigned kBlocks = 3000;
  std::atomic<unsigned> written{0};
  std::thread writer([&] {
    std::vector<float> block(48);
    for (unsigned b = 0; b < kBlocks; ++b) {
      for (unsigned i = 0; i < 48; ++i) block[i] = static_cast<float>(b);
      channel.set_buffer(b * 48, block.data(), 48);
      written.store(b + 1, std::memory_order_release);
    }
  });
  // Readers follow the writer ten blocks behind, as a playout delay would.
  auto reader = [&](unsigned long rate, unsigned per_block) {
    std::vector<float> out(per_block);
    for (unsigned w = 0; w < kBlocks; w = written.load(std::memory_order_acquire)) {
      const unsigned index = w >= 10 ? (w - 10) * per_block : 0;
      channel.get_buffer(rate, index, out.data(), per_block, true);
      channel.check_written(rate, index, per_block);
      (void)channel.get_reported_volume();
    }
  };
  std::thread native_reader(reader, 48000, 48);
  std::thread resampled_reader(reader, 44100, 44);
  writer.join();
  native_reader.join();
  resampled_reader.join();
  std::vector<float> out(48);
  ASSERT_EQ(channel.get_buffer(48000, (kBlocks - 1) * 48, out.data(), 48, false), 48u);
  EXPECT_EQ(out[0], static_cast<float>(kBlocks - 1));
}

}  // namespace audio_channel_test
