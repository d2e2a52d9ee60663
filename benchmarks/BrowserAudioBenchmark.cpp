// Browser audio: the receive path's cost per packet, and the running engine
// with 1, 8 and 32 browser panel connections carrying audio both ways.
//
// ReceivePath: one browser microphone's packet (10 ms or 20 ms Opus, 10 ms
// PCMU) decoded, placed on an injected media clock and written into a real
// engine channel, per packet. Beside it in the same run, the ceiling: the
// decoder alone on the same packets.
//
// BrowserConnections/N: the engine program with its panel, headless Chromium
// with N connections in one page (benchmarks/browser_audio_bench.py). A click
// sent as AES67 into an inbound stream is routed into connection 0's listen
// stream, echoed by the page into its microphone and timed at an AES67
// receiver: round_trip_median_ms and round_trip_max_ms. The engine's CPU
// (its process's user + system time) over the same 15 s gives cpu_percent
// and, less the engine's own CPU with no connection measured before the page
// opened, cpu_percent_per_connection; busiest_thread_cpu_percent is the
// engine thread that used the most CPU then (its name is printed). Beside
// them, measured in the same run before the page opened: the click through
// the engine alone (inbound stream routed straight to the outbound one),
// engine_only_median_ms, the floor of the round trip. Needs chromium, chromium-driver, python3-selenium and
// python3-grpcio; the time reported is the wall time of the measurement.

#include <benchmark/benchmark.h>

#include <opus.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "audio/G711.h"
#include "panel/G711Decoder.h"
#include "panel/OpusReceiveDecoder.h"
#include "panel/WebRtcAudioReceiver.h"
#include "support/PanelEngine.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr int kPackets = 500;

enum class Codec { opus10, opus20, pcmu10 };

int FramesOf(Codec codec) { return codec == Codec::opus20 ? 960 : 480; }

// kPackets packets of a 440 Hz tone at -10 dBFS, payloads only.
std::vector<std::vector<std::uint8_t>> EncodedTone(Codec codec) {
  const int frames = FramesOf(codec);
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<float> pcm(static_cast<std::size_t>(frames));
  int error = 0;
  OpusEncoder* encoder = codec == Codec::pcmu10 ? nullptr : opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
  if (encoder) opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
  for (int p = 0; p < kPackets; ++p) {
    for (int s = 0; s < frames; ++s)
      pcm[static_cast<std::size_t>(s)] =
          0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * (p * frames + s) / kRate));
    if (encoder) {
      std::uint8_t out[1500];
      const int bytes = opus_encode_float(encoder, pcm.data(), frames, out, sizeof out);
      packets.emplace_back(out, out + std::max(bytes, 0));
    } else {
      std::vector<std::uint8_t> out;
      for (int s = 0; s < frames; s += 6)
        out.push_back(orvex::g711::EncodeUlaw(static_cast<std::int32_t>(pcm[static_cast<std::size_t>(s)] * 32767)));
      packets.push_back(std::move(out));
    }
  }
  if (encoder) opus_encoder_destroy(encoder);
  return packets;
}

struct Decoding {
  explicit Decoding(Codec codec) {
    if (codec == Codec::pcmu10) {
      decoder = std::make_unique<orvex::G711Decoder>(orvex::G711Decoder::Law::ulaw);
    } else {
      int error = 0;
      handle = opus_decoder_create(kRate, 1, &error);
      decoder = std::make_unique<OpusReceiveDecoder>(handle);
    }
  }
  ~Decoding() {
    decoder.reset();
    if (handle) opus_decoder_destroy(handle);
  }
  OpusDecoder* handle = nullptr;
  std::unique_ptr<orvex::ReceiveDecoder> decoder;
};

