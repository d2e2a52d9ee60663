// A recording of live engine sources on the real clocks: a tone channel and
// an inbound stream that GStreamer sends on loopback, through the recording
// manager; sox and ffprobe judge the file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/AudioChannelManager.h"
#include "recordings/AudioRecording.h"
#include "recordings/AudioRecordingManager.h"
#include "common/EntityKey.h"
#include "inbound/InboundStream.h"
#include "inbound/InboundStreamManager.h"
#include "outbound/ToneChannelManager.h"
#include "config/EngineConfigs.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "support/ToneMeasure.h"
#include "support/WaitUntil.h"
#include "support/WavInspection.h"
#include "timing/MediaClockOffsetRegistry.h"
#include "timing/MediaClockRetimer.h"
#include "timing/MediaTimeReference.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

constexpr const char* kSourcesGstLaunch = "/usr/bin/gst-launch-1.0";
// Shared by the recording, the stream and the checks, so frames turn into seconds by one division.
// The sender's caps string spells the rate out as a literal and has to change with it.
constexpr int kSourcesRate = 48000;
// How far behind PTP time the recording reads its sources.
constexpr int kSourcesJitterMs = 20;

class RecordingSourcesTest : public ::testing::Test {
 protected:
  // The tool is looked for before the worker and the managers start. gtest runs TearDown after a
  // skip too; inbound_ and tones_ are then still null, and reset on a null pointer does nothing.
  void SetUp() override {
    recordings_.set_allowed_folders({folder_.path()});
    struct stat st {};
    if (::stat(kSourcesGstLaunch, &st) != 0) GTEST_SKIP() << kSourcesGstLaunch << " is missing (scripts/packages/gstreamer.txt)";
    ptp_.Start("", 0, 100, true, 8, 43777, false);
    auto settings = orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                   orvex::WebPanelConfigData::defaults(),
                                                   orvex::IntrameshConfigData::defaults());
    ASSERT_TRUE(settings);
    // Both source managers get the pool that recordings_ was built with; the test later names its
    // sources to the recording by entity key alone, not by pointer.
    inbound_ = std::make_unique<InboundStreamManager>(*settings, nullptr, pool_);
    tones_ = std::make_unique<ToneChannelManager>(*settings, nullptr, pool_);
    ASSERT_TRUE(tones_->enable(0, 0));
    ASSERT_TRUE(recordings_.enable(kSourcesRate, 0, kSourcesJitterMs));
  }
  // Runs from the reader back to the sources: recordings end while the channels they read still
  // exist, then the sender, the two managers and the PTP worker go.
  void TearDown() override {
    recordings_.TeardownAllAudioRecordings();
    sender_.reset();
    inbound_.reset();
    tones_.reset();
    ptp_.Stop();
  }

  PtpWorker ptp_{nullptr, false};
  // Has to stay declared above recordings_, whose initialiser reads it: members are initialised in
  // the order of declaration.
  std::shared_ptr<AudioChannelManager> pool_ = std::make_shared<AudioChannelManager>(nullptr);
  std::unique_ptr<InboundStreamManager> inbound_;
  std::unique_ptr<ToneChannelManager> tones_;
  AudioRecordingManager recordings_{nullptr, pool_};
  std::unique_ptr<orvex::testing::ChildProcess> sender_;
  orvex::testing::TempFolder folder_;
};

