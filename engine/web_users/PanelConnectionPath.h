#pragma once

// How a browser says its media reaches the core: directly, or through a TURN
// relay over udp, tcp or tls, with the figures its last report carried.

#include <optional>
#include <string>

namespace orvex {

struct PanelConnectionPath {
  bool known = false;
  bool relayed = false;
  std::string protocol;
  std::optional<double> rttMs;
  std::optional<double> jitterBufferMs;
  std::optional<double> jitterBufferTargetMs;
  std::optional<double> jitterBufferMinimumMs;
  std::optional<double> outputLatencyMs;
  std::optional<bool> lowLatency;
};

}  // namespace orvex
