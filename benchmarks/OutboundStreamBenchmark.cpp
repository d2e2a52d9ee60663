// CPU time of the engine's outbound streams per second of audio: 64 streams of
// 8 channels, L24, 1 ms packets at 48 kHz, each channel mixing the same two
// sources. One iteration is one packet period: the injected PTP clock moves on
// by 1 ms and the iteration ends when all 64 packets have left. The time is the
// whole process's CPU time (every sending thread), so x 1000 gives CPU seconds
// per second of audio. Ceilings in the same run: the same mixing and L24
// conversion done in one thread, and 64 plain sendto calls of the same size.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "AudioChannel.h"
#include "AudioChannelManager.h"
#include "AudioFormatConverter.h"
#include "AudioInterleaver.h"
#include "AudioMixer.h"
#include "AudioPayloadFormat.h"
#include "OutboundStream.h"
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

// Counts the packets of one period for all streams and wakes the benchmark
// when the last one has gone; forwards to a real sender when given one.
struct PeriodCounter {
  std::mutex mutex;
  std::condition_variable done;
  std::atomic<unsigned> sent{0};
  unsigned target = 0;
  void Count() {
    if (sent.fetch_add(1) + 1 == target) {
      std::lock_guard hold(mutex);
      done.notify_all();
    }
  }
};

class CountingTransport final : public IOutputTransport {
 public:
  CountingTransport(PeriodCounter& counter, std::shared_ptr<IOutputTransport> inner)
      : counter_(counter), inner_(std::move(inner)) {}
  bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t ts, std::uint16_t seq) override {
    const bool ok = inner_ ? inner_->SendAudio(data, size, ts, seq) : true;
    counter_.Count();
    return ok;
  }
  bool IsReady() const override { return true; }
  std::string GetLastError() const override { return {}; }
  std::string GetDescription() const override { return "counting"; }

 private:
  PeriodCounter& counter_;
  std::shared_ptr<IOutputTransport> inner_;
};

struct StreamRig {
  orvex::FakePtpClockSource clock{1'000'000'000'000};
  std::shared_ptr<AudioChannelManager> pool = std::make_shared<AudioChannelManager>(nullptr);
  orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                                  orvex::WebPanelConfigData::defaults(),
                                                                  orvex::IntrameshConfigData::defaults());
  PeriodCounter counter;
  std::vector<AudioChannel*> sources;
  std::vector<std::unique_ptr<OutboundStream>> streams;
  std::vector<float> block = std::vector<float>(kFrames);
  int sink_fd = -1;

  explicit StreamRig(bool udp) {
    orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kError);
    for (unsigned i = 0; i < kFrames; ++i) block[i] = static_cast<float>(0.1 * std::sin(0.13 * i));
    RemoteAddressConfig destination;
    destination.ip_address = "127.0.0.1";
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
    } else {
      destination.port = 9;
    }
    for (unsigned s = 0; s < kStreams; ++s) {
      for (int k = 0; k < 2; ++k) {
        sources.push_back(pool->ClaimChannel(MakeEntityKey(1000 + s, kEntityTypeInboundChannel), k, 48000, 4, 3, 0));
      }
      OutboundAudioStreamConfig config;
      config.session_id = s + 1;
      config.number_of_channels = kChannels;
      config.remote_addresses.push_back(destination);
      std::shared_ptr<IOutputTransport> inner;
      if (udp) inner = std::make_shared<UdpOutputTransport>(config.remote_addresses, 8, 46);
      auto stream = std::make_unique<OutboundStream>(config, settings, 1000, 18, 20,
                                                     std::make_shared<CountingTransport>(counter, inner));
      for (std::uint8_t c = 0; c < kChannels; ++c) {
        stream->add_channel(c, *sources[2 * s], -6.0f, Orvex::StreamActivator::System(-6, 0));
        stream->add_channel(c, *sources[2 * s + 1], -6.0f, Orvex::StreamActivator::System(-6, 0));
      }
      streams.push_back(std::move(stream));
    }
  }
  ~StreamRig() {
    streams.clear();
    if (sink_fd >= 0) ::close(sink_fd);
  }
  // One period: write the sources' block, move the clock, wait for 64 packets.
  void Period(std::uint32_t index) {
    for (AudioChannel* s : sources) s->set_buffer(index, block.data(), kFrames);
    std::unique_lock hold(counter.mutex);
    counter.target = counter.sent.load() + kStreams;
    clock.Advance(1'000'000);
    counter.done.wait(hold, [&] { return counter.sent.load() >= counter.target; });
  }
};

void RunStreams(benchmark::State& state, bool udp) {
  StreamRig rig(udp);
  // Let every stream take its first packet and settle on the clock.
  for (int i = 0; i < 50; ++i) rig.Period(0);
  std::uint32_t index = static_cast<std::uint32_t>(orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000));
  for (auto _ : state) {
    rig.Period(index);
    index += kFrames;
  }
}

void BM_Outbound64x8_FakeTransports(benchmark::State& state) { RunStreams(state, false); }
void BM_Outbound64x8_UdpLoopback(benchmark::State& state) { RunStreams(state, true); }
BENCHMARK(BM_Outbound64x8_FakeTransports)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_Outbound64x8_UdpLoopback)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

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
