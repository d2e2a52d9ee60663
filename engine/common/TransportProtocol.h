#pragma once

#include <cstdint>

// TransportProtocol numbers (gRPC enum TransportProtocol), as remote addresses
// store them.
enum TransportProtocolNumber : std::int32_t {
  kTransportUnknown = 0,
  kTransportUdp = 1,
  kTransportTcp = 2,
  kTransportTls = 3,
  kTransportDtls = 4,
  kTransportTurn = 5,
  kTransportSrt = 6,
};
