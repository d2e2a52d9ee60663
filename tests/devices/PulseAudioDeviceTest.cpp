// The device streams on a real sound server: a PulseAudio daemon started for
// the test with a null sink, driven through RtAudio's PulseAudio back end.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "devices/InputDeviceAudioStream.h"
#include "devices/OutputDeviceAudioStream.h"
#include "audio/StreamActivator.h"
#include "outbound/ToneChannel.h"
#include "audio_devices/DeviceList.h"
#include "audio_devices/RtAudioBackend.h"
#include "support/CapturingLogSink.h"
#include "support/ChildProcess.h"
#include "support/PulseAudioServer.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "timing/PtpWorker.h"

namespace {

using namespace std::chrono_literals;
namespace devices = orvex::audio_devices;

class PulseAudioDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = pulse_.Start()) GTEST_SKIP() << *reason;
    server_ = pulse_.server();
    ptp_.Start("", 0, 100, true, 8, 50124, false);
    auto backend = devices::CreateRtAudio("LINUX_PULSE");
    ASSERT_TRUE(backend.has_value()) << backend.error();
    if ((*backend)->providerName() != "LINUX_PULSE") GTEST_SKIP() << "this RtAudio has no PulseAudio back end";
    devices_ = devices::Enumerate(**backend);
  }
  void TearDown() override {
    ptp_.Stop();
  }

  std::string Describe() const {
    std::string text;
    for (const auto& d : devices_)
      text += std::to_string(d.number) + " " + d.name + " in " + std::to_string(d.inputChannels) + " out " +
              std::to_string(d.outputChannels) + "; ";
    return text;
  }

  orvex::testing::CapturingLogSink log_;
  orvex::testing::PulseAudioServer pulse_;
  std::string server_;
  PtpWorker ptp_;
  std::vector<devices::DeviceDescriptor> devices_;
};

// The frequency of a mono float signal from the median distance between
// upward zero crossings (a gap in the signal does not move it); 0 without a wave.
double Frequency(const std::vector<float>& samples, std::uint32_t rate) {
  std::vector<double> periods;
  double previous = -1;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
      // The crossing between the two samples, linearly interpolated.
      const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (previous >= 0) periods.push_back(at - previous);
      previous = at;
    }
  }
  if (periods.size() < 10) return 0;
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return rate / periods[periods.size() / 2];
}

// The milliseconds of a tone of the given peak that are silent (below a quarter of it).
std::vector<std::size_t> SilentBlocks(const std::vector<float>& samples, std::uint32_t rate, float peak) {
  const std::size_t block = rate / 1000;
  std::vector<std::size_t> silent;
  for (std::size_t b = 0; b + block <= samples.size(); b += block) {
    float most = 0;
    for (std::size_t i = b; i < b + block; ++i) most = std::max(most, std::fabs(samples[i]));
    if (most < peak / 4) silent.push_back(b / block);
  }
  return silent;
}

// The milliseconds in which a sine of the frequency breaks its recurrence
// (a phase jump, a lost or doubled stretch), each listed once.
std::vector<std::size_t> BreakBlocks(const std::vector<float>& x, double frequency, std::uint32_t rate,
                                     double tolerance) {
  const double twice_cos = 2 * std::cos(2 * M_PI * frequency / rate);
  const std::size_t block = rate / 1000;
  std::vector<std::size_t> blocks;
  for (std::size_t i = 1; i + 1 < x.size(); ++i) {
    if (std::fabs(x[i - 1] + x[i + 1] - twice_cos * x[i]) <= tolerance) continue;
    if (blocks.empty() || blocks.back() != i / block) blocks.push_back(i / block);
  }
  return blocks;
}

std::string Listed(const std::vector<std::size_t>& values) {
  std::string text;
  for (std::size_t v : values) text += std::to_string(v) + " ";
  return text;
}

// A one-frame slip of a 1 kHz tone at -6 dB breaks its recurrence by about
// 0.06; the sink's 16-bit samples leave it below 1e-4.
constexpr double kBreakTolerance = 5e-3;

