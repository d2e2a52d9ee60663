// Packets per second through one PacketForwardingStream for L24 1 ms packets
// of 2 and 16 channels at 48 kHz, into an output transport that only counts:
//
// - direct: no buffer, each packet forwarded on the receiving thread
//   (statistics, level meter, latency meter, send);
// - buffered: a 1 s buffer with de-duplication on the sequence number; the
//   receiving thread queues 2000 packets (an injected clock moving 1 ms per
//   packet) while the buffer thread releases those older than the buffer,
//   then the clock moves past it and the rest leave. The figure includes the
//   wait for the buffer thread's last wake (at most one packet interval per
//   2000 packets); the buffer's length changes only how long packets wait;
// - memcpy: one copy of each packet's bytes, the ceiling of any forwarding.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "BenchEngineParts.h"
#include "BenchRtpPackets.h"
#include "OutputTransport/IOutputTransport.h"
#include "forwarding/PacketForwardingStream.h"
#include "config/EngineConfigs.h"
#include "logging/Logging.h"
#include "timing/FakePtpClockSource.h"

namespace {

using bench_rtp::kFpp;
// Packets queued before the clock moves past the buffer: within the buffer's
// span limit (four buffer lengths) so that nothing is trimmed.
constexpr int kBatch = 2000;
constexpr std::int32_t kBufferMs = 1000;


using bench_rtp::L24Packet;
using bench_rtp::Stamp;

PacketForwardingStreamConfig Config(unsigned channels, std::int32_t buffer_ms) {
  PacketForwardingStreamConfig config;
  config.session_id = 1;
  config.source_address.ip_address = "10.0.0.1";
  config.source_address.port = 5004;
  config.kind = 1;
  config.number_of_channels = channels;
  config.sample_rate = 48000;
  config.packet_time = 3;
  config.buffer_milliseconds = buffer_ms;
  if (buffer_ms > 0) config.id_bytes = {2, 3};
  return config;
}

void BM_ForwardDirect(benchmark::State& state) {
  const auto channels = static_cast<unsigned>(state.range(0));
  const auto settings = bench_parts::QuietSettings();
  orvex::FakePtpClockSource clock;
  auto transport = std::make_shared<bench_parts::CountingTransport>();
  PacketForwardingStream stream(Config(channels, 0), *settings, 0, 0, nullptr, transport);
  auto packet = L24Packet(channels);
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  for (auto _ : state) {
    Stamp(packet, seq++, ts);
    ts += kFpp;
    stream.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    clock.Advance(1'000'000);
  }
  if (transport->sent.load() != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("packets lost");
  state.SetItemsProcessed(state.iterations());
}

void BM_ForwardBuffered(benchmark::State& state) {
  const auto channels = static_cast<unsigned>(state.range(0));
  const auto settings = bench_parts::QuietSettings();
  orvex::FakePtpClockSource clock;
  auto transport = std::make_shared<bench_parts::CountingTransport>();
  PacketForwardingStream stream(Config(channels, kBufferMs), *settings, 0, 0, nullptr, transport);
  auto packet = L24Packet(channels);
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::uint64_t queued = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Stamp(packet, seq++, ts);
      ts += kFpp;
      stream.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
      clock.Advance(1'000'000);
    }
    queued += kBatch;
    clock.Advance((kBufferMs + 1) * 1'000'000LL);
    while (transport->sent.load(std::memory_order_relaxed) < queued) std::this_thread::yield();
  }
  if (stream.GetStats().buffer_overflows != 0) state.SkipWithError("the buffer overflowed");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MemcpyCeiling(benchmark::State& state) {
  const auto channels = static_cast<unsigned>(state.range(0));
  const auto packet = L24Packet(channels);
  std::vector<std::uint8_t> copy(packet.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), packet.data(), packet.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ForwardDirect)->Arg(2)->Arg(16);
BENCHMARK(BM_ForwardBuffered)->Arg(2)->Arg(16)->UseRealTime();
BENCHMARK(BM_MemcpyCeiling)->Arg(2)->Arg(16);
