#pragma once

// The IEEE 802.1AS (gPTP) messages the gPTP port exchanges on raw Ethernet
// (ethertype 0x88F7): the common header, the builders and parsers of Sync,
// Follow_Up, Pdelay_Req, Pdelay_Resp, Pdelay_Resp_Follow_Up and Announce, and
// the peer-delay and slave-offset formulas. gPTP frames come from anyone on
// the link: every parser checks the length before each offset, and the
// formulas saturate instead of overflowing on absurd timestamps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex::gptp {

// Clock identity (8 bytes) and port number (2 bytes, network order).
using ClockIdentity = std::array<std::uint8_t, 8>;
using PortIdentity = std::array<std::uint8_t, 10>;
using MacAddress = std::array<std::uint8_t, 6>;

inline constexpr std::uint16_t kEthertype = 0x88F7;
// Frames go to the link-local address that no bridge forwards.
inline constexpr MacAddress kMulticastMac{0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E};

enum MessageType : std::uint8_t {
  kSync = 0x0,
  kPdelayReq = 0x2,
  kPdelayResp = 0x3,
  kFollowUp = 0x8,
  kPdelayRespFollowUp = 0xA,
  kAnnounce = 0xB,
};

inline constexpr std::size_t kHeaderLength = 34;
inline constexpr std::size_t kSyncLength = 44;
inline constexpr std::size_t kFollowUpLength = 76;
inline constexpr std::size_t kPdelayLength = 54;
// Announce up to the path trace TLV's header; 8 bytes follow per identity.
inline constexpr std::size_t kAnnounceFixedLength = 68;
// Announce up to and including the time source.
inline constexpr std::size_t kAnnounceMinimumLength = 64;
// The value of a Pdelay response's log message interval.
inline constexpr std::int8_t kPdelayRespLogInterval = 0x7F;

// 48-bit seconds and 32-bit nanoseconds below 10^9.
struct Timestamp {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  // Zero for a negative value.
  static Timestamp FromNanoseconds(std::int64_t ns);
  // Saturates at the largest signed 64-bit value (a time past the year 2262).
  std::int64_t ToNanoseconds() const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct Header {
  std::uint8_t message_type = 0;        // 4 bits
  std::uint8_t transport_specific = 1;  // 4 bits; 1 for gPTP
  std::uint16_t message_length = 0;
  std::uint8_t domain = 0;
  std::uint16_t flags = 0;
  std::int64_t correction = 0;  // nanoseconds x 2^16
  PortIdentity source_port_identity{};
  std::uint16_t sequence_id = 0;
  std::int8_t log_message_interval = 0;
};

struct AnnounceBody {
  Timestamp origin;
  std::int16_t current_utc_offset = 0;
  std::uint8_t priority1 = 255;
  std::uint8_t clock_class = 248;
  std::uint8_t clock_accuracy = 0xFE;
  std::uint16_t offset_scaled_log_variance = 0x4E5D;
  std::uint8_t priority2 = 255;
  ClockIdentity grandmaster_identity{};
  std::uint16_t steps_removed = 0;
  std::uint8_t time_source = 0xA0;
  std::vector<ClockIdentity> path_trace;
};

// One peer-delay exchange, in nanoseconds: t1 request sent (local), t2 request
// received (responder), t3 response sent (responder), t4 response received
// (local); correction = both responses' correction fields.
struct PdelayMeasurement {
  std::int64_t t1 = 0;
  std::int64_t t2 = 0;
  std::int64_t t3 = 0;
  std::int64_t t4 = 0;
  std::int64_t correction = 0;
};

// Message bytes without the Ethernet header, built on a copy of the header:
// the builder sets the type, the length and its flags (ORed into the header's).
std::vector<std::uint8_t> BuildSync(const Header& header);
std::vector<std::uint8_t> BuildFollowUp(const Header& header, const Timestamp& precise_origin);
std::vector<std::uint8_t> BuildPdelayReq(const Header& header);
std::vector<std::uint8_t> BuildPdelayResp(const Header& header, const Timestamp& request_receipt,
                                          const PortIdentity& requesting_port_identity);
std::vector<std::uint8_t> BuildPdelayRespFollowUp(const Header& header, const Timestamp& response_origin,
                                                  const PortIdentity& requesting_port_identity);
std::vector<std::uint8_t> BuildAnnounce(const Header& header, const AnnounceBody& body);

// Present for at least 34 bytes of version 2 (low nibble of byte 1) whose
// message length is 34 or more and within the data.
std::optional<Header> ParseHeader(const std::uint8_t* data, std::size_t length);
// Present when the 10 bytes are there, the nanoseconds are below 10^9 and the
// seconds fit signed 64-bit nanoseconds.
std::optional<Timestamp> ParseTimestampAt(const std::uint8_t* data, std::size_t length, std::size_t offset);
std::optional<PortIdentity> ParsePortIdentityAt(const std::uint8_t* data, std::size_t length, std::size_t offset);
// Present from 64 bytes on; the path trace is read from the TLVs that follow.
std::optional<AnnounceBody> ParseAnnounce(const std::uint8_t* data, std::size_t length);

ClockIdentity ClockIdentityFromMac(const MacAddress& mac);
PortIdentity PortIdentityOf(const ClockIdentity& clock, std::uint16_t port_number);
// "%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X" over the identity.
std::string FormatIdentity(const ClockIdentity& identity);

// ((t4 - t1) x ratio - (t3 - t2) - correction) / 2, rounded half away from zero.
std::int64_t ComputeLinkDelay(const PdelayMeasurement& measurement, double neighbor_rate_ratio);
// gPTP time minus local time at the Sync's receipt:
// precise origin + both corrections + link delay - local receipt.
std::int64_t ComputeSlaveOffset(std::int64_t local_receipt, std::int64_t precise_origin,
                                std::int64_t sync_correction, std::int64_t follow_up_correction,
                                std::int64_t link_delay);
// A correction field (ns x 2^16) in whole nanoseconds, by arithmetic shift.
inline std::int64_t CorrectionNanoseconds(std::int64_t correction) { return correction >> 16; }

}  // namespace orvex::gptp
