#pragma once

// Which party lines roles reach, over the lines offered to panels. The
// caller holds the web-user service's main mutex for the tables it passes.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web_users/PanelPartyLines.h"
#include "web_users/RoleRecord.h"
#include "web_users/UserRecord.h"

// The lines a role reaches by itself: the party-line targets of its keys that
// are not remote-mic-kill keys, or its own list when it has no keys.
std::vector<std::uint32_t> RoleLocalPartyLineIds(const RoleRecord& role);
// The lines some role of the table claims (reaches by itself), each with
// the number of roles that claim it.
using PartyLineClaims = std::unordered_map<std::uint32_t, std::uint32_t>;
PartyLineClaims ClaimedPartyLines(const std::unordered_map<std::uint32_t, RoleRecord>& roles);
// Takes one role's claims out of the counts (its record before a change) or
// puts them in (its record after); a line no role claims has no entry.
void CountClaims(PartyLineClaims& claims, const RoleRecord& role, bool add);
// The offered lines open to every role: configured lines no role claims,
// event lines that name no roles.
std::vector<std::uint32_t> PublicPanelPartyLines(const std::unordered_map<std::uint32_t, RoleRecord>& roles,
                                                 const PanelPartyLines& panelLines);
// The same from the claimed lines.
std::vector<std::uint32_t> PublicPanelPartyLines(const PartyLineClaims& claimed, const PanelPartyLines& panelLines);
// None for a role of all lines; else the public lines, its own and those offered to it.
std::optional<std::vector<std::uint32_t>> RolePanelAllowance(const RoleRecord& role,
                                                             const std::vector<std::uint32_t>& publicLines,
                                                             const PanelPartyLines& panelLines);
bool RoleKeysCoverPartyLine(const RoleRecord& role, std::uint32_t lineId, const std::vector<std::uint32_t>& publicLines,
                            const PanelPartyLines& panelLines);
// The lines a panel's role choice lists for the role, as "/me/roles" gives
// them: those it reaches by itself, then the offered lines whose panel access
// names it (in their order, a line twice when both), each with its name; a
// line without a name is left out.
using PartyLineNames = std::unordered_map<std::uint32_t, std::string>;
// A line's name by its id, none for a line that does not exist: a panel's
// change looks up the few lines of its roles, not a plant's thousands.
using PartyLineNameOf = std::function<std::optional<std::string>(std::uint32_t)>;
PartyLineNameOf NameIn(const PartyLineNames& names);
std::vector<std::pair<std::uint32_t, std::string>> RoleListedLines(const RoleRecord& role,
                                                                   const PanelPartyLines& panelLines,
                                                                   const PartyLineNameOf& nameOf);
std::vector<std::pair<std::uint32_t, std::string>> RoleListedLines(const RoleRecord& role,
                                                                   const PanelPartyLines& panelLines,
                                                                   const PartyLineNames& names);
// The users whose own roles cover the line, sorted.
std::vector<std::string> RoleLineMembers(std::uint32_t lineId, const std::unordered_map<std::string, UserRecord>& users,
                                         const std::unordered_map<std::uint32_t, RoleRecord>& roles,
                                         const PanelPartyLines& panelLines);
