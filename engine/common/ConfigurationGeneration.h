#pragma once

// The running configuration's change count. Every change of a configured
// entity bumps it, whoever makes it: an API call, a browser or hardware
// panel, an automation action, the mesh, a scheduled event or an entity's own
// state moving on. The configuration publisher rebuilds only when the count
// has moved since its last build, so an engine at rest builds nothing.
//
// Bump is one atomic add: safe from any thread, also under a lock or
// on a media thread. A bump made while a build runs makes the next wake build
// again, so no change is lost between a build and its comparison.

#include <atomic>
#include <cstdint>

namespace orvex {

class ConfigurationGeneration {
 public:
  static void Bump() noexcept { generation_.fetch_add(1, std::memory_order_acq_rel); }
  static std::uint64_t Current() noexcept { return generation_.load(std::memory_order_acquire); }

  // Bumps when it leaves its scope, on every return of the change it guards.
  struct BumpAtExit {
    BumpAtExit() = default;
    BumpAtExit(const BumpAtExit&) = delete;
    BumpAtExit& operator=(const BumpAtExit&) = delete;
    ~BumpAtExit() { Bump(); }
  };

 private:
  static std::atomic<std::uint64_t> generation_;
};

}  // namespace orvex
