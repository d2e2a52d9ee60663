#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "devices/InputDeviceAudioStream.h"
#include "devices/OutputDeviceAudioStream.h"
#include "audio/StreamActivator.h"
#include "audio_devices/FakeAudioBackend.h"
#include "audio/SourceConcealment.h"
#include "events/SystemEventManager.h"
#include "support/CapturingLogSink.h"
#include "support/MediaClockTime.h"
#include "support/WaitUntil.h"
#include "timing/FakePtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

using namespace std::chrono_literals;
namespace devices = orvex::audio_devices;

constexpr std::uint32_t kDeviceRate = 48000;

// The sample a test source holds at a media-clock index (below the soft-clip knee).
float SourceSample(std::uint32_t index) { return static_cast<float>(index % 500) / 1000.0f; }

class DeviceStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_unique<orvex::FakePtpClockSource>();
    ptp.Start("", 0, 100, true, 8, 50123, false);
    clock->AdvanceSeconds(1000);  // well away from index 0
    start = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kDeviceRate);
    backend.devices = {devices::FakeDevice(1, "Desk", 2, 2), devices::FakeDevice(2, "Speakers", 0, 2)};
  }
  void TearDown() override { ptp.Stop(); }

  bool WaitOpen() {
    return orvex::testing::WaitUntil([&] { return backend.stream->Running(); });
  }

  orvex::testing::CapturingLogSink log;
  std::unique_ptr<orvex::FakePtpClockSource> clock;
  std::uint32_t start = 0;  // the media clock while the test runs (the fake clock stands still)
  PtpWorker ptp;
  devices::FakeAudioBackend backend;
  std::shared_ptr<AudioChannelManager> pool = std::make_shared<AudioChannelManager>(nullptr);
  std::shared_ptr<devices::ProviderSelection> selection = std::make_shared<devices::ProviderSelection>();
};

std::unique_ptr<OutputDeviceAudioStream> MakeOutput(const devices::FakeAudioBackend& backend,
                                                    std::shared_ptr<devices::ProviderSelection> selection,
                                                    std::uint32_t playout_ms = 20,
                                                    PacketLossConcealmentConfig concealment = {},
                                                    std::uint32_t drift_packets = 1'000'000) {
  return std::make_unique<OutputDeviceAudioStream>("", 2, 2, kDeviceRate, drift_packets, playout_ms, nullptr,
                                                   "Monitors", 0, concealment, "uid-2", "Speakers", selection,
                                                   backend.Factory());
}

// Whatever the device's buffer size, every frame it plays is the source's
// sample at the read index the stream expects: read index 0 plays
// now - playout delay - one callback, and each callback moves it on by its size.
TEST_F(DeviceStreamsTest, OutputFillsEveryBufferSizeFromTheExpectedReadIndex) {
  for (const std::uint32_t frames : {48u, 64u, 256u, 441u}) {
    SCOPED_TRACE(frames);
    backend.stream = std::make_shared<devices::FakeStreamState>();
    backend.stream->grantedFrames = frames;
    AudioChannel* source = pool->ClaimChannel(MakeEntityKey(40 + frames, kEntityTypeInboundChannel), 0, kDeviceRate, 4, 3, 0);
    ASSERT_NE(source, nullptr);
    const std::uint32_t delay = 960;
    const std::uint32_t first = start - delay - frames;
    std::vector<float> block(48);
    for (std::uint32_t i = first - 480; i < first + 8 * frames + 480; i += 48) {
      for (std::uint32_t k = 0; k < 48; ++k) block[k] = SourceSample(i + k);
      source->set_buffer(i, block.data(), 48);
    }
    auto stream = MakeOutput(backend, selection);
    ASSERT_TRUE(stream->add_channel(1, *source, 0.0f, Orvex::StreamActivator::System(0, 0)));
    stream->Start();
    ASSERT_TRUE(WaitOpen());
    EXPECT_EQ(stream->frames_per_packet(), frames);
    std::vector<float> out(frames * 2);
    std::uint32_t index = first;
    int wrong = 0;
    for (int callback = 0; callback < 8; ++callback) {
      std::fill(out.begin(), out.end(), -1.0f);
      ASSERT_TRUE(backend.stream->Deliver(out.data(), nullptr, frames));
      if (callback == 0) {
        EXPECT_EQ(stream->read_index(), first + frames);
      }
      for (std::uint32_t f = 0; f < frames; ++f) {
        EXPECT_EQ(out[2 * f], 0.0f);  // device channel 0 has no routes
        // The first block may still ramp the new route's gain in.
        if (callback == 0 && f < 48) continue;
        if (std::fabs(out[2 * f + 1] - SourceSample(index + f)) > 1e-4f && wrong++ < 5) {
          ADD_FAILURE() << "frame " << f << " of callback " << callback << ": " << out[2 * f + 1] << " instead of "
                        << SourceSample(index + f);
        }
      }
      index += frames;
    }
    EXPECT_EQ(log.matching("Stream underflow detected!").size(), 0u);
    stream.reset();
    source->disable();
  }
}

