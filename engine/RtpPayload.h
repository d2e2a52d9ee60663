#pragma once

// The header rules shared by everything that reads an RTP packet's audio
// without decoding the stream (concealment of forwarded packets, level
// meters): version 2, CSRCs, a header extension and padding, all checked
// against the packet's length.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvex::rtp {

// Linear PCM sample formats, big-endian two's complement.
enum class SampleFormat : std::uint32_t { L16 = 0, L24 = 1 };

inline constexpr std::size_t BytesPerSample(SampleFormat format) { return format == SampleFormat::L24 ? 3 : 2; }

struct PayloadSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};

inline constexpr std::size_t kRtpHeaderBytes = 12;

// Where the payload of an RTP packet lies, or none when the header is not
// version 2, does not fit, or its padding count is 0 or larger than what
// follows the header. The span may be empty.
inline std::optional<PayloadSpan> FindPayload(const std::uint8_t* packet, std::size_t size) {
  if (packet == nullptr || size < kRtpHeaderBytes || (packet[0] >> 6) != 2) return std::nullopt;
  std::size_t header = kRtpHeaderBytes + 4u * (packet[0] & 0x0Fu);
  if (header > size) return std::nullopt;
  if ((packet[0] & 0x10u) != 0) {
    if (header + 4 > size) return std::nullopt;
    const std::size_t words = (static_cast<std::size_t>(packet[header + 2]) << 8) | packet[header + 3];
    header += 4 + 4 * words;
    if (header > size) return std::nullopt;
  }
  std::size_t end = size;
  if ((packet[0] & 0x20u) != 0) {
    const std::size_t padding = packet[size - 1];
    if (padding == 0 || padding > size - header) return std::nullopt;
    end -= padding;
  }
  return PayloadSpan{header, end - header};
}

inline std::uint16_t SequenceNumber(const std::uint8_t* packet) {
  return static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
}

inline std::uint32_t Timestamp(const std::uint8_t* packet) {
  return (static_cast<std::uint32_t>(packet[4]) << 24) | (static_cast<std::uint32_t>(packet[5]) << 16) |
         (static_cast<std::uint32_t>(packet[6]) << 8) | packet[7];
}

// A big-endian signed sample of 2 or 3 bytes.
inline std::int32_t ReadSample(const std::uint8_t* at, std::size_t bytes) {
  if (bytes == 3) {
    std::int32_t v = (at[0] << 16) | (at[1] << 8) | at[2];
    return (v & 0x800000) != 0 ? v - 0x1000000 : v;
  }
  return static_cast<std::int16_t>((at[0] << 8) | at[1]);
}

inline void WriteSample(std::uint8_t* at, std::size_t bytes, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  if (bytes == 3) {
    at[0] = static_cast<std::uint8_t>(v >> 16);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at[2] = static_cast<std::uint8_t>(v);
  } else {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
  }
}

}  // namespace orvex::rtp
