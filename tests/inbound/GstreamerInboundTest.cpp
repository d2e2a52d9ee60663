// GStreamer as an independent AES67 sender (audiotestsrc, rtpL24pay,
// udpsink) into inbound streams started by the manager: the audio in the
// stream's channels has the sender's frequency and level; on a multicast
// group, a second sender is refused by the stream's sender filter. The
// sender's clock is its own, so the streams run INDEPENDENT; the test ends the
// first calibration round as soon as the leg is measured instead of waiting
// the full round.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "config/EngineConfigs.h"
#include "inbound/InboundChannelSet.h"
#include "inbound/InboundStream.h"
#include "inbound/InboundStreamManager.h"
#include "support/NetworkNamespace.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/ToneMeasure.h"
#include "timing/MediaClockOffsetRegistry.h"
#include "timing/MediaClockRetimer.h"
#include "timing/PtpWorker.h"

namespace gstreamer_inbound_test {

constexpr const char* kGstLaunch = "/usr/bin/gst-launch-1.0";
constexpr const char* kIp = "/usr/sbin/ip";
constexpr std::uint32_t kRate = 48000;

bool HaveGstreamer() {
  struct stat st {};
  return ::stat(kGstLaunch, &st) == 0;
}

// gst-launch arguments of a 1 ms L24 stereo sender of a sine.
std::vector<std::string> SenderPipeline(int frequency, const std::string& host, int port, const std::string& bind,
                                        const std::string& multicast_interface = {}) {
  std::vector<std::string> args = {"-q",
                                   "audiotestsrc",
                                   "is-live=true",
                                   "samplesperbuffer=48",
                                   "freq=" + std::to_string(frequency),
                                   "volume=0.5",
                                   "!",
                                   "audio/x-raw,format=S24BE,rate=48000,channels=2,layout=interleaved",
                                   "!",
                                   "rtpL24pay",
                                   "pt=96",
                                   "min-ptime=1000000",
                                   "max-ptime=1000000",
                                   "!",
                                   "udpsink",
                                   "host=" + host,
                                   "port=" + std::to_string(port),
                                   "bind-address=" + bind,
                                   "sync=false",
                                   "async=false"};
  if (!multicast_interface.empty()) args.push_back("multicast-iface=" + multicast_interface);
  return args;
}

struct Signal {
  double frequency = 0;
  double rms = 0;
  double peak = 0;
};

// Frequency and level from crossing spacings and without silent runs, so a
// sender the machine held up for a moment is still judged by its tone.
Signal Analyse(const std::vector<float>& samples) {
  Signal s;
  for (float v : samples) s.peak = std::max(s.peak, std::fabs(static_cast<double>(v)));
  s.rms = orvex::testing::ToneRms(samples, 0, samples.size());
  s.frequency = orvex::testing::ToneFrequency(samples, 0, samples.size(), kRate);
  return s;
}

class GstreamerInboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveGstreamer()) {
      GTEST_SKIP() << "GStreamer sender test skipped: " << kGstLaunch
                   << " is missing (install gstreamer1.0-tools, gstreamer1.0-plugins-base and "
                      "gstreamer1.0-plugins-good, see scripts/packages/gstreamer.txt)";
    }
    // A free-running PTP clock of its own: synced, with this test's grandmaster,
    // so that no offset committed by another test's sender carries over.
    static int next_identity = 0;
    ptp_.Start("", 0, 100, true, 8, static_cast<std::uint16_t>(43000 + next_identity++), false);
    auto settings = orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                   orvex::WebPanelConfigData::defaults(),
                                                   orvex::IntrameshConfigData::defaults());
    ASSERT_TRUE(settings);
    pool_ = std::make_shared<AudioChannelManager>(nullptr);
    manager_ = std::make_unique<InboundStreamManager>(*settings, nullptr, pool_);
  }
  void TearDown() override {
    senders_.clear();
    manager_.reset();
    ptp_.Stop();
  }

  static InboundAudioStreamConfig Config(std::uint32_t session, const std::string& address, int port) {
    InboundAudioStreamConfig c;
    c.session_id = session;
    c.source_address.ip_address = address;
    c.source_address.port = port;
    c.source_address.transport_protocol = 1;
    c.source_address.clock_reference = 2;  // the sender's clock is its own
    c.number_of_channels = 2;
    c.sample_rate = kRate;
    c.packet_time = 3;
    c.audio_format = 4;
    return c;
  }

  std::shared_ptr<InboundStream> OnlyStream() {
    const auto streams = manager_->GetInboundStreams();
    return streams.size() == 1 ? streams.begin()->second : nullptr;
  }

  // Waits until the leg is measured and the first round committed, asking the
  // registry to finish the round once the leg has joined.
  static bool WaitForOffset(const InboundStream& stream) {
    bool finish_asked = false;
    for (int i = 0; i < 100; ++i) {
      if (stream.retimer()->offsetTicks()) return true;
      if (!finish_asked) {
        if (const auto key = stream.retimer()->domainKey()) {
          orvex::MediaClockOffsetRegistry::GetInstance().FinishCalibration(*key, PtpWorker::GetPtpTimeWithEpoch());
          finish_asked = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // 100 ms of channel c ending at the playout point.
  static std::vector<float> Recent(InboundStream& stream, unsigned c) {
    std::vector<float> out(kRate / 10);
    const orvex::RtpTimestamp playout =
        orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kRate) - 18 * kRate / 1000;
    stream.channel_set()->channels()[c]->get_buffer_native(playout - kRate / 10, out.data(),
                                                           static_cast<unsigned>(out.size()), false);
    return out;
  }

  PtpWorker ptp_{nullptr, false};
  std::shared_ptr<AudioChannelManager> pool_;
  std::unique_ptr<InboundStreamManager> manager_;
  std::vector<std::unique_ptr<orvex::testing::ChildProcess>> senders_;
};

TEST_F(GstreamerInboundTest, ASineFromGstreamerArrivesWithItsFrequencyAndLevel) {
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  ASSERT_TRUE(manager_->StartInboundStream(Config(1, "127.0.0.1", port)));
  auto stream = OnlyStream();
  ASSERT_TRUE(stream);
  senders_.push_back(std::make_unique<orvex::testing::ChildProcess>(
      kGstLaunch, SenderPipeline(1000, "127.0.0.1", port, "127.0.0.1")));
  ASSERT_TRUE(senders_.back()->started());
  ASSERT_TRUE(WaitForOffset(*stream)) << "no offset; sender said: " << senders_.back()->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (unsigned c = 0; c < 2; ++c) {
    const Signal s = Analyse(Recent(*stream, c));
    EXPECT_NEAR(s.frequency, 1000.0, 20.0) << "channel " << c;
    EXPECT_NEAR(s.peak, 0.5, 0.02) << "channel " << c;
    EXPECT_NEAR(s.rms, 0.5 / std::sqrt(2.0), 0.02) << "channel " << c;
  }
  EXPECT_EQ(stream->drop_counts().wrong_length, 0u);
  EXPECT_EQ(stream->drop_counts().second_sender, 0u);
  EXPECT_GT(stream->get_receive_statistics().rx, 1000);
  EXPECT_TRUE(stream->last_ssrc().has_value());
}

TEST_F(GstreamerInboundTest, ASecondSenderOnTheGroupIsRefusedByTheSenderFilter) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << "multicast sender test skipped: " << namespaces.WhyNot();
  const std::string group = "239.69.40.1";
  const int port = 5004;
  auto config = Config(2, group, port);
  config.source_address.multicast_sender_ip = NetworkNamespacePair::kA1;
  config.source_address.destination_interface_address = NetworkNamespacePair::kB;
  // The receiver's socket lives in namespace b.
  ASSERT_TRUE(namespaces.EnterB());
  const bool started = manager_->StartInboundStream(config);
  namespaces.Leave();
  ASSERT_TRUE(started);
  auto stream = OnlyStream();
  ASSERT_TRUE(stream);
  for (const auto& [frequency, bind] : {std::pair{1000, NetworkNamespacePair::kA1}, std::pair{440, NetworkNamespacePair::kA2}}) {
    std::vector<std::string> args = {"netns", "exec", namespaces.NameA(), kGstLaunch};
    for (auto& a : SenderPipeline(frequency, group, port, bind, NetworkNamespacePair::kLinkA)) args.push_back(a);
    senders_.push_back(std::make_unique<orvex::testing::ChildProcess>(kIp, args));
    ASSERT_TRUE(senders_.back()->started());
  }
  ASSERT_TRUE(WaitForOffset(*stream)) << "no offset; senders said: " << senders_[0]->err() << senders_[1]->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Signal s = Analyse(Recent(*stream, 0));
  EXPECT_NEAR(s.frequency, 1000.0, 20.0);
  EXPECT_NEAR(s.peak, 0.5, 0.02);
  EXPECT_EQ(stream->timestamp_anomalies(), 0u);
  const auto status = manager_->GetLiveStatus(stream->stream_key());
  EXPECT_GT(status.filtered_sender_packets, 100u);
  EXPECT_GT(status.packets_received, 1000u);
}

}  // namespace gstreamer_inbound_test
