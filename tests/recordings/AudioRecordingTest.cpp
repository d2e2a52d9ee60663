#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "automation/AutomationManager.h"
#include "common/EntityKey.h"
#include "events/SystemEventManager.h"
#include "logging/Logging.h"
#include "recordings/AudioRecording.h"
#include "recordings/AudioRecordingManager.h"
#include "support/CapturingLogSink.h"
#include "support/HoldingLogSink.h"
#include "support/PrivateMounts.h"
#include "support/PtpClockSteps.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "support/WavInspection.h"
#include "timing/FakePtpClockSource.h"
#include "timing/MediaTimeReference.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

namespace fs = std::filesystem;
using orvex::testing::InspectWav;
using orvex::testing::TempFolder;
using orvex::testing::WaitUntil;

constexpr std::uint32_t kRecRate = 48000;
constexpr std::uint32_t kRecBlock = 480;
constexpr unsigned kRecJitterMs = 10;
// Sources are written in 1 ms pieces, as the engine's producers do.
constexpr std::uint32_t kPiece = 48;

// The test signal of a source: a sine whose phase follows the media-clock
// index, so every recorded sample tells which index it was read from.
float SineAt(std::uint32_t frequency, std::uint32_t index) {
  const std::uint64_t phase = (static_cast<std::uint64_t>(index % kRecRate) * frequency) % kRecRate;
  return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(phase) / kRecRate));
}

// A float as the writer codes it: x 2^15, rounded, clipped to the 16-bit range.
std::int16_t Pcm(float v) {
  return static_cast<std::int16_t>(std::clamp(std::nearbyint(static_cast<double>(v) * 32768.0), -32768.0, 32767.0));
}

std::string LocalStamp(const char* format) {
  const std::time_t now = static_cast<std::time_t>(orvex::PtpClockSource::Current().SystemNowUs() / 1'000'000);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, format, &local));
}

// The WAV files of a folder in the order they were made: by time stamp, then
// by the suffix a second file of the same second gets.
std::vector<std::string> WavFilesInOrder(const fs::path& folder) {
  std::vector<std::pair<std::pair<std::string, int>, std::string>> keyed;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".wav") continue;
    const std::string stem = entry.path().stem().string();
    static const std::regex kName(R"((.*_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)(?:-(\d+))?)");
    std::smatch m;
    if (!std::regex_match(stem, m, kName)) continue;
    keyed.push_back({{m[1].str(), m[2].matched ? std::stoi(m[2].str()) : 1}, entry.path().string()});
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> files;
  for (const auto& k : keyed) files.push_back(k.second);
  return files;
}

nlohmann::json Sidecar(const std::string& wav) {
  return nlohmann::json::parse(orvex::testing::ReadWholeFile(wav + ".time.json"));
}

std::set<std::string> KeysOf(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

class AudioRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ptp_.Start("", 0, 100, true, 8, 4711, false);
    ASSERT_TRUE(PtpWorker::GetIsSynced());
    clock_.AdvanceSeconds(1.0);
    written_ = Now();
  }
  void TearDown() override { ptp_.Stop(); }

  static orvex::RtpTimestamp Now() { return orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kRecRate); }

  // A source playing a sine, or a constant when frequency is 0.
  AudioChannel* Source(std::uint32_t frequency, float constant = 0) {
    const std::uint32_t session = static_cast<std::uint32_t>(signals_.size()) + 1;
    AudioChannel* channel = pool_.ClaimChannel(MakeEntityKey(session, kEntityTypeInboundChannel), 0, kRecRate, 4, 3, 0);
    signals_.push_back({channel, frequency, constant});
    // Half a second of the signal before now, as a running source has.
    for (orvex::RtpTimestamp at = written_ - kRecRate / 2; at != written_; at += kPiece) Write(signals_.back(), at);
    return channel;
  }

  AudioRecorderConfig Config(std::int64_t id, int channels) const {
    AudioRecorderConfig c;
    c.recording_id = id;
    c.recording_name = "Main Mix";
    c.file_path = (folder_.path() / "{RecordingName}.wav").string();
    c.number_of_channels = channels;
    c.write_time_reference = true;
    return c;
  }

  // Moves time on in steps of `step_ms`, writing every source up to now, and
  // waits until the recording has taken every block that is due.
  void Run(AudioRecording& recording, int ms, int step_ms = 100) {
    // The writer takes its clock from the time it starts or resumes at.
    ASSERT_TRUE(WaitUntil([&] { return recording.state() != AudioRecordingState::Recording || recording.media_clock_taken(); }));
    for (int done = 0; done < ms; done += step_ms) {
      // The sources are written up to the coming time before the clock moves
      // there: the recording's thread may read as soon as it does.
      const orvex::RtpTimestamp now = Now() + static_cast<std::uint32_t>(step_ms) * (kRecRate / 1000);
      while (orvex::RtpTimestampDiff(now, written_) >= static_cast<std::int32_t>(kPiece)) {
        for (const Signal& s : signals_) Write(s, written_);
        written_ += kPiece;
      }
      clock_.Advance(static_cast<std::int64_t>(step_ms) * 1'000'000);
      ASSERT_TRUE(WaitUntil(
          [&] {
            const auto state = recording.state();
            if (state != AudioRecordingState::Recording) return true;
            const std::uint32_t due = recording.media_clock() + kRecBlock + kRecRate / 1000 * kRecJitterMs;
            return orvex::RtpTimestampDiff(due, now) > 0;
          },
          std::chrono::seconds(10)))
          << "the recording did not take the blocks due";
    }
  }

  struct Signal {
    AudioChannel* channel;
    std::uint32_t frequency;
    float constant;
  };

  static void Write(const Signal& s, orvex::RtpTimestamp at) {
    float piece[kPiece];
    for (std::uint32_t k = 0; k < kPiece; ++k) piece[k] = s.frequency != 0 ? SineAt(s.frequency, at + k) : s.constant;
    s.channel->set_buffer(at, piece, kPiece);
  }

  // The first index a recording started now reads.
  static orvex::RtpTimestamp FirstIndex() { return Now() / kRecBlock * kRecBlock - kRecRate / 1000 * kRecJitterMs; }

  // Every frame of the file is the sources' signal from `first` on.
  static void ExpectSignal(const orvex::testing::InspectedWav& wav, orvex::RtpTimestamp first,
                           const std::vector<std::pair<std::uint32_t, float>>& channel_signal, const std::string& what) {
    for (std::size_t k = 0; k < wav.frames(); ++k) {
      for (std::size_t c = 0; c < channel_signal.size(); ++c) {
        const auto [frequency, gain] = channel_signal[c];
        const int want = Pcm(gain * SineAt(frequency, first + static_cast<std::uint32_t>(k)));
        ASSERT_NEAR(wav.at(k, c), want, 1) << what << ": frame " << k << " channel " << c;
      }
    }
  }

  orvex::FakePtpClockSource clock_;
  PtpWorker ptp_{nullptr, false};
  AudioChannelManager pool_{nullptr};
  TempFolder folder_;
  std::vector<Signal> signals_;
  orvex::RtpTimestamp written_ = 0;
  orvex::testing::CapturingLogSink log_;
};