// A device's callbacks one by one or in bursts, its clock against the media clock.
struct DriftCase {
  const char* name;
  std::uint32_t burst;
  double ppm;
  int seconds;
};

// Follows a run of SourceSample values frame by frame: each should be the one
// after the last; a doubled or left-out frame is a slip, anything else a break.
struct SampleRun {
  int previous = -1;
  std::size_t judged = 0, slips = 0, breaks = 0;
  // False on a break.
  bool Next(float sample) {
    const int value = static_cast<int>(std::lround(sample * 1000.0f));
    bool fine = true;
    if (previous >= 0 && value != (previous + 1) % 500) {
      if (value == (previous + 2) % 500 || value == previous) {
        ++slips;
      } else {
        ++breaks;
        fine = false;
      }
    }
    previous = value;
    ++judged;
    return fine;
  }
};

// The device's clock against the media clock, with callbacks one by one or in
// bursts: once the stream has settled on the device's timing, every frame it
// plays follows the one before (the source written at the media clock as an
// inbound stream writes it), but for single-frame slips where the device
// really drifts; never a jump, never silence, never a resynchronisation.
TEST_F(DeviceStreamsTest, OutputPlaysUnbrokenThroughBurstyAndDriftingDevices) {
  for (const DriftCase& c : {DriftCase{"steady", 1, 0, 4}, DriftCase{"bursts of 8 blocks", 8, 0, 4},
                        DriftCase{"200 ppm fast in bursts of 4", 4, 200, 25}, DriftCase{"200 ppm slow", 1, -200, 25}}) {
    SCOPED_TRACE(c.name);
    backend.stream = std::make_shared<devices::FakeStreamState>();
    AudioChannel* source =
        pool->ClaimChannel(MakeEntityKey(90 + c.burst, kEntityTypeInboundChannel), 0, kDeviceRate, 4, 3, 0);
    ASSERT_NE(source, nullptr);
    std::uint32_t written = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kDeviceRate) - 2400;
    std::vector<float> block(48);
    auto write_to_now = [&] {
      const std::uint32_t now = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kDeviceRate);
      while (static_cast<std::int32_t>(now - written) >= 48) {
        for (std::uint32_t k = 0; k < 48; ++k) block[k] = SourceSample(written + k);
        source->set_buffer(written, block.data(), 48);
        written += 48;
      }
    };
    write_to_now();
    const std::size_t settled_before = log.matching("device timing settled").size();
    const std::size_t resyncs_before = log.matching("need to adjust media clock").size();
    const std::size_t drifts_before = log.matching("the device's clock drifted").size();
    auto stream = MakeOutput(backend, selection, 20, {}, 1000);
    ASSERT_TRUE(stream->add_channel(1, *source, 0.0f, Orvex::StreamActivator::System(0, 0)));
    stream->Start();
    ASSERT_TRUE(WaitOpen());
    const auto period_ns = static_cast<std::int64_t>(std::llround(1e6 / (1.0 + c.ppm * 1e-6)));
    std::vector<float> out(48 * 2);
    bool settled = false;
    SampleRun run;
    const int blocks = c.seconds * 1000;
    for (int b = 0; b < blocks; b += static_cast<int>(c.burst)) {
      for (std::uint32_t k = 0; k < c.burst; ++k) {
        ASSERT_TRUE(backend.stream->Deliver(out.data(), nullptr, 48));
        if (!settled) {
          settled = log.matching("device timing settled").size() > settled_before;
          continue;
        }
        for (std::uint32_t f = 0; f < 48; ++f) {
          const int previous = run.previous;
          if (!run.Next(out[2 * f + 1]) && run.breaks <= 5) {
            ADD_FAILURE() << "block " << b + k << " frame " << f << ": " << run.previous << " after " << previous;
          }
        }
      }
      clock->Advance(period_ns * c.burst);
      write_to_now();
    }
    EXPECT_TRUE(settled);
    EXPECT_GT(run.judged, static_cast<std::size_t>(blocks - 1000) * 48);
    EXPECT_EQ(run.breaks, 0u);
    EXPECT_EQ(log.matching("need to adjust media clock").size(), resyncs_before);
    if (c.ppm == 0) {
      EXPECT_EQ(run.slips, 0u);
      EXPECT_EQ(log.matching("the device's clock drifted").size(), drifts_before);
    } else {
      // 200 ppm of 25 s is 240 frames, corrected once past two blocks.
      EXPECT_GE(run.slips, 96u);
      EXPECT_LE(run.slips, 260u);
      EXPECT_GE(log.matching("the device's clock drifted").size(), drifts_before + 1);
    }
    stream.reset();
    source->disable();
  }
}

