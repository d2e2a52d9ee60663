/*
 * Decodes the PTPv2 fields the slave needs and builds its Delay_Req. Each parser stands alone and
 * checks the length for its own offsets, so a datagram that passes ParseHeader can still be too
 * short for ParseTimestamp. Message type and version are reported, not judged, which leaves that
 * choice to the caller.
 */
#include "timing/PtpMessage.h"

#include <algorithm>

namespace orvex::ptp {

std::optional<Header> ParseHeader(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length < kHeaderLength) return std::nullopt;
  Header header;
  // The high four bits carry transportSpecific, so they are masked off before the type is
  // compared.
  header.message_type = data[0] & 0x0F;
  header.version = data[1] & 0x0F;
  header.domain = data[4];
  header.two_step = (data[6] & 0x02) != 0;
  std::copy_n(data + 20, header.source.size(), header.source.begin());
  header.sequence_id = ReadBe16(data + 30);
  return header;
}

std::optional<Timestamp> ParseTimestamp(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length < kTimestampedLength) return std::nullopt;
  const std::uint8_t* p = data + 34;
  std::uint64_t seconds = 0;
  // Big-endian: bytes 00 00 00 00 01 02 give 258. 48 bits fit the signed 64-bit result without
  // overflow.
  for (int i = 0; i < 6; ++i) seconds = (seconds << 8) | p[i];
  std::uint32_t nanoseconds = 0;
  for (int i = 6; i < 10; ++i) nanoseconds = (nanoseconds << 8) | p[i];
  // A second or more in the nanoseconds field is no PTP time: read as given
  // it would move the measured offset by up to 3.3 s and step the clock.
  if (nanoseconds >= 1'000'000'000u) return std::nullopt;
  return Timestamp{static_cast<std::int64_t>(seconds), static_cast<std::int64_t>(nanoseconds)};
}

std::optional<PortIdentity> ParseRequestingPortIdentity(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length < kDelayRespLength) return std::nullopt;
  PortIdentity identity;
  std::copy_n(data + 44, identity.size(), identity.begin());
  return identity;
}

std::array<std::uint8_t, kTimestampedLength> BuildDelayReq(std::uint8_t domain,
                                                           const PortIdentity& port_identity,
                                                           std::uint16_t sequence_id) {
  // Starts zeroed, so the fields not set below, such as flags, correction and origin timestamp, go
  // out as 0.
  std::array<std::uint8_t, kTimestampedLength> message{};
  message[0] = kDelayReq;  // transportSpecific 0
  message[1] = 0x02;       // PTP version 2
  // Message length, high byte first: 44 is sent as 00 2C.
  message[2] = 0x00;
  message[3] = static_cast<std::uint8_t>(kTimestampedLength);
  message[4] = domain;
  std::copy(port_identity.begin(), port_identity.end(), message.begin() + 20);
  // High byte first, as ReadBe16 reads it back: 0x1234 goes out as 12 34.
  message[30] = static_cast<std::uint8_t>(sequence_id >> 8);
  message[31] = static_cast<std::uint8_t>(sequence_id);
  message[32] = 0x01;  // controlField: Delay_Req
  message[33] = 0x7F;  // logMessageInterval: not given
  return message;
}

}  // namespace orvex::ptp