TEST_F(AudioRecordingTest, FileCarriesTheSourcesFromTheReferencedSampleAndToolsReadIt) {
  AudioRecording recording(Config(12345, 2), kRecRate, kRecJitterMs);
  ASSERT_TRUE(recording.add_channel(0, Source(1000), 0.0f));
  ASSERT_TRUE(recording.add_channel(1, Source(440), -6.0f));
  const orvex::RtpTimestamp first = FirstIndex();
  const std::string stamp = LocalStamp("%Y-%m-%d_%H-%M-%S");
  ASSERT_TRUE(recording.start_recording());
  Run(recording, 1000);
  const std::string path = recording.get_current_file_path();
  ASSERT_TRUE(recording.stop_recording());

  EXPECT_EQ(path, (folder_.path() / ("Main_Mix_" + stamp + ".wav")).string());
  const auto wav = InspectWav(path);
  ASSERT_TRUE(wav);
  const std::size_t frames = static_cast<std::size_t>(recording.frames_recorded());
  EXPECT_GE(frames, 100u * kRecBlock);
  EXPECT_EQ(wav->format, 1);
  EXPECT_EQ(wav->channels, 2);
  EXPECT_EQ(wav->sample_rate, kRecRate);
  EXPECT_EQ(wav->byte_rate, 192000u);
  EXPECT_EQ(wav->block_align, 4);
  EXPECT_EQ(wav->bits, 16);
  EXPECT_EQ(wav->file_size, 654 + frames * 4);
  EXPECT_EQ(wav->riff_size, wav->file_size - 8);
  EXPECT_EQ(wav->data_size, wav->file_size - 654);
  ASSERT_TRUE(wav->has_bext);
  EXPECT_EQ(wav->bext_originator, "Orvex");
  EXPECT_EQ(wav->bext_originator_reference, "rec-12345");
  EXPECT_EQ(wav->bext_version, 1);
  EXPECT_EQ(wav->bext_description.rfind("Orvex recording Main Mix; times UTC; PTP ", 0), 0u) << wav->bext_description;

  const nlohmann::json sidecar = Sidecar(path);
  EXPECT_EQ(KeysOf(sidecar), (std::set<std::string>{"channels", "file", "recording_id", "recording_name",
                                                     "references", "sample_rate"}));
  EXPECT_EQ(sidecar["file"], fs::path(path).filename().string());
  EXPECT_EQ(sidecar["recording_id"], 12345);
  EXPECT_EQ(sidecar["channels"], 2);
  ASSERT_EQ(sidecar["references"].size(), 1u);
  const nlohmann::json& reference = sidecar["references"][0];
  EXPECT_EQ(KeysOf(reference), (std::set<std::string>{"clock_identity", "clock_locked", "frame", "media_ns",
                                                       "ptp_domain", "rtp_timestamp", "sample_rate", "unix_ns", "utc"}));
  EXPECT_EQ(reference["frame"], 0);
  EXPECT_EQ(reference["rtp_timestamp"].get<std::uint32_t>(), first);
  EXPECT_TRUE(reference["clock_locked"].get<bool>());
  // The reference's PTP time is the instant of the first sample's index, and
  // bext's TimeReference counts samples from UTC midnight to it.
  const std::int64_t media_ns = reference["media_ns"].get<std::int64_t>();
  EXPECT_EQ(orvex::MediaClockIndex(PtpTime{0, media_ns}, kRecRate), first);
  EXPECT_EQ(wav->bext_time_reference,
            orvex::SamplesSinceUtcMidnight(reference["unix_ns"].get<std::int64_t>(), kRecRate));
  const std::string utc = reference["utc"].get<std::string>();
  EXPECT_EQ(wav->bext_date, utc.substr(0, 10));
  EXPECT_EQ(wav->bext_time, utc.substr(11, 8));
  EXPECT_NE(wav->bext_description.find("media_ns " + std::to_string(media_ns)), std::string::npos);

  ExpectSignal(*wav, first, {{1000, 1.0f}, {440, std::pow(10.0f, -6.0f / 20.0f)}}, "recording");

  const auto sox = orvex::testing::SoxInfoOf(path);
  ASSERT_TRUE(sox);
  EXPECT_EQ(sox->channels, 2);
  EXPECT_EQ(sox->rate, 48000);
  EXPECT_EQ(sox->bits, 16);
  EXPECT_EQ(sox->samples, static_cast<long long>(frames));
  const auto probe = orvex::testing::FfprobeInfoOf(path);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->channels, 2);
  EXPECT_EQ(probe->rate, 48000);
  EXPECT_EQ(probe->bits, 16);
  EXPECT_NEAR(probe->duration, static_cast<double>(frames) / kRecRate, 0.01);
  const auto left = orvex::testing::SoxFrequencyOf(path, 1);
  const auto right = orvex::testing::SoxFrequencyOf(path, 2);
  ASSERT_TRUE(left && right);
  EXPECT_NEAR(*left, 1000, 20);
  EXPECT_NEAR(*right, 440, 20);
}

