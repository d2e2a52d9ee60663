#pragma once

// The TCP and UDP ports this engine's settings make it listen on, each with the label
// a clash names it by. Every check that a new port clashes with another of the
// engine's listeners reads this one list, so none of them misses a listener
// that another knows of.

#include <cstdint>
#include <string>
#include <vector>

#include "config/EngineSettings.h"

namespace orvex {

struct ListeningPort {
  enum class Owner { kApi, kSip, kWebPanel, kRaft, kNmos };
  Owner owner;
  std::uint16_t port;
  std::string label;
  // The setting that gives the port.
  std::string key;
  // Two listeners clash only on one transport: the panel's HTTPS and WebRTC
  // media share a port number by default, one on TCP and one on UDP.
  enum class Transport { kTcp, kUdp };
  Transport transport = Transport::kTcp;
};

// In this order: the API's rpc_port; SIP's sip_port on TCP (a transport SIP
// cannot move off a taken port as it moves its UDP one, so a clash there
// leaves SIP without transports) and on UDP; the browser panel's web_port and
// its http_redirect_port (when set), and its WebRTC media's webrtc_udp_port on
// UDP, while the panel is enabled; the Raft port of
// intramesh.ini while the mesh is enabled with an endpoint; nmos_port and
// nmos_events_port while NMOS is enabled; the NMOS controller's facade port
// while the controller is enabled.
std::vector<ListeningPort> EngineListeningPorts(const EngineSettings& settings);

// Whether a change of the settings puts a listener on a port that another
// listener has: key + " " + port + " is already the " + label + " port" for
// the first listener of after that shares its port with another and did not
// listen there before; empty when there is none. Ports shared before the
// change too are left for their own settings to move.
std::string NewPortClash(const EngineSettings& before, const EngineSettings& after);

}  // namespace orvex
