/*
 * Names the callbacks that are still empty, so that an incomplete wiring of the panel service can
 * be reported.
 */
#include "web_users/WebAudioHooks.h"

#include "logging/WiringReport.h"

std::vector<std::string> WebAudioHooks::Unset() const {
  // A std::function converts to true once it holds a target, so each pair tells whether that
  // callback is bound. The list is kept by hand: a callback added to the struct needs its pair
  // here, spelled like the member, or its absence goes unreported and shows first as
  // std::bad_function_call when something calls it untested.
  return orvex::WiringReport::Unset({{"acceptSocket", bool(acceptSocket)},
                                     {"bindConnection", bool(bindConnection)},
                                     {"rebindSession", bool(rebindSession)},
                                     {"closeSession", bool(closeSession)},
                                     {"revokeUser", bool(revokeUser)},
                                     {"removeUser", bool(removeUser)},
                                     {"renameUsers", bool(renameUsers)},
                                     {"reapplyBoundPeerAccess", bool(reapplyBoundPeerAccess)},
                                     {"reapplyAccessOf", bool(reapplyAccessOf)},
                                     {"panelPartyLines", bool(panelPartyLines)},
                                     {"partyLineNames", bool(partyLineNames)},
                                     {"refreshMediaProfiles", bool(refreshMediaProfiles)},
                                     {"closeAllBrowserConnections", bool(closeAllBrowserConnections)},
                                     {"openMediaPort", bool(openMediaPort)},
                                     {"panelSessions", bool(panelSessions)},
                                     {"connectionCounts", bool(connectionCounts)},
                                     {"panelKeyStates", bool(panelKeyStates)},
                                     {"rmkScopeProblem", bool(rmkScopeProblem)},
                                     {"performRmk", bool(performRmk)}});
}
