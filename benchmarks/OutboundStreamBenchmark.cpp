// One sending period of one stream (8 channels, L24, 1 ms at 48 kHz) with 1,
// 4 and 16 routes (mix, convert, send), beside its one-thread ceiling (the
// same mixer, L24 conversion and RTP header called directly, with nothing of
// the stream around them) and a memcpy of the bytes it moves (the sources'
// blocks read and the packet written). Each reports how many such periods
// one thread could run in a second. The stream is a push-mode one, so that no
// sending thread of its own runs beside the benchmark's calls, and its
// transport only counts.
//
// CPU time of the engine's outbound streams per second of audio: 64 streams of
// 8 channels, L24, 1 ms packets at 48 kHz, each channel mixing the stream's two
// sources, in real time on the PTP clock. The time is the whole process's CPU
// time (every sending and producing thread); the producers alone are measured
// too, so the streams' share is the difference. Ceilings in the same run, per
// 1 ms period: the same mixing and L24 conversion of all 64 streams done in
// one thread, and 64 plain sendto calls of the same size.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "audio/AudioFormatConverter.h"
#include "audio/AudioInterleaver.h"
#include "audio/AudioMixer.h"
#include "audio/RtpPayload.h"
#include "common/AudioPayloadFormat.h"
#include "outbound/OutboundStream.h"
#include "outbound/ToneChannel.h"
#include "OutputTransport/UdpOutputTransport.h"
#include "config/EngineConfigs.h"
#include "logging/Logging.h"
#include "timing/FakePtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

constexpr unsigned kStreams = 64;
constexpr unsigned kChannels = 8;
constexpr unsigned kFrames = 48;

// Counts what the streams hand over and forwards to a real sender when given one.
class CountingTransport final : public IOutputTransport {
 public:
  explicit CountingTransport(std::shared_ptr<IOutputTransport> inner) : inner_(std::move(inner)) {}
  bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t ts, std::uint16_t seq) override {
    sent.fetch_add(1, std::memory_order_relaxed);
    return inner_ ? inner_->SendAudio(data, size, ts, seq) : true;
  }
  bool IsReady() const override { return true; }
  std::string GetLastError() const override { return {}; }
  std::string GetDescription() const override { return "counting"; }
  std::atomic<std::uint64_t> sent{0};

 private:
  std::shared_ptr<IOutputTransport> inner_;
};

// The sources are 128 tone channels on the real clock (two per stream), the
// producers every outbound stream reads; their own cost is measured apart.
struct StreamRig {
  std::shared_ptr<AudioChannelManager> pool = std::make_shared<AudioChannelManager>(nullptr);
  orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                                  orvex::WebPanelConfigData::defaults(),
                                                                  orvex::IntrameshConfigData::defaults());
  std::vector<std::unique_ptr<ToneChannel>> tones;
  std::vector<std::shared_ptr<CountingTransport>> transports;
  std::vector<std::unique_ptr<OutboundStream>> streams;
  int sink_fd = -1;

  StreamRig(bool with_streams, bool udp) {
    orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kError);
    for (unsigned t = 0; t < 2 * kStreams; ++t) {
      ToneChannelConfig tone;
      tone.frequency = 200 + static_cast<std::int32_t>(t);
      tone.gain = -20;
      tones.push_back(std::make_unique<ToneChannel>(tone, 1000 + t, 1000, 20, pool, settings.audioTuning));
    }
    if (!with_streams) return;
    RemoteAddressConfig destination;
    destination.ip_address = "127.0.0.1";
    destination.port = 9;
    if (udp) {
      // One bound socket that nobody reads: the kernel drops what does not fit.
      sink_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(sink_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(sink_fd, reinterpret_cast<sockaddr*>(&a), &len);
      destination.port = ntohs(a.sin_port);
    }
    for (unsigned s = 0; s < kStreams; ++s) {
      OutboundAudioStreamConfig config;
      config.session_id = s + 1;
      config.number_of_channels = kChannels;
      config.remote_addresses.push_back(destination);
      std::shared_ptr<IOutputTransport> inner;
      if (udp) inner = std::make_shared<UdpOutputTransport>(config.remote_addresses, 8, 46);
      transports.push_back(std::make_shared<CountingTransport>(inner));
      auto stream = std::make_unique<OutboundStream>(config, settings, 1000, 18, 20, transports.back());
      for (std::uint8_t c = 0; c < kChannels; ++c) {
        for (int k = 0; k < 2; ++k) {
          stream->add_channel(c, *tones[2 * s + k]->audio_channel(), -6.0f, Orvex::StreamActivator::System(-6, 0));
        }
      }
      streams.push_back(std::move(stream));
    }
  }
  ~StreamRig() {
    streams.clear();
    tones.clear();
    if (sink_fd >= 0) ::close(sink_fd);
  }
  std::uint64_t Sent() const {
    std::uint64_t n = 0;
    for (const auto& t : transports) n += t->sent.load();
    return n;
  }
};