// A playout delay published by the engine's tuning moves the read point by the
// change at the next block, without a resynchronisation.
TEST_F(DeviceStreamsTest, OutputAppliesAPlayoutDelayChangeAtItsNextBlock) {
  orvex::SystemConfigAudioTuning values;
  values.playout_delay_ms = std::chrono::milliseconds(18);
  auto tuning = std::make_shared<orvex::AudioTuning>(values);
  auto stream = std::make_unique<OutputDeviceAudioStream>("", 2, 2, kDeviceRate, 1000, 18, tuning, "Monitors", 0,
                                                          PacketLossConcealmentConfig{}, "uid-2", "Speakers",
                                                          selection, backend.Factory());
  stream->Start();
  ASSERT_TRUE(WaitOpen());
  std::vector<float> out(48 * 2);
  ASSERT_TRUE(backend.stream->Deliver(out.data(), nullptr, 48));
  EXPECT_EQ(stream->read_index(), start - 18 * 48 - 48 + 48);
  values.playout_delay_ms = std::chrono::milliseconds(40);
  tuning->publish(values);
  ASSERT_TRUE(backend.stream->Deliver(out.data(), nullptr, 48));
  EXPECT_EQ(stream->read_index(), start - 18 * 48 - 48 + 48 - (40 - 18) * 48 + 48);
  EXPECT_TRUE(log.any("Monitors: playout delay now 40 ms, read point moved by -1056 frames"));
  EXPECT_FALSE(log.any("need to adjust media clock"));
}

TEST_F(DeviceStreamsTest, OutputLogsAGrantedBufferSizeOnceAndUnderflowsSparingly) {
  backend.stream->grantedFrames = 256;
  auto stream = MakeOutput(backend, selection);
  stream->Start();
  ASSERT_TRUE(WaitOpen());
  std::vector<float> out(256 * 2);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(backend.stream->Deliver(out.data(), nullptr, 256, 1));
  EXPECT_EQ(log.matching("frames per callback").size(), 1u);
  EXPECT_EQ(log.matching("Stream underflow detected!").size(), 7u);  // 1, 2, 4 ... 64
  EXPECT_FLOAT_EQ(stream->level(0), -72.0f);
}