TEST_F(AudioRecordingTest, MixCapsTheGainAndClampsTheSum) {
  AudioRecorderConfig config = Config(3, 3);
  config.write_time_reference = false;
  AudioRecording recording(config, kRecRate, kRecJitterMs);
  AudioChannel* tenth = Source(0, 0.1f);
  AudioChannel* loud = Source(0, 0.9f);
  AudioChannel* quiet = Source(0, -0.9f);
  AudioChannel* other = Source(0, -0.9f);
  // Levels are held as the stored record keeps them: a restart mixes the same.
  ASSERT_TRUE(recording.add_channel(0, tenth, 24.0f));  // +18 dB
  ASSERT_TRUE(recording.add_channel(1, loud, 0.0f));
  ASSERT_TRUE(recording.add_channel(1, tenth, -200.0f));  // -72 dB
  ASSERT_TRUE(recording.add_channel(1, loud, 0.0f));  // the same source again: one entry
  ASSERT_TRUE(recording.add_channel(2, quiet, 0.0f));
  ASSERT_TRUE(recording.add_channel(2, other, -300.0f));
  ASSERT_TRUE(recording.adjust_channel_level(2, other, 0.0f));
  const auto channels = recording.get_audio_channels();
  ASSERT_EQ(channels[1].size(), 2u);
  EXPECT_EQ(channels[0][0].first, 18.0f);
  EXPECT_EQ(channels[1][1].first, -72.0f);
  ASSERT_TRUE(recording.adjust_channel_level(0, tenth, 1e9f));
  EXPECT_EQ(recording.get_audio_channels()[0][0].first, 18.0f);
  ASSERT_TRUE(recording.start_recording());
  Run(recording, 300);
  const std::string path = recording.get_current_file_path();
  recording.stop_recording();
  const auto wav = InspectWav(path);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->data_offset, 44u);
  ASSERT_GT(wav->frames(), 2 * kRecBlock);
  const std::size_t k = wav->frames() - 1;
  EXPECT_NEAR(wav->at(k, 0), Pcm(0.1f * std::pow(10.0f, 18.0f / 20.0f)), 1);
  EXPECT_NEAR(wav->at(k, 1), Pcm(0.9f + 0.1f * std::pow(10.0f, -72.0f / 20.0f)), 1);
  EXPECT_EQ(wav->at(k, 2), -32768);
}

TEST_F(AudioRecordingTest, SplitByDurationLosesAndDoublesNoSample) {
  AudioRecorderConfig config = Config(7, 1);
  config.split_files = true;
  config.split_duration_seconds = 1;
  AudioRecording recording(config, kRecRate, kRecJitterMs);
  ASSERT_TRUE(recording.add_channel(0, Source(997), 0.0f));
  const orvex::RtpTimestamp first = FirstIndex();
  ASSERT_TRUE(recording.start_recording());
  Run(recording, 3500);
  recording.stop_recording();

  const std::vector<std::string> files = WavFilesInOrder(folder_.path());
  ASSERT_EQ(files.size(), 4u);
  orvex::RtpTimestamp expected = first;
  std::size_t total = 0;
  std::string join = "sox";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto wav = InspectWav(files[i]);
    ASSERT_TRUE(wav);
    if (i + 1 < files.size()) {
      EXPECT_EQ(wav->frames(), kRecRate) << files[i];
    }
    EXPECT_EQ(wav->data_size, wav->frames() * 2);
    const nlohmann::json sidecar = Sidecar(files[i]);
    EXPECT_EQ(sidecar["references"][0]["rtp_timestamp"].get<std::uint32_t>(), expected) << files[i];
    ExpectSignal(*wav, expected, {{997, 1.0f}}, files[i]);
    expected += static_cast<orvex::RtpTimestamp>(wav->frames());
    total += wav->frames();
    join += " '" + files[i] + "'";
  }
  EXPECT_EQ(total, static_cast<std::size_t>(recording.frames_recorded()));
  // Joined by sox, the parts are one unbroken sine.
  const std::string joined = folder_.file("joined.wav");
  ASSERT_EQ(orvex::testing::RunShellCommand(join + " '" + joined + "'").code, 0);
  const auto whole = InspectWav(joined);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->frames(), total);
  ExpectSignal(*whole, first, {{997, 1.0f}}, "joined");
}

// A time limit that falls where a file would be split ends the recording in
// the file it fills: no file of a header alone is left after it.
TEST_F(AudioRecordingTest, ATimeLimitAtASplitLeavesNoEmptyFile) {
  AudioRecorderConfig config = Config(17, 1);
  config.split_files = true;
  config.split_duration_seconds = 1;
  config.max_duration_seconds = 3;
  AudioRecording recording(config, kRecRate, kRecJitterMs);
  std::atomic<int> stops{0};
  recording.set_on_stopped([&](std::int64_t) { ++stops; });
  ASSERT_TRUE(recording.add_channel(0, Source(997), 0.0f));
  // Started half a block past a block's start, as a start on a running clock
  // is: the last block of the time is written before the limit is reached,
  // in steps of half a block.
  clock_.Advance(std::int64_t{(kRecBlock + kRecBlock / 2 - Now() % kRecBlock) % kRecBlock} * 1'000'000'000 / kRecRate);
  ASSERT_TRUE(recording.start_recording());
  Run(recording, 3500, 5);
  ASSERT_TRUE(WaitUntil([&] { return stops.load() == 1; }));
  EXPECT_EQ(recording.state(), AudioRecordingState::Stopped);
  const std::vector<std::string> files = WavFilesInOrder(folder_.path());
  ASSERT_EQ(files.size(), 3u);
  for (const std::string& file : files) {
    const auto wav = InspectWav(file);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->frames(), kRecRate) << file;
  }
  EXPECT_EQ(recording.get_current_file_path(), files.back());
}

TEST_F(AudioRecordingTest, FilesSplitBySizeAndBeforeTheSizeCeiling) {
  constexpr std::int64_t kTenBlocks = 10 * kRecBlock * 2;
  struct Case {
    const char* what;
    bool split_by_size;
    // Without splitting: the size limit of the recording, in blocks (0: none).
    std::int64_t stop_blocks;
  } cases[] = {{"size limit with splitting", true, 0},
               {"no limit, at the 32-bit ceiling", false, 0},
               // The limit counts the whole recording, not its last file.
               {"a size limit past the 32-bit ceiling", false, 25}};
  AudioChannel* source = Source(500);
  for (const Case& c : cases) {
    const TempFolder folder;
    AudioRecorderConfig config = Config(8, 1);
    config.write_time_reference = false;
    config.file_path = folder.path().string();
    config.split_files = c.split_by_size;
    config.max_file_size_bytes = c.split_by_size ? kTenBlocks : c.stop_blocks * kRecBlock * 2;
    AudioRecording recording(config, kRecRate, kRecJitterMs);
    // As a file near 4 GiB does: the next block would overflow the RIFF size.
    if (!c.split_by_size) recording.set_max_file_bytes_for_testing(44 - 8 + kTenBlocks);
    ASSERT_TRUE(recording.add_channel(0, source, 0.0f));
    ASSERT_TRUE(recording.start_recording());
    Run(recording, 350, 10);
    recording.stop_recording();
    const std::vector<std::string> files = WavFilesInOrder(folder.path());
    ASSERT_GE(files.size(), 3u) << c.what;
    std::size_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto wav = InspectWav(files[i]);
      ASSERT_TRUE(wav);
      if (i + 1 < files.size()) {
        EXPECT_EQ(wav->frames(), 10 * kRecBlock) << c.what << ": " << files[i];
      }
      EXPECT_EQ(wav->riff_size, wav->file_size - 8);
      total += wav->frames();
    }
    EXPECT_EQ(total, static_cast<std::size_t>(recording.frames_recorded())) << c.what;
    if (c.stop_blocks != 0) EXPECT_EQ(total, static_cast<std::size_t>(c.stop_blocks * kRecBlock)) << c.what;
  }
}

