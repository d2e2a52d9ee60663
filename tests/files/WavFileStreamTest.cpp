// The audio-file player and its manager on injected PTP time: block sizes and
// channel packet times per rate, what lands in the channels, seeking, pause
// and resume, two callers stopping at once, the time limit, scheduled starts,
// repeat of a short file, and the manager's refusals (before enable, channel count, channel shortage).

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "common/EntityKey.h"
#include "files/WavBytes.h"
#include "files/WavFileStream.h"
#include "files/WavFileStreamManager.h"
#include "config/AudioTuning.h"
#include "config/EngineConfigs.h"
#include "support/CapturingLogSink.h"
#include "support/MediaClockTime.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "timing/FakePtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

using orvex::testing::CapturingLogSink;
using orvex::testing::TempFolder;
using orvex::testing::WaitUntil;
using orvex::testing::WavBytes;

struct WavPlayerFixture : ::testing::Test {
  TempFolder folder;
  CapturingLogSink log;
  std::unique_ptr<orvex::FakePtpClockSource> clock;
  std::shared_ptr<AudioChannelManager> pool = std::make_shared<AudioChannelManager>(nullptr);
  std::shared_ptr<orvex::AudioTuning> tuning = std::make_shared<orvex::AudioTuning>(orvex::SystemConfigAudioTuning{});

  void SetUp() override {
    tuning->playoutDelay.store(std::chrono::milliseconds(0));
    StartClockAt(4'800'000);
  }
  void StartClockAt(std::uint64_t index, std::uint32_t rate = 48000) {
    clock.reset();
    clock = std::make_unique<orvex::FakePtpClockSource>(orvex::testing::SteadyNsAtMediaIndex(index, rate));
  }
  // A 16-bit PCM file of the given interleaved samples.
  std::string File(const std::string& name, std::uint16_t channels, std::uint32_t rate,
                   const std::vector<std::int16_t>& samples) {
    const std::string path = folder.file(name);
    orvex::testing::WriteWholeFile(path, WavBytes().Header().Fmt(1, channels, rate, 16).Data16(samples).bytes());
    return path;
  }
  AudioFilesConfig Record(const std::string& path, std::uint32_t id = 3) {
    AudioFilesConfig c;
    c.session_id = id;
    c.file_location = path;
    return c;
  }
  // Moves the clock on 1 ms at a time; after each step waits until the player
  // wrote every block up to the present (or ended).
  void Run(WavFileStream& player, int ms) {
    for (int i = 0; i < ms; ++i) {
      clock->Advance(1'000'000);
      const std::uint32_t now =
          orvex::MediaClockIndex(PtpWorker::GetPtpTime(), player.sample_rate()) / player.block_frames() *
          player.block_frames();
      ASSERT_TRUE(WaitUntil([&] {
        return !player.playing() || player.paused() || orvex::RtpTimestampDiff(player.media_clock(), now) > 0;
      })) << "step " << i;
    }
  }
  std::vector<float> Read(const WavFileStream& player, std::size_t channel, std::uint32_t at, std::size_t n) {
    std::vector<float> out(n);
    player.audio_channels().at(channel)->get_buffer(player.sample_rate(), at, out.data(), n, false);
    return out;
  }
};

TEST_F(WavPlayerFixture, BlockSizeAndPacketTimeFollowTheRate) {
  struct Case { std::uint32_t rate, frames, packet_time, channel_frames; } cases[] = {
      {48000, 48, 3, 48}, {96000, 96, 3, 96}, {44100, 441, 5, 441}, {22050, 441, 6, 441}, {11025, 441, 7, 441}};
  for (const auto& c : cases) {
    WavFileStream player(Record(File("r.wav", 1, c.rate, std::vector<std::int16_t>(100))), pool, tuning);
    ASSERT_TRUE(player.loaded()) << c.rate;
    EXPECT_EQ(player.block_frames(), c.frames) << c.rate;
    EXPECT_EQ(player.packet_time(), c.packet_time) << c.rate;
    ASSERT_EQ(player.audio_channels().size(), 1u);
    EXPECT_EQ(player.audio_channels()[0]->frames_per_block(), c.channel_frames) << c.rate;
    EXPECT_EQ(player.audio_channels()[0]->key(), MakeEntityKey(3, kEntityTypeAudioFileChannel));
  }
}

