#pragma once

// The process-wide address-family policy: whether IPv6 is on now, whether it
// was on at start-up (which decides what listeners bind for the life of the
// process), and which family is tried first. Lock-free: three atomics.

#include <atomic>
#include <string>
#include <string_view>

#include "common/AddressFamilyPreference.h"

namespace orvex {

class NetworkPolicy {
 public:
  static NetworkPolicy& Instance();

  // Once, at engine start, before any manager or listener exists.
  void Initialize(bool ipv6_enabled, AddressFamilyPreference preference);
  // After a change of the network settings; the start-time switch stays.
  void Update(bool ipv6_enabled, AddressFamilyPreference preference);

  bool ipv6_enabled() const { return ipv6_enabled_.load(std::memory_order_acquire); }
  bool ipv6_at_start() const { return ipv6_at_start_.load(std::memory_order_acquire); }
  AddressFamilyPreference preference() const { return preference_.load(std::memory_order_acquire); }

  // AF_UNSPEC with IPv6 on, else AF_INET: the family hint of name lookups.
  int ResolveFamily() const;
  bool AllowsFamily(int family) const;
  // With IPv6 off, refuses texts that look like an IPv6 literal (two or more ':'
  // or a leading '['); a host or IPv4 address with ":port" passes.
  bool AllowsLiteral(std::string_view text) const;
  static bool LooksLikeIpv6(std::string_view text);
  // Whether a settings call takes a value: with IPv6 off, one that names IPv6
  // is refused unless the engine holds it already (IPv6 turned off since, or
  // so in a settings file), so a client sending back what it read is never
  // refused for it, while a new IPv6 value still is. Every settings path
  // (system, mesh, web panel) judges through this one.
  bool AdmitsSetting(bool names_ipv6, bool held) const { return !names_ipv6 || held || ipv6_enabled(); }
  // Sort rank of a family: the preferred family 0, the other 1; all 0 with auto.
  int FamilyRank(int family) const;
  // "[::]:port" when IPv6 was on at start, else "0.0.0.0:port".
  std::string ListenAddress(int port) const;

 private:
  NetworkPolicy() = default;

  std::atomic<bool> ipv6_enabled_{false};
  std::atomic<bool> ipv6_at_start_{false};
  std::atomic<AddressFamilyPreference> preference_{AddressFamilyPreference::Auto};
};

}  // namespace orvex
