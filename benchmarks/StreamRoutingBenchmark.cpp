// One stream of the timestamp-preserving routing matrix: a stereo L24 input
// of 1 ms packets routed, both channels at 0 dB, into an output of 125 us
// packets (8000 packets/s), on an injected clock, into a transport that only
// counts. Each iteration is 1 ms of audio: one input packet split into its
// channel buffers, then the eight output packets read back out with their
// timestamps. Reported per output packet, with the share of one core a
// stream needs at 8000 packets/s ("core_per_stream").
//
// Ceilings in the same run: a copy of each output packet's bytes, and one
// sendto() of it to a loopback socket (what the kernel costs each packet the
// stream really sends).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchEngineParts.h"
#include "BenchRtpPackets.h"
#include "OutputTransport/IOutputTransport.h"
#include "stream_routing/TimestampPreservingInboundStream.h"
#include "stream_routing/TimestampPreservingOutboundStream.h"
#include "config/EngineConfigs.h"
#include "config/IncomingStreamConfig.h"
#include "config/OutgoingStreamConfig.h"
#include "logging/Logging.h"

namespace {

constexpr double kPacketsPerSecond = 8000.0;
constexpr std::size_t kOutputBytes = 12 + 6 * 2 * 3;  // 6 stereo L24 frames

void ReportPerPacket(benchmark::State& state, std::uint64_t packets) {
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.counters["core_per_stream"] = benchmark::Counter(
      static_cast<double>(packets) / kPacketsPerSecond,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RoutedStream125us(benchmark::State& state) {
  const auto settings = bench_parts::QuietSettings();
  IncomingStreamConfig in;
  in.stream_id = 1;
  in.source_address.ip_address = "127.0.0.1";
  in.source_address.port = 5004;
  in.number_of_channels = 2;
  in.sample_rate = 48000;
  in.audio_format = 4;  // L24
  in.packet_time = 3;   // 1 ms
  TimestampPreservingInboundStream incoming(in, 0);  // every sender
  OutgoingStreamConfig out;
  out.stream_id = 2;
  out.number_of_channels = 2;
  out.sample_rate = 48000;
  out.audio_format = 4;
  out.packet_time = 1;  // 125 us
  auto transport = std::make_shared<bench_parts::CountingTransport>();
  TimestampPreservingOutboundStream outgoing(out, settings->system, transport, false);
  for (std::uint32_t c = 0; c < 2; ++c)
    outgoing.AddChannelMapping(c, incoming.GetChannelBuffer(c), 1, c, 0.0f);

  std::vector<std::uint8_t> packet = bench_rtp::L24Packet(2);
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 4294967000u;  // wraps during the run
  auto now = TimestampPreservingOutboundStream::Clock::time_point{};
  outgoing.Tick(now);
  // Primed: the first output packet waits for 20 pieces of input.
  for (int i = 0; i < 3; ++i) {
    bench_rtp::Stamp(packet, sequence++, timestamp);
    timestamp += bench_rtp::kFpp;
    incoming.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  }
  const std::uint64_t before = transport->sent.load();
  for (auto _ : state) {
    bench_rtp::Stamp(packet, sequence++, timestamp);
    timestamp += bench_rtp::kFpp;
    incoming.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    now += std::chrono::milliseconds(1);
    benchmark::DoNotOptimize(outgoing.Tick(now));
  }
  const std::uint64_t packets = transport->sent.load() - before;
  if (packets == 0) {
    state.SkipWithError("the stream sent nothing");
    return;
  }
  ReportPerPacket(state, packets);
}
BENCHMARK(BM_RoutedStream125us);

void BM_CeilingCopyOfEachPacket(benchmark::State& state) {
  std::vector<std::uint8_t> from(kOutputBytes, 7), to(kOutputBytes);
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) {
      std::memcpy(to.data(), from.data(), from.size());
      benchmark::ClobberMemory();
    }
  }
  ReportPerPacket(state, static_cast<std::uint64_t>(state.iterations()) * 8);
}
BENCHMARK(BM_CeilingCopyOfEachPacket);

void BM_CeilingLoopbackSendOfEachPacket(benchmark::State& state) {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
  // Nobody reads the receiver: once its queue is full the kernel drops what arrives.
  std::vector<std::uint8_t> bytes(kOutputBytes, 7);
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i)
      ::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ReportPerPacket(state, static_cast<std::uint64_t>(state.iterations()) * 8);
  ::close(sender);
  ::close(receiver);
}
BENCHMARK(BM_CeilingLoopbackSendOfEachPacket);

}  // namespace