TEST_F(WavPlayerFixture, PlaysEachFrameIntoItsChannelAtTheMediaClock) {
  // Stereo: left counts up, right is half scale.
  std::vector<std::int16_t> samples;
  for (int i = 0; i < 480; ++i) {
    samples.push_back(static_cast<std::int16_t>(i * 16));
    samples.push_back(16384);
  }
  AudioFilesConfig record = Record(File("s.wav", 2, 48000, samples));
  record.auto_play = true;
  WavFileStream player(record, pool, tuning);
  ASSERT_TRUE(player.playing());
  ASSERT_TRUE(WaitUntil([&] { return player.media_clock() == 4'800'048u; }));
  Run(player, 8);
  const auto left = Read(player, 0, 4'800'000, 432);
  const auto right = Read(player, 1, 4'800'000, 432);
  for (int i = 0; i < 432; ++i) {
    ASSERT_EQ(left[i], static_cast<float>(i * 16) / 32768.0f) << i;
    ASSERT_EQ(right[i], 0.5f) << i;
  }
  // Played to the end without repeat: idle, at the end.
  Run(player, 4);
  ASSERT_TRUE(WaitUntil([&] { return !player.playing(); }));
  EXPECT_EQ(player.GetCurrentPosition(), 480u);
  EXPECT_TRUE(log.any("WAV/BWF file stream reached the end of "));
  EXPECT_FALSE(player.Stop());
  EXPECT_EQ(player.GetCurrentPosition(), 480u);
  // A new start begins again at the first frame.
  ASSERT_TRUE(player.Start());
  EXPECT_LT(player.GetCurrentPosition(), 480u);
}

TEST_F(WavPlayerFixture, GainAndTheEighteenDecibelCap) {
  AudioFilesConfig record = Record(File("g.wav", 1, 48000, std::vector<std::int16_t>(4800, 1024)));
  record.gain = -6;
  record.auto_play = true;
  WavFileStream player(record, pool, tuning);
  ASSERT_TRUE(WaitUntil([&] { return player.media_clock() == 4'800'048u; }));
  Run(player, 2);
  EXPECT_NEAR(Read(player, 0, 4'800'000, 1)[0], 1024.0f / 32768 * std::pow(10.0f, -6.0f / 20), 1e-6);
  player.SetGain(40);  // held to +18 dB, as the stored configuration keeps it
  EXPECT_EQ(player.GetGain(), 18.0f);
  const std::uint32_t next = player.media_clock();
  Run(player, 2);
  EXPECT_NEAR(Read(player, 0, next, 1)[0], 1024.0f / 32768 * std::pow(10.0f, 18.0f / 20), 1e-5);
}

TEST_F(WavPlayerFixture, SeekingPauseResumeAndStop) {
  WavFileStream player(Record(File("k.wav", 1, 48000, std::vector<std::int16_t>(1000))), pool, tuning);
  ASSERT_TRUE(player.loaded());
  EXPECT_FALSE(player.Stop());
  EXPECT_FALSE(player.Pause());
  EXPECT_FALSE(player.Resume());
  EXPECT_TRUE(player.SeekToPercentage(50));
  EXPECT_EQ(player.GetCurrentPosition(), 500u);
  EXPECT_FALSE(player.SeekToPercentage(100));
  EXPECT_TRUE(log.any("Seek position exceeds file length"));
  EXPECT_FALSE(player.SeekToPercentage(-1));
  // Not a number is refused and leaves the player where it was.
  EXPECT_FALSE(player.SeekToPercentage(std::nanf("")));
  EXPECT_EQ(player.GetCurrentPosition(), 500u);
  EXPECT_TRUE(player.SeekToPercentage(0));
  EXPECT_EQ(player.GetCurrentPosition(), 0u);
  EXPECT_TRUE(player.SeekToPosition(999));
  EXPECT_FALSE(player.SeekToPosition(1000));
  // 89478486 ms is 4294967328 frames at 48 kHz, 32 once cut to 32 bits.
  EXPECT_FALSE(player.SeekToTime(89'478'486));
  EXPECT_EQ(player.GetCurrentPosition(), 999u);
  EXPECT_TRUE(player.SeekToTime(10));  // 480 frames
  EXPECT_EQ(player.GetCurrentPosition(), 480u);
  EXPECT_EQ(player.GetCurrentTimeMs(), 10);
  EXPECT_EQ(player.GetTotalDurationMs(), 20);  // 1000 frames at 48 kHz, truncated
  EXPECT_FLOAT_EQ(player.GetPercentageComplete(), 48.0f);

  ASSERT_TRUE(player.Start());
  EXPECT_FALSE(player.Start());
  EXPECT_FALSE(player.Resume());
  // The block that holds the present is played first; the clock stands still
  // after it, so no other block is due until the test moves it.
  ASSERT_TRUE(WaitUntil([&] { return player.media_clock() == 4'800'048u; }));
  EXPECT_EQ(player.GetCurrentPosition(), 528u);
  ASSERT_TRUE(player.Pause());
  EXPECT_TRUE(player.paused());
  // A seek while paused is kept by the resume.
  EXPECT_TRUE(player.SeekToPosition(100));
  ASSERT_TRUE(player.Resume());
  EXPECT_EQ(player.GetCurrentPosition(), 100u);
  ASSERT_TRUE(player.Stop());
  EXPECT_FALSE(player.playing());
  EXPECT_EQ(player.GetCurrentPosition(), 0u);
}

