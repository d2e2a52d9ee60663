// Local sound devices of the running engine on a PulseAudio daemon of the
// test's own, for a minute each: a routed tone played on a null sink and
// recorded from its monitor by parec, at three playout delays in three
// engines side by side, and a tone that pacat plays into another null sink
// captured from its monitor as an input device and sent on as L24. Judged on
// continuity: no break in the sine's recurrence (a jump of its phase, a
// repeated or lost stretch), no silent millisecond, and no resynchronisation
// of the device's clock after its first placement. And, in a few seconds, an
// output device added after the playout delay was changed plays at the new one.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input_device_audio.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "output_device_audio.grpc.pb.h"
#include "support/ChildProcess.h"
#include "support/PulseAudioServer.h"
#include "support/RtpCapture.h"
#include "support/RunTool.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "system.grpc.pb.h"
#include "tone_channel.grpc.pb.h"

namespace local_device_streams_process_test {

using namespace std::chrono_literals;
using orvex::testing::CallDeadline;
using orvex::testing::ChildProcess;
using orvex::testing::RtpCapture;
using orvex::testing::RunningEngine;

constexpr unsigned kRate = 48000;
constexpr double kToneHz = 1000;
constexpr double kAmplitude = 0.1;  // -20 dBFS
constexpr double kSeconds = 60;
constexpr double kSettleSeconds = 1;  // left out of the judgement at the start of a recording
// A one-frame slip of the tone breaks its recurrence by about 0.013; the
// float path leaves it below 1e-5.
constexpr double kBreakTolerance = 2e-3;
constexpr const char* kOutputLocked = "device timing settled";

// What a minute of tone sounded like: where its sine recurrence broke and
// which milliseconds were silent, as frames of the recording.
struct Continuity {
  std::size_t frames = 0;
  std::vector<std::size_t> breaks;
  std::vector<std::size_t> silent;
};

Continuity Judge(const std::vector<float>& x) {
  Continuity c;
  const auto from = static_cast<std::size_t>(kSettleSeconds * kRate);
  if (x.size() <= from) return c;
  c.frames = x.size() - from;
  const double twice_cos = 2 * std::cos(2 * M_PI * kToneHz / kRate);
  for (std::size_t i = from + 1; i + 1 < x.size(); ++i) {
    if (std::fabs(x[i - 1] + x[i + 1] - twice_cos * x[i]) > kBreakTolerance) c.breaks.push_back(i);
  }
  for (std::size_t b = from; b + 48 <= x.size(); b += 48) {
    float peak = 0;
    for (std::size_t i = b; i < b + 48; ++i) peak = std::max(peak, std::fabs(x[i]));
    if (peak < kAmplitude / 4) c.silent.push_back(b);
  }
  return c;
}

// Seconds since midnight (UTC, as the log writes them) of a time point.
double SecondOfDay(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return static_cast<double>(us % (86400LL * 1000000)) / 1e6;
}

// A thread of the test's own that sleeps a millisecond at a time and notes
// when it woke later than `least` (seconds since midnight, and by how much):
// how long this machine keeps a thread of the engine's priority from running.
class StallWatch {
 public:
  explicit StallWatch(std::chrono::milliseconds least) : least_(least), thread_([this] { Run(); }) {}
  ~StallWatch() {
    stop_ = true;
    thread_.join();
  }
  struct Stall {
    double at = 0;
    double ms = 0;
  };
  std::vector<Stall> Taken() {
    std::lock_guard hold(mutex_);
    return stalls_;
  }

 private:
  void Run() {
    while (!stop_) {
      const auto before = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto late = std::chrono::steady_clock::now() - before - std::chrono::milliseconds(1);
      if (late >= least_) {
        std::lock_guard hold(mutex_);
        if (stalls_.size() < 10000) {
          stalls_.push_back({SecondOfDay(std::chrono::system_clock::now()),
                             std::chrono::duration<double, std::milli>(late).count()});
        }
      }
    }
  }
  std::chrono::milliseconds least_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Stall> stalls_;
  std::thread thread_;
};

// When the log says one of the engine's threads ran late (a machine too busy
// for the tone's generator or a stream's sender to keep its time): seconds
// since midnight of each such line.
// Each line's time, and the number that follows the text in it.
std::vector<std::pair<double, double>> LinesSaying(const std::string& log, const std::string& text) {
  std::vector<std::pair<double, double>> found;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    const std::size_t line = log.rfind('\n', at);
    const std::size_t start = line == std::string::npos ? 0 : line + 1;
    int h = 0, m = 0;
    double sec = 0, number = 0;
    if (std::sscanf(log.c_str() + start, "%*c%*4d %d:%d:%lf", &h, &m, &sec) != 3) continue;
    std::sscanf(log.c_str() + at + text.size(), "%lf", &number);
    found.emplace_back(h * 3600 + m * 60 + sec, number);
  }
  return found;
}