TEST_F(AudioRecordingTest, SizesArePatchedWhileRecording) {
  AudioRecording recording(Config(9, 1), kRecRate, kRecJitterMs);
  ASSERT_TRUE(recording.add_channel(0, Source(1000), 0.0f));
  ASSERT_TRUE(recording.start_recording());
  Run(recording, 2500);
  // Read as a killed engine would leave it: never closed.
  const auto wav = InspectWav(recording.get_current_file_path());
  ASSERT_TRUE(wav);
  // Every block written is in the sizes: a reader finds the whole time
  // recorded, not the time up to the last second.
  EXPECT_EQ(wav->data_size, 2500u * (kRecRate / 1000) * 2);
  EXPECT_EQ(wav->data_size, wav->file_size - 654);
  EXPECT_EQ(wav->riff_size, wav->data_size + 646);
  const auto sox = orvex::testing::SoxInfoOf(recording.get_current_file_path());
  ASSERT_TRUE(sox);
  EXPECT_GE(sox->samples, 2 * static_cast<long long>(kRecRate));
  recording.stop_recording();
}

// Without PTP the writer keeps to the steady clock. A rate that is no
// multiple of 100 has blocks of a little less than 10 ms (110 frames at
// 11025 Hz): each second of the clock still adds the rate's frames, so the
// file holds as much audio as the time it took and its header says.
TEST_F(AudioRecordingTest, WithoutPtpEachSecondHoldsTheWholeRate) {
  ptp_.Stop();
  ASSERT_FALSE(PtpWorker::GetIsSynced());
  for (const int rate : {11025, 22050, 48000}) {
    SCOPED_TRACE(rate);
    AudioRecorderConfig config = Config(rate, 1);
    config.recording_name = "Rate " + std::to_string(rate);
    AudioRecording recording(config, rate, kRecJitterMs);
    ASSERT_TRUE(recording.start_recording());
    const std::int64_t block = rate / 100;
    // The first block is written as the writer starts, on its schedule's start.
    ASSERT_TRUE(WaitUntil([&] { return recording.frames_recorded() >= block; }));
    clock_.AdvanceSeconds(10.0);
    const std::int64_t due = 10 * std::int64_t{rate} + block;
    ASSERT_TRUE(WaitUntil([&] { return recording.frames_recorded() >= due - block; }, std::chrono::seconds(10)))
        << recording.frames_recorded() << " frames in 10 s";
    EXPECT_LE(recording.frames_recorded(), due);
    const std::string path = recording.get_current_file_path();
    ASSERT_TRUE(recording.stop_recording());
    const auto wav = InspectWav(path);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->sample_rate, static_cast<std::uint32_t>(rate));
    EXPECT_EQ(static_cast<std::int64_t>(wav->frames()), recording.frames_recorded());
  }
}