// One iteration is 100 ms of real time; the process CPU time of an iteration
// x 10 is CPU seconds per second of audio.
void RunRig(benchmark::State& state, bool with_streams, bool udp) {
  StreamRig rig(with_streams, udp);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::uint64_t before = rig.Sent();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (with_streams) state.counters["packets_per_s"] = static_cast<double>(rig.Sent() - before) / seconds;
}

void BM_Producers_128Tones(benchmark::State& state) { RunRig(state, false, false); }
void BM_Outbound64x8_FakeTransports(benchmark::State& state) { RunRig(state, true, false); }
void BM_Outbound64x8_UdpLoopback(benchmark::State& state) { RunRig(state, true, true); }
BENCHMARK(BM_Producers_128Tones)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_Outbound64x8_FakeTransports)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_Outbound64x8_UdpLoopback)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Sources that hold audio wherever the periods read, the routes going round
// the channels: 1 route is channel 0's only source, 16 routes are two
// sources on each of the 8 channels.
struct PeriodSources {
  explicit PeriodSources(unsigned routes) : block(kFrames) {
    for (unsigned i = 0; i < kFrames; ++i) block[i] = static_cast<float>(0.1 * std::sin(0.13 * i));
    for (unsigned r = 0; r < routes; ++r) {
      channels.push_back(std::make_unique<AudioChannel>());
      channels.back()->enable(MakeEntityKey(r + 1, kEntityTypeInboundChannel), 0, 48000, 4, 3, 0);
    }
    written = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000) - 48000;
  }
  void WriteAhead(std::uint32_t until) {
    for (; static_cast<std::int32_t>(until - written) > 0; written += kFrames)
      for (auto& channel : channels) channel->set_buffer(written, block.data(), kFrames);
  }
  std::vector<float> block;
  std::vector<std::unique_ptr<AudioChannel>> channels;
  std::uint32_t written = 0;
};

void ReportPeriods(benchmark::State& state, unsigned routes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          (routes * kFrames * sizeof(float) + 12 + kFrames * kChannels * 3));
  // Periods one thread could run in a second (a thousandth of it in the 1 ms
  // a period lasts): the reciprocal of the time per period.
  state.counters["periods_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The stream's own period: ProcessPacketSending of a push-mode stream (no
// sending thread of its own runs beside the calls), its transport counting.
void BM_SendingPeriod(benchmark::State& state) {
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kError);
  const auto routes = static_cast<unsigned>(state.range(0));
  orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(
      orvex::SystemConfigData::defaults(), orvex::WebPanelConfigData::defaults(), orvex::IntrameshConfigData::defaults());
  PeriodSources sources(routes);
  OutboundAudioStreamConfig config;
  config.session_id = 1;
  config.number_of_channels = kChannels;
  config.push = true;
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = 9;
  config.remote_addresses.push_back(destination);
  auto transport = std::make_shared<CountingTransport>(nullptr);
  OutboundStream stream(config, settings, 1000, 18, 20, transport);
  for (unsigned r = 0; r < routes; ++r) {
    stream.add_channel(static_cast<std::uint8_t>(r % kChannels), *sources.channels[r], -6.0f,
                       Orvex::StreamActivator::System(-6, 0));
  }
  sources.WriteAhead(orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000) + 4800);
  unsigned read_index = 0;
  std::uint64_t periods = 0;
  for (auto _ : state) {
    stream.ProcessPacketSending(kFrames, 48.0f, &read_index);
    if (++periods % 50 == 0) {
      state.PauseTiming();
      sources.WriteAhead(read_index + 4800);
      state.ResumeTiming();
    }
  }
  ReportPeriods(state, routes);
  state.counters["sent"] = static_cast<double>(transport->sent.load());
}
BENCHMARK(BM_SendingPeriod)->Arg(1)->Arg(4)->Arg(16);

