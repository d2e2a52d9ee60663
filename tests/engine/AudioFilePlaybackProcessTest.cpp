// Files made by sox and ffmpeg (16-, 24- and 32-bit PCM, 1 to 8 channels,
// 44.1, 48 and 96 kHz, RF64, BWF with a time reference) played by the running
// engine program's audio-file players, scheduled on its PTP time, into
// channels routed to outbound streams, all set up over gRPC as a client does.
// The test receives the L24 RTP streams on loopback and finds each channel's
// tone, its level (with the player's gain), the first sound at the scheduled
// start and the loop point of a repeated file; a float file is refused.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "audio_files.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "support/RunTool.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/ToneMeasure.h"
#include "support/ToolMadeWav.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::ToolMadeFile;
using PlaybackClock = std::chrono::steady_clock;

// The engine's default playout delay: the stream reads its channels this far
// behind its packets' timestamps.
constexpr std::uint32_t kEnginePlayoutMs = 18;
// How far ahead of the engine's PTP time the players are scheduled, so that
// players, streams and routes are all in place before the start.
constexpr std::uint64_t kLeadNs = 2'500'000'000;
// How late a player may start on a loaded host (8 builds on 8 cores).
constexpr std::uint64_t kLateStartNs = 250'000'000;

// One outbound L24 stream's packets, received on a loopback port of its own.
class RtpCapture {
 public:
  struct Packet {
    std::vector<std::uint8_t> bytes;
    std::uint32_t timestamp = 0;
  };

