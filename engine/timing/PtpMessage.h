#pragma once

// Reading and building the PTPv2 (IEEE 1588-2008) messages the slave handles.
// PTP is unauthenticated: every reader checks the datagram's length before it
// touches an offset and answers "nothing" for a datagram too short to hold it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvex::ptp {

// Clock identity (8 bytes) and port number (2 bytes), as on the wire.
using PortIdentity = std::array<std::uint8_t, 10>;

enum MessageType : std::uint8_t {
  kSync = 0x0,
  kDelayReq = 0x1,
  kFollowUp = 0x8,
  kDelayResp = 0x9,
  kAnnounce = 0xB,
};

// The common header is 34 bytes; datagrams of 33 bytes or fewer are "short".
inline constexpr std::size_t kHeaderLength = 34;
// Header plus one 10-byte timestamp: Sync, Follow_Up, Delay_Req.
inline constexpr std::size_t kTimestampedLength = 44;
// Delay_Resp: header, receiveTimestamp, requestingPortIdentity.
inline constexpr std::size_t kDelayRespLength = 54;
// Announce up to and including timeSource.
inline constexpr std::size_t kAnnounceLength = 64;

struct Header {
  std::uint8_t message_type = 0;  // low 4 bits of byte 0
  std::uint8_t version = 0;       // low 4 bits of byte 1
  std::uint8_t domain = 0;        // byte 4
  bool two_step = false;          // bit 1 of byte 6
  PortIdentity source{};          // bytes 20..29
  std::uint16_t sequence_id = 0;  // bytes 30..31
};

// A PTP timestamp: 48-bit seconds and 32-bit nanoseconds, as read.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

std::optional<Header> ParseHeader(const std::uint8_t* data, std::size_t length);
// The timestamp at bytes 34..43 (origin, preciseOrigin or receive timestamp);
// nothing when its nanoseconds field holds a second or more.
std::optional<Timestamp> ParseTimestamp(const std::uint8_t* data, std::size_t length);
// A Delay_Resp's requestingPortIdentity, bytes 44..53.
std::optional<PortIdentity> ParseRequestingPortIdentity(const std::uint8_t* data, std::size_t length);

// The 44-byte Delay_Req this engine sends.
std::array<std::uint8_t, kTimestampedLength> BuildDelayReq(std::uint8_t domain,
                                                           const PortIdentity& port_identity,
                                                           std::uint16_t sequence_id);

// Big-endian readers; the caller has checked the length.
inline std::uint16_t ReadBe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace orvex::ptp
