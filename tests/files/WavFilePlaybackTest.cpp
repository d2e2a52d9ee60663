// Files made by sox and ffmpeg (16-, 24- and 32-bit PCM, 1 to 8 channels,
// 44.1, 48 and 96 kHz, RF64, BWF with a time reference) played by the players
// into an outbound stream on injected PTP time; the test decodes the stream's
// L24 packets and finds each channel's tone, its level, the start on the
// scheduled PTP time and the loop point of a repeated file. Float files are
// refused with their sentence.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "support/CapturingOutputTransport.h"
#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "outbound/OutboundStream.h"
#include "audio/StreamActivator.h"
#include "files/WavFileStream.h"
#include "files/WavFileStreamManager.h"
#include "config/EngineConfigs.h"
#include "support/CapturingLogSink.h"
#include "support/MediaClockTime.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/ToneMeasure.h"
#include "support/ToolMadeWav.h"
#include "support/WaitUntil.h"
#include "timing/FakePtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

using orvex::testing::CapturingLogSink;
using orvex::testing::CapturingOutputTransport;
using orvex::testing::RunTool;
using orvex::testing::TempFolder;
using orvex::testing::WaitUntil;

constexpr double kToneAmplitude = orvex::testing::kToolMadeAmplitude;
// Given to the outbound stream and added again when a test works out where the file begins in the
// packets; at 48 kHz it is 864 frames.
constexpr std::uint32_t kPlayoutMs = 18;
// The clock starts here (48 kHz index) and the file 100 ms later.
constexpr std::uint64_t kClockStart = 4'800'000;
// Leaves time to build the player and the stream before the file is due. The run times passed to
// Play include these 100 ms.
constexpr std::int64_t kStartAheadNs = 100'000'000;

using orvex::testing::DecodedL24;
using orvex::testing::FirstSound;
using orvex::testing::Rms;
using orvex::testing::ToolMadeFile;

double ToneHz(int channel) { return orvex::testing::ToolMadeToneHz(channel); }

// Members are destroyed in reverse order, so the players go before the pool, the settings and the
// clock declared above them. Keep that order when adding one.
struct WavPlaybackFixture : ::testing::Test {
  TempFolder folder;
  CapturingLogSink log;
  std::unique_ptr<orvex::FakePtpClockSource> clock =
      std::make_unique<orvex::FakePtpClockSource>(orvex::testing::SteadyNsAtMediaIndex(kClockStart, 48000));
  std::shared_ptr<AudioChannelManager> pool = std::make_shared<AudioChannelManager>(nullptr);
  orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(
      orvex::SystemConfigData::defaults(), orvex::WebPanelConfigData::defaults(), orvex::IntrameshConfigData::defaults());
  WavFileStreamManager players{settings, nullptr, pool};
  // Replaced for each file in the test that plays several, so that Decode sees the packets of one
  // file only.
  std::shared_ptr<CapturingOutputTransport> wire = std::make_shared<CapturingOutputTransport>();

  // The manager refuses to add a file before it is enabled.
  void SetUp() override { ASSERT_TRUE(players.enable(4, 20)); }

  // Returns the path even if the tool failed. The failure is recorded here, and the caller meets
  // it again when the file doesn't load.
  std::string Make(const ToolMadeFile& f, std::uint32_t frames) {
    const std::string path = folder.file(std::string(f.name) + ".wav");
    EXPECT_TRUE(RunTool(orvex::testing::ToolMadeProgram(f), orvex::testing::ToolMadeArguments(f, frames, path))) << f.tool << " could not make " << f.name;
    return path;
  }

  std::uint64_t NowNs() const {
    // The time is taken once, so that seconds and nanoseconds belong to the same instant.
    const auto t = PtpWorker::GetPtpTime();
    return static_cast<std::uint64_t>(t.seconds) * 1'000'000'000ull + static_cast<std::uint64_t>(t.nanoseconds);
  }

