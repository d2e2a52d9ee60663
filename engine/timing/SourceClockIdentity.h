#pragma once

// The clock an engine's RTP timestamps follow, as senders pass it to their
// receivers in-band.

#include <cstdint>
#include <ostream>

namespace orvex {

// A PTP clock: its 64-bit identity (the 8 identity bytes read big-endian) and domain.
struct PtpClockDomain {
  std::uint64_t clock_identity = 0;
  std::uint8_t domain = 0;

  friend bool operator==(const PtpClockDomain&, const PtpClockDomain&) = default;
};

struct SourceClockIdentity {
  PtpClockDomain grandmaster;
  std::uint64_t epoch = 0;         // the sender's clock step counter
  std::uint64_t boot = 0;          // random, drawn once per sending process
  std::int64_t last_step_ns = 0;   // size of the sender's last clock step

  friend bool operator==(const SourceClockIdentity&, const SourceClockIdentity&) = default;
};

}  // namespace orvex