// Two clients stopping one player at once (the manager's stop runs outside its
// lock): one stop joins the playback thread and succeeds, the other finds the
// player idle. Joined twice, the thread threw out of the stop and ended the
// engine.
TEST_F(WavPlayerFixture, TwoStopsAtOnceJoinThePlaybackThreadOnce) {
  WavFileStream player(Record(File("t.wav", 1, 48000, std::vector<std::int16_t>(48000))), pool, tuning);
  ASSERT_TRUE(player.loaded());
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(player.Start()) << round;
    std::atomic<int> ready{0};
    std::atomic<int> stopped{0};
    auto stop = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      stopped.fetch_add(player.Stop() ? 1 : 0);
    };
    std::thread a(stop);
    std::thread b(stop);
    a.join();
    b.join();
    ASSERT_EQ(stopped.load(), 1) << round;
    ASSERT_FALSE(player.playing()) << round;
  }
}

TEST_F(WavPlayerFixture, TheTimeLimitCountsPausedTime) {
  AudioFilesConfig record = Record(File("d.wav", 1, 48000, std::vector<std::int16_t>(48000 * 5)));
  record.duration = 2000;
  record.auto_play = true;
  WavFileStream player(record, pool, tuning);
  ASSERT_TRUE(player.playing());
  Run(player, 500);
  ASSERT_TRUE(player.Pause());
  clock->Advance(1'499'000'000);
  EXPECT_TRUE(WaitUntil([&] { return player.playing(); }));
  clock->Advance(2'000'000);
  ASSERT_TRUE(WaitUntil([&] { return !player.playing(); }));
  EXPECT_TRUE(log.any("WAV/BWF file stream playback duration exceeded, stopping"));
  // Ended during its pause: idle, not paused, and nothing to resume.
  EXPECT_FALSE(player.paused());
  EXPECT_FALSE(player.Resume());
}

TEST_F(WavPlayerFixture, AScheduledStartWaitsForItsPtpTime) {
  const std::uint64_t now_ns = static_cast<std::uint64_t>(PtpWorker::GetPtpTime().seconds) * 1'000'000'000ull +
                               PtpWorker::GetPtpTime().nanoseconds;
  AudioFilesConfig record = Record(File("t.wav", 1, 48000, std::vector<std::int16_t>(48000, 8192)));
  record.start_time = now_ns + 5'000'000'000ull;
  WavFileStream player(record, pool, tuning);
  ASSERT_TRUE(player.playing());
  ASSERT_TRUE(WaitUntil([&] { return log.any("Waiting for scheduled start time: "); }));
  // A stop during the wait cancels it: the next start plays at once.
  ASSERT_TRUE(player.Stop());
  EXPECT_TRUE(log.any("Cancelled while waiting for scheduled start time"));
  ASSERT_TRUE(player.Start());
  Run(player, 3);
  EXPECT_GT(player.GetCurrentPosition(), 0u);
  ASSERT_TRUE(player.Stop());
  // Scheduled again for the same time, it waits for it.
  ASSERT_TRUE(player.startAt(record.start_time));
  clock->Advance(4'999'000'000);
  Run(player, 0);
  EXPECT_EQ(player.GetCurrentPosition(), 0u);
  clock->Advance(1'000'000);
  ASSERT_TRUE(WaitUntil([&] { return log.any("Scheduled start time reached, beginning playback"); }));
  ASSERT_TRUE(WaitUntil([&] { return player.GetCurrentPosition() > 0; }));
  // The first block written is the one that holds the start time.
  const std::uint32_t start_index = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000) / 48 * 48;
  Run(player, 3);
  EXPECT_EQ(Read(player, 0, start_index, 1)[0], 0.25f);
  EXPECT_EQ(Read(player, 0, start_index - 48, 1)[0], 0.0f);
}

TEST_F(WavPlayerFixture, AShortFileRepeatsBlockAfterBlockPaddedWithSilence) {
  AudioFilesConfig record = Record(File("p.wav", 1, 48000, {8192, 8192, 8192}));
  record.repeat = true;
  record.auto_play = true;
  WavFileStream player(record, pool, tuning);
  ASSERT_TRUE(WaitUntil([&] { return player.media_clock() == 4'800'048u; }));
  Run(player, 5);
  const auto out = Read(player, 0, 4'800'000, 48 * 5);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i % 48 < 3 ? 0.25f : 0.0f) << i;
  EXPECT_TRUE(player.playing());
  // The repetition is logged, but not once per block.
  EXPECT_EQ(log.matching("WAV/BWF file stream repeating: ").size(), 1u);
}

// ---------------------------------------------------------------- manager