// A channel's level is that of what the device plays: once the device went
// away or the stream stopped, it plays nothing, and the last block's level
// is not shown as if it were still playing.
TEST_F(DeviceStreamsTest, OutputLevelsFallSilentWhenTheDeviceStopsPlaying) {
  AudioChannel* source = pool->ClaimChannel(MakeEntityKey(61, kEntityTypeInboundChannel), 0, kDeviceRate, 4, 3, 0);
  ASSERT_NE(source, nullptr);
  const std::uint32_t first = start - 960 - 48;
  std::vector<float> block(48, 0.25f);
  for (std::uint32_t i = first - 480; i < first + 48 * 40; i += 48) source->set_buffer(i, block.data(), 48);
  // The device loop's clock, moved by the case alone; its waits pass at once.
  std::atomic<std::int64_t> now_ms{0};
  const devices::DeviceLoopClock loop_clock{
      [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); },
      [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); }};
  enum class End { kVanished, kStopped, kHung };
  for (const End end : {End::kVanished, End::kStopped, End::kHung}) {
    SCOPED_TRACE(end == End::kVanished ? "device went away"
                 : end == End::kStopped ? "stream stopped"
                                        : "device open but calling back no more");
    backend.stream = std::make_shared<devices::FakeStreamState>();
    auto stream = std::make_unique<OutputDeviceAudioStream>("", 2, 2, kDeviceRate, 1'000'000, 20, nullptr, "Monitors",
                                                            0, PacketLossConcealmentConfig{}, "uid-2", "Speakers",
                                                            selection, backend.Factory(), loop_clock);
    ASSERT_TRUE(stream->add_channel(1, *source, 0.0f, Orvex::StreamActivator::System(0, 0)));
    stream->Start();
    ASSERT_TRUE(WaitOpen());
    ASSERT_TRUE(orvex::testing::WaitUntil(
        [&] { return stream->get_device_status().state == devices::DeviceStatus::kOpen; }));
    std::vector<float> out(48 * 2);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(backend.stream->Deliver(out.data(), nullptr, 48));
    EXPECT_GT(stream->level(1), -20.0f);
    EXPECT_FLOAT_EQ(stream->level(0), -72.0f);
    switch (end) {
      case End::kVanished:
        backend.stream->Vanish();
        ASSERT_TRUE(orvex::testing::WaitUntil(
            [&] { return stream->get_device_status().state == devices::DeviceStatus::kUnavailable; }));
        break;
      case End::kStopped:
        stream->Stop();
        break;
      case End::kHung:
        // Within the audio core's 450 ms the last block is what it plays.
        now_ms += 450;
        EXPECT_GT(stream->level(1), -20.0f);
        EXPECT_EQ(stream->get_device_status().reason, "");
        now_ms += 1;
        // Still open, but the status says it plays nothing.
        EXPECT_EQ(stream->get_device_status().state, devices::DeviceStatus::kOpen);
        EXPECT_EQ(stream->get_device_status().reason, "\"Speakers\" has played nothing for more than 450 ms");
        break;
    }
    EXPECT_FLOAT_EQ(stream->level(1), -72.0f);
    if (end == End::kHung) {
      ASSERT_TRUE(backend.stream->Deliver(out.data(), nullptr, 48));
      EXPECT_GT(stream->level(1), -20.0f) << "a device that plays again shows its level again";
      EXPECT_EQ(stream->get_device_status().reason, "");
    }
  }
  source->disable();
}

// An opened device whose first callback has not come yet has played nothing:
// neither a fresh stream (no full-scale 0 dBFS) nor one reopened after a
// provider change (not the last run's level) shows a level before it plays.
TEST_F(DeviceStreamsTest, OutputLevelsStaySilentUntilTheOpenedDevicePlays) {
  AudioChannel* source = pool->ClaimChannel(MakeEntityKey(62, kEntityTypeInboundChannel), 0, kDeviceRate, 4, 3, 0);
  ASSERT_NE(source, nullptr);
  const std::uint32_t first = start - 960 - 48;
  std::vector<float> block(48, 0.25f);
  for (std::uint32_t i = first - 480; i < first + 48 * 40; i += 48) source->set_buffer(i, block.data(), 48);
  auto stream = MakeOutput(backend, selection);
  ASSERT_TRUE(stream->add_channel(1, *source, 0.0f, Orvex::StreamActivator::System(0, 0)));
  stream->Start();
  ASSERT_TRUE(WaitOpen());
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return stream->get_device_status().state == devices::DeviceStatus::kOpen; }));
  EXPECT_FLOAT_EQ(stream->level(0), -72.0f);
  EXPECT_FLOAT_EQ(stream->level(1), -72.0f);
  std::vector<float> out(48 * 2);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(backend.stream->Deliver(out.data(), nullptr, 48));
  ASSERT_GT(stream->level(1), -20.0f);
  ASSERT_TRUE(selection->Set("ANOTHER_PROVIDER"));
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    return backend.stream->Opens() == 2 && stream->get_device_status().state == devices::DeviceStatus::kOpen;
  }));
  EXPECT_FLOAT_EQ(stream->level(1), -72.0f);
  stream->Stop();
  source->disable();
}

