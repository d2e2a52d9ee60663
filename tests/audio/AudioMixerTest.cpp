/*
 * Feeds constant-valued channels through the mixer so that each expected sample can be worked out
 * by hand from gain, sum and clip curve. A source is enabled, written at an absolute sample
 * position, then mixed from that same position into a caller-owned block; the last argument of the
 * mix call picks the output whose gain history applies. Gain history lives in the mixer, so a test
 * that needs a clean start builds a new one. A threaded case checks mixing during writes, and the
 * final test covers conversion between planar and interleaved buffers.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioInterleaver.h"
#include "audio/AudioMixer.h"
#include "common/EntityKey.h"

namespace audio_mixer_test {

constexpr unsigned kFrames = 48;

// A 48 kHz, 1 ms channel holding one constant block at index 0.
struct ConstantSource {
  explicit ConstantSource(float value, int index = 0) {
    channel.enable(MakeEntityKey(1, kEntityTypeInboundChannel), index, 48000, 4, 3, 0);
    Write(0, value);
  }
  // `at` counts samples, not blocks, so the block after the first goes at kFrames.
  void Write(std::uint32_t at, float value) {
    const std::vector<float> block(kFrames, value);
    channel.set_buffer(at, block.data(), kFrames);
  }
  AudioChannel channel;
};

TEST(AudioMixerSoftClip, KneeAndCurve) {
  struct Case {
    float in;
    float out;
  };
  const Case cases[] = {
      {0.0f, 0.0f},
      {0.5f, 0.5f},
      {0.70794576f, 0.70794576f},
      {-0.8f, -0.7971f},
      {1.2f, 0.9806f},
      {10.0f, 1.0f},
      {-10.0f, -1.0f},
  };
  for (const auto& c : cases) EXPECT_NEAR(AudioMixer::SoftClipSample(c.in), c.out, 1e-4) << c.in;
  // Slope 1 at the knee: just above it the curve barely bends.
  const float above = AudioMixer::kKnee + 1e-4f;
  // The 1e-6 tolerance on a step of 1e-4 rejects a slope more than about 1% away from 1, as well
  // as any jump at the knee.
  EXPECT_NEAR(AudioMixer::SoftClipSample(above), above, 1e-6);
  EXPECT_LE(AudioMixer::SoftClipSample(1e6f), 1.0f);
}

TEST(AudioMixerGains, SumsCapsAndClips) {
  struct Case {
    const char* name;
    std::vector<std::pair<float, float>> sources;  // (value, gain dB)
    float expected;
  };
  // In the first row each 0.6 alone would pass unbent; only the sum, 1.2, is over the knee, so
  // clipping must follow summing. The other rows stay below the knee and show pure gain. At -72 dB
  // the result is about 1.26e-4, over ten times the tolerance, so silence would fail.
  const std::vector<Case> cases = {
      {"two in phase at 0 dB", {{0.6f, 0.0f}, {0.6f, 0.0f}}, 0.980573f},
      {"+24 dB is applied as +18 dB", {{0.01f, 24.0f}}, 0.01f * 7.9433f},
      {"-72 dB is quiet, not silent", {{0.5f, -72.0f}}, 0.5f * 0.00025119f},
      {"-6 dB", {{0.5f, -6.0f}}, 0.5f * 0.50119f},
  };
  for (const auto& c : cases) {
    // The source list keeps raw channel pointers, so every source is held on the heap: growth of
    // this vector must not move the channels.
    std::vector<std::unique_ptr<ConstantSource>> owned;
    IAudioMixer::Sources sources;
    for (int i = 0; i < static_cast<int>(c.sources.size()); ++i) {
      owned.push_back(std::make_unique<ConstantSource>(c.sources[i].first, i));
      sources.emplace_back(c.sources[i].second, &owned.back()->channel);
    }
    // A new mixer per case has no earlier gain to ramp from, which is why all 48 frames can be
    // compared with one value.
    AudioMixer mixer(48000, kFrames);
    std::array<float, kFrames> out{};
    ASSERT_TRUE(mixer.MixAudioChannels(sources, 0, out.data(), 0)) << c.name;
    for (float v : out) ASSERT_NEAR(v, c.expected, 1e-5) << c.name;
  }
}

TEST(AudioMixerGains, GainChangesOfAStayingSourceRampOverOneBlock) {
  ConstantSource source(0.5f);
  AudioMixer mixer(48000, kFrames);
  std::array<float, kFrames> out{};
  ASSERT_TRUE(mixer.MixAudioChannels({{0.0f, &source.channel}}, 0, out.data(), 0));
  EXPECT_FLOAT_EQ(out[0], 0.5f);

  source.Write(kFrames, 0.5f);
  ASSERT_TRUE(mixer.MixAudioChannels({{-6.0f, &source.channel}}, kFrames, out.data(), 0));
  const float target = std::pow(10.0f, -6.0f * 0.05f);
  for (unsigned i = 0; i < kFrames; ++i) {
    // The ramp moves on the first frame and lands on the last, hence i + 1. Each step is (0.50119
    // - 1) / 48 = -0.01039, so frame 0 is 0.5 * 0.98961 = 0.4948 and frame 47 is at the target.
    EXPECT_NEAR(out[i], 0.5f * (1.0f + (target - 1.0f) / kFrames * (i + 1)), 1e-6) << i;
  }
  EXPECT_NEAR(out[kFrames - 1], 0.5f * 0.501f, 1e-4);

  // Another output block has gain state of its own: no ramp there.
  std::array<float, kFrames> other{};
  ASSERT_TRUE(mixer.MixAudioChannels({{-6.0f, &source.channel}}, kFrames, other.data(), 1));
  EXPECT_NEAR(other[0], 0.5f * target, 1e-6);
}

TEST(AudioMixerGains, AddedSourcesStartAtOnceAndEmptyListsLeaveTheBlock) {
  ConstantSource a(0.25f, 0);
  ConstantSource b(0.125f, 1);
  AudioMixer mixer(48000, kFrames);
  std::array<float, kFrames> out{};
  ASSERT_TRUE(mixer.MixAudioChannels({{0.0f, &a.channel}}, 0, out.data(), 0));
  ASSERT_TRUE(mixer.MixAudioChannels({{0.0f, &a.channel}, {-6.0f, &b.channel}}, 0, out.data(), 0));
  // A ramp up from zero would give only about 0.2513 here instead of 0.3126.
  EXPECT_NEAR(out[0], 0.25f + 0.125f * 0.50119f, 1e-5);  // b at its target from the first frame

  // The 0.3 fill is a marker: a refused mix must leave it in place.
  out.fill(0.3f);
  EXPECT_FALSE(mixer.MixAudioChannels({}, 0, out.data(), 0));
  EXPECT_EQ(out[0], 0.3f);
  EXPECT_FALSE(mixer.MixAudioChannels({{0.0f, &a.channel}}, 0, nullptr, 0));
}

// A routed source that has never been written is silence: the mix is the
// other sources alone, a mix of such sources alone is zero, and the ring of
// the silent one is not read at all.
TEST(AudioMixerGains, ASourceNeverWrittenIsSilenceAndIsNotRead) {
  ConstantSource playing(0.25f, 0);
  AudioChannel silent;
  silent.enable(MakeEntityKey(2, kEntityTypeInboundChannel), 0, 48000, 4, 3, 0);
  AudioMixer mixer(48000, kFrames);
  std::array<float, kFrames> out{};
  ASSERT_TRUE(mixer.MixAudioChannels({{0.0f, &silent}, {-6.0f, &playing.channel}}, 0, out.data(), 0));
  for (float v : out) ASSERT_NEAR(v, 0.25f * 0.50119f, 1e-6);
  out.fill(0.3f);
  // Unlike an empty list, a list of silent sources succeeds and overwrites the 0.3 marker with
  // zeros.
  ASSERT_TRUE(mixer.MixAudioChannels({{0.0f, &silent}}, 0, out.data(), 1));
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(silent.last_read_end(), 0u);
  EXPECT_GT(playing.channel.last_read_end(), 0u);

  // Once written it is heard at its gain from the first frame (no ramp from silence).
  const std::vector<float> block(kFrames, 0.5f);
  silent.set_buffer(0, block.data(), kFrames);
  ASSERT_TRUE(mixer.MixAudioChannels({{0.0f, &silent}}, 0, out.data(), 1));
  for (float v : out) ASSERT_NEAR(v, 0.5f, 1e-6);
}

TEST(AudioMixerConcurrency, MixesWhileAProducerWrites) {
  std::vector<std::unique_ptr<ConstantSource>> owned;
  IAudioMixer::Sources sources;
  for (int i = 0; i < 4; ++i) {
    owned.push_back(std::make_unique<ConstantSource>(0.1f, i));
    sources.emplace_back(-3.0f, &owned.back()->channel);
  }
  constexpr unsigned kBlocks = 2000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (unsigned b = 0; b < kBlocks; ++b) {
      for (auto& source : owned) source->Write(b * kFrames, 0.1f);
    }
    done = true;
  });
  AudioMixer mixer(48000, kFrames);
  std::array<float, kFrames> out{};
  // Each sample is the sum of the sources written there so far, each at its
  // gain: 0 to 4 times 0.1 at -3 dB, and nothing in between.
  const float one = 0.1f * std::pow(10.0f, -3.0f / 20.0f);
  std::size_t mixes = 0, heard = 0, torn = 0;
  for (unsigned b = 0; mixes < 100 || !done.load(); b = (b + 1) % kBlocks) {
    mixer.MixAudioChannels(sources, b * kFrames, out.data(), 0);
    ++mixes;
    for (const float v : out) {
      // Rounds to the nearest whole number of sources, then measures the distance from that level.
      // A sample of 0.1 is 1.41 sources, rounds to 1 and misses it by 0.029, so it counts as torn.
      const float sources_heard = std::round(v / one);
      torn += sources_heard >= 0 && sources_heard <= 4 && std::abs(v - sources_heard * one) < 1e-5f ? 0 : 1;
      heard += v != 0.0f ? 1 : 0;
    }
  }
  // Join comes before the checks, and no ASSERT sits in the loop above: an early return would
  // destroy a joinable thread and terminate the process.
  producer.join();
  EXPECT_GT(mixes, 0u);
  EXPECT_GT(heard, 0u);
  EXPECT_EQ(torn, 0u);
}

TEST(AudioInterleaverTest, InterleavesAndDeinterleaves) {
  const float a[3] = {1, 2, 3};
  const float b[3] = {4, 5, 6};
  const float* channels[2] = {a, b};
  float interleaved[6] = {};
  AudioInterleaver interleaver;
  ASSERT_TRUE(interleaver.InterleaveChannels(channels, interleaved, 2, 3));
  // Sample f of channel c lands at f * 2 + c, so b[0] = 4 sits at index 1.
  EXPECT_EQ(std::vector<float>(interleaved, interleaved + 6), (std::vector<float>{1, 4, 2, 5, 3, 6}));

  float x[3], y[3];
  float* outs[2] = {x, y};
  ASSERT_TRUE(interleaver.DeinterleaveChannels(interleaved, outs, 2, 3));
  EXPECT_EQ(std::vector<float>(y, y + 3), (std::vector<float>{4, 5, 6}));

  const float* broken[2] = {a, nullptr};
  float untouched[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_FALSE(interleaver.InterleaveChannels(broken, untouched, 2, 3));
  // Channel 0 is valid and would have put 1 here, so the null pointer has to be found before any
  // sample is copied.
  EXPECT_EQ(untouched[0], 9.0f);
  EXPECT_FALSE(interleaver.InterleaveChannels(nullptr, untouched, 2, 3));
  EXPECT_FALSE(interleaver.DeinterleaveChannels(nullptr, outs, 2, 3));
  // Zero channels is a successful no-op, not an error.
  EXPECT_TRUE(interleaver.InterleaveChannels(channels, untouched, 0, 3));
}

}  // namespace audio_mixer_test
