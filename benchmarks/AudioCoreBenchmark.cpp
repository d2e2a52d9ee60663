// The audio core's per-block costs at 48 kHz, 1 ms blocks, each beside a
// plain memcpy of the same bytes as its ceiling.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioFormatConverter.h"
#include "audio/AudioMixer.h"
#include "common/AudioPayloadFormat.h"
#include "common/EntityKey.h"
#include "audio/LtcDecoder.h"
#include "audio/LtcGenerator.h"
#include "audio/SourceConcealment.h"

namespace {

constexpr unsigned kFrames = 48;
constexpr unsigned kSources = 64;
constexpr unsigned kSinks = 8;

std::vector<float> Tone(unsigned n, double step) {
  std::vector<float> x(n);
  for (unsigned i = 0; i < n; ++i) x[i] = static_cast<float>(0.1 * std::sin(step * i));
  return x;
}

// 64 sources mixed into 8 sink channels per block. Argument: sources per sink
// channel, 64 (every sink hears every source: 512 reads) or 8 (each source
// goes to one sink: 64 reads).
void MixBenchmark(benchmark::State& state, bool conceal) {
  const auto per_sink = static_cast<unsigned>(state.range(0));
  std::vector<std::unique_ptr<AudioChannel>> channels;
  IAudioMixer::Sources sources;
  const auto block = Tone(kFrames, 0.1);
  for (unsigned s = 0; s < kSources; ++s) {
    channels.push_back(std::make_unique<AudioChannel>());
    channels.back()->enable(MakeEntityKey(s, kEntityTypeInboundChannel), 0, 48000, 4, 3, 0);
    for (unsigned b = 0; b < 1200; ++b) channels.back()->set_buffer(b * kFrames, block.data(), kFrames);
    sources.emplace_back(-6.0f, channels.back().get());
  }
  AudioMixer mixer(48000, kFrames);
  SourceConcealment concealment({}, 48000, "concealment/outbound/1", "Outbound 1");
  if (conceal) mixer.SetConcealment(&concealment);
  std::vector<std::vector<float>> outs(kSinks, std::vector<float>(kFrames));
  std::uint32_t index = 0;
  std::vector<IAudioMixer::Sources> per_channel(kSinks);
  for (unsigned c = 0; c < kSinks; ++c) {
    for (unsigned k = 0; k < per_sink; ++k) per_channel[c].push_back(sources[(c * per_sink + k) % kSources]);
  }
  for (auto _ : state) {
    for (unsigned c = 0; c < kSinks; ++c) {
      mixer.MixAudioChannels(per_channel[c], index, outs[c].data(), static_cast<int>(c));
    }
    benchmark::DoNotOptimize(outs[0].data());
    // Round the 1.2 s the sources hold, so that every block read was written.
    index = (index + kFrames) % (1200 * kFrames);
  }
  state.SetBytesProcessed(state.iterations() * kSinks * per_sink * kFrames * sizeof(float));
}
void BM_Mix64SourcesInto8Channels(benchmark::State& state) { MixBenchmark(state, false); }
BENCHMARK(BM_Mix64SourcesInto8Channels)->Arg(64)->Arg(8);

// The same mix with source concealment on: every source is a network source
// whose blocks all arrived, so this is the per-block cost of the lookup, the
// written check and the copy of the last real block.
void BM_Mix64SourcesInto8ChannelsConcealed(benchmark::State& state) { MixBenchmark(state, true); }
BENCHMARK(BM_Mix64SourcesInto8ChannelsConcealed)->Arg(64)->Arg(8);

// One 1 ms block of 25 fps timecode through the decoder.
void BM_LtcDecoderBlock(benchmark::State& state) {
  orvex::ltc::Continuation start;
  start.rate = orvex::ltc::FrameRate::Fps25;
  start.bits = orvex::ltc::Encode(start.timecode, start.rate, orvex::ltc::Frame{});
  start.bit_period = 24.0;
  orvex::ltc::LtcGenerator generator(start);
  std::vector<float> signal(48000);
  generator.Generate(signal.data(), signal.size(), 1);
  orvex::ltc::LtcDecoder decoder(48000);
  std::size_t at = 0;
  for (auto _ : state) {
    decoder.Feed(signal.data() + at, kFrames, 1);
    at = (at + kFrames) % signal.size();
  }
  state.SetBytesProcessed(state.iterations() * kFrames * sizeof(float));
}
BENCHMARK(BM_LtcDecoderBlock);

// The bytes the mix reads, copied once.
void BM_MemcpyCeilingOfTheMix(benchmark::State& state) {
  const std::size_t bytes = kSinks * static_cast<std::size_t>(state.range(0)) * kFrames * sizeof(float);
  std::vector<char> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_MemcpyCeilingOfTheMix)->Arg(64)->Arg(8);

void BM_L24Of64Channels(benchmark::State& state) {
  AudioFormatConverter converter(48000, kSources, false);
  const auto in = Tone(kFrames * kSources, 0.01);
  std::vector<std::uint8_t> out(in.size() * 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(converter.ConvertToFormat(in.data(), out.data(), kFrames, kPayloadL24));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * in.size() * sizeof(float));
}
BENCHMARK(BM_L24Of64Channels);

void BM_MemcpyCeilingOfL24(benchmark::State& state) {
  const std::size_t bytes = kFrames * kSources * sizeof(float);
  std::vector<char> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_MemcpyCeilingOfL24);

void BM_SetBufferGetBufferPair(benchmark::State& state) {
  AudioChannel channel;
  channel.enable(MakeEntityKey(1, kEntityTypeInboundChannel), 0, 48000, 4, 3, 0);
  const auto block = Tone(kFrames, 0.2);
  std::vector<float> out(kFrames);
  std::uint32_t index = 0;
  for (auto _ : state) {
    channel.set_buffer(index, block.data(), kFrames);
    channel.get_buffer(48000, index - 20 * kFrames, out.data(), kFrames, true);
    benchmark::DoNotOptimize(out.data());
    index += kFrames;
  }
  state.SetBytesProcessed(state.iterations() * 2 * kFrames * sizeof(float));
}
BENCHMARK(BM_SetBufferGetBufferPair);

void BM_MemcpyCeilingOfThePair(benchmark::State& state) {
  const std::size_t bytes = kFrames * sizeof(float);
  std::vector<char> block(bytes, 1), ring(bytes * 4), out(bytes);
  for (auto _ : state) {
    std::memcpy(ring.data(), block.data(), bytes);
    std::memcpy(out.data(), ring.data() + bytes, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 2 * bytes);
}
BENCHMARK(BM_MemcpyCeilingOfThePair);

}  // namespace