// When PTP is lost the steady clock goes on at the pace the blocks had on
// PTP: a recording that waited out a step back of its PTP clock neither
// bursts through the blocks a schedule counted from its start would find due
// (reading ahead of its sources), nor stalls.
TEST_F(AudioRecordingTest, LosingPtpKeepsThePaceTheBlocksHad) {
  orvex::testing::PtpClockSteps steps;  // taken back after the recording has gone
  AudioRecording recording(Config(15, 1), kRecRate, kRecJitterMs);
  ASSERT_TRUE(recording.add_channel(0, Source(1000), 0.0f));
  ASSERT_TRUE(recording.start_recording());
  Run(recording, 200);
  // A step back within what the recording follows: it waits for PTP time to
  // reach its media clock again.
  steps.Step(1'000'000'000);
  const std::int64_t before_step = recording.frames_recorded();
  Run(recording, 1000);
  EXPECT_LE(recording.frames_recorded(), before_step + 2 * kRecBlock);
  Run(recording, 200);
  ptp_.Stop();
  ASSERT_FALSE(PtpWorker::GetIsSynced());
  const std::int64_t at_loss = recording.frames_recorded();
  EXPECT_FALSE(WaitUntil([&] { return recording.frames_recorded() >= at_loss + 50 * kRecBlock; },
                         std::chrono::milliseconds(300)))
      << (recording.frames_recorded() - at_loss) / kRecBlock << " blocks at once";
  const std::int64_t settled = recording.frames_recorded();
  clock_.Advance(100'000'000);
  ASSERT_TRUE(WaitUntil([&] { return recording.frames_recorded() >= settled + 10 * kRecBlock; }));
  EXPECT_LE(recording.frames_recorded(), settled + 11 * kRecBlock);
  ASSERT_TRUE(recording.stop_recording());
}

// A recording started before PTP is synced notes, in its sidecar, the sample
// from which its media clock follows PTP: the first reference, unlocked,
// describes nothing after the clock was taken.
TEST_F(AudioRecordingTest, ARecordingStartedBeforePtpNotesWhereItFollowsPtp) {
  ptp_.Stop();
  AudioRecording recording(Config(16, 1), kRecRate, kRecJitterMs);
  ASSERT_TRUE(recording.start_recording());
  ASSERT_TRUE(WaitUntil([&] { return recording.frames_recorded() >= kRecBlock; }));
  clock_.Advance(200'000'000);
  ASSERT_TRUE(WaitUntil([&] { return recording.frames_recorded() >= 20 * kRecBlock; }));
  ptp_.Start("", 0, 100, true, 8, 4711, false);
  ASSERT_TRUE(PtpWorker::GetIsSynced());
  clock_.Advance(10'000'000);  // the next block, which takes the clock
  Run(recording, 200);
  const std::string path = recording.get_current_file_path();
  ASSERT_TRUE(recording.stop_recording());
  const nlohmann::json references = Sidecar(path)["references"];
  ASSERT_EQ(references.size(), 2u) << references.dump(2);
  EXPECT_EQ(references[0]["frame"].get<std::int64_t>(), 0);
  EXPECT_FALSE(references[0]["clock_locked"].get<bool>());
  const std::int64_t taken_at = references[1]["frame"].get<std::int64_t>();
  EXPECT_GE(taken_at, 20 * kRecBlock);
  EXPECT_EQ(taken_at % kRecBlock, 0);
  EXPECT_TRUE(references[1]["clock_locked"].get<bool>());
  // The reference's index is the clock the writer took, which it then kept.
  const auto rtp = references[1]["rtp_timestamp"].get<std::uint32_t>();
  EXPECT_EQ(rtp + static_cast<std::uint32_t>(recording.frames_recorded() - taken_at), recording.media_clock());
}

TEST_F(AudioRecordingTest, LimitsPauseAndResume) {
  AudioRecorderConfig config = Config(10, 1);
  config.max_file_size_bytes = 10 * kRecBlock * 2;
  AudioRecording limited(config, kRecRate, kRecJitterMs);
  std::atomic<std::int64_t> stopped{0};
  limited.set_on_stopped([&](std::int64_t id) { stopped = id; });
  ASSERT_TRUE(limited.start_recording());
  Run(limited, 300, 10);
  ASSERT_TRUE(WaitUntil([&] { return stopped.load() == 10; }));
  EXPECT_EQ(limited.state(), AudioRecordingState::Stopped);
  const auto wav = InspectWav(limited.get_current_file_path());
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->data_size, 10u * kRecBlock * 2);

  config = Config(11, 1);
  AudioRecording recording(config, kRecRate, kRecJitterMs);
  ASSERT_TRUE(recording.add_channel(0, Source(1000), 0.0f));
  EXPECT_FALSE(recording.pause_recording());
  EXPECT_FALSE(recording.resume_recording());
  ASSERT_TRUE(recording.start_recording());
  EXPECT_FALSE(recording.resume_recording());
  Run(recording, 200);
  ASSERT_TRUE(recording.pause_recording());
  EXPECT_FALSE(recording.pause_recording());
  EXPECT_TRUE(recording.is_paused());
  const std::int64_t at_pause = recording.frames_recorded();
  Run(recording, 500);
  EXPECT_EQ(recording.frames_recorded(), at_pause);
  ASSERT_TRUE(recording.resume_recording());
  const orvex::RtpTimestamp resumed_at = FirstIndex();
  Run(recording, 200);
  const std::string path = recording.get_current_file_path();
  ASSERT_TRUE(recording.stop_recording());
  EXPECT_TRUE(recording.stop_recording());
  const nlohmann::json references = Sidecar(path)["references"];
  ASSERT_EQ(references.size(), 2u);
  EXPECT_EQ(references[1]["frame"].get<std::int64_t>(), at_pause);
  EXPECT_EQ(references[1]["rtp_timestamp"].get<std::uint32_t>(), resumed_at);
}