struct WavManagerFixture : WavPlayerFixture {
  orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(
      orvex::SystemConfigData::defaults(), orvex::WebPanelConfigData::defaults(), orvex::IntrameshConfigData::defaults());
  WavFileStreamManager manager{settings, nullptr, pool};
};

TEST_F(WavManagerFixture, RefusalsLeaveNothingBehind) {
  const std::string mono = File("m.wav", 1, 48000, std::vector<std::int16_t>(480));
  EXPECT_FALSE(manager.AddWavFileStream(Record(mono)));
  EXPECT_TRUE(log.any("calling WavFileStreamManager::AddWavFileStream() before enabling the manager"));
  ASSERT_TRUE(manager.enable(4, 20));
  EXPECT_FALSE(manager.enable(4, 20));

  // An unreadable file, then the same id with a readable one.
  EXPECT_FALSE(manager.AddWavFileStream(Record(folder.file("missing.wav"))));
  EXPECT_TRUE(log.any("Failed to load WAV file: "));
  AudioFilesConfig two = Record(mono);
  two.channel_count = 2;
  EXPECT_FALSE(manager.AddWavFileStream(two));
  EXPECT_TRUE(log.any("Channel count mismatch for WAV file: " + mono + " - expected: 2, actual: 1"));
  AudioChannel* probe = nullptr;
  EXPECT_FALSE(pool->FindRemoteChannel(MakeEntityKey(3, kEntityTypeAudioFileChannel), 0, &probe));
  two.channel_count = 0;
  ASSERT_TRUE(manager.AddWavFileStream(two));
  EXPECT_FALSE(manager.AddWavFileStream(two));
  EXPECT_TRUE(log.any("WAV file stream with session id 3 already exists"));

  // Three channels free: a four-channel file is refused and frees what it claimed.
  std::vector<AudioChannel*> taken;
  while (AudioChannel* c = pool->ClaimChannel(MakeEntityKey(static_cast<std::uint32_t>(taken.size() + 100),
                                                            kEntityTypeInboundChannel),
                                              0, 48000, 4, 3, 0)) {
    taken.push_back(c);
  }
  for (int i = 0; i < 3; ++i) {
    taken.back()->disable();
    taken.pop_back();
  }
  EXPECT_FALSE(manager.AddWavFileStream(Record(File("q.wav", 4, 48000, std::vector<std::int16_t>(48 * 4)), 4)));
  EXPECT_TRUE(log.any("No free audio channels for WAV file: "));
  int free = 0;
  while (AudioChannel* c = pool->ClaimChannel(MakeEntityKey(900 + free, kEntityTypeInboundChannel), 0, 48000, 4, 3, 0)) {
    (void)c;
    ++free;
  }
  EXPECT_EQ(free, 3);
}

TEST_F(WavManagerFixture, ControlCallsByIdAndTeardown) {
  ASSERT_TRUE(manager.TeardownAllWavFileStreams());
  EXPECT_TRUE(log.any("All WAV file streams have been stopped"));
  ASSERT_TRUE(manager.enable(4, 20));
  ASSERT_TRUE(manager.AddWavFileStream(Record(File("c.wav", 1, 48000, std::vector<std::int16_t>(48000)), 5)));
  EXPECT_TRUE(manager.StopWavFileStream(5));  // idle: still true
  EXPECT_FALSE(manager.PauseWavFileStream(5));
  EXPECT_FALSE(manager.PlayWavFileStream(6));
  EXPECT_TRUE(log.any("WAV file stream with session id 6 not found for play"));
  ASSERT_TRUE(manager.PlayWavFileStream(5));
  ASSERT_TRUE(manager.PauseWavFileStream(5));
  ASSERT_TRUE(manager.ResumeWavFileStream(5));
  ASSERT_TRUE(manager.SetWavFileStreamGain(5, -3));
  EXPECT_EQ(manager.GetWavFileStream(5)->GetGain(), -3.0f);
  EXPECT_EQ(manager.GetWavFileStreams().size(), 1u);
  EXPECT_FALSE(manager.RemoveWavFileStream(7));
  ASSERT_TRUE(manager.RemoveWavFileStream(5));
  EXPECT_EQ(manager.GetWavFileStream(5), nullptr);
  AudioChannel* gone = nullptr;
  EXPECT_FALSE(pool->FindRemoteChannel(MakeEntityKey(5, kEntityTypeAudioFileChannel), 0, &gone));
  ASSERT_TRUE(manager.AddWavFileStream(Record(File("c.wav", 1, 48000, std::vector<std::int16_t>(48000)), 8)));
  ASSERT_TRUE(manager.PlayWavFileStream(8));
  ASSERT_TRUE(manager.TeardownAllWavFileStreams());
  EXPECT_TRUE(manager.GetWavFileStreams().empty());
}

}  // namespace
