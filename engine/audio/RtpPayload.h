#pragma once

// The RTP header rules (RFC 3550) of everything that reads an RTP packet:
// the inbound streams that decode it, concealment of forwarded packets and
// level meters. Version 2, CSRCs, a header extension and padding, all checked
// against the packet's length.

#include <cstddef>
#include <cstdint>
#include <expected>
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

inline std::uint16_t ReadBe16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

inline std::uint32_t ReadBe32(const std::uint8_t* at) {
  return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16) |
         (static_cast<std::uint32_t>(at[2]) << 8) | at[3];
}

inline void WriteBe16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

inline void WriteBe32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// Why a header was refused.
enum class HeaderError : std::uint8_t {
  kTooShort,      // under 12 bytes, or CSRCs or the extension run past the end
  kWrongVersion,  // not version 2
  kBadPadding,    // a padding count of 0 or larger than what follows the header
};

struct Header {
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  PayloadSpan payload;  // may be empty
};

inline std::expected<Header, HeaderError> ParseHeader(const std::uint8_t* packet, std::size_t size) {
  if (packet == nullptr || size < kRtpHeaderBytes) return std::unexpected(HeaderError::kTooShort);
  if ((packet[0] >> 6) != 2) return std::unexpected(HeaderError::kWrongVersion);
  std::size_t header = kRtpHeaderBytes + 4u * (packet[0] & 0x0Fu);
  if (header > size) return std::unexpected(HeaderError::kTooShort);
  if ((packet[0] & 0x10u) != 0) {
    if (header + 4 > size) return std::unexpected(HeaderError::kTooShort);
    header += 4 + 4 * static_cast<std::size_t>(ReadBe16(packet + header + 2));
    if (header > size) return std::unexpected(HeaderError::kTooShort);
  }
  std::size_t end = size;
  if ((packet[0] & 0x20u) != 0) {
    const std::size_t padding = packet[size - 1];
    if (padding == 0 || padding > size - header) return std::unexpected(HeaderError::kBadPadding);
    end -= padding;
  }
  Header parsed;
  parsed.payload_type = packet[1] & 0x7Fu;
  parsed.marker = (packet[1] & 0x80u) != 0;
  parsed.sequence = ReadBe16(packet + 2);
  parsed.timestamp = ReadBe32(packet + 4);
  parsed.ssrc = ReadBe32(packet + 8);
  parsed.payload = PayloadSpan{header, end - header};
  return parsed;
}

// Where the payload of an RTP packet lies, or none when the header is refused.
inline std::optional<PayloadSpan> FindPayload(const std::uint8_t* packet, std::size_t size) {
  const auto parsed = ParseHeader(packet, size);
  if (!parsed) return std::nullopt;
  return parsed->payload;
}

inline std::uint16_t SequenceNumber(const std::uint8_t* packet) { return ReadBe16(packet + 2); }

inline std::uint32_t Timestamp(const std::uint8_t* packet) { return ReadBe32(packet + 4); }

// The 12-byte header of a sent packet: version 2, no padding, extension,
// CSRCs or marker.
inline void WriteHeader(std::uint8_t* packet, std::uint8_t payload_type, std::uint16_t sequence,
                        std::uint32_t timestamp, std::uint32_t ssrc) {
  packet[0] = 0x80;
  packet[1] = payload_type & 0x7Fu;
  WriteBe16(packet + 2, sequence);
  WriteBe32(packet + 4, timestamp);
  WriteBe32(packet + 8, ssrc);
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