// The sidecar is rewritten whole at each reference. A reader that opened it
// before a rewrite (the standby copying a recording in progress, a user's
// tool) reads the version it opened to its end, never that version's start
// and the next one's rest, nor a file emptied for the rewrite; a reader
// after it reads the new version.
TEST_F(AudioRecordingTest, AReaderOfTheSidecarReadsOneWholeVersionAcrossARewrite) {
  AudioRecording recording(Config(13, 1), kRecRate, kRecJitterMs);
  ASSERT_TRUE(recording.add_channel(0, Source(1000), 0.0f));
  ASSERT_TRUE(recording.start_recording());
  Run(recording, 200);
  const std::string sidecar = recording.get_current_file_path() + ".time.json";
  const std::string first = orvex::testing::ReadWholeFile(sidecar);
  ASSERT_EQ(nlohmann::json::parse(first)["references"].size(), 1u);
  const int fd = ::open(sidecar.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // All but its end, past where the next version differs from it.
  std::string read(first.size() - 4, '\0');
  ASSERT_EQ(::read(fd, read.data(), read.size()), static_cast<ssize_t>(read.size()));
  ASSERT_TRUE(recording.pause_recording());
  Run(recording, 100);
  ASSERT_TRUE(recording.resume_recording());
  Run(recording, 200);
  ASSERT_EQ(Sidecar(recording.get_current_file_path())["references"].size(), 2u);
  char rest[4096];
  for (ssize_t got; (got = ::read(fd, rest, sizeof rest)) > 0;) read.append(rest, static_cast<std::size_t>(got));
  ::close(fd);
  EXPECT_EQ(read, first);
  ASSERT_TRUE(recording.stop_recording());
  EXPECT_FALSE(fs::exists(sidecar + ".next"));
}

// A resume after a long pause and a start after a long stop take the media
// clock anew, as they always do: neither is a clock step to warn of.
TEST_F(AudioRecordingTest, ALongPauseOrStopIsNoClockStep) {
  orvex::testing::CapturingLogSink log;
  AudioRecording recording(Config(13, 1), kRecRate, kRecJitterMs);
  ASSERT_TRUE(recording.add_channel(0, Source(1000), 0.0f));
  ASSERT_TRUE(recording.start_recording());
  Run(recording, 200);
  ASSERT_TRUE(recording.pause_recording());
  Run(recording, 3000, 500);
  ASSERT_TRUE(recording.resume_recording());
  Run(recording, 200);
  ASSERT_TRUE(recording.stop_recording());
  clock_.AdvanceSeconds(3.0);
  ASSERT_TRUE(recording.start_recording());
  Run(recording, 200);
  ASSERT_TRUE(recording.stop_recording());
  EXPECT_EQ(log.matching("initialized to").size(), 3u);
  EXPECT_TRUE(log.matching("from PTP time, taking it again").empty()) << log.matching("taking it again").front();
}

using orvex::testing::HoldingLogSink;

// A pause that comes as the writer stops the recording at its limit leaves it
// stopped and not paused: the writer has ended, so a pause (and a resume
// after it) would show a recording that no longer records.
TEST_F(AudioRecordingTest, APauseAsTheLimitStopsTheRecordingLeavesItStopped) {
  orvex::testing::CapturingLogSink log;
  AudioRecorderConfig config = Config(12, 1);
  config.max_file_size_bytes = 10 * kRecBlock * 2;
  AudioRecording recording(config, kRecRate, kRecJitterMs);
  std::atomic<std::int64_t> stopped{0};
  recording.set_on_stopped([&](std::int64_t id) { stopped = id; });
  ASSERT_TRUE(recording.start_recording());
  HoldingLogSink sink("AudioRecording::pause_recording - ID: 12");
  std::atomic<bool> paused{true};
  std::thread pause([&] { paused = recording.pause_recording(); });
  ASSERT_TRUE(sink.WaitHeld());
  // The pause has found the recording recording; now the limit stops it.
  Run(recording, 300, 10);
  const bool limit_stopped = WaitUntil([&] { return stopped.load() == 12; });
  sink.Release();
  pause.join();
  ASSERT_TRUE(limit_stopped);
  EXPECT_FALSE(paused.load()) << "a pause of a recording its limit had stopped was answered as done";
  EXPECT_EQ(recording.state(), AudioRecordingState::Stopped);
  EXPECT_FALSE(recording.is_paused());
  EXPECT_FALSE(recording.resume_recording());
  EXPECT_EQ(recording.state(), AudioRecordingState::Stopped);
}

TEST_F(AudioRecordingTest, FileNamesNeverReuseAnExistingFileOrFollowALink) {
  struct NameCase {
    const char* name;
    const char* part;
  } names[] = {{"  My..Take #1 ", "My_Take_1"}, {"#%&", "recording-21"}, {"Desk 2", "Desk_2"}};
  const std::string stamp = LocalStamp("%Y-%m-%d_%H-%M-%S");
  for (const auto& c : names) {
    AudioRecorderConfig config = Config(21, 1);
    config.recording_name = c.name;
    config.file_path = (folder_.path() / "day-{ShortDate}").string();
    AudioRecording recording(config, kRecRate, kRecJitterMs);
    EXPECT_EQ(recording.next_file_path(),
              (folder_.path() / ("day-" + LocalStamp("%Y-%m-%d")) / (std::string(c.part) + "_" + stamp + ".wav")).string());
  }
  AudioRecorderConfig long_name = Config(22, 1);
  long_name.recording_name = std::string(200, 'a');
  long_name.file_path = (folder_.path() / "x" / "take.WAV").string();
  EXPECT_EQ(AudioRecording(long_name, kRecRate, kRecJitterMs).next_file_path(),
            (folder_.path() / "x" / ("take_" + stamp + ".wav")).string());
  long_name.file_path = folder_.path().string();
  EXPECT_EQ(fs::path(AudioRecording(long_name, kRecRate, kRecJitterMs).next_file_path()).filename().string(),
            std::string(80, 'a') + "_" + stamp + ".wav");

  // Files of one name part in one second: plain, -2, -3; a link where -4
  // would go (to a file someone keeps) is skipped and left alone.
  const std::string victim = folder_.file("victim.txt");
  orvex::testing::WriteWholeFile(victim, "keep");
  fs::create_symlink(victim, folder_.path() / ("Main_Mix_" + stamp + "-4.wav"));
  std::vector<std::string> created;
  for (int i = 0; i < 4; ++i) {
    AudioRecording recording(Config(30 + i, 1), kRecRate, kRecJitterMs);
    ASSERT_TRUE(recording.create_new_file());
    created.push_back(fs::path(recording.get_current_file_path()).filename().string());
    recording.close_current_file();
  }
  const std::string base = "Main_Mix_" + stamp;
  EXPECT_EQ(created, (std::vector<std::string>{base + ".wav", base + "-2.wav", base + "-3.wav", base + "-5.wav"}));
  EXPECT_EQ(orvex::testing::ReadWholeFile(victim), "keep");
}

TEST_F(AudioRecordingTest, UnwritableFolderFailsWithAConditionAndAReason) {
  orvex::testing::WriteWholeFile(folder_.file("plain"), "");
  AudioRecorderConfig config = Config(40, 1);
  config.file_path = folder_.file("plain") + "/sub";
  AudioRecording recording(config, kRecRate, kRecJitterMs);
  EXPECT_FALSE(recording.start_recording());
  EXPECT_EQ(recording.state(), AudioRecordingState::Error);
  // The reason names the file it tried and why it could not be made.
  const std::string message = recording.error_message();
  EXPECT_TRUE(message.starts_with("Could not create " + config.file_path + "/Main_Mix_")) << message;
  EXPECT_TRUE(message.ends_with(".wav: Not a directory")) << message;
  EXPECT_TRUE(SystemEventManager::Instance().IsActive("recording/40/write_failed"));
  EXPECT_FALSE(recording.start_recording());  // from Error only a stop leads back
  EXPECT_TRUE(recording.stop_recording());
  EXPECT_EQ(recording.state(), AudioRecordingState::Stopped);
}

TEST_F(AudioRecordingTest, FullDiskKeepsAValidFileUpToTheLastBlock) {
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  const fs::path mount = folder_.path() / "small";
  fs::create_directories(mount);
  const orvex::testing::TmpfsMount mounted(mount, "64k");
  if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.error();
  AudioRecorderConfig config = Config(50, 1);
  config.write_time_reference = false;
  config.file_path = mount.string();
  AudioRecording recording(config, kRecRate, kRecJitterMs);
  std::atomic<bool> told{false};
  recording.set_on_stopped([&](std::int64_t) { told = true; });
  ASSERT_TRUE(recording.add_channel(0, Source(1000), 0.0f));
  const orvex::RtpTimestamp first = FirstIndex();
  ASSERT_TRUE(recording.start_recording());
  Run(recording, 1500);
  ASSERT_EQ(recording.state(), AudioRecordingState::Error);
  EXPECT_TRUE(WaitUntil([&] { return told.load(); }));
  EXPECT_NE(recording.error_message().find("No space left on device"), std::string::npos) << recording.error_message();
  EXPECT_TRUE(SystemEventManager::Instance().IsActive("recording/50/write_failed"));
  const std::string path = recording.get_current_file_path();
  const auto wav = InspectWav(path);
  ASSERT_TRUE(wav);
  EXPECT_GT(wav->frames(), 0u);
  EXPECT_EQ(wav->data_size % (kRecBlock * 2), 0u);
  EXPECT_EQ(wav->data_size, wav->file_size - 44);
  EXPECT_EQ(wav->riff_size, wav->file_size - 8);
  ExpectSignal(*wav, first, {{1000, 1.0f}}, "cut file");
  const auto sox = orvex::testing::SoxInfoOf(path);
  ASSERT_TRUE(sox);
  EXPECT_EQ(sox->samples, static_cast<long long>(wav->frames()));
  EXPECT_NE(recording.error_message().find("recording resumes into a new file once the disk has room"),
            std::string::npos)
      << recording.error_message();

  // The disk grows: within a look for room (once a second of the recording's
  // clock) it resumes into a new file, the condition cleared, and records on.
  // The file waiting out the full disk is closed: a copy of it is the whole file.
  EXPECT_FALSE(recording.writes(path));
  // The file it resumes into is being written from the moment it is made,
  // before the alarm goes and the state shows it recording again.
  std::atomic<int> written_at_clear{-1};
  SystemEventManager::Instance().Subscribe(50, {}, [&](const SystemEventManager::Event& event) {
    if (event.kind == SystemEventManager::Kind::kCleared && event.condition_id == "recording/50/write_failed")
      written_at_clear = recording.writes(recording.get_current_file_path()) ? 1 : 0;
  });
  ASSERT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0) << std::strerror(errno);
  for (int second = 0; second < 3 && recording.state() != AudioRecordingState::Recording; ++second) {
    clock_.Advance(1'100'000'000);
    WaitUntil([&] { return recording.state() == AudioRecordingState::Recording; }, std::chrono::milliseconds(500));
  }
  ASSERT_EQ(recording.state(), AudioRecordingState::Recording) << recording.error_message();
  EXPECT_TRUE(recording.error_message().empty()) << recording.error_message();
  EXPECT_FALSE(SystemEventManager::Instance().IsActive("recording/50/write_failed"));
  const std::string resumed = recording.get_current_file_path();
  EXPECT_NE(resumed, path);
  SystemEventManager::Instance().Unsubscribe(50);
  EXPECT_EQ(written_at_clear.load(), 1) << "the new file counted as finished before the state showed it";
  Run(recording, 500);
  EXPECT_EQ(recording.state(), AudioRecordingState::Recording);
  EXPECT_TRUE(recording.writes(resumed));
  recording.stop_recording();
  EXPECT_FALSE(recording.writes(resumed));
  EXPECT_EQ(recording.state(), AudioRecordingState::Stopped);
  const auto second = InspectWav(resumed);
  ASSERT_TRUE(second);
  EXPECT_GT(second->frames(), 0u);
  EXPECT_EQ(second->data_size, second->file_size - 44);
}

// A disk that fills as a file is complete fails the new file of the split,
// not a write: the recording waits for room as on any full disk, leaves no
// file of nothing behind, and resumes into a new file once there is room.
TEST_F(AudioRecordingTest, ASplitOnAFullDiskWaitsForRoomAndLeavesNoEmptyFile) {
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  const fs::path mount = folder_.path() / "small";
  fs::create_directories(mount);
  // Room for one second of one channel (96,044 bytes in 24 pages) and no more.
  const orvex::testing::TmpfsMount mounted(mount, "96k");
  if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.error();
  AudioRecorderConfig config = Config(52, 1);
  config.write_time_reference = false;
  config.file_path = mount.string();
  config.split_files = true;
  config.split_duration_seconds = 1;
  AudioRecording recording(config, kRecRate, kRecJitterMs);
  std::atomic<int> stopped{0};
  std::atomic<int> resumed{0};
  recording.set_on_stopped([&](std::int64_t) { ++stopped; });
  recording.set_on_resumed([&](std::int64_t) { ++resumed; });
  ASSERT_TRUE(recording.add_channel(0, Source(1000), 0.0f));
  const orvex::RtpTimestamp first = FirstIndex();
  ASSERT_TRUE(recording.start_recording());
  Run(recording, 1500);
  ASSERT_EQ(recording.state(), AudioRecordingState::Error);
  ASSERT_TRUE(WaitUntil([&] { return stopped.load() == 1; }));
  EXPECT_TRUE(SystemEventManager::Instance().IsActive("recording/52/write_failed"));
  const std::string message = recording.error_message();
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  EXPECT_NE(message.find("recording resumes into a new file once the disk has room"), std::string::npos) << message;
  const std::vector<std::string> full = WavFilesInOrder(mount);
  ASSERT_EQ(full.size(), 1u);
  const auto wav = InspectWav(full[0]);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->frames(), kRecRate);
  ExpectSignal(*wav, first, {{1000, 1.0f}}, "the full second");

  ASSERT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0) << std::strerror(errno);
  for (int second = 0; second < 3 && recording.state() != AudioRecordingState::Recording; ++second) {
    clock_.Advance(1'100'000'000);
    WaitUntil([&] { return recording.state() == AudioRecordingState::Recording; }, std::chrono::milliseconds(500));
  }
  ASSERT_EQ(recording.state(), AudioRecordingState::Recording) << recording.error_message();
  EXPECT_FALSE(SystemEventManager::Instance().IsActive("recording/52/write_failed"));
  // Told on the writer thread just after the state shows it.
  EXPECT_TRUE(WaitUntil([&] { return resumed.load() == 1; })) << resumed.load();
  Run(recording, 500);
  recording.stop_recording();
  const std::vector<std::string> files = WavFilesInOrder(mount);
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& file : files) {
    const auto each = InspectWav(file);
    ASSERT_TRUE(each) << file;
    EXPECT_GT(each->frames(), 0u) << file;
    EXPECT_EQ(each->data_size, each->file_size - 44) << file;
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(mount)) ++entries;
  EXPECT_EQ(entries, 2u);
}

