#pragma once

// RTCP that a sender puts on its RTP port (multiplexed as RFC 5761 has it, or
// carried on the one TCP connection of a framed stream): the packet types of
// RFC 3550 (sender and receiver reports, source descriptions, BYE and APP,
// 200 to 204) stand where an RTP packet has its marker bit and payload type,
// and read as a marker and the payload types 72 to 76, which RFC 3551
// reserves so that no RTP stream uses them. Every receiver of RTP media skips
// such a packet before it reads the packet's header as media: read as RTP,
// its length is a sequence number and its SSRC a timestamp.

#include <cstddef>
#include <cstdint>

namespace orvex {

inline constexpr std::uint8_t kFirstRtcpOnRtpPort = 200;  // sender report
inline constexpr std::uint8_t kLastRtcpOnRtpPort = 204;   // APP

inline bool IsRtcpOnRtpPort(const std::uint8_t* packet, std::size_t size) {
  return packet != nullptr && size >= 2 && (packet[0] >> 6) == 2 && packet[1] >= kFirstRtcpOnRtpPort &&
         packet[1] <= kLastRtcpOnRtpPort;
}

}  // namespace orvex
