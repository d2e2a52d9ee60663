#include "config/EngineListeningPorts.h"

namespace orvex {

std::vector<ListeningPort> EngineListeningPorts(const EngineSettings& settings) {
  using Owner = ListeningPort::Owner;
  std::vector<ListeningPort> ports;
  ports.push_back({Owner::kApi, settings.system.base.rpc_port, "gRPC (rpc_port)", "rpc_port"});
  using Transport = ListeningPort::Transport;
  ports.push_back({Owner::kSip, settings.system.base.sip_port, "SIP (sip_port)", "sip_port"});
  ports.push_back({Owner::kSip, settings.system.base.sip_port, "SIP (sip_port)", "sip_port", Transport::kUdp});
  if (settings.webPanel.enabled) {
    ports.push_back({Owner::kWebPanel, settings.webPanel.web_port, "browser panel (web_port)", "web_port"});
    if (settings.webPanel.http_redirect_port)
      ports.push_back({Owner::kWebPanel, *settings.webPanel.http_redirect_port, "browser panel (http_redirect_port)",
                     "http_redirect_port"});
    ports.push_back({Owner::kWebPanel, settings.webPanel.webrtc_udp_port, "browser panel media (webrtc_udp_port)",
                     "webrtc_udp_port", Transport::kUdp});
  }
  if (settings.intramesh.enabled && settings.intramesh.raft_endpoint)
    ports.push_back({Owner::kRaft, settings.intramesh.raft_endpoint->port(), "Raft (intramesh.ini raft_endpoint)",
                     "raft_endpoint"});
  const auto& nmos = settings.system.nmos;
  if (nmos.nmos_enabled) {
    ports.push_back({Owner::kNmos, nmos.nmos_port, "NMOS (nmos_port)", "nmos_port"});
    ports.push_back({Owner::kNmos, nmos.nmos_events_port, "NMOS events (nmos_events_port)", "nmos_events_port"});
  }
  if (nmos.nmos_controller_enabled)
    ports.push_back({Owner::kNmos, nmos.nmos_controller_facade_port, "NMOS controller (nmos_controller_facade_port)",
                     "nmos_controller_facade_port"});
  return ports;
}

std::string NewPortClash(const EngineSettings& before, const EngineSettings& after) {
  const std::vector<ListeningPort> was = EngineListeningPorts(before);
  const std::vector<ListeningPort> now = EngineListeningPorts(after);
  const auto moved = [&](const ListeningPort& port) {
    for (const ListeningPort& old : was)
      if (old.key == port.key && old.port == port.port && old.transport == port.transport) return false;
    return true;
  };
  for (std::size_t i = 0; i < now.size(); ++i) {
    for (std::size_t j = 0; j < now.size(); ++j) {
      if (i == j || now[i].port == 0 || now[i].port != now[j].port || now[i].transport != now[j].transport ||
          !moved(now[i]))
        continue;
      return now[i].key + " " + std::to_string(now[i].port) + " is already the " + now[j].label + " port";
    }
  }
  return {};
}

}  // namespace orvex
