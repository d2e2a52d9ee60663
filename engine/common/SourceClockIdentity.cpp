/*
 * Prints a clock identity as one line of text, switching the stream to hexadecimal for the boot
 * value alone.
 */
#include "common/SourceClockIdentity.h"

#include <ostream>

#include "common/MillisecondsText.h"

namespace orvex {

std::ostream& operator<<(std::ostream& out, const SourceClockIdentity& identity) {
  const auto flags = out.flags();
  out << identity.grandmaster.toString() << " epoch=" << identity.epoch << " boot=" << std::hex
      << identity.boot_value;
  // Without this the caller's later numbers would come out in hexadecimal too.
  out.flags(flags);
  out << " last_step=" << MillisecondsText(identity.last_step_ns) << "ms";
  return out;
}

}  // namespace orvex