void ReceivePath(benchmark::State& state, Codec codec) {
  const auto packets = EncodedTone(codec);
  const int frames = FramesOf(codec);
  Decoding decoding(codec);
  auto channels = std::make_shared<AudioChannelManager>(nullptr);
  AudioChannel* mic = channels->ClaimChannel(MakeEntityKey(5, kEntityTypeWebRtcChannel), 0, kRate, 256, 5, 0);
  if (mic == nullptr) {
    state.SkipWithError("no channel");
    return;
  }
  orvex::WebRtcAudioReceiver receiver(orvex::WebRtcAudioReceiver::Options{});
  auto write = [mic](std::uint32_t start, const float* samples, std::uint32_t count) {
    mic->set_buffer(start, samples, count);
  };
  // An injected media clock a packet's frames further per packet.
  std::uint32_t now = 1'000'000, timestamp = 777;
  std::int64_t arrival = 0;
  std::size_t index = 0;
  const std::uint32_t step = codec == Codec::pcmu10 ? 80 : static_cast<std::uint32_t>(frames);
  for (auto _ : state) {
    const auto& payload = packets[index];
    const PtpTime ptp{now / kRate, static_cast<std::int64_t>(now % kRate) * 62500 / 3 + 1};
    receiver.Receive(ptp, arrival, 480, codec == Codec::pcmu10 ? timestamp * 6 : timestamp, payload.data(),
                     payload.size(), *decoding.decoder, write);
    now += static_cast<std::uint32_t>(frames);
    timestamp += step;
    arrival += static_cast<std::int64_t>(frames) * 1'000'000'000 / kRate;
    index = (index + 1) % packets.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["placed"] = static_cast<double>(receiver.placedPackets.load());
  state.counters["dropped"] = static_cast<double>(receiver.latePackets.load() + receiver.earlyPackets.load() +
                                                  receiver.stalePackets.load());
  mic->disable();
}

void DecoderAlone(benchmark::State& state, Codec codec) {
  const auto packets = EncodedTone(codec);
  Decoding decoding(codec);
  std::vector<float> out(11520);
  std::size_t index = 0;
  for (auto _ : state) {
    const auto& payload = packets[index];
    benchmark::DoNotOptimize(
        decoding.decoder->Decode(payload.data(), payload.size(), out.data(), static_cast<int>(out.size())));
    index = (index + 1) % packets.size();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(ReceivePath, opus_10ms, Codec::opus10);
BENCHMARK_CAPTURE(DecoderAlone, opus_10ms, Codec::opus10);
BENCHMARK_CAPTURE(ReceivePath, opus_20ms, Codec::opus20);
BENCHMARK_CAPTURE(DecoderAlone, opus_20ms, Codec::opus20);
BENCHMARK_CAPTURE(ReceivePath, pcmu_10ms, Codec::pcmu10);
BENCHMARK_CAPTURE(DecoderAlone, pcmu_10ms, Codec::pcmu10);

// key=value lines of the browser script.
std::map<std::string, double> Values(const std::string& out) {
  std::map<std::string, double> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    try {
      values[line.substr(0, equals)] = std::stod(line.substr(equals + 1));
    } catch (const std::exception&) {
    }
  }
  return values;
}

void BrowserConnections(benchmark::State& state) {
  using namespace std::chrono_literals;
  if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/chromedriver")) {
    state.SkipWithError("chromium and chromium-driver are not installed");
    return;
  }
  const int connections = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    orvex::testing::PanelEngine panel;
    orvex::testing::RunningEngine& engine = panel.engine;
    if (!engine.WaitForLog("gRPC Server listening on", 30s)) {
      state.SkipWithError("the engine did not start");
      return;
    }
    std::string spki = panel.Spki();
    while (!spki.empty() && (spki.back() == '\n' || spki.back() == '\r')) spki.pop_back();
    const std::string wav = engine.data().file("microphone.wav");
    orvex::testing::RunShellCommand("sox -n -r 48000 -c 1 -b 16 " + orvex::testing::ShellQuoted(wav) +
                                    " synth 120 sine 440 vol 0.5");
    const auto run = orvex::testing::PythonClient::Run(
        "../benchmarks/browser_audio_bench.py",
        {engine.data().file("grpc.sock"), engine.data().path().string(), std::to_string(panel.port), spki, wav,
         std::to_string(connections), std::to_string(engine.pid())},
        300s);
    if (run.code != 0) {
      state.SkipWithError(("the browser script failed: " + run.out + run.err).c_str());
      return;
    }
    std::fputs(run.out.c_str(), stdout);
    // The receive path's last drop report of each connection (its counts are
    // logged at the 1st, 101st, ... drop), which explain clicks that did not come back.
    std::map<std::string, std::string> drops;
    std::istringstream log(engine.Log());
    for (std::string line; std::getline(log, line);) {
      const auto user = line.find("[Receive] user ");
      if (user == std::string::npos) continue;
      const auto counts = line.find(" (lead ");
      drops[line.substr(user + 15, line.find(' ', user + 15) - user - 15)] =
          counts == std::string::npos ? line : line.substr(counts + 1);
    }
    for (const auto& [user, report] : drops) std::printf("drops of connection %s: %s\n", user.c_str(), report.c_str());
    const auto values = Values(run.out);
    const auto value = [&values](const std::string& key) {
      const auto found = values.find(key);
      return found == values.end() ? -1.0 : found->second;
    };
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["round_trip_median_ms"] = value("browser_median_ms");
    state.counters["round_trip_max_ms"] = value("browser_max_ms");
    state.counters["clicks"] = value("browser_clicks");
    state.counters["cpu_percent"] = value("browser_cpu_percent");
    state.counters["busiest_thread_cpu_percent"] = value("browser_busiest_thread_cpu_percent");
    state.counters["cpu_percent_per_connection"] =
        (value("browser_cpu_percent") - value("engine_only_cpu_percent")) / connections;
    state.counters["engine_only_median_ms"] = value("engine_only_median_ms");
    state.counters["engine_only_cpu_percent"] = value("engine_only_cpu_percent");
    state.counters["receive_margin_ms_max"] = value("receive_margin_ms_max");
    engine.Stop();
  }
}

BENCHMARK(BrowserConnections)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
