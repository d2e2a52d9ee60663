#include "common/SourceClockIdentity.h"

#include <ostream>

namespace orvex {

std::ostream& operator<<(std::ostream& out, const SourceClockIdentity& identity) {
  const auto flags = out.flags();
  out << identity.grandmaster.toString() << " epoch=" << identity.epoch << " boot=" << std::hex
      << identity.boot_value;
  out.flags(flags);
  out << " last_step=" << static_cast<double>(identity.last_step_ns) / 1e6 << "ms";
  return out;
}

}  // namespace orvex
