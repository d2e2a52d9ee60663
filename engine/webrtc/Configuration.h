#pragma once

// How a peer connection is set up: its STUN servers (parsed and kept; an
// ICE-lite endpoint on a host address never contacts them) and the one UDP
// port every peer connection of the engine shares.

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::rtc {

struct IceServer {
  // "stun:host[:port]" or "stuns:host[:port]" (RFC 7064); throws
  // std::invalid_argument for anything else.
  explicit IceServer(const std::string& url);
  std::string hostname;
  std::uint16_t port = 3478;
  bool secure = false;
};

struct Configuration {
  std::vector<IceServer> iceServers;
  bool enableIceUdpMux = false;
  std::uint16_t portRangeBegin = 0;
  std::uint16_t portRangeEnd = 0;
};

}  // namespace orvex::rtc
