/*
 * Turns byte pairs into floats and runs them, or silence for a loss, through a concealer. The
 * first Decode after construction or Reset makes that concealer; until then Conceal gives plain
 * silence.
 */
#include "panel/L16Decoder.h"

#include <algorithm>

namespace orvex {

std::unique_ptr<ChannelConcealer> MakeReceiveConcealer(std::uint32_t sampleRate, std::size_t packetFrames) {
  ConcealmentOptions options;
  options.fade_after_lost_packets = 4;
  options.restore_after_packets = 8;
  options.fade_milliseconds = 20;
  return std::make_unique<ChannelConcealer>(options, sampleRate, static_cast<double>(packetFrames), false, nullptr,
                                            nullptr);
}

L16Decoder::L16Decoder(std::uint32_t sampleRate) : sampleRate_(sampleRate) {}

int L16Decoder::Decode(const std::uint8_t* data, std::size_t length, float* out, int capacity) {
  // An odd length cannot be whole samples, so the packet is refused before it reaches the
  // concealer.
  if (!data || length < 2 || length % 2 != 0) return -1;
  const std::size_t n = std::min(length / 2, static_cast<std::size_t>(std::max(capacity, 0)));
  for (std::size_t i = 0; i < n; ++i) {
    // The first byte is the high one: 0xC0 0x00 is -16384, hence -0.5. Dividing by 32768 keeps
    // results from -1 to just below 1.
    const auto sample = static_cast<std::int16_t>((data[2 * i] << 8) | data[2 * i + 1]);
    out[i] = static_cast<float>(sample) / 32768.0f;
  }
  if (!concealer_) concealer_ = MakeReceiveConcealer(sampleRate_, n);
  concealer_->Process(out, n, true);
  return static_cast<int>(n);
}

int L16Decoder::Conceal(float* out, int frames) {
  if (frames <= 0) return 0;
  std::fill_n(out, frames, 0.0f);
  if (concealer_) concealer_->Process(out, static_cast<std::size_t>(frames), false);
  return frames;
}

void L16Decoder::Reset() { concealer_.reset(); }  // made again by the next Decode

}  // namespace orvex
