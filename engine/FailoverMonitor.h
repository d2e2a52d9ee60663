#pragma once

// The failover watch of every member. For now only its local-address test,
// which the identity uses to tell whether this engine holds its group's
// virtual IP.

#include <string>

class FailoverMonitor {
 public:
  // Whether the address (an optional "/" and prefix length is ignored) is on
  // one of this host's interfaces: an IPv6 address when a socket can bind to
  // it, an IPv4 one when an interface that is up and not loopback carries it.
  static bool AddressIsLocal(const std::string& address);
};
