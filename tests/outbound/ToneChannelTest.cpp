#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "common/EntityKey.h"
#include "outbound/ToneChannel.h"
#include "outbound/ToneChannelManager.h"
#include "config/EngineConfigs.h"
#include "support/CapturingLogSink.h"
#include "support/MediaClockTime.h"
#include "support/PtpClockSteps.h"
#include "support/WaitUntil.h"
#include "timing/FakePtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

using orvex::testing::CapturingLogSink;
using orvex::testing::PtpClockSteps;
using orvex::testing::WaitUntil;

constexpr std::uint32_t kToneRate = 48000;

ToneChannelConfig Tone(std::int32_t frequency, std::int32_t gain = 0, std::int32_t rate = 48000,
                       std::int32_t shape = 1) {
  ToneChannelConfig c;
  c.session_id = 5;
  c.stream_name = "tone";
  c.frequency = frequency;
  c.gain = gain;
  c.sample_rate = rate;
  c.shape = shape;
  return c;
}

struct ToneFixture : ::testing::Test {
  std::unique_ptr<orvex::FakePtpClockSource> clock;
  std::shared_ptr<AudioChannelManager> pool = std::make_shared<AudioChannelManager>(nullptr);
  std::shared_ptr<orvex::AudioTuning> tuning =
      std::make_shared<orvex::AudioTuning>(orvex::SystemConfigAudioTuning{});
  CapturingLogSink log;

  void StartClockAt(std::uint64_t index) { clock = std::make_unique<orvex::FakePtpClockSource>(orvex::testing::SteadyNsAtMediaIndex(index, kToneRate)); }

  // Moves the clock on in 1 ms steps and waits until the tone wrote each block.
  void Run(ToneChannel& tone, int ms) {
    for (int i = 0; i < ms; ++i) {
      clock->Advance(1'000'000);
      // Every block that began at or before the start of now's 48-frame block is written.
      const std::uint32_t now = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kToneRate) / 48 * 48;
      ASSERT_TRUE(WaitUntil([&] { return orvex::RtpTimestampDiff(tone.media_clock(), now) > 0; }))
          << "blocks up to " << now << " were not written";
    }
  }
};

TEST_F(ToneFixture, AmplitudeFollowsTheGain) {
  StartClockAt(1'000'000);
  struct Case { std::int32_t gain; std::uint32_t amplitude; } cases[] = {
      {0, 32767}, {-72, 8}, {6, 65378}, {40, 260277}};  // +40 is clamped to +18
  for (const auto& c : cases) {
    ToneChannel tone(Tone(1000, c.gain), 5, 0, 0, pool, tuning);
    EXPECT_NEAR(tone.amplitude(), c.amplitude, 2) << "gain " << c.gain;
  }
}

TEST_F(ToneFixture, WaveShapes) {
  StartClockAt(1'000'000);
  ToneChannel square(Tone(1000, 0, 48000, 2), 5, 0, 0, pool, tuning);
  EXPECT_EQ(square.generate_sample(0), -32767.0f);
  EXPECT_EQ(square.generate_sample(24000), -32767.0f);
  EXPECT_EQ(square.generate_sample(24001), 32767.0f);
  ToneChannel triangle(Tone(1000, 0, 48000, 3), 6, 0, 0, pool, tuning);
  EXPECT_EQ(triangle.generate_sample(0), -32767.0f);
  EXPECT_NEAR(triangle.generate_sample(24000), 32767.0f, 1.0f);
  EXPECT_NEAR(triangle.generate_sample(36000), 0.0f, 1.0f);
  ToneChannel saw(Tone(1000, 0, 48000, 4), 7, 0, 0, pool, tuning);
  EXPECT_EQ(saw.generate_sample(0), -32767.0f);
  EXPECT_NEAR(saw.generate_sample(24000), 0.0f, 1.0f);
  EXPECT_NEAR(saw.generate_sample(47999), 32767.0f, 2.0f);
  ToneChannel sine(Tone(1000, 0, 48000, 0), 8, 0, 0, pool, tuning);
  EXPECT_NEAR(sine.generate_sample(12000), 32767.0f, 0.01f);
}

