#pragma once

// A step in a track's media path that may rewrite its RTP packets: incoming
// packets after SRTP, before the engine's message handler; outgoing packets
// after packetising, before SRTP (and before they are kept for NACK answers,
// so that a resend carries the same bytes). Both run on media threads: they
// rewrite the packet in its buffer and never allocate or block.

#include <cstddef>
#include <cstdint>

namespace orvex::rtc {

// The longest packet a handler's incoming() is given: a whole datagram of the
// media port, which reads up to this many bytes.
inline constexpr std::size_t kMaxIncomingPacket = 2048;

class MediaHandler {
 public:
  virtual ~MediaHandler() = default;
  // packet holds length bytes in a buffer of capacity bytes; the handler may
  // rewrite it in place and change length. False drops the packet.
  virtual bool incoming(std::uint8_t* packet, std::size_t& length, std::size_t capacity) = 0;
  virtual bool outgoing(std::uint8_t* packet, std::size_t& length, std::size_t capacity) = 0;
};

}  // namespace orvex::rtc
