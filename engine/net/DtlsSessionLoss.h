#pragma once

// How a DTLS receiver tells a sender that the session its records belong to is
// gone (the receiver restarted, or dropped the session). UDP carries no
// connection: without a port-unreachable answer, which a firewall or a
// receiver that opened its port again in time never gives, such a sender would
// send into a session nobody has, and show itself connected, for good.
//
// A receiver answers a record of a later epoch than 0 from a source it has no
// session with by a plaintext fatal alert (epoch 0, unexpected_message): a
// sender that knows this answer shakes hands again; any other peer drops a
// record of the wrong epoch, as DTLS does.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex {

class DtlsSessionLoss {
 public:
  // Bytes of the answer: a record header of 13 bytes and an alert of two.
  static constexpr std::size_t kNoticeBytes = 15;

  // True when the datagram begins with a DTLS record of a later epoch than 0
  // (one sent inside a session) rather than a first handshake.
  static bool IsSessionRecord(const std::uint8_t* data, std::size_t length);
  // The answer a receiver sends to such a record's source.
  static std::array<std::uint8_t, kNoticeBytes> Notice();
  // True when the datagram is that answer.
  static bool IsNotice(const std::uint8_t* data, std::size_t length);

  // Bytes of a probe: a bare record header.
  static constexpr std::size_t kProbeBytes = 13;
  // What a sender with nothing to send sends now and then, so that a receiver
  // gone (its port closed) or restarted answers at all: the first record of
  // epoch 1 again, with no body. A receiver still in the session drops it
  // unread as a replay; one with no session answers it by the notice.
  static std::array<std::uint8_t, kProbeBytes> Probe();
};

}  // namespace orvex
