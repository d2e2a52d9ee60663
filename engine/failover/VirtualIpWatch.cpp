/*
 * Derives a transition by comparing each look with the one before.
 */
#include "failover/VirtualIpWatch.h"

VirtualIpWatch::Transition VirtualIpWatch::Observe(bool present) {
  const std::optional<bool> before = last_;
  last_ = present;
  if (present) {
    if (!before) return Transition::kFound;
    return *before ? Transition::kNothing : Transition::kArrived;
  }
  // An unset last_ counts as present, so a first absence gives kMissing.
  return before.value_or(true) ? Transition::kMissing : Transition::kNothing;
}