TEST_F(ToneFixture, WritesEachBlockAtItsMediaClockIndex) {
  StartClockAt(4'800'000);
  ToneChannel tone(Tone(1000), 5, 0, 0, pool, tuning);
  ASSERT_TRUE(tone.started());
  ASSERT_NE(tone.audio_channel(), nullptr);
  EXPECT_EQ(tone.audio_channel()->key(), MakeEntityKey(5, kEntityTypeToneChannel));
  ASSERT_TRUE(WaitUntil([&] { return tone.media_clock() == 4'800'048u; }));
  Run(tone, 40);
  EXPECT_EQ(tone.media_clock() % 48, 0u);
  // 40 ms of a continuous 1 kHz sine, read back at the indexes it was written at.
  std::vector<float> samples(40 * 48);
  tone.audio_channel()->get_buffer(kToneRate, 4'800'000, samples.data(), samples.size(), false);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_NEAR(samples[i], std::sin(2 * std::numbers::pi * 1000.0 * i / kToneRate), 1e-5) << i;
  }
  // Only the first pass moved the media clock (from 0 to the unlocked clock).
  EXPECT_EQ(log.matching("Needed to update media clock").size(), 1u);
}

TEST_F(ToneFixture, RunsAcrossTheMediaClockWrapWithoutAJump) {
  // 60 ms before the 32-bit wrap, on the 48-frame grid (2^32 is 16 past it, so
  // the block that crosses the wrap ends at 32 and the blocks run on from there).
  const std::uint64_t start = (1ull << 32) - 16 - 48 * 60;
  StartClockAt(start);
  ToneChannel tone(Tone(1000), 5, 0, 0, pool, tuning);
  ASSERT_TRUE(WaitUntil([&] { return tone.media_clock() == static_cast<std::uint32_t>(start + 48); }));
  const std::size_t warnings = log.matching("Needed to update media clock").size();
  Run(tone, 120);
  std::vector<float> samples(160 * 48);
  tone.audio_channel()->get_buffer(kToneRate, static_cast<std::uint32_t>(start), samples.data(), samples.size(), false);
  for (std::size_t i = 0; i < 120 * 48; ++i) {
    ASSERT_NEAR(samples[i], std::sin(2 * std::numbers::pi * 1000.0 * i / kToneRate), 1e-5) << i;
  }
  EXPECT_EQ(log.matching("Needed to update media clock").size(), warnings);
}