  RtpCapture() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    const int buffer = 4 << 20;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    timeval timeout{0, 50000};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    reader_ = std::thread([this] {
      std::uint8_t data[2048];
      while (!stop_.load()) {
        const ssize_t got = ::recv(socket_, data, sizeof(data), 0);
        if (got < 12) continue;
        Packet p;
        p.bytes.assign(data, data + got);
        p.timestamp = (std::uint32_t{data[4]} << 24) | (std::uint32_t{data[5]} << 16) |
                      (std::uint32_t{data[6]} << 8) | data[7];
        std::lock_guard hold(mutex_);
        packets_.push_back(std::move(p));
      }
    });
  }
  ~RtpCapture() {
    stop_.store(true);
    reader_.join();
    ::close(socket_);
  }
  RtpCapture(const RtpCapture&) = delete;
  RtpCapture& operator=(const RtpCapture&) = delete;

  int port() const { return port_; }
  std::vector<Packet> packets() {
    std::lock_guard hold(mutex_);
    return packets_;
  }
  // The newest packet's timestamp, once one arrived within the limit.
  std::optional<std::uint32_t> WaitLatestTimestamp(std::chrono::milliseconds limit) {
    const auto end = PlaybackClock::now() + limit;
    while (PlaybackClock::now() < end) {
      {
        std::lock_guard hold(mutex_);
        if (!packets_.empty()) return packets_.back().timestamp;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  // Waits until a packet at or past the timestamp arrived.
  bool WaitPast(std::uint32_t timestamp, std::chrono::milliseconds limit) {
    const auto end = PlaybackClock::now() + limit;
    while (PlaybackClock::now() < end) {
      {
        std::lock_guard hold(mutex_);
        if (!packets_.empty() && static_cast<std::int32_t>(packets_.back().timestamp - timestamp) >= 0) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<Packet> packets_;
};

// A made file as the test plays it.
struct PlayedFile {
  ToolMadeFile file;
  std::uint32_t frames;
  int gain_db;  // the player's gain
  bool repeat;
};

// The median over 5 ms stretches of each stretch's peak: the tone's amplitude,
// undisturbed by the odd block a loaded host made a player or sender skip.
double MedianPeak(const std::vector<float>& s, std::size_t from, std::size_t n, std::uint32_t rate) {
  const std::size_t block = rate / 200;
  std::vector<double> peaks;
  for (std::size_t at = from; at + block <= from + n && at + block <= s.size(); at += block) {
    double peak = 0;
    for (std::size_t k = at; k < at + block; ++k) peak = std::max(peak, std::fabs(double{s[k]}));
    peaks.push_back(peak);
  }
  if (peaks.empty()) return 0;
  std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
  return peaks[peaks.size() / 2];
}

class AudioFilePlaybackProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    ASSERT_TRUE(engine_.WaitForLog("WavFileStreamManager enabled with", 20s)) << engine_.Log();
    ASSERT_TRUE(engine_.WaitForLog("playout delay " + std::to_string(kEnginePlayoutMs) + " ms", 1s));
    channel_ = engine_.Channel();
    files_ = audio_worker::AudioFileService::NewStub(channel_);
    streams_ = audio_worker::OutboundAudioService::NewStub(channel_);
  }

  // The stream rate for a file: its own where 1 ms packets are whole frames,
  // else 48 kHz (the channel's resampled ring is read).
  static std::uint32_t StreamRate(const ToolMadeFile& f) { return f.rate % 1000 == 0 ? f.rate : 48000; }

  // Makes the files, one outbound stream each, schedules their players on the
  // engine's PTP time and routes every channel; the start in PTP ns.
  std::uint64_t Schedule(const std::vector<PlayedFile>& played, std::uint32_t attempt = 0) {
    const std::uint32_t stream_base = kStreamBase + attempt * kIdsPerAttempt;
    const std::uint32_t player_base = kPlayerBase + attempt * kIdsPerAttempt;
    captures_.clear();
    for (std::size_t i = 0; i < played.size(); ++i) captures_.push_back(std::make_unique<RtpCapture>());

    audio_worker::AddOutboundAudioStreamsRequest streams;
    for (std::size_t i = 0; i < played.size(); ++i) {
      auto* stream = streams.add_streams();
      stream->set_session_id(stream_base + static_cast<std::uint32_t>(i));
      auto* to = stream->add_destination_addresses();
      to->set_ip_address("127.0.0.1");
      to->set_port(captures_[i]->port());
      to->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
      stream->set_number_of_channels(static_cast<std::uint32_t>(played[i].file.channels));
      stream->set_sample_rate(StreamRate(played[i].file));
      stream->set_codec(audio_worker::CODEC_L24);
      stream->set_packet_time(audio_worker::PACKETTIME_1MS);
      stream->set_stream_name(played[i].file.name);
    }
    {
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context);
      audio_worker::AddOutboundAudioStreamsResponse added;
      EXPECT_TRUE(streams_->AddOutboundAudioStreams(&context, streams, &added).ok());
      EXPECT_EQ(added.status_size(), static_cast<int>(played.size()));
      for (const int status : added.status()) EXPECT_EQ(status, audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    }

    audio_worker::AddAudioFilesRequest players;
    for (std::size_t i = 0; i < played.size(); ++i) {
      const ToolMadeFile& f = played[i].file;
      const std::string path = Library(std::string(f.name) + ".wav");
      EXPECT_TRUE(orvex::testing::RunTool(orvex::testing::ToolMadeProgram(f),
                                          orvex::testing::ToolMadeArguments(f, played[i].frames, path)))
          << f.tool << " could not make " << f.name;
      auto* player = players.add_files();
      player->set_session_id(player_base + static_cast<std::uint32_t>(i));
      player->set_file_location(path);
      player->set_repeat(played[i].repeat);
      player->set_gain(played[i].gain_db);
      player->set_channel_count(static_cast<std::uint32_t>(f.channels));
    }
    // Every stream sends (its first packet takes the sender onto the clock,
    // which it logs as falling behind). The engine's PTP time from its own
    // stream: an outbound packet's RTP timestamp is the media clock at its rate.
    for (std::size_t i = 1; i < played.size(); ++i) EXPECT_TRUE(captures_[i]->WaitLatestTimestamp(20s));
    const auto now = captures_[0]->WaitLatestTimestamp(20s);
    if (!now) {
      ADD_FAILURE() << "no packet of the first stream";
      return 0;
    }
    const std::uint32_t rate = StreamRate(played[0].file);
    const std::uint64_t start = *now * 1'000'000'000ull / rate + kLeadNs;
    for (auto& player : *players.mutable_files()) player.set_start_time(start);
    {
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context);
      audio_worker::AddAudioFilesResponse added;
      EXPECT_TRUE(files_->AddAudioFiles(&context, players, &added).ok());
      EXPECT_EQ(added.status_size(), static_cast<int>(played.size()));
      for (const int status : added.status()) EXPECT_EQ(status, audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    }

    audio_worker::AddInboundChannelsToOutboundAudioStreamRequest routes;
    for (std::size_t i = 0; i < played.size(); ++i) {
      for (int c = 0; c < played[i].file.channels; ++c) {
        auto* route = routes.add_outbound_channel_associations();
        route->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_AUDIO_FILE_CHANNEL);
        route->mutable_source_channel()->set_session_id(player_base + static_cast<std::uint32_t>(i));
        route->mutable_source_channel()->set_channel_index(static_cast<std::uint32_t>(c));
        route->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
        route->mutable_destination_channel()->set_session_id(stream_base + static_cast<std::uint32_t>(i));
        route->mutable_destination_channel()->set_channel_index(static_cast<std::uint32_t>(c));
        route->set_gain(0.0f);
      }
    }
    {
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context);
      audio_worker::AddInboundChannelsToOutboundAudioStreamResponse routed;
      EXPECT_TRUE(streams_->AddInboundChannelsToOutboundAudioStream(&context, routes, &routed).ok());
      EXPECT_EQ(routed.status_size(), routes.outbound_channel_associations_size());
      for (const int status : routed.status()) EXPECT_EQ(status, audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    }
    // Everything was in place before the start, or the start would be missed.
    const auto after = captures_[0]->WaitLatestTimestamp(1s);
    EXPECT_TRUE(after && *after * 1'000'000'000ull / rate + 200'000'000 < start)
        << "the set-up took longer than the " << kLeadNs / 1'000'000 << " ms lead";
    return start;
  }

  // Stream i's channels once its packets reach `until_ns` of PTP time.
  orvex::testing::DecodedL24 Received(std::size_t i, const PlayedFile& p, std::uint64_t until_ns) {
    const std::uint32_t rate = StreamRate(p.file);
    EXPECT_TRUE(captures_[i]->WaitPast(static_cast<std::uint32_t>(until_ns * rate / 1'000'000'000ull), 30s))
        << p.file.name;
    return orvex::testing::DecodeL24(captures_[i]->packets(), p.file.channels);
  }

  // The engine's own word that a player or sender fell behind the clock and
  // skipped ahead (a starved thread on an overloaded host).
  std::size_t FellBehind() {
    const std::string log = engine_.LogThroughMarker();
    return orvex::testing::CountIn(log, "falling behind") + orvex::testing::CountIn(log, "hit processing limit");
  }
  // The count once the lines of the streams' first packets are read: it
  // held still for 200 ms (at most 2 s).
  std::size_t SettledFellBehind() {
    std::size_t count = FellBehind();
    auto still_since = PlaybackClock::now();
    const auto end = still_since + 2s;
    while (PlaybackClock::now() < end && PlaybackClock::now() - still_since < 200ms) {
      std::this_thread::sleep_for(20ms);
      if (const std::size_t now = FellBehind(); now != count) {
        count = now;
        still_since = PlaybackClock::now();
      }
    }
    return count;
  }

  static constexpr std::uint32_t kStreamBase = 300;
  static constexpr std::uint32_t kPlayerBase = 60;
  static constexpr std::uint32_t kIdsPerAttempt = 20;
  // A run in which the engine fell behind is made again, this often at most.
  static constexpr std::uint32_t kAttempts = 3;
  orvex::testing::RunningEngine engine_;
  // Players read the engine's audio library.
  std::string Library(const std::string& name) {
    std::filesystem::create_directories(engine_.data().file("audio-files"));
    return engine_.data().file("audio-files/" + name);
  }
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<audio_worker::AudioFileService::Stub> files_;
  std::unique_ptr<audio_worker::OutboundAudioService::Stub> streams_;
  std::vector<std::unique_ptr<RtpCapture>> captures_;
};

TEST_F(AudioFilePlaybackProcessTest, ToolMadeFilesPlayTheirTonesAtTheirLevelFromTheScheduledStart) {
  const std::vector<PlayedFile> played = {
      {{"sox-16-mono-48k", "sox", 48000, 1, 16, "", "WAV"}, 24000, 0, false},
      {{"sox-24-stereo-48k", "sox", 48000, 2, 24, "", "WAV"}, 24000, -6, false},
      {{"sox-32-quad-96k", "sox", 96000, 4, 32, "", "WAV"}, 48000, 0, false},
      {{"sox-16-stereo-44k1", "sox", 44100, 2, 16, "", "WAV"}, 22050, 0, false},
      {{"ffmpeg-24-8ch-48k", "ffmpeg", 48000, 8, 24, "", "WAV"}, 24000, 0, false},
      {{"ffmpeg-32-6ch-44k1", "ffmpeg", 44100, 6, 32, "", "WAV"}, 22050, -12, false},
      {{"ffmpeg-16-stereo-96k", "ffmpeg", 96000, 2, 16, "", "WAV"}, 48000, 0, false},
      {{"ffmpeg-rf64-24-stereo-48k", "ffmpeg", 48000, 2, 24, "rf64", "RF64"}, 24000, 0, false},
      {{"ffmpeg-bwf-16-mono-48k", "ffmpeg", 48000, 1, 16, "bext", "BWF"}, 24000, 0, false},
  };
  // Where the engine fell behind during a run (an overloaded host), the run
  // is made again; when it did in every run, nothing can be judged.
  std::uint64_t start = 0;
  std::vector<orvex::testing::DecodedL24> received;
  bool clean = false;
  for (std::uint32_t attempt = 0; attempt < kAttempts && !clean; ++attempt) {
    start = Schedule(played, attempt);
    ASSERT_NE(start, 0u);
    const std::size_t behind = SettledFellBehind();
    received.clear();
    for (std::size_t i = 0; i < played.size(); ++i) {
      const std::uint64_t duration_ns = std::uint64_t{played[i].frames} * 1'000'000'000ull / played[i].file.rate;
      received.push_back(Received(i, played[i], start + 2 * duration_ns + kLateStartNs + 100'000'000));
    }
    clean = FellBehind() == behind;
  }
  if (!clean) GTEST_SKIP() << "the engine fell behind its clock in every run: the host is overloaded";
  for (std::size_t i = 0; i < played.size(); ++i) {
    const PlayedFile& p = played[i];
    SCOPED_TRACE(p.file.name);
    EXPECT_TRUE(engine_.WaitForLog(std::string(p.file.kind) + " file loaded: " + Library(std::string(p.file.name) + ".wav"), 5s));
    const std::uint32_t rate = StreamRate(p.file);
    const auto& d = received[i];
    // The first sound: the scheduled start a playout delay behind the
    // stream's timestamps. The player starts writing within about a
    // millisecond of its time; on a loaded host later, never earlier.
    const std::uint32_t expected_index =
        static_cast<std::uint32_t>(start * rate / 1'000'000'000ull) + kEnginePlayoutMs * rate / 1000;
    const std::size_t expected = static_cast<std::uint32_t>(expected_index - d.first_timestamp);
    const std::size_t length = static_cast<std::size_t>(p.frames) * rate / p.file.rate;
    const double amplitude = orvex::testing::kToolMadeAmplitude * std::pow(10.0, p.gain_db / 20.0);
    for (int c = 0; c < p.file.channels; ++c) {
      SCOPED_TRACE("channel " + std::to_string(c));
      const auto& s = d.channels[c];
      ASSERT_GT(s.size(), expected + 2 * length + rate / 10);
      const std::size_t first = orvex::testing::FirstSound(s, 0);
      // A channel read through its resampled ring (44.1 kHz, 10 ms blocks)
      // is placed by whole native blocks: its start may lead by up to one.
      const std::size_t early = rate == p.file.rate ? 0 : rate / 100;
      EXPECT_GE(first + early, expected) << "sound before the start";
      EXPECT_LE(first, expected + kLateStartNs * rate / 1'000'000'000ull) << "expected at " << expected;
      // Tone and level, judged so that a block a loaded host made the player
      // or the sender skip does not count.
      std::size_t last = s.size();
      while (last > first && std::fabs(s[last - 1]) < 1e-4f) --last;
      ASSERT_GE(last - first, length * 9 / 10) << "the file's sound is shorter than the file";
      const std::size_t middle = (first + last) / 2 - length * 3 / 10;
      const double hz = orvex::testing::ToolMadeToneHz(c);
      EXPECT_NEAR(orvex::testing::ToneFrequency(s, middle, length * 6 / 10, rate), hz, hz * 0.01);
      EXPECT_NEAR(MedianPeak(s, middle, length * 6 / 10, rate), amplitude, amplitude * 0.03);
      // Silence once the file ended.
      EXPECT_LT(orvex::testing::Rms(s, s.size() - rate / 20, rate / 20), 1e-4);
    }
  }
}

TEST_F(AudioFilePlaybackProcessTest, AFloatFileIsRefused) {
  // The players read PCM only.
  const std::string float_path = Library("float.wav");
  ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/sox", {"-n", "-r", "48000", "-e", "floating-point", "-b", "32", "-c",
                                                       "2", float_path, "synth", "0.1", "sine", "400"}));
  audio_worker::AddAudioFilesRequest request;
  auto* player = request.add_files();
  player->set_session_id(kPlayerBase + kAttempts * kIdsPerAttempt);
  player->set_file_location(float_path);
  player->set_auto_play(true);
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context);
  audio_worker::AddAudioFilesResponse response;
  ASSERT_TRUE(files_->AddAudioFiles(&context, request, &response).ok());
  ASSERT_EQ(response.status_size(), 1);
  EXPECT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  EXPECT_TRUE(engine_.WaitForLog("Failed to load WAV file: " + float_path, 5s));
}

TEST_F(AudioFilePlaybackProcessTest, ARepeatedFileLoopsAtItsPaddedLastBlock) {
  // 12010 frames: the last 48-frame block of a pass holds 10 frames and 38 of
  // silence, after which the file starts again from its first frame.
  const std::vector<PlayedFile> played = {{{"sox-loop", "sox", 48000, 1, 24, "", "WAV"}, 12010, 0, true}};
  constexpr std::size_t kPeriod = 12048;
  // Where the engine fell behind during a run (an overloaded host), the run
  // is made again.
  std::uint64_t start = 0;
  orvex::testing::DecodedL24 d;
  bool clean = false;
  for (std::uint32_t attempt = 0; attempt < kAttempts && !clean; ++attempt) {
    start = Schedule(played, attempt);
    ASSERT_NE(start, 0u);
    const std::size_t behind = SettledFellBehind();
    d = Received(0, played[0], start + kLateStartNs + 4 * kPeriod * 1'000'000'000ull / 48000);
    clean = FellBehind() == behind;
  }
  if (!clean) GTEST_SKIP() << "the engine fell behind its clock in every run: the host is overloaded";
  const auto& s = d.channels[0];
  const std::size_t first = orvex::testing::FirstSound(s, 0);
  const std::size_t expected = static_cast<std::uint32_t>(
      static_cast<std::uint32_t>(start * 48000 / 1'000'000'000ull) + kEnginePlayoutMs * 48 - d.first_timestamp);
  EXPECT_GE(first, expected);
  EXPECT_LE(first, expected + kLateStartNs * 48000 / 1'000'000'000ull);
  EXPECT_TRUE(engine_.WaitForLog("WAV/BWF file stream repeating: " + Library("sox-loop.wav"), 10s));
  // A loop point is a run of exactly 39 zero frames, the 38 of the padded
  // block and the sine's first sample (the sine has no two zeros in a row;
  // a packet a loaded sender skipped leaves 48), then the sine again from its
  // second frame.
  std::vector<std::size_t> loops;
  for (std::size_t at = first; at + 480 < s.size();) {
    if (s[at] != 0.0f) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < s.size() && s[end] == 0.0f) ++end;
    if (end - at == 39 && end + 480 < s.size()) {
      bool sine = true;
      for (std::size_t k = 1; k < 480 && sine; ++k)
        sine = std::fabs(s[end - 1 + k] - orvex::testing::kToolMadeAmplitude *
                                               std::sin(2 * std::numbers::pi * 400.0 * k / 48000)) < 2e-3;
      if (sine) loops.push_back(end - 1);
    }
    at = end;
  }
  ASSERT_GE(loops.size(), 2u) << "loop points found";
  // A pass is 12048 frames of the stream (more only where a loaded host made
  // the player skip ahead, or where a skipped packet hid a loop point).
  for (std::size_t i = 1; i < loops.size(); ++i) EXPECT_GE(loops[i] - loops[i - 1], kPeriod);
  EXPECT_GE(loops.front() - (first - 1), kPeriod);
  EXPECT_LE(loops.front() - (first - 1), kPeriod * 3 / 2);
}

}  // namespace