// A recording that a full disk stopped reaches its time limit while it waits
// for room: it ends stopped and no longer failed, its status told, without
// resuming into a file that its limit closes at once (a header alone).
TEST_F(AudioRecordingTest, ATimeLimitReachedWhileWaitingForRoomEndsTheRecording) {
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  const fs::path mount = folder_.path() / "small";
  fs::create_directories(mount);
  const orvex::testing::TmpfsMount mounted(mount, "64k");
  if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.error();
  AudioRecorderConfig config = Config(51, 1);
  config.write_time_reference = false;
  config.file_path = mount.string();
  config.max_duration_seconds = 2;
  AudioRecording recording(config, kRecRate, kRecJitterMs);
  std::atomic<int> stopped{0};
  std::atomic<int> resumed{0};
  std::atomic<int> ended{0};
  recording.set_on_stopped([&](std::int64_t) { ++stopped; });
  recording.set_on_resumed([&](std::int64_t) { ++resumed; });
  recording.set_on_ended_waiting([&](std::int64_t) { ++ended; });
  ASSERT_TRUE(recording.add_channel(0, Source(1000), 0.0f));
  ASSERT_TRUE(recording.start_recording());
  Run(recording, 1500);
  ASSERT_EQ(recording.state(), AudioRecordingState::Error);
  ASSERT_TRUE(WaitUntil([&] { return stopped.load() == 1; }));
  const std::string path = recording.get_current_file_path();
  // Room comes only after the limit has passed.
  clock_.Advance(1'000'000'000);
  ASSERT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0) << std::strerror(errno);
  for (int second = 0; second < 3 && recording.state() == AudioRecordingState::Error; ++second) {
    clock_.Advance(1'100'000'000);
    WaitUntil([&] { return recording.state() != AudioRecordingState::Error; }, std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(WaitUntil([&] { return recording.thread_finished(); }));
  EXPECT_EQ(recording.state(), AudioRecordingState::Stopped);
  EXPECT_TRUE(recording.error_message().empty()) << recording.error_message();
  EXPECT_FALSE(SystemEventManager::Instance().IsActive("recording/51/write_failed"));
  EXPECT_EQ(resumed.load(), 0);
  EXPECT_EQ(stopped.load(), 1);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(WavFilesInOrder(mount), (std::vector<std::string>{path}));
  EXPECT_TRUE(recording.stop_recording());
}

// A stop or removal that comes as the writer ends the run itself (at its
// limit) or starts it again (room back after a full disk): the recording ends
// stopped, and automation hears of each start of the run and of each stop
// once, whichever thread changed the state.
TEST_F(AudioRecordingTest, AStopAsTheWriterEndsOrResumesTheRunIsToldOnce) {
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  struct Case {
    const char* name;
    bool full_disk;             // else a time limit of one second
    bool remove;                // removed rather than stopped
    const char* writer_holds;   // the writer is held in this line as the stop comes
    int started, stopped;       // what automation is told in the end
  } cases[] = {
      {"stopped as the limit is reached", false, false, "limit reached, stopping", 1, 1},
      {"stopped as the disk has room again", true, false, "Created recording file", 2, 2},
      {"removed as the disk has room again", true, true, "Created recording file", 2, 2},
  };
  std::int64_t id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const fs::path mount = folder_.path() / ("small" + std::to_string(id));
    fs::create_directories(mount);
    // Room for one second of one channel and no more.
    const orvex::testing::TmpfsMount mounted(mount, "96k");
    if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.error();

    std::atomic<std::int64_t> steady{1'000'000'000};
    auto automation = std::make_shared<AutomationManager>(
        AutomationManager::Clocks{[] { return std::int64_t{1'700'000'000'000}; }, [&] { return steady.load(); }}, false);
    std::mutex runs_mutex;
    std::map<std::uint32_t, int> runs;
    automation->SetTriggerCallback([&](const AutomationRuleConfig& rule, const AutomationRunReport&) {
      std::lock_guard hold(runs_mutex);
      ++runs[rule.rule_id];
    });
    const auto count = [&](std::uint32_t rule) {
      std::lock_guard hold(runs_mutex);
      return runs[rule];
    };
    constexpr std::uint32_t kStarted = 13, kStopped = 14, kFence = 99;
    for (const std::uint32_t type : {kStarted, kStopped}) {
      AutomationRuleConfig rule;
      rule.rule_id = type;
      rule.rule_name = "on " + std::to_string(type);
      AutomationConditionConfig condition;
      condition.type = static_cast<std::int32_t>(type);
      condition.recording = RecordingConditionConfig{id};
      rule.conditions.push_back(condition);
      automation->AddAutomationRule(rule);
    }
    AutomationRuleConfig fence;
    fence.rule_id = kFence;
    fence.rule_name = "fence";
    automation->AddAutomationRule(fence);

    AudioRecordingManager manager(automation, nullptr);
    manager.set_allowed_folders({mount});
    ASSERT_TRUE(manager.enable(static_cast<int>(kRecRate), 0, static_cast<int>(kRecJitterMs)));
    AudioRecorderConfig config = Config(id, 1);
    config.write_time_reference = false;
    config.file_path = mount.string();
    config.start_immediately = true;
    if (!c.full_disk) config.max_duration_seconds = 1;
    ASSERT_TRUE(manager.AddAudioRecording(config));
    const std::shared_ptr<AudioRecording> recording = manager.GetAudioRecording(id);
    ASSERT_TRUE(recording);

    std::optional<orvex::testing::HoldingLogSink> held;
    if (c.full_disk) {
      Run(*recording, 1500);
      ASSERT_EQ(recording->state(), AudioRecordingState::Error) << recording->error_message();
      ASSERT_TRUE(WaitUntil([&] { return count(kStopped) == 1; }));
      held.emplace(c.writer_holds);
      ASSERT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0) << std::strerror(errno);
      // The writer looks for room once a second of its waiting.
      const std::size_t before = log_.matching(c.writer_holds).size();
      for (int second = 0; second < 3 && log_.matching(c.writer_holds).size() == before; ++second) {
        clock_.Advance(1'100'000'000);
        WaitUntil([&] { return log_.matching(c.writer_holds).size() > before; }, std::chrono::milliseconds(500));
      }
    } else {
      Run(*recording, 900);
      held.emplace(c.writer_holds);
      clock_.Advance(200'000'000);
    }
    ASSERT_TRUE(held->WaitHeld()) << "the writer never came to \"" << c.writer_holds << "\"";
    std::thread stopping([&] { c.remove ? manager.RemoveAudioRecording(id) : manager.StopAudioRecording(id); });
    const bool stop_waits = WaitUntil([&] { return log_.any("AudioRecording::stop_recording - ID: " + std::to_string(id)); });
    held->Release();
    stopping.join();
    ASSERT_TRUE(stop_waits);
    EXPECT_EQ(recording->state(), AudioRecordingState::Stopped);

    ASSERT_TRUE(automation->TriggerAutomationRule(kFence));
    ASSERT_TRUE(WaitUntil([&] { return count(kFence) == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(count(kStarted), c.started);
    EXPECT_EQ(count(kStopped), c.stopped);
    manager.TeardownAllAudioRecordings();
  }
}

}  // namespace