  // The stream's channels, decoded from its packets in timestamp order, from
  // the first packet's timestamp on.
  DecodedL24 Decode(int channels) const { return orvex::testing::DecodeL24(wire->packets(), channels); }

  // Plays `path` from a PTP time 100 ms ahead into a stream at `stream_rate`
  // and runs the clock for `run_ms`.
  std::shared_ptr<WavFileStream> Play(const std::string& path, std::uint32_t id, int channels,
                                      std::uint32_t stream_rate, bool repeat, int run_ms,
                                      std::uint64_t& start_ns) {
    // Set before anything can fail, and taken before the player exists; the clock stands still
    // until the loop below moves it.
    start_ns = NowNs() + kStartAheadNs;
    AudioFilesConfig record;
    record.session_id = id;
    record.file_location = path;
    record.repeat = repeat;
    record.start_time = start_ns;
    // Has to equal the file's own count, or the manager refuses the file.
    record.channel_count = static_cast<std::uint32_t>(channels);
    if (!players.AddWavFileStream(record)) return nullptr;
    auto player = players.GetWavFileStream(id);
    OutboundAudioStreamConfig config;
    // Keeps the stream's id apart from the player's: player 9 feeds stream 49.
    config.session_id = 40 + id;
    config.number_of_channels = static_cast<std::uint8_t>(channels);
    config.sample_rate = stream_rate;
    config.audio_format = 4;  // L24
    RemoteAddressConfig destination;
    destination.ip_address = "127.0.0.1";
    destination.port = 5004;
    config.remote_addresses.push_back(destination);
    // Lives only as long as this call, so the packets end when Play returns. The transport keeps
    // what it captured, and the player stays with the manager.
    OutboundStream stream(config, settings, 1000, kPlayoutMs, 20, wire);
    for (int c = 0; c < channels; ++c) {
      // Channel c of the file feeds channel c of the stream. The checks in this method are EXPECT
      // because ASSERT can't be used in a function that returns a value.
      EXPECT_TRUE(stream.add_channel(static_cast<std::uint8_t>(c), *player->audio_channels().at(c), 0.0f,
                                     Orvex::StreamActivator{}));
    }
    EXPECT_TRUE(WaitUntil([&] { return wire->count() >= 1; }));
    // Player and stream work on their own while the clock is moved by hand. Going on by 1 ms only
    // when both have caught up keeps the stream from reading audio that is not written yet.
    for (int i = 0; i < run_ms; ++i) {
      // Taken before the clock moves; counted afterwards, a packet sent at once would be missed
      // and the wait would fail.
      const std::size_t before = wire->count();
      clock->Advance(1'000'000);
      const std::uint32_t now = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), player->sample_rate());
      // Rounds down to the start of the current block: with 48 frames, index 4800100 becomes
      // 4800096. A 441-frame block at 44.1 kHz lasts 10 ms, so several steps wait for the same
      // one.
      const std::uint32_t block = now / player->block_frames() * player->block_frames();
      EXPECT_TRUE(WaitUntil([&] {
        // Nothing is written before the start time or after the end, so in both cases only the
        // packet is awaited. Otherwise the player's clock must be past the current block, compared
        // as a difference because the 32-bit index wraps.
        const bool written = NowNs() < start_ns || !player->playing() ||
                             orvex::RtpTimestampDiff(player->media_clock(), block) > 0;
        return written && wire->count() > before;
      })) << "step " << i;
    }

    return player;
  }
};

