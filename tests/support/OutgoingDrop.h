#pragma once

// While it lives (or until Lift), nftables in a network namespace drops every
// packet of one protocol ("tcp" or "udp") that leaves the namespace's host from
// one local port: a listener there gets its peers' requests and its replies
// never arrive, as behind a firewall that blocks the way back.

#include <string>

#include "support/ShellCommand.h"

namespace orvex::testing {

class OutgoingDrop {
 public:
  OutgoingDrop(std::string network_namespace, const std::string& protocol, int port)
      : prefix_("ip netns exec " + std::move(network_namespace) + " nft ") {
    const std::string rules = "add table inet orvex_outgoing_drop; add chain inet orvex_outgoing_drop out "
                              "{ type filter hook output priority 0 ; }; add rule inet orvex_outgoing_drop out " +
                              protocol + " sport " + std::to_string(port) + " drop";
    const auto done = RunShellCommand(prefix_ + ShellQuoted(rules) + " 2>&1");
    active_ = done.code == 0;
    error_ = done.out;
  }
  ~OutgoingDrop() { Lift(); }
  OutgoingDrop(const OutgoingDrop&) = delete;
  OutgoingDrop& operator=(const OutgoingDrop&) = delete;

  // False when the rule could not be set; then Error() says why.
  bool Active() const { return active_; }
  const std::string& Error() const { return error_; }
  // Lets the packets pass again; true when the rule is gone.
  bool Lift() {
    if (!active_) return true;
    active_ = RunShellCommand(prefix_ + "delete table inet orvex_outgoing_drop 2>&1").code != 0;
    return !active_;
  }

 private:
  std::string prefix_;
  bool active_ = false;
  std::string error_;
};

}  // namespace orvex::testing
