#pragma once

// The records of the source-route manager: one policy route per local source
// address, a plan for one, and the answer to a removal.

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

struct SourceRoute {
  std::string interface;  // the interface that holds the source address
  std::string source;     // the local IPv4 address whose traffic the rule catches
  std::string subnet;     // the interface's subnet, network/prefix
  std::string gateway;    // the router on that subnet
  std::uint32_t table = 0;
  bool applied = false;  // run-time state, not saved
  std::string error;     // run-time state, not saved
  bool operator==(const SourceRoute&) const = default;
};

struct SourceRoutePlan {
  bool supported = false;
  bool can_apply = false;
  std::string cannot_apply_reason;
  std::string error;  // empty when the plan is valid
  SourceRoute route;
  std::vector<std::string> detected_gateways;
  std::vector<std::string> commands;
  std::vector<std::string> remove_commands;
};

struct SourceRouteRemoval {
  std::string error;
  std::vector<std::string> commands;
  bool removed = false;
};

// The iproute2 commands that put one route in place, and take it out again.
std::vector<std::string> sourceRouteCommands(const SourceRoute& route);
std::vector<std::string> sourceRouteRemoveCommands(const SourceRoute& route);

}  // namespace orvex
