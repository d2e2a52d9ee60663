// The audio track's frame cipher: 20 ms Opus packets (12-byte RTP header, 80
// bytes of payload, as at 32 kbit/s) encrypted on the way out and decrypted
// on the way in through AudioCryptoHandler, beside the plain path (the handler
// with no cipher enabled, which only looks the packet over). One buffer per
// direction, rewritten in place, as the track's media path does.

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>

#include "panel/crypto/PanelFrameCrypto.h"

namespace {

namespace pc = orvex::panel_crypto;

constexpr std::size_t kPayload = 80;

std::array<std::uint8_t, 1500> OpusPacket() {
  std::array<std::uint8_t, 1500> packet{};
  packet[0] = 0x80;
  packet[1] = 111;
  packet[8] = 0xCA;
  packet[9] = 0xFE;
  packet[12] = 0x78;  // the TOC byte of a 20 ms SILK frame
  for (std::size_t i = 13; i < 12 + kPayload; ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
  return packet;
}

void BothDirections(benchmark::State& state, bool enabled) {
  const auto media = std::make_shared<pc::MediaCryptoState>();
  pc::Key32 key{};
  key.fill(0x42);
  if (enabled) media->Enable(key);
  pc::AudioCryptoHandler handler(media);
  const auto original = OpusPacket();
  auto packet = original;
  for (auto _ : state) {
    std::memcpy(packet.data(), original.data(), 12 + kPayload);
    std::size_t length = 12 + kPayload;
    if (!handler.outgoing(packet.data(), length, packet.size()) || !handler.incoming(packet.data(), length, packet.size()))
      state.SkipWithError("a packet was dropped");
    benchmark::DoNotOptimize(packet.data());
  }
  state.counters["packets/s, each way"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}

void BM_AudioCryptoHandler(benchmark::State& state) { BothDirections(state, true); }
void BM_PlainPath(benchmark::State& state) { BothDirections(state, false); }

}  // namespace

BENCHMARK(BM_AudioCryptoHandler);
BENCHMARK(BM_PlainPath);