TEST_F(RecordingSourcesTest, ToneAndGstreamerStreamAreRecordedChannelByChannel) {
  ToneChannelConfig tone;
  tone.session_id = 3;
  tone.frequency = 440;
  tone.gain = -6;
  ASSERT_TRUE(tones_->AddToneChannel(tone, 3));

  // A UDP port, picked at run time and given to both the inbound stream and udpsink, so the two
  // ends agree.
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  InboundAudioStreamConfig stream;
  stream.session_id = 4;
  stream.source_address.ip_address = "127.0.0.1";
  stream.source_address.port = port;
  stream.source_address.transport_protocol = 1;
  stream.source_address.clock_reference = 2;  // the sender's clock is its own
  stream.number_of_channels = 2;
  stream.sample_rate = kSourcesRate;
  stream.packet_time = 3;
  stream.audio_format = 4;
  ASSERT_TRUE(inbound_->StartInboundStream(stream));
  // 48 samples at 48 kHz are 1 ms, and both ptime limits are 1000000 ns, so a buffer fills one
  // packet: 48 samples of 2 channels at 3 bytes, 288 bytes of audio. The live source sets the
  // pace, so the sink runs with sync=false.
  sender_ = std::make_unique<orvex::testing::ChildProcess>(
      kSourcesGstLaunch,
      std::vector<std::string>{"-q", "audiotestsrc", "is-live=true", "samplesperbuffer=48", "freq=1000", "volume=0.5",
                               "!", "audio/x-raw,format=S24BE,rate=48000,channels=2,layout=interleaved", "!",
                               "rtpL24pay", "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink",
                               "host=127.0.0.1", "port=" + std::to_string(port), "bind-address=127.0.0.1",
                               "sync=false", "async=false"});
  ASSERT_TRUE(sender_->started());
  // The stream is placed on the media clock once its sender's clock is measured.
  std::shared_ptr<InboundStream> leg = inbound_->GetInboundStreams().begin()->second;
  bool finish_asked = false;
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        if (leg->retimer()->offsetTicks()) return true;
        // Once the sender's clock domain is known, asks for its calibration to be finished;
        // finish_asked stops a second request. That round still returns false, so the offset is
        // read on a later poll.
        if (const auto key = leg->retimer()->domainKey(); key && !finish_asked) {
          orvex::MediaClockOffsetRegistry::GetInstance().FinishCalibration(*key, PtpWorker::GetPtpTimeWithEpoch());
          finish_asked = true;
        }
        return false;
      },
      std::chrono::seconds(15)))
      << sender_->err();

  AudioRecorderConfig record;
  record.recording_id = 77;
  record.recording_name = "Sources";
  record.file_path = folder_.path().string();
  record.number_of_channels = 3;
  record.write_time_reference = true;
  ASSERT_TRUE(recordings_.AddAudioRecording(record));
  const EntityKey inbound_key = MakeEntityKey(4, kEntityTypeInboundChannel);
  // Recording channel 0 takes the tone, 1 and 2 take the stream's two channels by index. The loop
  // below therefore expects 440, 1000 and 1000 Hz.
  ASSERT_TRUE(recordings_.AddChannelToRecording(77, 0, {MakeEntityKey(3, kEntityTypeToneChannel), 0}, 0));
  ASSERT_TRUE(recordings_.AddChannelToRecording(77, 1, {inbound_key, 0}, 0));
  ASSERT_TRUE(recordings_.AddChannelToRecording(77, 2, {inbound_key, 1}, -6));
  ASSERT_TRUE(recordings_.StartAudioRecording(77));
  const auto recording = recordings_.GetAudioRecording(77);
  // 2 * 48000 frames are 2 s of audio, which gives the frequency measurements about 880 and 2000
  // periods to work on.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return recording->frames_recorded() >= 2 * kSourcesRate; },
                                        std::chrono::seconds(20)));
  const std::string path = recording->get_current_file_path();
  ASSERT_TRUE(recordings_.StopAudioRecording(77));
  const double recorded = recording->get_recorded_seconds();

  const auto sox = orvex::testing::SoxInfoOf(path);
  ASSERT_TRUE(sox);
  EXPECT_EQ(sox->channels, 3);
  EXPECT_EQ(sox->rate, kSourcesRate);
  EXPECT_EQ(sox->bits, 16);
  EXPECT_NEAR(static_cast<double>(sox->samples) / kSourcesRate, recorded, 0.01);
  const auto probe = orvex::testing::FfprobeInfoOf(path);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->channels, 3);
  EXPECT_EQ(probe->bits, 16);
  EXPECT_NEAR(probe->duration, recorded, 0.01) << "within one block";
  const auto wav = orvex::testing::InspectWav(path);
  ASSERT_TRUE(wav);
  // sox counts crossings over the whole file, so a moment the machine held a
  // source up lowers its figure; the spacing of the crossings in the samples
  // gives the exact one.
  for (const auto& [channel, frequency] : {std::pair{1, 440.0}, std::pair{2, 1000.0}, std::pair{3, 1000.0}}) {
    const auto found = orvex::testing::SoxFrequencyOf(path, channel);
    ASSERT_TRUE(found) << "channel " << channel;
    // 10 % lets sox read 396 to 484 Hz for the 440 Hz tone; the spacing check below allows 2 Hz.
    EXPECT_NEAR(*found, frequency, frequency * 0.1) << "channel " << channel;
    std::vector<float> samples(wav->frames());
    for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = wav->at(k, channel - 1) / 32768.0f;
    EXPECT_NEAR(orvex::testing::ToneFrequency(samples, 0, samples.size(), kSourcesRate), frequency, 2.0)
        << "channel " << channel;
  }
  const nlohmann::json reference =
      nlohmann::json::parse(orvex::testing::ReadWholeFile(path + ".time.json"))["references"][0];
  // The WAV header counts samples since UTC midnight, so 1 s past midnight is 48000. The expected
  // count is worked out from the nanosecond time in the JSON file, which ties the two records
  // together.
  EXPECT_EQ(wav->bext_time_reference,
            orvex::SamplesSinceUtcMidnight(reference["unix_ns"].get<std::int64_t>(), kSourcesRate));
  // The PTP time of the reference lies within the first sample's period.
  const orvex::RtpTimestamp at =
      orvex::MediaClockIndex(PtpTime{0, reference["media_ns"].get<std::int64_t>()}, kSourcesRate);
  EXPECT_LE(orvex::RtpTimestampDistance(at, reference["rtp_timestamp"].get<std::uint32_t>()), 1u);
}

}  // namespace