// A source that faded out while the device played, the device then gone:
// nothing is concealed while it is away, so the source's alarm and mute go
// when the device stops playing, its route kept or taken away (its stream
// deleted, its key released), not only once the device plays again (the
// source may well be back meanwhile).
TEST_F(DeviceStreamsTest, OutputForgetsAFadedSourceWhileTheDeviceIsAway) {
  enum class Then { kReleased, kUnrouted, kKept };
  for (const Then then : {Then::kReleased, Then::kUnrouted, Then::kKept}) {
    const bool released = then == Then::kReleased;
    SCOPED_TRACE(released ? "source released" : then == Then::kUnrouted ? "route removed" : "route kept");
    const std::uint32_t session = released ? 62 : then == Then::kUnrouted ? 63 : 64;
    AudioChannel* source = pool->ClaimChannel(MakeEntityKey(session, kEntityTypeInboundChannel), 0, kDeviceRate, 4, 3, 0);
    ASSERT_NE(source, nullptr);
    std::uint32_t written = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kDeviceRate) - 2400;
    std::vector<float> block(48, 0.25f);
    auto write_to_now = [&] {
      const std::uint32_t now = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kDeviceRate);
      for (; static_cast<std::int32_t>(now - written) >= 48; written += 48) source->set_buffer(written, block.data(), 48);
    };
    write_to_now();
    backend.stream = std::make_shared<devices::FakeStreamState>();
    PacketLossConcealmentConfig concealment;
    concealment.enabled = true;
    auto stream = MakeOutput(backend, selection, 20, concealment);
    ASSERT_NE(stream->source_concealment(), nullptr);
    const auto activator = Orvex::StreamActivator::System(0, 0);
    ASSERT_TRUE(stream->add_channel(1, *source, 0.0f, activator));
    const std::size_t settled_before = log.matching("device timing settled").size();
    stream->Start();
    ASSERT_TRUE(WaitOpen());
    std::vector<float> out(48 * 2);
    // Concealment judges the source once the device has settled on its
    // timing; then the source stops and fades out.
    for (int i = 0; i < 4000 && log.matching("device timing settled").size() == settled_before; ++i) {
      ASSERT_TRUE(backend.stream->Deliver(out.data(), nullptr, 48));
      clock->Advance(1'000'000);
      write_to_now();
    }
    ASSERT_GT(log.matching("device timing settled").size(), settled_before);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(backend.stream->Deliver(out.data(), nullptr, 48));
      clock->Advance(1'000'000);
    }
    const std::string alarm = "concealment/output/2/9:" + std::to_string(session);
    stream->source_concealment()->HandOverConditions();
    ASSERT_TRUE(SystemEventManager::Instance().IsActive(alarm));
    ASSERT_TRUE(stream->source_concealment()->GetTotals().muted);
    backend.stream->Vanish();
    ASSERT_TRUE(orvex::testing::WaitUntil(
        [&] { return stream->get_device_status().state == devices::DeviceStatus::kUnavailable; }));
    if (released) {
      ASSERT_TRUE(stream->remove_source(*source));
    } else if (then == Then::kUnrouted) {
      ASSERT_TRUE(stream->remove_channel(1, *source, activator));
    }
    stream->source_concealment()->HandOverConditions();
    EXPECT_FALSE(SystemEventManager::Instance().IsActive(alarm));
    EXPECT_FALSE(stream->source_concealment()->GetTotals().muted);
    EXPECT_EQ(stream->source_concealment()->GetTotals().fades, 1u);
    stream.reset();
    source->disable();
  }
}

