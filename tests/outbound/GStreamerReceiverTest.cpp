#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "outbound/OutboundStream.h"
#include "OutputTransport/UdpOutputTransport.h"
#include "outbound/ToneChannel.h"
#include "config/EngineConfigs.h"
#include "support/CapturingLogSink.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/GstL24Receiver.h"
#include "support/TempFolder.h"
#include "support/RtpPacket.h"

namespace {

// An outbound L24 stereo stream carrying a 440 Hz tone, received by GStreamer
// (udpsrc, rtpjitterbuffer, rtpL24depay) on loopback in real time.
TEST(GStreamerReceiver, DecodesTheToneWithNoSampleMissing) {
  const std::string gst = "/usr/bin/gst-launch-1.0";
  if (!std::filesystem::exists(gst)) GTEST_SKIP() << "gst-launch-1.0 is not installed (Debian: gstreamer1.0-tools)";
  orvex::testing::CapturingLogSink log;
  orvex::testing::TempFolder folder;
  const std::string raw = folder.file("received.s24be");
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  orvex::testing::ChildProcess receiver(
      gst, orvex::testing::GstL24ReceiverArgs(port, 100, raw));
  // Up and listening once it has its clock (the first run on a machine also
  // builds GStreamer's plugin registry, which takes seconds); a SIGINT before
  // that would end it without its file.
  ASSERT_TRUE(receiver.WaitForStdout("New clock", std::chrono::seconds(60))) << receiver.out() << receiver.err();

  auto settings = *orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                  orvex::WebPanelConfigData::defaults(),
                                                  orvex::IntrameshConfigData::defaults());
  auto pool = std::make_shared<AudioChannelManager>(nullptr);
  ToneChannelConfig tone_config;
  tone_config.frequency = 440;
  tone_config.gain = -6;
  ToneChannel tone(tone_config, 21, 1000, 20, pool, settings.audioTuning);
  ASSERT_TRUE(tone.started());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  OutboundAudioStreamConfig config;
  config.session_id = 3;
  config.session_version = 77;
  config.number_of_channels = 2;
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = port;
  config.remote_addresses.push_back(destination);
  auto udp = std::make_shared<UdpOutputTransport>(config.remote_addresses, 8, 46);
  ASSERT_TRUE(udp->IsReady()) << udp->GetLastError();
  {
    // A playout delay of 40 ms leaves the tone thread room on a busy machine.
    OutboundStream stream(config, settings, 1000, 40, 20, udp);
    ASSERT_TRUE(stream.add_channel(0, *tone.audio_channel(), 0.0f, Orvex::StreamActivator::System(0, 0)));
    ASSERT_TRUE(stream.add_channel(1, *tone.audio_channel(), -6.0f, Orvex::StreamActivator::System(-6, 0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  const std::uint64_t sent = udp->GetLiveStatus(destination).packets_sent;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  receiver.Signal(SIGINT);
  ASSERT_TRUE(receiver.Wait(std::chrono::milliseconds(5000)).has_value()) << receiver.err();

  // Each thread moves its clock once at its start. More moves mean that the
  // machine held a thread up for longer than the playout delay or the resync
  // threshold: the audio then has a jump that no receiver could hide.
  const std::size_t moves = log.matching("Needed to update").size();
  if (moves > 2) GTEST_SKIP() << "the machine is too busy: a real-time thread fell behind " << moves - 2 << " times";
  const std::string bytes = orvex::testing::ReadWholeFile(raw);
  const std::size_t frames = bytes.size() / 6;
  ASSERT_GT(sent, 1000u);
  // Every packet's 48 frames arrived and were decoded.
  EXPECT_EQ(frames, sent * 48) << receiver.err();
  std::vector<float> left(frames), right(frames);
  auto sample = [&](std::size_t at) {
    return orvex::testing::L24Sample(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
  };
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = sample(i * 6);
    right[i] = sample(i * 6 + 3);
  }
  // Skip the first packets (routes being made), then analyse a whole second.
  const std::size_t from = 48 * 10, count = 48000;
  ASSERT_GE(frames, from + count + 1200);
  double sum_l = 0, sum_r = 0;
  int rising = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    sum_l += double{left[i]} * left[i];
    sum_r += double{right[i]} * right[i];
    rising += left[i - 1] < 0.0f && left[i] >= 0.0f ? 1 : 0;
  }
  EXPECT_NEAR(rising, 440, 1);
  // -6 dB tone: peak 0.501, RMS -9.0 dBFS; the right channel 6 dB lower.
  EXPECT_NEAR(10 * std::log10(sum_l / count), -9.03, 0.1);
  EXPECT_NEAR(10 * std::log10(sum_r / count), -15.03, 0.1);
  // 440 Hz at 48 kHz repeats exactly every 1200 samples (25 packets): a lost or
  // doubled packet anywhere would break the repetition.
  for (std::size_t i = from; i + 1200 < frames - 48 * 5; ++i) {
    ASSERT_NEAR(left[i], left[i + 1200], 2e-6) << "frame " << i;
  }
}

}  // namespace