// Its one-thread ceiling: the same work with the parts called directly, in
// the stream's order (mix each channel of its routes, L24 from the planar
// blocks, header in front, hand to the counting transport).
void BM_SendingPeriodCeiling_PartsInOneThread(benchmark::State& state) {
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kError);
  const auto routes = static_cast<unsigned>(state.range(0));
  PeriodSources sources(routes);
  std::vector<IAudioMixer::Sources> lists(kChannels);
  for (unsigned r = 0; r < routes; ++r) lists[r % kChannels].emplace_back(-6.0f, sources.channels[r].get());
  AudioMixer mixer(48000, kFrames);
  AudioFormatConverter converter(48000, kChannels, false);
  std::vector<std::vector<float>> blocks(kChannels, std::vector<float>(kFrames, 0.0f));
  std::vector<float*> pointers;
  for (auto& block : blocks) pointers.push_back(block.data());
  std::vector<std::uint8_t> payload(kFrames * kChannels * 4);
  std::vector<std::uint8_t> packet(12 + kFrames * kChannels * 3);
  CountingTransport transport(nullptr);
  std::uint32_t next = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000) / kFrames * kFrames;
  sources.WriteAhead(next + 4800);
  std::uint16_t sequence = 0;
  for (auto _ : state) {
    const std::uint32_t index = next - 18 * kFrames;
    for (unsigned c = 0; c < kChannels; ++c) {
      if (lists[c].empty()) continue;  // stays zero, as the stream's silent blocks do
      mixer.MixAudioChannels(lists[c], index, blocks[c].data(), static_cast<int>(c));
    }
    const std::size_t bytes = converter.ConvertPlanarToPcm(pointers.data(), payload.data(), kFrames, kPayloadL24);
    orvex::rtp::WriteHeader(packet.data(), 96, sequence++, next, 1);
    std::memcpy(packet.data() + 12, payload.data(), bytes);
    transport.SendAudio(packet.data(), 12 + bytes, next, sequence);
    next += kFrames;
    if (sequence % 50 == 0) {
      state.PauseTiming();
      sources.WriteAhead(index + 4800);
      state.ResumeTiming();
    }
  }
  ReportPeriods(state, routes);
}
BENCHMARK(BM_SendingPeriodCeiling_PartsInOneThread)->Arg(1)->Arg(4)->Arg(16);

// Ceiling: a memcpy of the same bytes (the routes' blocks and one packet).
void BM_SendingPeriodMemcpyCeiling(benchmark::State& state) {
  const auto routes = static_cast<std::size_t>(state.range(0));
  const std::size_t bytes = routes * kFrames * sizeof(float) + 12 + kFrames * kChannels * 3;
  std::vector<std::uint8_t> from(bytes, 0x55), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  ReportPeriods(state, static_cast<unsigned>(routes));
}
BENCHMARK(BM_SendingPeriodMemcpyCeiling)->Arg(1)->Arg(4)->Arg(16);

// Ceiling: the same mixing, interleaving and L24 conversion of 64 streams in one thread.
void BM_Ceiling_MixAndConvertInOneThread(benchmark::State& state) {
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kError);
  std::vector<std::unique_ptr<AudioChannel>> channels;
  std::vector<float> block(kFrames);
  for (unsigned i = 0; i < kFrames; ++i) block[i] = static_cast<float>(0.1 * std::sin(0.13 * i));
  for (unsigned s = 0; s < 2 * kStreams; ++s) {
    channels.push_back(std::make_unique<AudioChannel>());
    channels.back()->enable(MakeEntityKey(s, kEntityTypeInboundChannel), 0, 48000, 4, 3, 0);
  }
  std::vector<std::unique_ptr<AudioMixer>> mixers;
  std::vector<std::unique_ptr<AudioFormatConverter>> converters;
  for (unsigned s = 0; s < kStreams; ++s) {
    mixers.push_back(std::make_unique<AudioMixer>(48000, kFrames));
    converters.push_back(std::make_unique<AudioFormatConverter>(48000, kChannels, false));
  }
  std::vector<std::vector<float>> outs(kChannels, std::vector<float>(kFrames));
  std::vector<float*> pointers;
  for (auto& o : outs) pointers.push_back(o.data());
  std::vector<float> interleaved(kFrames * kChannels);
  std::vector<std::uint8_t> payload(kFrames * kChannels * 3 + 12);
  AudioInterleaver interleaver;
  std::uint32_t index = 0;
  for (auto _ : state) {
    for (auto& c : channels) c->set_buffer(index + 864, block.data(), kFrames);
    for (unsigned s = 0; s < kStreams; ++s) {
      IAudioMixer::Sources sources{{-6.0f, channels[2 * s].get()}, {-6.0f, channels[2 * s + 1].get()}};
      for (unsigned c = 0; c < kChannels; ++c) mixers[s]->MixAudioChannels(sources, index, outs[c].data(), int(c));
      interleaver.InterleaveChannels(pointers.data(), interleaved.data(), kChannels, kFrames);
      converters[s]->ConvertToFormat(interleaved.data(), payload.data() + 12, kFrames, kPayloadL24);
    }
    benchmark::DoNotOptimize(payload.data());
    index += kFrames;
  }
}
BENCHMARK(BM_Ceiling_MixAndConvertInOneThread)->Unit(benchmark::kMicrosecond);

// Ceiling: 64 sendto calls of one 1164-byte packet to loopback.
void BM_Ceiling_64SendtoLoopback(benchmark::State& state) {
  const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<std::uint8_t> packet(12 + kFrames * kChannels * 3, 0x55);
  for (auto _ : state) {
    for (unsigned s = 0; s < kStreams; ++s) {
      ::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  ::close(fd);
  ::close(sink);
}
BENCHMARK(BM_Ceiling_64SendtoLoopback)->Unit(benchmark::kMicrosecond);

}  // namespace