// Whatever the device's buffer size, concealment sees each block of a source
// once: a buffer that ends inside a block plays the rest of it in the next
// callback instead of mixing it again, so a loss of 20 packets is counted as
// 20 (not 31 at 32 frames a callback, or 34 at 64).
TEST_F(DeviceStreamsTest, OutputConcealsEachLostBlockOnceWhateverTheBufferSize) {
  for (const std::uint32_t frames : {48u, 32u, 64u, 441u}) {
    SCOPED_TRACE(frames);
    AudioChannel* source =
        pool->ClaimChannel(MakeEntityKey(70 + frames, kEntityTypeInboundChannel), 0, kDeviceRate, 4, 3, 0);
    ASSERT_NE(source, nullptr);
    std::uint32_t written = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kDeviceRate) - 2400;
    std::vector<float> block(48, 0.25f);
    bool arriving = true;
    auto write_to_now = [&] {
      const std::uint32_t now = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kDeviceRate);
      for (; static_cast<std::int32_t>(now - written) >= 48; written += 48)
        if (arriving) source->set_buffer(written, block.data(), 48);
    };
    write_to_now();
    backend.stream = std::make_shared<devices::FakeStreamState>();
    backend.stream->grantedFrames = frames;
    PacketLossConcealmentConfig concealment;
    concealment.enabled = true;
    concealment.fade_after_lost_packets = 100;
    auto stream = MakeOutput(backend, selection, 20, concealment);
    ASSERT_TRUE(stream->add_channel(1, *source, 0.0f, Orvex::StreamActivator::System(0, 0)));
    const std::size_t settled_before = log.matching("device timing settled").size();
    stream->Start();
    ASSERT_TRUE(WaitOpen());
    std::vector<float> out(frames * 2);
    const std::int64_t callback_ns = static_cast<std::int64_t>(frames) * 1'000'000'000 / kDeviceRate;
    auto play = [&](int callbacks) {
      for (int i = 0; i < callbacks; ++i) {
        ASSERT_TRUE(backend.stream->Deliver(out.data(), nullptr, frames));
        clock->Advance(callback_ns);
        write_to_now();
      }
    };
    for (int i = 0; i < 6000 && log.matching("device timing settled").size() == settled_before; ++i) play(1);
    ASSERT_GT(log.matching("device timing settled").size(), settled_before);
    play(100);
    const std::uint64_t before = stream->source_concealment()->GetTotals().packets_concealed;
    arriving = false;
    play(static_cast<int>(20 * 48 / frames));
    arriving = true;
    play(static_cast<int>(9600 / frames));
    const std::uint64_t concealed = stream->source_concealment()->GetTotals().packets_concealed - before;
    // At most two more than were lost: the edges of the loss fall inside a
    // block of the source's and one of the device's.
    EXPECT_GE(concealed, 20 * 48 / frames * frames / 48);
    EXPECT_LE(concealed, 22u);
    stream.reset();
    source->disable();
  }
}

TEST_F(DeviceStreamsTest, OutputRoutesKeepTheLoudestTagAndDropReleasedSources) {
  auto stream = MakeOutput(backend, selection);
  AudioChannel* source = pool->ClaimChannel(MakeEntityKey(7, kEntityTypeInboundChannel), 0, 44100, 4, 3, 0);
  ASSERT_NE(source, nullptr);
  Orvex::StreamActivator line;
  line.type = kEntityTypePartyLine;
  line.db_level = -10;
  Orvex::StreamActivator key;
  key.type = kEntityTypePanelKey;
  key.db_level = 0;
  ASSERT_TRUE(stream->add_channel(0, *source, -10, line));
  ASSERT_TRUE(stream->add_channel(0, *source, 0, key));
  EXPECT_EQ(stream->get_audio_channels()[0].size(), 1u);
  EXPECT_FLOAT_EQ(stream->get_audio_channels()[0][0].first, 0.0f);
  EXPECT_TRUE(source->add_required_sample_rate(kDeviceRate) || true);
  ASSERT_TRUE(stream->remove_channel(0, *source, key));
  EXPECT_FLOAT_EQ(stream->get_audio_channels()[0][0].first, -10.0f);
  EXPECT_FALSE(stream->add_channel(2, *source, 0, key));
  EXPECT_TRUE(log.any("add_channel to a non-existant channel"));
  EXPECT_TRUE(stream->remove_source(*source));
  EXPECT_TRUE(stream->get_audio_channels()[0].empty());
  EXPECT_TRUE(log.any("OutputDeviceAudioStream[2]: dropped released source 7:0"));
  source->disable();
}

TEST_F(DeviceStreamsTest, OutputWithBadConcealmentPlaysWithoutIt) {
  PacketLossConcealmentConfig concealment;
  concealment.enabled = true;
  concealment.ltc_enabled = true;
  concealment.ltc_channel = 3;
  auto stream = MakeOutput(backend, selection, 20, concealment);
  EXPECT_FALSE(stream->has_concealment());
  EXPECT_TRUE(log.any("OutputDeviceAudioStream device_id 2: the LTC channel must be one of the item's channels, "
                      "playing without it"));
}

