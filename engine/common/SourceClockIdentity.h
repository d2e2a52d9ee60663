#pragma once

#include <cstdint>
#include <iosfwd>

#include "common/PtpClockDomain.h"

namespace orvex {

// The clock that this engine's RTP timestamps follow, sent in-band to receivers:
// a changed boot value means the sender restarted, a changed epoch with the same
// boot value means its clock stepped.
struct SourceClockIdentity {
  PtpClockDomain grandmaster;
  std::uint64_t epoch = 0;
  std::uint64_t boot_value = 0;
  std::int64_t last_step_ns = 0;

  friend bool operator==(const SourceClockIdentity&, const SourceClockIdentity&) = default;
};

// "<identity>:<domain> epoch=<n> boot=<hex> last_step=<ms>ms", the last step
// as exact decimal milliseconds ("0ms" for a clock that never stepped).
std::ostream& operator<<(std::ostream& out, const SourceClockIdentity& identity);

}  // namespace orvex
