/*
 * Answers address-family questions from three atomics that Initialize and Update write and the
 * queries read without a lock. The listen address follows the start-time switch, while lookups and
 * literal checks follow the current one.
 */
#include "common/NetworkPolicy.h"

#include <sys/socket.h>

#include <algorithm>
#include <new>

namespace orvex {

NetworkPolicy& NetworkPolicy::Instance() {
  // Never destroyed, so threads running during exit still read a valid policy.
  alignas(NetworkPolicy) static unsigned char storage[sizeof(NetworkPolicy)];
  // Initialization of a local static is thread-safe, so the object is built once even when first
  // calls race.
  static NetworkPolicy* policy = new (storage) NetworkPolicy();
  return *policy;
}

void NetworkPolicy::Initialize(bool ipv6_enabled, AddressFamilyPreference preference) {
  ipv6_at_start_.store(ipv6_enabled, std::memory_order_release);
  preference_.store(preference, std::memory_order_release);
  ipv6_enabled_.store(ipv6_enabled, std::memory_order_release);
}

void NetworkPolicy::Update(bool ipv6_enabled, AddressFamilyPreference preference) {
  preference_.store(preference, std::memory_order_release);
  // Stored last with release, so a reader that acquires this value also sees the preference stored
  // before it.
  ipv6_enabled_.store(ipv6_enabled, std::memory_order_release);
}

int NetworkPolicy::ResolveFamily() const { return ipv6_enabled() ? AF_UNSPEC : AF_INET; }

bool NetworkPolicy::AllowsFamily(int family) const {
  if (family == AF_INET) return true;
  if (family == AF_INET6) return ipv6_enabled();
  return false;
}

bool NetworkPolicy::AllowsLiteral(std::string_view text) const {
  if (ipv6_enabled() || text.empty()) return true;
  return !LooksLikeIpv6(text);
}

bool NetworkPolicy::LooksLikeIpv6(std::string_view text) {
  if (text.empty()) return false;
  // A single colon is left to "host:port"; "::1" has two, and "[::1]:80" is already caught by its
  // bracket.
  return text.front() == '[' || std::count(text.begin(), text.end(), ':') >= 2;
}

int NetworkPolicy::FamilyRank(int family) const {
  switch (preference()) {
    case AddressFamilyPreference::Ipv6:
      return family == AF_INET6 ? 0 : 1;
    case AddressFamilyPreference::Ipv4:
      return family == AF_INET ? 0 : 1;
    case AddressFamilyPreference::Auto:
      // Equal ranks let a stable sort keep the order the addresses came in.
      break;
  }
  return 0;
}

std::string NetworkPolicy::ListenAddress(int port) const {
  return (ipv6_at_start() ? "[::]:" : "0.0.0.0:") + std::to_string(port);
}

}  // namespace orvex