TEST_F(WavPlaybackFixture, ToolMadeFilesPlayTheirTonesAtTheirLevelFromTheirStartTime) {
  const ToolMadeFile files[] = {
      {"sox-16-mono-48k", "sox", 48000, 1, 16, "", "WAV"},
      {"sox-24-stereo-48k", "sox", 48000, 2, 24, "", "WAV"},
      {"sox-32-quad-96k", "sox", 96000, 4, 32, "", "WAV"},
      {"sox-16-stereo-44k1", "sox", 44100, 2, 16, "", "WAV"},
      {"ffmpeg-24-8ch-48k", "ffmpeg", 48000, 8, 24, "", "WAV"},
      {"ffmpeg-32-6ch-44k1", "ffmpeg", 44100, 6, 32, "", "WAV"},
      {"ffmpeg-16-stereo-96k", "ffmpeg", 96000, 2, 16, "", "WAV"},
      {"ffmpeg-rf64-24-stereo-48k", "ffmpeg", 48000, 2, 24, "rf64", "RF64"},
      {"ffmpeg-bwf-16-mono-48k", "ffmpeg", 48000, 1, 16, "bext", "BWF"},
  };
  std::uint32_t id = 1;
  for (const ToolMadeFile& f : files) {
    SCOPED_TRACE(f.name);
    wire = std::make_shared<CapturingOutputTransport>();
    const std::uint32_t frames = f.rate / 5;  // 200 ms
    const std::string path = Make(f, frames);
    // The stream runs at the file's rate where packets of 1 ms are whole
    // frames; 44.1 kHz files are read through the channel's resampled ring.
    const std::uint32_t stream_rate = f.rate % 1000 == 0 ? f.rate : 48000;
    std::uint64_t start_ns = 0;
    // 340 ms cover the 100 ms lead, 200 ms of file and 18 ms of playout delay, and leave 22 ms for
    // the silence check at the end.
    auto player = Play(path, id, f.channels, stream_rate, false, 340, start_ns);
    ASSERT_NE(player, nullptr);
    EXPECT_TRUE(log.any(std::string(f.kind) + " file loaded: " + path)) << f.kind;
    EXPECT_EQ(player->bits_per_sample(), f.bits);
    // Counts frames, whatever the number of channels: 9600 for the 8-channel file at 48 kHz.
    EXPECT_EQ(player->GetTotalSamples(), frames);
    const DecodedL24 d = Decode(f.channels);
    // The start, a playout delay behind the stream's timestamps.
    const std::uint32_t start_index =
        static_cast<std::uint32_t>(start_ns * stream_rate / 1'000'000'000ull) + kPlayoutMs * stream_rate / 1000;
    // Turns the timestamp into an index in the decoded samples. The cast keeps the difference
    // right when the 32-bit timestamp wraps between the two.
    const std::size_t start = static_cast<std::uint32_t>(start_index - d.first_timestamp);
    // The file's length in stream frames: 8820 frames at 44.1 kHz become 9600 at 48 kHz.
    const std::size_t length = static_cast<std::size_t>(frames) * stream_rate / f.rate;
    for (int c = 0; c < f.channels; ++c) {
      SCOPED_TRACE("channel " + std::to_string(c));
      const auto& s = d.channels[c];
      ASSERT_GT(s.size(), start + length);
      const std::size_t first = FirstSound(s, 0);
      if (f.rate == stream_rate) {
        // Sample-exact: silence up to the start, then the file's samples.
        EXPECT_EQ(first, start + 1);  // a sine begins at 0
        for (std::size_t k = 0; k < length; ++k) {
          ASSERT_NEAR(s[start + k], kToneAmplitude * std::sin(2 * std::numbers::pi * ToneHz(c) * k / f.rate), 2e-3)
              << k;
        }
      } else {
        // Resampling allows no exact frame, so the start may be off by 1 ms, 48 frames at 48 kHz.
        EXPECT_NEAR(static_cast<double>(first), static_cast<double>(start), stream_rate / 1000.0);
      }
      // Measured over the middle 80 percent, so that the edges of the file don't disturb frequency
      // or level.
      EXPECT_NEAR(orvex::testing::ToneFrequency(s, start + length / 10, length * 8 / 10, stream_rate), ToneHz(c), ToneHz(c) * 0.01);
      EXPECT_NEAR(Rms(s, start + length / 10, length * 8 / 10), kToneAmplitude / std::sqrt(2.0), 0.01);
      // Silence once the file ended.
      EXPECT_LT(Rms(s, start + length + stream_rate / 200, stream_rate / 100), 1e-4);
    }
    // Takes this player out of the manager before the next file is added under a new id.
    ASSERT_TRUE(players.RemoveWavFileStream(id));
    ++id;
  }
}

TEST_F(WavPlaybackFixture, ARepeatedFileLoopsAtItsPaddedLastBlock) {
  // 12010 frames: the last 48-frame block of a pass holds 10 frames and 38 of silence.
  const ToolMadeFile f{"sox-loop", "sox", 48000, 1, 24, "", "WAV"};
  const std::string path = Make(f, 12010);
  std::uint64_t start_ns = 0;
  // 600 ms after the start are 28800 frames, enough for two passes of 12048 and the playout delay.
  auto player = Play(path, 9, 1, 48000, true, 100 + 600, start_ns);
  ASSERT_NE(player, nullptr);
  EXPECT_TRUE(player->playing());
  const DecodedL24 d = Decode(1);
  const std::size_t start =
      static_cast<std::uint32_t>(static_cast<std::uint32_t>(start_ns * 48000 / 1'000'000'000ull) +
                                 kPlayoutMs * 48 - d.first_timestamp);
  const auto& s = d.channels[0];
  constexpr std::size_t kPeriod = 12048;
  // Needed before the loops below index two whole passes.
  ASSERT_GT(s.size(), start + 2 * kPeriod + 100);
  for (int pass = 0; pass < 2; ++pass) {
    const std::size_t base = start + pass * kPeriod;
    for (std::size_t k = 0; k < 12010; ++k) {
      // The phase is counted from the beginning of each pass. A loop without the 38 padded frames
      // would be about a third of a cycle ahead in the second pass and fail here.
      ASSERT_NEAR(s[base + k], kToneAmplitude * std::sin(2 * std::numbers::pi * 400.0 * k / 48000), 2e-3)
          << "pass " << pass << " frame " << k;
    }
    // The padding must be exactly zero, with no tolerance, unlike the tone.
    for (std::size_t k = 12010; k < kPeriod; ++k) ASSERT_EQ(s[base + k], 0.0f) << "pass " << pass << " frame " << k;
  }
  EXPECT_TRUE(log.any("WAV/BWF file stream repeating: " + path));
}

TEST_F(WavPlaybackFixture, FloatFilesFromBothToolsAreRefused) {
  // The empty argument marks the place of the output path, which is known only once the folder
  // exists; the loop fills it in, so the cases can't be const.
  struct FloatFile { const char* name; const char* tool; std::vector<std::string> args; } cases[] = {
      {"sox-float-mono", "sox", {"-n", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "1", "", "synth", "0.01", "sine", "400"}},
      {"sox-float-6ch", "sox", {"-n", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "6", "", "synth", "0.01", "sine", "400"}},
      {"ffmpeg-float-stereo", "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=400:duration=0.01", "-ac", "2", "-c:a", "pcm_f32le", ""}},
  };
  std::uint32_t id = 20;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.file(std::string(c.name) + ".wav");
    std::replace(c.args.begin(), c.args.end(), std::string(), path);
    ASSERT_TRUE(RunTool(std::string("/usr/bin/") + c.tool, c.args));
    AudioFilesConfig record;
    record.session_id = id++;
    record.file_location = path;
    EXPECT_FALSE(players.AddWavFileStream(record));
    // A float file may carry format 3 directly or as an extensible sub-format, and either refusal
    // counts.
    EXPECT_TRUE(log.any("Unsupported audio format in WAV/BWF/RF64 file: 3") ||
                log.any("WAVE_FORMAT_EXTENSIBLE with non-PCM SubFormat GUID"));
    // This line names the path, which ties the refusal to the file of this round.
    EXPECT_TRUE(log.any("Failed to load WAV file: " + path));
  }
}

}  // namespace
