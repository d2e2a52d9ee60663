#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <thread>
#include <tuple>
#include <vector>

#include "audio/AudioChannel.h"
#include "common/EntityKey.h"
#include "support/ToneMeasure.h"
#include "timing/FakePtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace audio_channel_test {

using orvex::testing::ToneLevel;
using orvex::testing::ToneResidualDb;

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

// A slot that streams of two packet times take in turn, claim after claim
// (a receiver an IS-05 controller moves between two senders), keeps the
// memory it had after the first two claims.
TEST(AudioChannelState, ClaimsInTurnOfTwoPacketTimesKeepTheirMemory) {
  AudioChannel channel;
  const auto claim_both = [&] {
    for (const unsigned long packet_time : {3UL, 6UL}) {
      ASSERT_TRUE(channel.enable(kInbound7, 0, 48000, 4, packet_time, 0));
      ASSERT_TRUE(channel.disable());
    }
  };
  claim_both();
  const std::size_t before = ::mallinfo2().uordblks;
  for (int i = 0; i < 3000; ++i) claim_both();
  // Each claim of another layout than the last once kept one of its own
  // (some 300 KB here); a release frees what it makes.
  EXPECT_LT(::mallinfo2().uordblks, before + 64 * 1024);
  ASSERT_TRUE(channel.enable(kInbound7, 0, 48000, 4, 6, 0));
  EXPECT_EQ(channel.frames_per_block(), 960u);
  EXPECT_EQ(channel.block_count(), 60u);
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

// A ring at another rate is filled while someone reads it. Once its readers
// are gone (their route removed, their stream ended) the producer stops
// converting for it and erases it, and the next ring made for the channel
// drops it from the map.
TEST(AudioChannelResampling, ARingNobodyReadsIsLeftAloneAndGoesWithTheNextOne) {
  orvex::FakePtpClockSource clock;
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(kInbound7, 0, 48000, 4, 3, 0));
  ASSERT_TRUE(channel.add_required_sample_rate(16000));  // as a 16 kHz stream does for its source
  const auto ring = channel.resampled_rings()->at(16000);
  const auto holds_audio = [&] {
    for (std::uint32_t i = 0; i < ring->capacity; ++i)
      if (ring->buffer[i].load() != 0.0f) return true;
    return false;
  };
  // 200 ms of a half-scale sine in 1 ms blocks, ending now.
  const auto write_200ms = [&] {
    const std::uint32_t end = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000);
    std::vector<float> block(48);
    for (unsigned b = 0; b < 200; ++b) {
      for (unsigned i = 0; i < 48; ++i) block[i] = static_cast<float>(0.5 * std::sin(0.13 * (b * 48 + i)));
      ASSERT_EQ(channel.set_buffer(end - 48 * (200 - b), block.data(), 48), 48u);
    }
  };
  std::vector<float> out(16);
  const auto read_once = [&] {
    ASSERT_EQ(channel.get_buffer(16000, orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 16000), out.data(), 16, false),
              16u);
  };

  write_200ms();
  EXPECT_TRUE(holds_audio()) << "a ring just made is filled before its first read";

  read_once();
  clock.Advance(AudioChannel::kResampledRingLeaseNs);
  write_200ms();
  EXPECT_TRUE(holds_audio()) << "read within the lease";

  clock.Advance(1);
  write_200ms();
  EXPECT_FALSE(holds_audio()) << "unread past the lease: erased and no longer filled";
  write_200ms();
  EXPECT_FALSE(holds_audio());

  read_once();  // a reader comes back: filled again from the next write
  write_200ms();
  EXPECT_TRUE(holds_audio());

  clock.Advance(AudioChannel::kResampledRingLeaseNs + 1);
  ASSERT_TRUE(channel.add_required_sample_rate(32000));
  EXPECT_FALSE(channel.resampled_rings()->contains(16000));
  EXPECT_TRUE(channel.resampled_rings()->contains(32000));
}

struct RateCase {
  unsigned native;
  unsigned reader;
  unsigned long packet_time;
  // Where the clock starts: 0 a time of no wrap; otherwise the run crosses
  // the 2^32 wrap of the media-clock index at this rate.
  unsigned wrap_rate;
  // Indexes this many seconds before now: the clock cannot map them.
  unsigned far_seconds;
  double max_residual_db;
};

