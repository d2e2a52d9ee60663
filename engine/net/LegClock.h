#pragma once

#include <cstdint>

// The clocks the stream legs (TCP, TLS, DTLS) keep their connection times on.
namespace orvex {

// Monotonic time in nanoseconds: for timeouts, back-off and ages.
std::int64_t LegSteadyNs();
// Wall-clock time in milliseconds since the epoch: for times shown in a connection's status.
std::int64_t LegWallMs();

}  // namespace orvex
