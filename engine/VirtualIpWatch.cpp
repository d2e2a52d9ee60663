/*
 * Compares each presence reading with the last, so a repeated one reports nothing.
 */
#include "VirtualIpWatch.h"

// With no earlier reading, absent gives kMissing but present gives kNothing.
VirtualIpWatch::Transition VirtualIpWatch::Observe(bool present) {
  const std::optional<bool> before = last_;
  last_ = present;
  if (present) return before == false ? Transition::kArrived : Transition::kNothing;
  return before.value_or(true) ? Transition::kMissing : Transition::kNothing;
}