// A producer writes a 1 kHz half-scale sine at its native rate, a block at a
// time as the clock passes each block's end, while a consumer at another rate
// reads its own blocks 60 ms behind the clock (the clock moves on 250 us at a
// time). What the consumer hears is the sine alone: the resampled copy is laid
// out and read on one timeline, for rates whose ratio leaves a fraction of a
// sample per block or per ring, with short blocks, and across the wrap.
TEST(AudioChannelResampling, ReadersAtAnotherRateHearTheToneWithoutBlockEdgeErrors) {
  const RateCase cases[] = {
      {44100, 48000, 3, 0, 0, -90},     {44100, 48000, 2, 0, 0, -90},     {44100, 48000, 6, 0, 0, -90},
      {44100, 16000, 3, 0, 0, -90},     {44100, 16000, 2, 0, 0, -90},     {44100, 16000, 6, 0, 0, -90},
      {48000, 44100, 3, 0, 0, -90},     {48000, 44100, 2, 0, 0, -90},     {48000, 44100, 6, 0, 0, -90},
      {22050, 48000, 3, 0, 0, -90},     {22050, 48000, 2, 0, 0, -90},     {22050, 48000, 6, 0, 0, -90},
      {48000, 96000, 3, 0, 0, -130},    {48000, 96000, 2, 0, 0, -130},    {48000, 96000, 6, 0, 0, -130},
      {96000, 48000, 3, 0, 0, -130},    {96000, 48000, 2, 0, 0, -130},    {96000, 48000, 6, 0, 0, -130},
      // Across the wrap of the reader's index, then of the producer's.
      {44100, 48000, 3, 48000, 0, -90}, {44100, 48000, 3, 44100, 0, -90}, {48000, 44100, 2, 44100, 0, -90},
      // Indexes the clock cannot map (no clock near them).
      {44100, 48000, 3, 0, 20, -90},
  };
  constexpr double kAmplitude = 0.5;
  constexpr std::int64_t kStepNs = 250'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.native << " -> " << c.reader << " packet time " << c.packet_time
                                      << " wrap at " << c.wrap_rate << " far " << c.far_seconds);
    orvex::FakePtpClockSource clock;
    if (c.wrap_rate != 0) {
      // Start 300 ms before the first wrap of the index at wrap_rate after now.
      const std::int64_t now_ns = PtpWorker::GetPtpTime().totalNanoseconds();
      const std::int64_t period_ns = static_cast<std::int64_t>((std::uint64_t{1} << 32) * 1'000'000'000 / c.wrap_rate);
      const std::int64_t wrap_ns = (now_ns / period_ns + 1) * period_ns;
      clock.Advance(wrap_ns - 300'000'000 - now_ns);
    }
    AudioChannel channel;
    ASSERT_TRUE(channel.enable(kInbound7, 0, c.native, 4, c.packet_time, 0));
    const unsigned fpb = channel.frames_per_block();
    const unsigned per = AudioChannel::FramesPerBlock(c.reader, c.packet_time, 0);
    // The consumer is there before the producer starts.
    ASSERT_TRUE(channel.add_required_sample_rate(c.reader));
    const std::uint32_t far_native = c.far_seconds * c.native;
    const std::uint32_t far_reader = c.far_seconds * c.reader;
    auto native_now = [&] { return orvex::MediaClockIndex(PtpWorker::GetPtpTime(), c.native) - far_native; };
    auto reader_now = [&] { return orvex::MediaClockIndex(PtpWorker::GetPtpTime(), c.reader) - far_reader; };

    // The producer's first block starts where the clock is; the consumer's
    // first read 100 ms later.
    const std::uint32_t first_write = native_now() - native_now() % fpb;
    std::uint32_t next_write = first_write;
    const std::uint32_t first_read = reader_now() + c.reader / 10;
    std::uint32_t next_read = first_read;
    const std::uint32_t delay = c.reader * 60 / 1000;
    std::vector<float> block(fpb);
    std::vector<float> out(per);
    std::vector<float> heard;
    const std::size_t wanted = c.reader * 3 / 10;  // 300 ms
    for (int step = 0; step < 4000 && heard.size() < wanted; ++step) {
      clock.Advance(kStepNs);
      while (orvex::RtpTimestampDiff(next_write + fpb, native_now()) <= 0) {
        for (unsigned i = 0; i < fpb; ++i) {
          const double k = static_cast<double>(static_cast<std::uint32_t>(next_write - first_write) + i);
          block[i] = static_cast<float>(kAmplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * k / c.native));
        }
        ASSERT_EQ(channel.set_buffer(next_write, block.data(), fpb), fpb);
        next_write += fpb;
      }
      while (orvex::RtpTimestampDiff(next_read + per, reader_now() - delay) <= 0) {
        ASSERT_EQ(channel.get_buffer(c.reader, next_read, out.data(), per, true), per);
        heard.insert(heard.end(), out.begin(), out.end());
        next_read += per;
      }
    }
    ASSERT_GE(heard.size(), wanted);
    EXPECT_NEAR(ToneLevel(heard, 1000.0, c.reader), kAmplitude, 0.01);
    EXPECT_LT(ToneResidualDb(heard, 0, heard.size(), 1000.0, c.reader), c.max_residual_db);
    // The wrap rows did cross it.
    if (c.wrap_rate == c.reader) {
      EXPECT_LT(next_read, first_read);
    }
    if (c.wrap_rate == c.native) {
      EXPECT_LT(next_write, first_write);
    }
  }
}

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

