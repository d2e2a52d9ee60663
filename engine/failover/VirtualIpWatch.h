#pragma once

// Whether a failover group's virtual IP was on this host at the last look,
// so that only its arrival and its loss act.

#include <optional>

class VirtualIpWatch {
 public:
  // Found: present at the first look, which may still follow a restore that
  // ran without the address.
  enum class Transition : int { kNothing = 0, kArrived = 1, kMissing = 2, kFound = 3 };

  // Keeps the answer; arrived after an absent answer, found at the first
  // look, missing after a present one or at the first look, nothing otherwise.
  Transition Observe(bool present);
  void Reset() { last_.reset(); }

 private:
  std::optional<bool> last_;
};
