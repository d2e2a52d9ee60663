// Packets per second through InboundStream::ProcessPacket for L24 1 ms packets
// of 2 and 16 channels at 48 kHz (header parse, placement, combined
// statistics, latency meter, decode, channel writes), on an injected PTP clock
// that moves 1 ms per packet. Beside it the same payloads through the decode
// and channel writes alone, the ceiling of what the stream adds around them.
// Compare with udp_receive_benchmark for what one UDP receiver delivers; the
// memcpy of a packet's bytes and of its decoded floats is the floor.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "BenchRtpPackets.h"
#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "audio/AudioFormatConverter.h"
#include "config/AudioTuning.h"
#include "common/EntityKey.h"
#include "inbound/InboundChannelSet.h"
#include "inbound/InboundStream.h"
#include "logging/Logging.h"
#include "timing/FakePtpClockSource.h"
#include "timing/PtpWorker.h"

namespace {

constexpr std::uint32_t kRate = 48000;
using bench_rtp::kFpp;

using bench_rtp::L24Packet;
using bench_rtp::Stamp;

void BM_ProcessPacket(benchmark::State& state) {
  orvex::log::InitializeLog();
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kError);
  const auto channels = static_cast<unsigned>(state.range(0));
  orvex::FakePtpClockSource clock;
  AudioChannelManager pool(nullptr);
  std::vector<AudioChannel*> claimed;
  for (unsigned c = 0; c < channels; ++c) {
    claimed.push_back(pool.ClaimChannel(MakeEntityKey(1, kEntityTypeInboundChannel), static_cast<int>(c), kRate, 4, 3, 0));
  }
  auto set = std::make_shared<InboundChannelSet>(std::move(claimed));
  InboundAudioStreamConfig config;
  config.session_id = 1;
  config.source_address.ip_address = "10.0.0.1";
  config.source_address.port = 5004;
  config.source_address.transport_protocol = 1;
  config.source_address.clock_reference = 1;
  config.number_of_channels = static_cast<std::uint8_t>(channels);
  config.sample_rate = kRate;
  config.packet_time = 3;
  config.audio_format = 4;
  auto tuning = std::make_shared<orvex::AudioTuning>(orvex::SystemConfigAudioTuning{});
  InboundStream stream(config, tuning, 0, nullptr);
  stream.attach_channels(set);
  auto packet = L24Packet(channels);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    const orvex::RtpTimestamp ts = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kRate) + 96;
    Stamp(packet, seq++, ts);
    stream.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    clock.Advance(1'000'000);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = static_cast<double>(stream.drop_counts().total());
}
BENCHMARK(BM_ProcessPacket)->Arg(2)->Arg(8)->Arg(16);

// Ceiling of one received packet: a memcpy of its bytes and of the floats it
// becomes in the channels.
void BM_ReceivedPacketMemcpyCeiling(benchmark::State& state) {
  const auto channels = static_cast<std::size_t>(state.range(0));
  const std::size_t bytes = 12 + kFpp * channels * 3 + kFpp * channels * sizeof(float);
  std::vector<std::uint8_t> from(bytes, 0x55), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceivedPacketMemcpyCeiling)->Arg(2)->Arg(8)->Arg(16);

void BM_DecodeAndWriteCeiling(benchmark::State& state) {
  const auto channels = static_cast<unsigned>(state.range(0));
  AudioChannelManager pool(nullptr);
  std::vector<AudioChannel*> targets;
  for (unsigned c = 0; c < channels; ++c) {
    targets.push_back(pool.ClaimChannel(MakeEntityKey(2, kEntityTypeInboundChannel), static_cast<int>(c), kRate, 4, 3, 0));
  }
  AudioFormatConverter converter(static_cast<std::int32_t>(kRate), static_cast<std::int32_t>(channels), false);
  std::vector<std::vector<float>> buffers(channels, std::vector<float>(kFpp * 3));
  std::vector<float*> pointers;
  for (auto& b : buffers) pointers.push_back(b.data());
  const auto packet = L24Packet(channels);
  std::uint32_t index = 0;
  for (auto _ : state) {
    // The stream's own decode: straight into one block per channel.
    const std::size_t frames =
        converter.ConvertFromPcmPlanar(packet.data() + 12, pointers.data(), packet.size() - 12, kFpp * 3, 4);
    for (unsigned c = 0; c < channels; ++c) targets[c]->set_buffer(index, pointers[c], static_cast<unsigned>(frames));
    index += kFpp;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndWriteCeiling)->Arg(2)->Arg(16);

}  // namespace