// Readers race the writer where it refills a slot: a read of a block that the
// writer is overwriting with the block a ring later (and across the 32-bit
// index wrap) gives one lap of the slot whole (the block's own samples or a
// later lap's) or silence, never a mix of two laps. Every sample of a block
// names the block.
TEST(AudioChannelConcurrency, ReadsRacingTheRefillOfTheirSlotGiveOneLapOrSilence) {
  orvex::FakePtpClockSource clock;
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(kInbound7, 0, 48000, 4, 3, 0));
  constexpr std::int64_t kFrames = 48;
  const auto ring_blocks = static_cast<std::int64_t>(channel.block_count());
  ASSERT_EQ(ring_blocks, 1200);
  // Extended block numbers start 600 blocks before the 32-bit wrap.
  const std::int64_t first = ((std::int64_t{1} << 32) - 600 * kFrames) / kFrames;
  const std::int64_t blocks = 20 * ring_blocks;
  auto index_of = [&](std::int64_t block) { return static_cast<std::uint32_t>(block * kFrames); };
  auto value_of = [&](std::int64_t block) { return static_cast<float>(block - first + 1); };
  struct Seen {
    std::int64_t lag = 0;
    std::atomic<std::int64_t> reads{0};
    std::int64_t own = 0, mixed = 0;
  };
  Seen refill, refill_split, behind;
  refill.lag = ring_blocks;
  refill_split.lag = ring_blocks - 1;
  behind.lag = 3;
  std::atomic<std::int64_t> written{0};
  std::thread writer([&] {
    std::vector<float> block(kFrames);
    for (std::int64_t b = 0; b < blocks; ++b) {
      std::fill(block.begin(), block.end(), value_of(first + b));
      channel.set_buffer(index_of(first + b), block.data(), kFrames);
      written.store(b + 1, std::memory_order_release);
      // Every 50 blocks the writer lets each reader that has something to
      // read do so at least once, so that every lap is raced on a busy host.
      if ((b + 1) % 50 != 0 || b + 1 == blocks) continue;
      for (Seen* seen : {&refill, &refill_split, &behind}) {
        if (b < seen->lag) continue;
        const std::int64_t before = seen->reads.load(std::memory_order_relaxed);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen->reads.load(std::memory_order_relaxed) == before && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::yield();
        }
      }
    }
  });
  // lag: blocks behind the writer's next block; offset: where in a block the read starts.
  auto reader = [&](Seen* seen, std::uint32_t offset, bool clear) {
    std::vector<float> out(kFrames);
    for (std::int64_t w = 0; w < blocks; w = written.load(std::memory_order_acquire)) {
      if (w < seen->lag + 1) continue;
      const std::int64_t b = first + w - seen->lag;
      channel.get_buffer(48000, index_of(b) + offset, out.data(), kFrames, clear);
      // The read covers the end of block b and the start of block b + 1.
      const std::uint32_t split = kFrames - offset;
      bool own = true;
      for (const auto& [from, to, value] : {std::tuple{0u, split, value_of(b)},
                                            std::tuple{split, static_cast<std::uint32_t>(kFrames), value_of(b + 1)}}) {
        // A read at a block's start has no part in the next block.
        if (from == to) continue;
        const float lap = out[from];
        const bool whole = std::all_of(out.begin() + from, out.begin() + to, [&](float x) { return x == lap; });
        const auto laps_later = (lap - value) / static_cast<float>(ring_blocks);
        const bool one_lap = lap == 0.0f || (laps_later >= 0.0f && laps_later == std::floor(laps_later));
        if (!whole || !one_lap) ++seen->mixed;
        own = own && lap == value;
      }
      if (own) ++seen->own;
      seen->reads.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::thread a(reader, &refill, 0u, false);
  std::thread c(reader, &refill_split, 20u, false);
  std::thread d(reader, &behind, 7u, true);
  writer.join();
  a.join();
  c.join();
  d.join();
  for (const Seen* seen : {&refill, &refill_split, &behind}) {
    EXPECT_EQ(seen->mixed, 0) << "of " << seen->reads.load() << " reads";
    EXPECT_GT(seen->reads.load(), 90);
  }
  EXPECT_GT(behind.own, 0);
  // After the race every block of the last lap is whole, across the wrap included.
  std::vector<float> out(kFrames);
  for (std::int64_t b = first + blocks - ring_blocks / 2; b < first + blocks; ++b) {
    ASSERT_EQ(channel.get_buffer(48000, index_of(b), out.data(), kFrames, false), kFrames);
    ASSERT_EQ(out, std::vector<float>(kFrames, value_of(b))) << b - first;
  }
}

}  // namespace audio_channel_test
