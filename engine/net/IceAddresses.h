#pragma once

// What the engine tells browsers about where its WebRTC endpoint can be
// reached, and the relay credentials browsers and the engine's own TURN
// transports use: advertised addresses from the settings (host names resolved
// through a 30 s cache), the connected endpoints a browser's panel connection
// reveals, the rewriting of the SDP answer and trickled candidates onto them,
// the STUN servers, and TURN credentials (time-limited shared-secret ones or
// fixed ones). Free functions; the only state is the name cache.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/HostText.h"
#include "config/SystemConfigData.h"
#include "config/WebPanelConfigData.h"

namespace orvex {

struct IceEndpoint {
  std::string address;  // dotted IPv4 or IPv6 text without brackets
  std::uint16_t port = 0;
  bool operator==(const IceEndpoint&) const = default;
};

struct IceServerEntry {
  std::string url;
  std::string username;    // empty for STUN
  std::string credential;  // empty for STUN
  bool operator==(const IceServerEntry&) const = default;
};

struct TurnCredentials {
  std::string username;
  std::string password;
};

// Literals as they are, host names resolved (cached 30 s); IPv6 dropped while
// IPv6 is off; no repeats. A name waits for its lookup at most the connect
// lookup limit (or `wait`); a name still without an answer then is skipped
// for this call and not cached. Callers asking for one name at once share one
// lookup (the later ones wait for it within their own bound).
std::vector<std::string> ResolveAdvertisedAddresses(const std::vector<std::string>& entries);
std::vector<std::string> ResolveAdvertisedAddresses(const std::vector<std::string>& entries,
                                                    std::chrono::milliseconds wait);
// The entries of advertised_addresses resolved as above, with the failover
// group's virtual IP in front while this engine holds it.
std::vector<std::string> AdvertisedWebRtcAddresses(const WebPanelConfigData& web);
// The stun_servers list's URLs (StunUrl::ListUrls); the engine's peer skips,
// with a warning, one that is no STUN URL.
std::vector<std::string> StunServers(const WebPanelConfigData& web);

// The TURN REST scheme: user "expiry:name", password base64(HMAC-SHA1(secret, user)).
TurnCredentials TurnRestCredentials(std::string_view secret, std::string_view name, std::int64_t lifetime_s,
                                    std::chrono::microseconds now_since_epoch);
// turn_auth_secret when set (time-limited), else turn_username/turn_password.
TurnCredentials TurnCredentialsFor(const SystemConfigTurn& turn, std::string_view name, std::int64_t lifetime_s);
std::vector<IceServerEntry> BrowserIceServers(const WebPanelConfigData& web, const SystemConfigTurn& turn);

// The address a browser may reach the engine on, from a peer or local address
// text; nothing for loopback, link-local, unspecified and non-literals.
std::optional<std::string> ConnectedIceAddress(std::string_view text);
std::vector<IceEndpoint> ConnectedEndpoints(std::string_view browser_address, std::optional<std::uint16_t> browser_port,
                                            std::string_view local_address, std::uint16_t webrtc_port);
std::vector<std::string> ConnectedCandidates(const std::vector<IceEndpoint>& endpoints);
std::vector<std::string> ExpandCandidate(const std::string& line, const std::vector<std::string>& advertised,
                                         bool keep_local, const std::vector<IceEndpoint>& connected);
std::string ExpandSdpCandidates(const std::string& sdp, const std::vector<std::string>& advertised, bool keep_local,
                                const std::vector<IceEndpoint>& connected);

}  // namespace orvex