// Steps of the clock (PtpWorker::ApplyCorrection) beyond the threshold move
// the tone to the clock, forward and back.
TEST_F(ToneFixture, ClockStepsResyncInBothDirections) {
  tuning->resyncThreshold.store(std::chrono::milliseconds(0));  // threshold = two blocks
  StartClockAt(9'600'000);
  PtpClockSteps steps;
  ToneChannel tone(Tone(1000), 5, 0, 0, pool, tuning);
  ASSERT_TRUE(WaitUntil([&] { return tone.media_clock() == 9'600'048u; }));
  steps.Step(-500'000'000);
  ASSERT_TRUE(WaitUntil([&] { return log.any("off by: 499 packets."); }));
  const std::uint32_t after = 9'600'000 + 24'000 + 48;
  ASSERT_TRUE(WaitUntil([&] { return tone.media_clock() == after; }));
  // A step back: the generator is ahead, and moves back to the clock.
  steps.Step(250'000'000);
  ASSERT_TRUE(WaitUntil([&] { return log.any("off by: -251 packets."); }));
  ASSERT_TRUE(WaitUntil([&] { return tone.media_clock() == after - 12'000; }));
  EXPECT_EQ(tone.late_passes(), 0u);
  // Within the threshold nothing is logged: 20 ms at 48 kHz is 960 frames.
  tuning->resyncThreshold.store(std::chrono::milliseconds(20));
  const std::size_t warnings = log.matching("Needed to update media clock").size();
  Run(tone, 3);
  EXPECT_EQ(log.matching("Needed to update media clock").size(), warnings);
}

// A generator thread that wakes late while the clock keeps its pace (the
// fake steady clock moving on at once is what such a thread sees when it
// runs again) writes every block it owes back to back, up to 200 ms: the
// tone keeps its phase and its sample count. A longer stall, and a step of
// the clock just past the threshold, move it to the clock.
TEST_F(ToneFixture, ALateWakeCatchesUpWithoutASkipWhileAClockStepResyncs) {
  tuning->resyncThreshold.store(std::chrono::milliseconds(20));
  StartClockAt(4'800'000);
  PtpClockSteps steps;
  // 441 Hz: no whole number of cycles in a whole number of blocks skipped.
  ToneChannel tone(Tone(441), 5, 0, 0, pool, tuning);
  ASSERT_TRUE(WaitUntil([&] { return tone.media_clock() == 4'800'048u; }));
  const std::uint64_t blocks = tone.blocks_written();
  const std::uint64_t resyncs = tone.resyncs();
  const std::size_t warnings = log.matching("Needed to update media clock").size();
  std::uint32_t written_ms = 1;
  for (std::uint32_t late_ms : {25u, 60u, 190u}) {
    clock->Advance(std::int64_t{late_ms} * 1'000'000);
    written_ms += late_ms;
    ASSERT_TRUE(WaitUntil([&] { return tone.media_clock() == 4'800'000u + written_ms * 48; },
                          std::chrono::seconds(20)))
        << "after waking " << late_ms << " ms late the media clock is " << tone.media_clock();
  }
  EXPECT_EQ(tone.late_passes(), 3u);
  EXPECT_EQ(tone.resyncs(), resyncs);
  EXPECT_EQ(tone.blocks_written() - blocks, written_ms - 1u);
  EXPECT_EQ(log.matching("Needed to update media clock").size(), warnings);
  EXPECT_TRUE(log.any("the generator thread ran late, not the clock: writing the 60 blocks it owed back to back"));
  // Every sample of the 276 ms, at the index it was due at, in phase.
  std::vector<float> samples(std::size_t{written_ms} * 48);
  tone.audio_channel()->get_buffer(kToneRate, 4'800'000, samples.data(), samples.size(), false);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_NEAR(samples[i], std::sin(2 * std::numbers::pi * 441.0 * i / kToneRate), 1e-5) << i;
  }

  // 300 ms is more than a catch-up reaches: the tone moves to the clock.
  clock->Advance(300'000'000);
  written_ms += 300;
  ASSERT_TRUE(WaitUntil([&] { return log.any("off by: 299 packets."); }, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitUntil([&] { return tone.media_clock() == 4'800'000u + written_ms * 48; }, std::chrono::seconds(20)));
  // The clock steps 25 ms: as elapsed time that would be caught up; as a step it is a resync.
  steps.Step(-25'000'000);
  written_ms += 25;
  ASSERT_TRUE(WaitUntil([&] { return log.any("off by: 24 packets."); }, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitUntil([&] { return tone.media_clock() == 4'800'000u + written_ms * 48; }, std::chrono::seconds(20)));
  EXPECT_EQ(tone.resyncs(), resyncs + 2);
  EXPECT_EQ(tone.late_passes(), 3u);
}

TEST_F(ToneFixture, AfterThePauseForTenResyncsInARowTheToneRecovers) {
  StartClockAt(4'800'000);
  PtpClockSteps steps;
  ToneChannel tone(Tone(1000), 5, 0, 0, pool, tuning);
  ASSERT_TRUE(WaitUntil([&] { return tone.media_clock() == 4'800'048u; }));
  // A clock that steps 30 ms at every look: every pass is a resync.
  std::atomic<bool> jumping{true};
  std::thread jumper([&] {
    while (jumping.load()) {
      steps.Step(-30'000'000);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  const bool paused = WaitUntil([&] { return log.any("pausing for 1 second"); });
  jumping = false;
  jumper.join();
  ASSERT_TRUE(paused);
  // The second of the pause passes on the clock too; waking a second behind
  // must not pause the tone again.
  clock->Advance(1'000'000'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Run(tone, 20);
  EXPECT_EQ(log.matching("pausing for 1 second").size(), 1u);
}

TEST_F(ToneFixture, SleepsUntilTheNextBlockInsteadOfPolling) {
  StartClockAt(4'800'000);
  ToneChannel tone(Tone(1000), 5, 0, 0, pool, tuning);
  ASSERT_TRUE(tone.started());
  const std::uint64_t before = tone.wakeups();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // At most one wake-up per millisecond (a 100 us poll would give about 1000).
  EXPECT_LE(tone.wakeups() - before, 110u);
}

TEST_F(ToneFixture, StopClearsTheChannelAndStopsOnce) {
  StartClockAt(4'800'000);
  ToneChannel tone(Tone(1000), 5, 0, 0, pool, tuning);
  ASSERT_TRUE(WaitUntil([&] { return tone.media_clock() == 4'800'048u; }));
  EXPECT_TRUE(tone.Stop());
  EXPECT_TRUE(tone.finished());
  std::vector<float> samples(48, 1.0f);
  tone.audio_channel()->get_buffer(kToneRate, 4'800'000, samples.data(), samples.size(), false);
  for (float s : samples) EXPECT_EQ(s, 0.0f);
  EXPECT_FALSE(tone.Stop());
  EXPECT_TRUE(log.any("Tone channel already stopped"));
}

TEST_F(ToneFixture, ManagerRefusals) {
  StartClockAt(4'800'000);
  auto settings = orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                 orvex::WebPanelConfigData::defaults(),
                                                 orvex::IntrameshConfigData::defaults());
  ASSERT_TRUE(settings);
  ToneChannelManager manager(*settings, nullptr, pool);
  // Every refusal says why, for the API's answer.
  std::string why;
  EXPECT_FALSE(manager.AddToneChannel(Tone(1000), 1, &why));
  EXPECT_EQ(why, "the tone generators are not running (the audio system is stopped or restarting)");
  EXPECT_TRUE(log.any("calling ToneChannelManager::AddToneChannel() before enabling the manager"));
  EXPECT_TRUE(manager.enable(1000, 20));
  EXPECT_FALSE(manager.enable(1, 1));
  EXPECT_TRUE(log.any("ToneChannelManager already enabled"));

  struct Case { ToneChannelConfig config; const char* line; const char* why; } cases[] = {
      {Tone(1000, 0, 7999), "Tone channel 1: sample rate 7999 Hz is outside 8000-384000",
       "sample rate 7999 Hz is outside 8000-384000"},
      {Tone(1000, 0, 384001), "Tone channel 1: sample rate 384001 Hz is outside 8000-384000",
       "sample rate 384001 Hz is outside 8000-384000"},
      {Tone(0), "ToneChannel 1: frequency 0 Hz is not above 0", "frequency 0 Hz is not above 0"},
      {Tone(-5), "Failed to start tone channel with session_id: 1", "frequency -5 Hz is not above 0"},
      // Above half the rate, as AddToneChannels refuses it: a configuration's tone comes here directly.
      {Tone(8000, 0, 8000), "ToneChannel 1: frequency 8000 Hz is above half the sample rate of 8000 Hz",
       "frequency 8000 Hz is above half the sample rate of 8000 Hz"},
      // At half the rate a sine would be all zeros and a square wave a constant level.
      {Tone(4000, 0, 8000), "ToneChannel 1: frequency 4000 Hz is half the sample rate of 8000 Hz",
       "frequency 4000 Hz is half the sample rate of 8000 Hz, where no tone can be made (a sine would be silent, a "
       "square wave a constant level)"},
      // Shapes the API refuses, as a stored or applied tone brings them: 258
      // would play as its low byte (a square wave), 5 and -1 as a sine.
      {Tone(1000, 0, 48000, 258), "Tone channel 1: shape 258 is not a known ToneShape value",
       "shape 258 is not a known ToneShape value"},
      {Tone(1000, 0, 48000, 5), "Tone channel 1: shape 5 is not a known ToneShape value",
       "shape 5 is not a known ToneShape value"},
      {Tone(1000, 0, 48000, -1), "Tone channel 1: shape -1 is not a known ToneShape value",
       "shape -1 is not a known ToneShape value"},
  };
  for (const auto& c : cases) {
    why.clear();
    EXPECT_FALSE(manager.AddToneChannel(c.config, 1, &why)) << c.line;
    EXPECT_TRUE(log.any(c.line)) << c.line;
    EXPECT_EQ(why, c.why);
  }
  EXPECT_TRUE(manager.GetToneChannels().empty());
  EXPECT_EQ(pool->GetUsedRemoteChannelCount(), 0u);

  EXPECT_TRUE(manager.AddToneChannel(Tone(3999, 0, 8000), 1));  // just below half the rate: allowed
  auto first = manager.GetToneChannel(1);
  EXPECT_FALSE(manager.AddToneChannel(Tone(440), 1, &why));
  EXPECT_EQ(why, "a tone with session id 1 exists already");
  EXPECT_TRUE(log.any("Tone channel with session_id 1 already exists"));
  EXPECT_EQ(manager.GetToneChannel(1), first);
  first.reset();

  EXPECT_TRUE(manager.StopToneChannel(1));
  EXPECT_TRUE(manager.StopToneChannel(1));  // stopping twice is still true for the manager
  EXPECT_TRUE(log.any("Tone channel already stopped"));
  EXPECT_EQ(pool->GetUsedRemoteChannelCount(), 1u);  // a stopped tone keeps its channel
  EXPECT_TRUE(manager.RemoveToneChannel(1));
  EXPECT_FALSE(manager.RemoveToneChannel(1));
  EXPECT_TRUE(log.any("Tone channel with session_id 1 not found"));
  EXPECT_EQ(pool->GetUsedRemoteChannelCount(), 0u);

  EXPECT_TRUE(manager.AddToneChannel(Tone(440), 2));
  EXPECT_TRUE(manager.AddToneChannel(Tone(880), 3));
  EXPECT_TRUE(manager.TeardownAllToneChannels());
  EXPECT_TRUE(manager.GetToneChannels().empty());
  EXPECT_EQ(pool->GetUsedRemoteChannelCount(), 0u);
}

// A tone taken out while someone else still holds it (a listing being
// answered) gives its channel back at once: a tone of the same id added
// meanwhile is then the only channel of its key, and the old tone's end
// releases nothing more (its late release dropped the new tone's routes).
TEST_F(ToneFixture, AToneTakenOutWhileStillHeldFreesItsChannelAtOnce) {
  StartClockAt(4'800'000);
  auto settings = orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                 orvex::WebPanelConfigData::defaults(),
                                                 orvex::IntrameshConfigData::defaults());
  ASSERT_TRUE(settings);
  ToneChannelManager manager(*settings, nullptr, pool);
  ASSERT_TRUE(manager.enable(1000, 20));
  const EntityKey key = MakeEntityKey(7, kEntityTypeToneChannel);
  std::atomic<int> released{0};
  const std::uint64_t listener = pool->RegisterReleaseListener([&](const AudioChannel& channel) {
    if (channel.key() == key) released.fetch_add(1);
  });
  const auto count_of_key = [&] {
    int n = 0;
    for (const auto& [at, channel] : pool->GetEnabledChannels()) n += at.key == key ? 1 : 0;
    return n;
  };
  struct Case { const char* how; bool teardown; } cases[] = {{"removed", false}, {"torn down", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    released = 0;
    ASSERT_TRUE(manager.AddToneChannel(Tone(1000), 7));
    std::shared_ptr<ToneChannel> held = manager.GetToneChannel(7);
    ASSERT_NE(held, nullptr);
    if (c.teardown) EXPECT_TRUE(manager.TeardownAllToneChannels());
    else EXPECT_TRUE(manager.RemoveToneChannel(7));
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(count_of_key(), 0);
    EXPECT_FALSE(held->started());
    ASSERT_TRUE(manager.AddToneChannel(Tone(440), 7));
    const std::shared_ptr<ToneChannel> successor = manager.GetToneChannel(7);
    EXPECT_EQ(count_of_key(), 1);
    held.reset();  // the old tone ends now
    EXPECT_EQ(released.load(), 1);
    AudioChannel* found = nullptr;
    ASSERT_TRUE(pool->FindRemoteChannel(AudioChannelKey{key, 0}, &found));
    EXPECT_EQ(found, successor->audio_channel());
    EXPECT_TRUE(successor->started());
    EXPECT_TRUE(manager.RemoveToneChannel(7));
  }
  pool->UnregisterReleaseListener(listener);
  EXPECT_EQ(pool->GetUsedRemoteChannelCount(), 0u);
}

}  // namespace
