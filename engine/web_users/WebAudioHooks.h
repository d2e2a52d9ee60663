#pragma once

// The browser panel service as the web-user service reaches it: callbacks the
// engine binds when it makes the service (the service's library builds on
// this one, so it is reached through these). Each is empty until then; the
// routes then serve without browser audio.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "web_users/AccessChange.h"
#include "web_users/ClientCapabilities.h"
#include "web_users/PanelPartyLines.h"
#include "web_users/PanelRmk.h"
#include "web_users/PanelSession.h"

class BrowserSocket;

namespace audio_worker {
class GetPanelKeyStatesResponse;
class RemoteMicKillResponse;
}

struct WebAudioHooks {
  using Allowance = std::optional<std::vector<std::uint32_t>>;
  // Takes a new panel websocket; false when the service is gone.
  std::function<bool(std::shared_ptr<BrowserSocket>)> acceptSocket;
  std::function<int(const std::string& token, const std::string& user, std::uint32_t roleId, const Allowance& allowed,
                    const std::string& sessionTag, const std::string& clientKind, const ClientCapabilities&)>
      bindConnection;
  std::function<void(const std::string& sessionTag, const std::string& user, std::uint32_t roleId,
                     const Allowance& allowed)>
      rebindSession;
  // A sign-in session ended (by whatever ended it): the panels bound to it are
  // unbound, the talk latches it leaves stored are released, and their
  // sockets closed with the reason, for the page to show.
  std::function<void(const std::string& sessionTag, const std::string& user, const std::string& reason)> closeSession;
  std::function<void(const std::string& user, const std::string& keepSessionTag)> revokeUser;
  // The account is gone or reset: its connections are revoked and closed.
  std::function<void(const std::string& user)> removeUser;
  std::function<void(const std::map<std::string, std::string>& renames)> renameUsers;
  // Every bound panel's access worked out again (and its lists pushed).
  std::function<void()> reapplyBoundPeerAccess;
  // Only the access of the panels the change reaches.
  std::function<void(const AccessChange&)> reapplyAccessOf;
  std::function<PanelPartyLines()> panelPartyLines;
  // Every party line's name by its id.
  std::function<std::unordered_map<std::uint32_t, std::string>()> partyLineNames;
  // The panel settings' audio or video profile changed: connected panels take it at once.
  std::function<void()> refreshMediaProfiles;
  std::function<void()> closeAllBrowserConnections;
  // Opens the panel's WebRTC UDP port now, so that a panel said to serve it
  // holds it from its start; why it cannot be opened (empty when it is open).
  std::function<std::string(std::uint16_t port)> openMediaPort;
  // The administrators' views of the connections.
  std::function<std::vector<PanelSession>()> panelSessions;
  std::function<ConnectionCounts()> connectionCounts;
  // The live and stored key states of a user's panels.
  std::function<void(const std::string& user, audio_worker::GetPanelKeyStatesResponse* response)> panelKeyStates;
  // Remote mic kills asked through the API: why the scope can't be served
  // here (empty when it can), and the kill with its answer.
  std::function<std::string(const RmkScope&)> rmkScopeProblem;
  std::function<void(const RmkScope&, const RmkOrigin&, bool localOnly, audio_worker::RemoteMicKillResponse*)>
      performRmk;
  // The members the running engine leaves empty once it built the browser
  // panel service: every one is needed.
  std::vector<std::string> Unset() const;
};
