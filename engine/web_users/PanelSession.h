#pragma once

// What the browser panel service tells administrators of its connections:
// one row per signed-in panel connection, and the counts of the status report.

#include <cstdint>
#include <optional>
#include <string>

#include "web_users/PanelConnectionPath.h"
#include "common/PanelMediaProfiles.h"

struct PanelSession {
  std::string user;
  std::uint32_t connectionId = 0;
  // The microphone channel's session id; 0 while the connection has none.
  std::uint32_t talkSessionId = 0;
  std::uint32_t listenSessionId = 0;
  std::uint32_t roleId = 0;
  bool relayed = false;
  std::string relayProtocol;
  std::optional<double> roundTripMs;
  orvex::PanelConnectionPath path;
  // The receive margin of the core's jitter buffer; absent before a packet was placed.
  std::optional<double> coreReceiveMs;
  std::optional<orvex::panel_media::Resolved> media;
};

struct ConnectionCounts {
  std::uint64_t browserConnections = 0;
  std::uint64_t authenticatedConnections = 0;
  std::uint64_t monitorConnections = 0;
  // Browser sockets that are neither signed in nor monitors: waiting for their "/connect".
  std::uint64_t pendingConnections = 0;
  std::uint64_t relayedConnections = 0;
};