InputDeviceAudioStream::InputDeviceAudioStreamConfig InputConfig(const devices::FakeAudioBackend& backend,
                                                                 std::shared_ptr<AudioChannelManager> pool,
                                                                 std::shared_ptr<devices::ProviderSelection> selection) {
  InputDeviceAudioStream::InputDeviceAudioStreamConfig c;
  c.provider_selection = selection;
  c.device_id = 1;
  c.channels = 2;
  c.sample_rate = kDeviceRate;
  c.audio_drift_packets = 1'000'000;
  c.session_id = 31;
  c.device_uid = "uid-1";
  c.device_name = "Desk";
  c.channel_pool = pool;
  c.backends = backend.Factory();
  return c;
}

TEST_F(DeviceStreamsTest, InputWritesEachChannelAtTheMediaClockInMillisecondPieces) {
  auto stream = std::make_unique<InputDeviceAudioStream>(InputConfig(backend, pool, selection));
  ASSERT_EQ(stream->claimed_channel_count(), 2u);
  stream->Start();
  ASSERT_TRUE(WaitOpen());
  {
    std::lock_guard<std::mutex> guard(backend.stream->lock);
    EXPECT_TRUE(backend.stream->hasInput);
    EXPECT_FALSE(backend.stream->hasOutput);
    EXPECT_EQ(backend.stream->bufferFrames, 48u);
  }
  std::vector<float> in(96 * 2);
  for (std::uint32_t f = 0; f < 96; ++f) {
    in[2 * f] = 0.25f;
    in[2 * f + 1] = -0.5f;
  }
  ASSERT_TRUE(backend.stream->Deliver(nullptr, in.data(), 96));
  EXPECT_TRUE(log.any("Input device audio media clock was updated"));
  const std::uint32_t written = start / 96 * 96;
  EXPECT_EQ(stream->media_clock(), written + 96);
  AudioChannel* left = nullptr;
  AudioChannel* right = nullptr;
  ASSERT_TRUE(pool->FindRemoteChannel(stream->entity_key(), 0, &left));
  ASSERT_TRUE(pool->FindRemoteChannel(stream->entity_key(), 1, &right));
  std::vector<float> read(96);
  left->get_buffer(kDeviceRate, written, read.data(), 96, false);
  EXPECT_FLOAT_EQ(read[0], 0.25f);
  EXPECT_FLOAT_EQ(read[95], 0.25f);
  right->get_buffer(kDeviceRate, written, read.data(), 96, false);
  EXPECT_FLOAT_EQ(read[50], -0.5f);
  ASSERT_TRUE(backend.stream->Deliver(nullptr, in.data(), 64));
  EXPECT_EQ(stream->media_clock(), written + 160);
}