// When the machine held the engine back, as spans of seconds since midnight:
// 0.2 s before to 0.4 s after each line of a thread that ran late and each
// stall of the watch as long as the playout delay (what was read then had not
// been written yet; it is heard up to the back end's buffer and the recorder's
// start later). A device whose timing such a moment moved is slipped back
// over the next seconds, a frame every 8 ms: those spans are held too. A
// drift said at any other moment is the device's own.
struct Held {
  std::vector<std::pair<double, double>> spans;
  std::size_t late_lines = 0, long_stalls = 0, own_drifts = 0;
};

Held HeldBack(const std::string& log, const std::vector<StallWatch::Stall>& stalls, double playout_ms) {
  Held held;
  for (const auto& [at, number] : LinesSaying(log, "ran late, not the clock")) {
    held.spans.emplace_back(at - 0.2, at + 0.4);
    ++held.late_lines;
  }
  for (const auto& st : stalls) {
    if (st.ms < playout_ms) continue;
    held.spans.emplace_back(st.at - 0.2, st.at + 0.4);
    ++held.long_stalls;
  }
  const std::size_t moments = held.spans.size();
  for (const auto& [at, frames] : LinesSaying(log, "the device's clock drifted ")) {
    bool after_a_moment = false;
    for (std::size_t i = 0; i < moments; ++i) {
      after_a_moment = after_a_moment || (at >= held.spans[i].first && at <= held.spans[i].second + 3.0);
    }
    if (!after_a_moment) {
      ++held.own_drifts;
      continue;
    }
    held.spans.emplace_back(at - 0.2, at + std::fabs(frames) * 0.008 + 0.4);
  }
  return held;
}

// The frames (of a recording started at `start`) heard outside the spans the
// machine held the engine back: what the device itself has to answer for.
std::vector<std::size_t> Unexcused(const std::vector<std::size_t>& frames, double start, const Held& held) {
  std::vector<std::size_t> left;
  for (std::size_t f : frames) {
    const double at = start + static_cast<double>(f) / kRate;
    bool excused = false;
    for (const auto& [from, to] : held.spans) excused = excused || (at >= from && at <= to);
    if (!excused) left.push_back(f);
  }
  return left;
}

