#pragma once

// RTP packets for the inbound stream tests: a header with optional CSRCs,
// header extension and padding around an L24 payload of float frames.

#include <cmath>
#include <cstdint>
#include <vector>

namespace inbound_test {

struct RtpOptions {
  std::uint8_t version = 2;
  std::uint8_t payload_type = 96;
  std::uint8_t csrc_count = 0;
  std::uint16_t extension_words = 0;  // with the extension bit when not 0
  std::uint8_t padding = 0;           // padding bytes, with the padding bit when not 0
  std::uint32_t ssrc = 0x11223344;
};

inline void PutBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void PutBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  PutBe16(out, static_cast<std::uint16_t>(v >> 16));
  PutBe16(out, static_cast<std::uint16_t>(v));
}

// Interleaved frames as 24-bit big-endian samples (value x 2^23, clamped).
inline std::vector<std::uint8_t> L24Payload(const std::vector<float>& interleaved) {
  std::vector<std::uint8_t> out;
  for (float f : interleaved) {
    const double scaled = std::round(static_cast<double>(f) * 8388608.0);
    const auto v = static_cast<std::int32_t>(std::fmax(-8388608.0, std::fmin(8388607.0, scaled)));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

inline std::vector<std::uint8_t> RtpPacket(std::uint16_t sequence, std::uint32_t timestamp,
                                           const std::vector<std::uint8_t>& payload, const RtpOptions& o = {}) {
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>((o.version << 6) | (o.padding ? 0x20 : 0) |
                                          (o.extension_words ? 0x10 : 0) | (o.csrc_count & 0x0F)));
  out.push_back(o.payload_type & 0x7F);
  PutBe16(out, sequence);
  PutBe32(out, timestamp);
  PutBe32(out, o.ssrc);
  for (std::uint8_t i = 0; i < o.csrc_count; ++i) PutBe32(out, 0xC0C0C000u + i);
  if (o.extension_words) {
    PutBe16(out, 0xBEDE);
    PutBe16(out, o.extension_words);
    for (std::uint16_t i = 0; i < o.extension_words; ++i) PutBe32(out, 0xE0E0E000u + i);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  if (o.padding) {
    for (std::uint8_t i = 1; i < o.padding; ++i) out.push_back(0);
    out.push_back(o.padding);
  }
  return out;
}

// Frames of a sine on every channel (channel c at amplitude 0.1 x (c + 1)),
// continuing from sample `first` of the signal.
inline std::vector<float> SineFrames(std::uint64_t first, unsigned frames, unsigned channels,
                                     double frequency = 1000.0, double rate = 48000.0) {
  std::vector<float> out;
  for (unsigned f = 0; f < frames; ++f) {
    const double phase = 2.0 * M_PI * frequency * static_cast<double>(first + f) / rate;
    for (unsigned c = 0; c < channels; ++c) out.push_back(static_cast<float>(0.1 * (c + 1) * std::sin(phase)));
  }
  return out;
}

}  // namespace inbound_test
