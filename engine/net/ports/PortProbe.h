#pragma once

// The checks that a stream definition's local port can really be used: one
// receive port of this engine carries one transport protocol, and a port that
// another program holds cannot be bound. Stateless; any thread.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct RemoteAddressConfig;

namespace orvex {

enum class PortKind { TCP = 0, UDP = 1 };

// "TCP" for TCP, "UDP" for anything else.
const char* PortKindName(PortKind kind);

struct PortProbeResult {
  bool free = false;
  bool in_use = false;  // the bind failed because the port is taken or reserved
  std::string reason;   // empty when free
};

// Binds the port on the address and closes it again. An empty address is the
// wildcard the listeners bind: 0.0.0.0, and [::] too when IPv6 was on at start.
PortProbeResult ProbeLocalPort(unsigned short port, PortKind kind, const std::string& address);
// What a stream leg binds locally on its configured port, if anything.
std::optional<PortKind> LocalBindFor(const RemoteAddressConfig& config, bool inbound);
// The refusal text for a receive definition: the port open in this engine for
// a receiver the definition cannot share, or held by another program; empty
// when the port may be used.
std::string InboundPortInUse(const RemoteAddressConfig& config);
// The refusal text for a send definition that listens on its port; empty when it may be used.
std::string OutboundListenPortInUse(const RemoteAddressConfig& config);
// The first refusal among the destinations of a sending stream (an outbound
// audio or video stream, a packet forwarding stream); empty when none listens
// on a port it cannot have.
std::string OutboundListenPortsInUse(const std::vector<RemoteAddressConfig>& destinations);

// A probe says a port is free only until something binds it: a path that
// probes and then starts what binds the port holds this from the probe until
// the start has returned, so two callers at once cannot both be told the same
// port is free and one of them find it taken after its success was answered.
// Recursive: a service that holds it may start through a manager that probes again.
std::unique_lock<std::recursive_mutex> HoldPortClaims();

}  // namespace orvex
