#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/PanelMediaProfiles.h"
#include "config/IpAddr.h"
#include "config/TlsIdentity.h"

namespace orvex {

// The settings of "web_panel.ini": the browser panel's server, WebRTC side,
// sessions and default media profiles. Defaults are the built-in ones.
struct WebPanelConfigData {
  static constexpr const char* kDefaultStunServers = "stun:stun.l.google.com:19302";
  // How "web_panel.ini" writes an empty STUN list: an empty value there
  // stands for the default list, so an emptied one would come back at the
  // next start.
  static constexpr const char* kNoStunServers = "none";

  bool enabled = true;
  std::uint16_t web_port = 8443;
  std::uint16_t webrtc_udp_port = 8443;
  std::optional<std::uint16_t> http_redirect_port;
  IpAddr bind_address = IpAddr(Ipv4Addr(0u));
  std::optional<TlsIdentity> certificates;
  std::string advertised_addresses;
  bool advertise_local_addresses = true;
  bool advertise_connected_address = true;
  bool call_signaling_enabled = true;
  bool allow_dedavovev_connections = true;
  bool allow_browser_connections = true;
  std::string stun_servers = kDefaultStunServers;
  // Open connections to the panel's port from one address and in all, and
  // the time a new connection has to send its request head (its TLS
  // handshake included).
  std::uint32_t max_connections_per_address = 64;
  std::uint32_t max_connections = 2048;
  std::chrono::milliseconds request_head_timeout_ms{5000};
  // Browser connections not yet bound to a sign-in, in all and from one address.
  std::uint32_t max_unbound_connections = 64;
  std::uint32_t max_unbound_per_address = 8;
  std::chrono::seconds idle_timeout_s{259200};
  std::chrono::seconds hard_timeout_s{604800};
  panel_media::AudioProfile audio_profile;
  panel_media::VideoProfile video_profile;

  static WebPanelConfigData defaults() { return WebPanelConfigData{}; }
  bool operator==(const WebPanelConfigData&) const = default;
};

}  // namespace orvex
