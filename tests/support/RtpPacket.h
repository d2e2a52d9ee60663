#pragma once

// Crafted RTP packets for tests: a header with optional CSRCs, a header
// extension and padding around a payload of big-endian PCM samples.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex::testing {

struct RtpPacketFields {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0x11223344;
  std::uint8_t payload_type = 97;
  bool marker = false;
  int csrc_count = 0;             // 0..15
  int extension_words = -1;       // -1: no extension; else its length in 32-bit words
  int padding = 0;                // padding bytes (the last one holds the count); 0: none
  int padding_count_override = -1;  // writes this count instead (to craft bad padding)
};

// Big-endian samples of `bytes` (2 or 3) each.
inline std::vector<std::uint8_t> PcmPayload(const std::vector<std::int32_t>& samples, std::size_t bytes) {
  std::vector<std::uint8_t> out;
  for (std::int32_t s : samples) {
    const auto v = static_cast<std::uint32_t>(s);
    if (bytes == 3) out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// The big-endian two's-complement 24-bit sample at p (RFC 3190 L24).
inline std::int32_t L24Value(const std::uint8_t* p) {
  std::int32_t v = (std::int32_t{p[0]} << 16) | (std::int32_t{p[1]} << 8) | p[2];
  if (v & 0x800000) v -= 0x1000000;
  return v;
}

// The same sample as a float, full scale 2^23 as the engine decodes it.
inline float L24Sample(const std::uint8_t* p) { return static_cast<float>(L24Value(p)) / 8388608.0f; }

inline std::vector<std::uint8_t> MakeRtpPacket(const RtpPacketFields& fields, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> p;
  const bool padded = fields.padding > 0 || fields.padding_count_override >= 0;
  p.push_back(static_cast<std::uint8_t>(0x80 | (padded ? 0x20 : 0) | (fields.extension_words >= 0 ? 0x10 : 0) |
                                        (fields.csrc_count & 0x0F)));
  p.push_back(static_cast<std::uint8_t>((fields.marker ? 0x80 : 0) | (fields.payload_type & 0x7F)));
  p.push_back(static_cast<std::uint8_t>(fields.sequence >> 8));
  p.push_back(static_cast<std::uint8_t>(fields.sequence));
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<std::uint8_t>(fields.timestamp >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<std::uint8_t>(fields.ssrc >> shift));
  for (int c = 0; c < fields.csrc_count; ++c) {
    for (int k = 0; k < 4; ++k) p.push_back(static_cast<std::uint8_t>(0xC0 + c));
  }
  if (fields.extension_words >= 0) {
    p.push_back(0xBE);
    p.push_back(0xDE);
    p.push_back(static_cast<std::uint8_t>(fields.extension_words >> 8));
    p.push_back(static_cast<std::uint8_t>(fields.extension_words));
    for (int w = 0; w < fields.extension_words * 4; ++w) p.push_back(0xEE);
  }
  p.insert(p.end(), payload.begin(), payload.end());
  if (padded) {
    for (int k = 1; k < fields.padding; ++k) p.push_back(0);
    p.push_back(static_cast<std::uint8_t>(fields.padding_count_override >= 0 ? fields.padding_count_override
                                                                           : fields.padding));
  }
  return p;
}

}  // namespace orvex::testing