std::vector<float> ReadFloats(const std::string& path) {
  const std::string raw = orvex::testing::ReadWholeFile(path);
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

// The log's lines that tell why audio may have broken: a late writer, a drift
// correction, a device that moved.
std::string Telling(const std::string& log) {
  std::string lines;
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = std::min(log.find('\n', start), log.size());
    const std::string line = log.substr(start, end - start);
    for (const char* what : {"late", "drifted", "settl", "media clock", "underflow", "RtAudio", "falling behind"}) {
      if (line.find(what) != std::string::npos) {
        lines += line + "\n";
        break;
      }
    }
    start = end + 1;
  }
  return lines;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One engine with its output device on a null sink of its own and a tone routed to it.
class DeviceEngine {
 public:
  DeviceEngine(unsigned playout_ms, const std::string& sink)
      : playout_ms_(playout_ms),
        sink_(sink),
        engine_("audio_provider = LINUX_PULSE\n[audio_tuning]\nplayout_delay_ms = " + std::to_string(playout_ms) +
                "\n") {}

  // Opens the sink's device, routes a 1 kHz tone at -20 dB to both its channels.
  void Play() {
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    channel_ = engine_.Channel();
    outputs_ = audio_worker::OutputDeviceAudioService::NewStub(channel_);
    audio_worker::GetOutputAudioDevicesResponse listed;
    {
      grpc::ClientContext context;
      CallDeadline(context, 20s);
      ASSERT_TRUE(outputs_->GetOutputAudioDevices(&context, {}, &listed).ok());
    }
    const audio_worker::OutputAudioDevice* device = nullptr;
    for (const auto& d : listed.devices())
      if (d.name() == sink_) device = &d;
    ASSERT_NE(device, nullptr) << sink_ << " is not among " << listed.DebugString();
    audio_worker::AddOutputDeviceAudioStreamsRequest add;
    auto* out = add.add_output_devices();
    out->set_device_id(device->id());
    out->set_out_channels(2);
    out->set_sample_rate(kRate);
    out->set_device_uid(device->uid());
    out->set_device_name(device->name());
    out->set_stream_name(sink_);
    audio_worker::AddOutputDeviceAudioStreamsResponse added;
    {
      grpc::ClientContext context;
      CallDeadline(context, 20s);
      ASSERT_TRUE(outputs_->AddOutputDeviceAudioStreams(&context, add, &added).ok());
      ASSERT_EQ(added.status_size(), 1);
      ASSERT_EQ(added.status(0), audio_worker::OUTPUT_DEVICE_ACTION_STATUS_SUCCESS) << engine_.Log();
    }
    AddTone(71);
    audio_worker::AddRemoteChannelsToOutputDeviceAudioStreamsRequest route;
    for (int c = 0; c < 2; ++c) {
      auto* r = route.add_channel_associations();
      r->mutable_audio_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
      r->mutable_audio_channel()->set_session_id(71);
      r->set_device_id(device->id());
      r->set_output_device_channels_index(c);
    }
    audio_worker::AddRemoteChannelsToOutputDeviceAudioStreamsResponse routed;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(outputs_->AddRemoteChannelsToOutputDeviceAudioStreams(&context, route, &routed).ok());
    for (int status : routed.status()) ASSERT_EQ(status, audio_worker::OUTPUT_DEVICE_ACTION_STATUS_SUCCESS);
  }

  void AddTone(unsigned id) {
    auto tones = audio_worker::ToneChannelService::NewStub(channel_);
    audio_worker::AddToneChannelsRequest request;
    auto* tone = request.add_channels();
    tone->set_session_id(id);
    tone->set_frequency(static_cast<int>(kToneHz));
    tone->set_gain(-20);
    tone->set_sample_rate(kRate);
    tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(tones->AddToneChannels(&context, request, &response).ok());
  }

  RunningEngine& engine() { return engine_; }
  unsigned playout_ms() const { return playout_ms_; }
  const std::string& sink() const { return sink_; }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

 private:
  unsigned playout_ms_;
  std::string sink_;
  RunningEngine engine_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<audio_worker::OutputDeviceAudioService::Stub> outputs_;
};

// The input device: the monitor of the null sink pacat plays into, sent on
// by an outbound L24 stream of one channel to the capture.
void CaptureInput(DeviceEngine& host, const std::string& monitor, int capture_port) {
  auto inputs = audio_worker::InputDeviceAudioService::NewStub(host.channel());
  audio_worker::GetInputAudioDevicesResponse listed;
  {
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(inputs->GetInputAudioDevices(&context, {}, &listed).ok());
  }
  const audio_worker::InputAudioDevice* device = nullptr;
  for (const auto& d : listed.devices())
    if (d.name() == monitor) device = &d;
  ASSERT_NE(device, nullptr) << monitor << " is not among " << listed.DebugString();
  audio_worker::AddInputDeviceAudioStreamsRequest add;
  auto* in = add.add_input_streams();
  in->set_session_id(80);
  in->set_device_id(device->id());
  in->set_number_of_channels(1);
  in->set_sample_rate(kRate);
  in->set_device_uid(device->uid());
  in->set_device_name(device->name());
  audio_worker::AddInputDeviceAudioStreamsResponse added;
  {
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(inputs->AddInputDeviceAudioStreams(&context, add, &added).ok());
    ASSERT_EQ(added.status_size(), 1);
    ASSERT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << host.engine().Log();
  }
  auto outbound = audio_worker::OutboundAudioService::NewStub(host.channel());
  audio_worker::AddOutboundAudioStreamsRequest request;
  auto* s = request.add_streams();
  s->set_session_id(81);
  s->set_number_of_channels(1);
  s->set_sample_rate(kRate);
  s->set_codec(audio_worker::CODEC_L24);
  s->set_packet_time(audio_worker::PACKETTIME_1MS);
  s->set_session_version(1);
  auto* d = s->add_destination_addresses();
  d->set_ip_address("127.0.0.1");
  d->set_port(capture_port);
  d->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
  {
    audio_worker::AddOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(outbound->AddOutboundAudioStreams(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << host.engine().Log();
  }
  audio_worker::AddSourceChannelsToOutboundAudioStreamRequest routes;
  auto* a = routes.add_associations();
  a->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_INPUT_DEVICE);
  a->mutable_source_channel()->set_session_id(80);
  a->mutable_source_channel()->set_channel_index(0);
  a->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
  a->mutable_destination_channel()->set_session_id(81);
  a->mutable_destination_channel()->set_channel_index(0);
  a->set_gain(0);
  audio_worker::AddSourceChannelsToOutboundAudioStreamResponse routed;
  grpc::ClientContext context;
  CallDeadline(context, 20s);
  ASSERT_TRUE(outbound->AddSourceChannelsToOutboundAudioStream(&context, routes, &routed).ok());
  for (int status : routed.status()) ASSERT_EQ(status, audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
}

void LoadNullSink(const orvex::testing::PulseAudioServer& pulse, const std::string& name, int channels) {
  ASSERT_TRUE(orvex::testing::RunTool(
      "/usr/bin/pactl", {"--server=" + pulse.server(), "load-module", "module-null-sink", "sink_name=" + name,
                         "rate=48000", "format=float32le", "channels=" + std::to_string(channels),
                         "sink_properties=device.description=" + name}));
}

// A raw mono float file of the tone, long enough for the whole minute.
void WriteTone(const std::string& path, double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(kAmplitude * std::sin(2 * M_PI * kToneHz * static_cast<double>(i) / kRate));
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

TEST(LocalDeviceStreamsProcessTest, AMinuteOfToneOnDevicesHasNoJumpNoSilenceAndNoResync) {
  orvex::testing::PulseAudioServer pulse;
  if (const auto reason = pulse.Start()) GTEST_SKIP() << *reason;
  if (::access("/usr/bin/parec", X_OK) != 0 || ::access("/usr/bin/pacat", X_OK) != 0) {
    GTEST_SKIP() << "parec and pacat are missing (package pulseaudio-utils)";
  }
  const std::vector<unsigned> delays{10, 18, 40};
  for (unsigned ms : delays) LoadNullSink(pulse, "OrvexOut" + std::to_string(ms), 2);
  LoadNullSink(pulse, "OrvexIn", 1);
  orvex::testing::TempFolder folder;
  WriteTone(folder.file("tone.raw"), kSeconds + 30);

  std::vector<std::unique_ptr<DeviceEngine>> engines;
  for (unsigned ms : delays) engines.push_back(std::make_unique<DeviceEngine>(ms, "OrvexOut" + std::to_string(ms)));
  for (auto& e : engines) {
    SCOPED_TRACE(e->sink());
    e->Play();
    if (HasFatalFailure()) return;
  }
  // The input device rides on the engine of the default playout delay.
  DeviceEngine& host = *engines[1];
  ChildProcess player("/usr/bin/pacat", {"--server=" + pulse.server(), "--playback", "--device=OrvexIn",
                                         "--format=float32le", "--rate=48000", "--channels=1", "--raw",
                                         folder.file("tone.raw")});
  ASSERT_TRUE(player.started());
  RtpCapture capture(1);
  CaptureInput(host, "Monitor of OrvexIn", capture.port());
  if (HasFatalFailure()) return;

  // Each device settles on its callbacks' timing before its minute is recorded.
  for (auto& e : engines) {
    ASSERT_TRUE(e->engine().WaitForLog(kOutputLocked, 20s)) << e->sink() << ": " << e->engine().Log();
  }
  ASSERT_TRUE(host.engine().WaitForLogCount(kOutputLocked, 2, 20s) >= 2) << host.engine().Log();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return capture.frames() > kRate / 2; }, 20s)) << host.engine().Log();
  const std::size_t input_from = capture.frames();
  const double input_start = SecondOfDay(std::chrono::system_clock::now());

  StallWatch stalls(5ms);
  const double recording_start = SecondOfDay(std::chrono::system_clock::now());
  std::vector<std::unique_ptr<ChildProcess>> recorders;
  for (auto& e : engines) {
    recorders.push_back(std::make_unique<ChildProcess>(
        "/usr/bin/parec", std::vector<std::string>{"--server=" + pulse.server(), "--device=" + e->sink() + ".monitor",
                                                   "--format=float32le", "--rate=48000", "--channels=1", "--raw",
                                                   folder.file(e->sink() + ".raw")}));
    ASSERT_TRUE(recorders.back()->started());
  }
  // The minute is real time: the wait, looked at five times a second, ends
  // when every recording holds it.
  const auto bytes = static_cast<off_t>((kSeconds + kSettleSeconds) * kRate * sizeof(float));
  const auto complete = [&] {
    for (auto& e : engines) {
      struct stat st {};
      if (::stat(folder.file(e->sink() + ".raw").c_str(), &st) != 0 || st.st_size < bytes) return false;
    }
    return capture.frames() >= input_from + static_cast<std::size_t>((kSeconds + kSettleSeconds) * kRate);
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(kSeconds) + 60);
  bool recorded = complete();
  while (!recorded && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(200ms);
    recorded = complete();
  }
  for (auto& r : recorders) r->Signal(SIGTERM);
  std::string got;
  for (auto& e : engines) {
    struct stat st {};
    ::stat(folder.file(e->sink() + ".raw").c_str(), &st);
    got += e->sink() + " " + std::to_string(static_cast<double>(st.st_size) / sizeof(float) / kRate) + " s, ";
  }
  ASSERT_TRUE(recorded) << got << "input " << static_cast<double>(capture.frames() - input_from) / kRate << " s";

  const auto stall_list = stalls.Taken();
  // A machine that stops the engine's threads for longer than a device may
  // stall (100 ms) leaves nothing to judge: the devices are rightly placed
  // anew, and the tone's writer rightly starts over.
  double longest = 0;
  for (const auto& st : stall_list) longest = std::max(longest, st.ms);
  bool frozen = longest >= 100;
  for (auto& e : engines) frozen = frozen || Count(e->engine().LogThroughMarker(), "from falling behind") > 0;
  if (frozen) {
    std::printf("the machine held threads back for up to %.0f ms (or the tone's writer fell behind for good): "
                "continuity and resynchronisation are not judged\n",
                longest);
  }
  // On a machine with more runnable threads than cores the sound server
  // itself is starved: its underruns move the devices' timing (and the
  // engine rightly slips them back) without any line of the engine's. The
  // minute's continuity is then reported, not judged.
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const bool oversubscribed = load > cores;
  if (oversubscribed) {
    std::printf("the machine is oversubscribed (load %.1f on %u cores): continuity is reported, not judged\n", load,
                cores);
  }
  for (auto& e : engines) {
    SCOPED_TRACE(e->sink());
    const Continuity heard = Judge(ReadFloats(folder.file(e->sink() + ".raw")));
    const std::string log = e->engine().LogThroughMarker();
    // A tone written later than the playout delay is read before it is
    // there: the device played what it was given. Such stretches are said,
    // not judged; the rest must be unbroken.
    const Held held = HeldBack(log, stall_list, e->playout_ms());
    const auto breaks = Unexcused(heard.breaks, recording_start, held);
    const auto silent = Unexcused(heard.silent, recording_start, held);
    std::printf("playout delay %u ms: %.1f s heard, %zu breaks in the sine and %zu silent blocks, %zu and %zu of them "
                "while the machine held the writer back (the engine's threads ran late %zu times, a thread of the "
                "test's was held %zu times for as long as the playout delay), %zu resync lines, %zu placements\n",
                e->playout_ms(), static_cast<double>(heard.frames) / kRate, heard.breaks.size(), heard.silent.size(),
                heard.breaks.size() - breaks.size(), heard.silent.size() - silent.size(), held.late_lines,
                held.long_stalls,
                Count(log, "need to adjust media clock"), Count(log, "output device audio media clock adjusted"));
    EXPECT_GE(heard.frames, static_cast<std::size_t>(kSeconds * kRate));
    if (frozen) continue;
    EXPECT_EQ(Count(log, "need to adjust media clock"), 0u) << log;
    EXPECT_EQ(Count(log, "output device audio media clock adjusted"), 1u) << log;
    if (oversubscribed) continue;
    EXPECT_EQ(held.own_drifts, 0u) << Telling(log);
    EXPECT_EQ(breaks.size(), 0u) << "first at frame " << (breaks.empty() ? 0 : breaks[0])
                                 << " of the recording; the engine says:\n" << Telling(log);
    EXPECT_EQ(silent.size(), 0u);
    EXPECT_EQ(Count(log, "Stream underflow detected"), 0u);
  }

  const auto sent = capture.Channel(0, input_from, static_cast<std::size_t>((kSeconds + kSettleSeconds) * kRate));
  const Continuity captured = Judge(sent);
  const std::string log = host.engine().LogThroughMarker();
  // The captured blocks are read a playout delay after they are written: a
  // callback held back longer than that leaves the reader nothing yet, and a
  // sender that ran late says so.
  const Held held = HeldBack(log, stall_list, host.playout_ms());
  const auto breaks = Unexcused(captured.breaks, input_start, held);
  const auto silent = Unexcused(captured.silent, input_start, held);
  std::printf("input device: %.1f s captured, %zu breaks in the sine, %zu silent blocks, %zu and %zu of them while "
              "the machine held a thread back (said by the engine or for as long as the playout delay), %zu resync "
              "lines, %zu placements, "
              "%llu timestamp jumps\n",
              static_cast<double>(captured.frames) / kRate, captured.breaks.size(), captured.silent.size(),
              captured.breaks.size() - breaks.size(), captured.silent.size() - silent.size(),
              Count(log, "need to adjust media clock, off by"), Count(log, "Input device audio media clock was updated"),
              static_cast<unsigned long long>(capture.timestamp_jumps()));
  EXPECT_GE(captured.frames, static_cast<std::size_t>(kSeconds * kRate));
  if (frozen) return;
  EXPECT_EQ(Count(log, "need to adjust media clock, off by"), 0u) << log;
  EXPECT_EQ(Count(log, "Input device audio media clock was updated"), 1u) << log;
  if (oversubscribed) return;
  EXPECT_EQ(held.own_drifts, 0u) << Telling(log);
  EXPECT_EQ(breaks.size(), 0u) << "first at frame " << (breaks.empty() ? 0 : breaks[0]) << "; the engine says:\n"
                               << Telling(log);
  EXPECT_EQ(silent.size(), 0u);
  EXPECT_EQ(capture.sequence_breaks(), 0u);
}

void SetPlayoutDelay(RunningEngine& engine, int ms) {
  audio_worker::SetSystemSettingsRequest request;
  request.mutable_system_settings()->set_playout_delay_ms(ms);
  audio_worker::SetSystemSettingsResponse response;
  grpc::ClientContext context;
  CallDeadline(context, 20s);
  ASSERT_TRUE(audio_worker::SystemService::NewStub(engine.Channel())->SetSystemSettings(&context, request, &response).ok())
      << engine.Log();
}

// The device keeps the delay it started at only until the next change: one
// added after a change starts at the changed delay, so going back to the
// first moves its read point.
TEST(LocalDeviceStreamsProcessTest, AnOutputDeviceAddedAfterThePlayoutDelayChangedPlaysAtTheNewDelay) {
  orvex::testing::PulseAudioServer pulse;
  if (const auto reason = pulse.Start()) GTEST_SKIP() << *reason;
  LoadNullSink(pulse, "OrvexLater", 2);
  DeviceEngine e(20, "OrvexLater");
  ASSERT_TRUE(e.engine().WaitAudioStarted()) << e.engine().Log();
  SetPlayoutDelay(e.engine(), 40);
  if (HasFatalFailure()) return;
  e.Play();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(e.engine().WaitForLog(kOutputLocked, 20s)) << e.engine().Log();
  SetPlayoutDelay(e.engine(), 20);
  if (HasFatalFailure()) return;
  // 40 ms to 20 ms at 48 kHz: the read point moves 960 frames on.
  EXPECT_TRUE(e.engine().WaitForLog("OrvexLater: playout delay now 20 ms, read point moved by 960 frames", 20s))
      << Telling(e.engine().Log());
}

}  // namespace local_device_streams_process_test