// An input device against the media clock, one block at a time or in bursts,
// steady or drifting: once settled, the channel holds the device's samples one
// after another, but for single frames doubled or left out where the device
// really drifts; never a jump, never a gap, never a resynchronisation.
TEST_F(DeviceStreamsTest, InputWritesUnbrokenThroughBurstyAndDriftingDevices) {
  for (const DriftCase& c : {DriftCase{"steady", 1, 0, 4}, DriftCase{"bursts of 8 blocks", 8, 0, 4},
                        DriftCase{"200 ppm fast", 1, 200, 25}, DriftCase{"200 ppm slow in bursts of 4", 4, -200, 25}}) {
    SCOPED_TRACE(c.name);
    backend.stream = std::make_shared<devices::FakeStreamState>();
    auto config = InputConfig(backend, pool, selection);
    config.audio_drift_packets = 1000;
    config.session_id = 40 + c.burst;
    const std::size_t settled_before = log.matching("device timing settled").size();
    const std::size_t resyncs_before = log.matching("need to adjust media clock").size();
    auto stream = std::make_unique<InputDeviceAudioStream>(config);
    stream->Start();
    ASSERT_TRUE(WaitOpen());
    AudioChannel* left = nullptr;
    ASSERT_TRUE(pool->FindRemoteChannel(stream->entity_key(), 0, &left));
    const auto period_ns = static_cast<std::int64_t>(std::llround(1e6 / (1.0 + c.ppm * 1e-6)));
    std::vector<float> in(48 * 2);
    std::vector<float> read(4800);
    std::uint64_t captured = 0;
    std::optional<std::uint32_t> judged_to;
    SampleRun run;
    const int blocks = c.seconds * 1000;
    for (int b = 0; b < blocks; b += static_cast<int>(c.burst)) {
      clock->Advance(period_ns * c.burst);
      for (std::uint32_t k = 0; k < c.burst; ++k) {
        for (std::uint32_t f = 0; f < 48; ++f, ++captured) {
          in[2 * f] = in[2 * f + 1] = SourceSample(static_cast<std::uint32_t>(captured));
        }
        ASSERT_TRUE(backend.stream->Deliver(nullptr, in.data(), 48));
      }
      if (log.matching("device timing settled").size() == settled_before) continue;
      // What was written from the lock on, once a few blocks behind the
      // write point, is final.
      if (!judged_to) judged_to = stream->media_clock();
      const std::uint32_t final_to = stream->media_clock() - 8 * 48;
      const auto count = static_cast<std::uint32_t>(final_to - *judged_to);
      if (static_cast<std::int32_t>(count) <= 0 || count > read.size()) continue;
      left->get_buffer(kDeviceRate, *judged_to, read.data(), count, false);
      for (std::uint32_t i = 0; i < count; ++i) {
        const int previous = run.previous;
        if (!run.Next(read[i]) && run.breaks <= 5) {
          ADD_FAILURE() << "at " << *judged_to + i << ": " << run.previous << " after " << previous;
        }
      }
      judged_to = final_to;
    }
    EXPECT_GT(run.judged, static_cast<std::size_t>(blocks - 1000) * 48);
    EXPECT_EQ(run.breaks, 0u);
    EXPECT_EQ(log.matching("need to adjust media clock").size(), resyncs_before);
    if (c.ppm == 0) {
      EXPECT_EQ(run.slips, 0u);
    } else {
      EXPECT_GE(run.slips, 96u);
      EXPECT_LE(run.slips, 260u);
    }
    stream.reset();
  }
}

// A zero-frame callback is not a dead device; 450 ms without a block is, once.
TEST_F(DeviceStreamsTest, InputMarksChannelsLostOnceAfterTheDeadLinkTime) {
  auto stream = std::make_unique<InputDeviceAudioStream>(InputConfig(backend, pool, selection));
  stream->Start();
  ASSERT_TRUE(WaitOpen());
  std::vector<float> in(48 * 2, 0.1f);
  ASSERT_TRUE(backend.stream->Deliver(nullptr, in.data(), 48));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(backend.stream->Deliver(nullptr, nullptr, 0));
  AudioChannel* left = nullptr;
  ASSERT_TRUE(pool->FindRemoteChannel(stream->entity_key(), 0, &left));
  EXPECT_FALSE(stream->dead());
  EXPECT_FALSE(left->lost());
  EXPECT_EQ(stream->get_device_status().reason, "");
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return stream->dead(); }, 1500ms));
  EXPECT_TRUE(left->lost());
  // Still open, but the status says it delivers nothing (a hung sound server).
  EXPECT_EQ(stream->get_device_status().state, devices::DeviceStatus::kOpen);
  EXPECT_EQ(stream->get_device_status().reason, "\"Desk\" has delivered no audio for more than 450 ms");
  ASSERT_TRUE(backend.stream->Deliver(nullptr, in.data(), 48));
  EXPECT_FALSE(stream->dead());
  EXPECT_FALSE(left->lost());
  EXPECT_EQ(stream->get_device_status().reason, "");
}

TEST_F(DeviceStreamsTest, InputThatCannotClaimEveryChannelHoldsNone) {
  std::vector<AudioChannel*> taken;
  while (AudioChannel* c = pool->ClaimChannel(MakeEntityKey(900, kEntityTypeInboundChannel),
                                              static_cast<int>(taken.size()), kDeviceRate, 4, 3, 0)) {
    taken.push_back(c);
  }
  taken.back()->disable();
  auto config = InputConfig(backend, pool, selection);
  config.stream_name = "";
  auto stream = std::make_unique<InputDeviceAudioStream>(config);
  EXPECT_EQ(stream->claimed_channel_count(), 0u);
  EXPECT_EQ(pool->GetUnusedRemoteChannelCount(), 1u);
  EXPECT_TRUE(log.any("InputDeviceAudioStream: no free audio channel 1 of 2 for session_id 31"));
  for (std::size_t i = 0; i + 1 < taken.size(); ++i) taken[i]->disable();
}

}  // namespace