TEST_F(PulseAudioDeviceTest, ToneToTheNullSinkComesBackFromItsMonitor) {
  const devices::DeviceDescriptor* out = nullptr;
  const devices::DeviceDescriptor* in = nullptr;
  for (const auto& d : devices_) {
    if (out == nullptr && d.outputChannels >= 2) out = &d;
    if (in == nullptr && d.inputChannels >= 1) in = &d;
  }
  ASSERT_NE(out, nullptr) << Describe();
  ASSERT_NE(in, nullptr) << Describe();

  auto pool = std::make_shared<AudioChannelManager>(nullptr);
  ToneChannelConfig tone_config;
  tone_config.session_id = 61;
  tone_config.frequency = 1000;
  tone_config.gain = -6;
  ToneChannel tone(tone_config, 61, 1000, 20, pool, nullptr);
  // The tone generates from its construction on.
  AudioChannel* tone_channel = nullptr;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    for (std::size_t i = 0; i < AudioChannelManager::kChannelCount; ++i) {
      if (pool->channel(i).is_enabled() && EntityKeyType(pool->channel(i).key()) == kEntityTypeToneChannel) {
        tone_channel = &pool->channel(i);
        return true;
      }
    }
    return false;
  }));

  // The server takes its first buffers faster than real time; a playout delay
  // longer than that burst keeps the reads behind the tone's writes.
  OutputDeviceAudioStream speaker("LINUX_PULSE", out->number, 2, 48000, 1000, 200, nullptr, "Null sink", 0, {},
                                  out->outputUniqueId, out->name, nullptr);
  ASSERT_TRUE(speaker.add_channel(0, *tone_channel, 0, Orvex::StreamActivator::System(0, 0)));
  ASSERT_TRUE(speaker.add_channel(1, *tone_channel, 0, Orvex::StreamActivator::System(0, 0)));
  speaker.Start();
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return speaker.get_device_status().state == devices::DeviceStatus::kOpen; }, 5000ms))
      << speaker.get_device_status().reason;

  InputDeviceAudioStream::InputDeviceAudioStreamConfig mic;
  mic.provider_name = "LINUX_PULSE";
  mic.device_id = in->number;
  mic.channels = 1;
  mic.sample_rate = 48000;
  mic.audio_drift_packets = 1000;
  mic.session_id = 62;
  mic.device_uid = in->inputUniqueId;
  mic.device_name = in->name;
  mic.channel_pool = pool;
  InputDeviceAudioStream capture(mic);
  ASSERT_EQ(capture.claimed_channel_count(), 1u);
  capture.Start();
  // Both devices settle on their callbacks' timing (the sound server's
  // start-up included) before anything is judged.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return log_.matching("device timing settled").size() >= 2; }, 10000ms));

  // The monitor, read by PulseAudio's own recorder.
  orvex::testing::ChildProcess recorder(
      "/usr/bin/parec", {"--server=" + server_, "-d", "orvex_null.monitor", "--format=float32le", "--rate=48000",
                         "--channels=1", "--raw", "--latency-msec=20"});
  ASSERT_TRUE(recorder.started());
  recorder.ReadFor(2500ms);
  recorder.Signal(SIGTERM);
  const std::string& raw = recorder.out();
  std::vector<float> heard(raw.size() / sizeof(float));
  std::memcpy(heard.data(), raw.data(), heard.size() * sizeof(float));
  // Leave the first 100 ms to the recorder's own start: on a busy machine its
  // first buffers from the monitor can join with a jump of their own (seen
  // 26 ms in), before what is judged here, the device stream's playing.
  ASSERT_GT(heard.size(), 24000u) << recorder.err();
  std::vector<float> tail(heard.begin() + 4800, heard.end());
  float peak = 0;
  for (float s : tail) peak = std::max(peak, std::fabs(s));
  EXPECT_GT(peak, 0.2f);
  EXPECT_NEAR(Frequency(tail, 48000), 1000.0, 2.0);
  // Played without a jump of its phase, a lost or doubled stretch, or a gap.
  EXPECT_EQ(Listed(BreakBlocks(tail, 1000, 48000, kBreakTolerance)), "") << "of " << tail.size() / 48 << " ms";
  EXPECT_EQ(Listed(SilentBlocks(tail, 48000, peak)), "") << "of " << tail.size() / 48 << " ms";
  EXPECT_EQ(log_.matching("need to adjust media clock").size(), 0u);

  // The input stream from the monitor writes its engine channel.
  EXPECT_EQ(capture.get_device_status().state, devices::DeviceStatus::kOpen) << capture.get_device_status().reason;
  AudioChannel* captured = nullptr;
  ASSERT_TRUE(pool->FindRemoteChannel(capture.entity_key(), 0, &captured));
  EXPECT_GT(captured->last_write_ns(), 0);
  std::vector<float> block(43200);  // the last 0.9 s of the ring
  float captured_peak = 0;
  // The capture runs a little behind what the recorder heard; give it time.
  orvex::testing::WaitUntil(
      [&] {
        captured->get_buffer(48000, capture.media_clock() - 48000, block.data(), 43200, false);
        captured_peak = 0;
        for (float s : block) captured_peak = std::max(captured_peak, std::fabs(s));
        return captured_peak > 0.2f && Frequency(block, 48000) > 0;
      },
      5000ms);
  EXPECT_GT(captured_peak, 0.2f) << "written " << captured->last_write_start() << ".." << captured->last_write_end()
                                 << ", clock " << capture.media_clock() << ", lost " << captured->lost();
  EXPECT_NEAR(Frequency(block, 48000), 1000.0, 2.0);
  // The captured ring holds the tone unbroken too.
  EXPECT_EQ(Listed(BreakBlocks(block, 1000, 48000, kBreakTolerance)), "");
  EXPECT_EQ(Listed(SilentBlocks(block, 48000, captured_peak)), "");
  capture.Stop();
  speaker.Stop();
  tone.Stop();
}

}  // namespace
