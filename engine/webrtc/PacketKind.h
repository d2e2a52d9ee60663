#pragma once

// What a datagram on the shared WebRTC port is, from its first byte
// (RFC 7983) and, for RTP and RTCP sharing one port (RFC 5761), the second.

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvex::rtc {

enum class PacketKind { Stun, Dtls, Rtp, Rtcp, Unknown };

inline PacketKind ClassifyPacket(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return PacketKind::Unknown;
  const std::uint8_t first = datagram[0];
  if (first <= 3) return datagram.size() >= 20 ? PacketKind::Stun : PacketKind::Unknown;
  if (first >= 20 && first <= 63) return datagram.size() >= 13 ? PacketKind::Dtls : PacketKind::Unknown;
  if (first >= 128 && first <= 191) {
    if (datagram.size() < 8) return PacketKind::Unknown;
    // RTCP packet types 192..223 sit where the RTP marker bit and payload type are.
    const std::uint8_t second = datagram[1];
    if (second >= 192 && second <= 223) return PacketKind::Rtcp;
    return datagram.size() >= 12 ? PacketKind::Rtp : PacketKind::Unknown;
  }
  return PacketKind::Unknown;
}

inline const char* PacketKindName(PacketKind kind) {
  switch (kind) {
    case PacketKind::Stun: return "stun";
    case PacketKind::Dtls: return "dtls";
    case PacketKind::Rtp: return "rtp";
    case PacketKind::Rtcp: return "rtcp";
    case PacketKind::Unknown: break;
  }
  return "unknown";
}

}  // namespace orvex::rtc
