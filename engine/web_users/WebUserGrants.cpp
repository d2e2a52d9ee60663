// What roles allow: the roles a user holds, the party lines a role reaches on
// a panel, the role record panel features read, and the text that changes
// whenever any of it changes for a user.

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "common/LowerHex.h"
#include "web_users/PanelMediaProto.h"
#include "web_users/PanelRmk.h"
#include "web_users/RoleLines.h"
#include "web_users/WebUserService.h"

namespace {

// Party-line ids from here up belong to scheduled events.
constexpr std::uint32_t kFirstEventLineId = 0xF0000000u;

// A linear search, so it suits the short id lists kept here. An empty list contains nothing.
bool Contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// A role without keys gives back its stored list as it stands, order and duplicates included. A
// role with keys gives the distinct lines its keys target, in key order, talk before listen: one
// key that talks to 5 and 7 and listens to 7 and 9 gives 5, 7, 9.
std::vector<std::uint32_t> RoleLocalPartyLineIds(const RoleRecord& role) {
  if (!role.hasKeys) return role.partyLineIds;
  std::vector<std::uint32_t> lines;
  // Generic so that it takes both the talk and the listen targets. A target that names no party
  // line is passed over, and a line already taken is not added again.
  auto take = [&](const auto& targets) {
    for (const auto& target : targets)
      if (target.has_party_line_id() && !Contains(lines, target.party_line_id())) lines.push_back(target.party_line_id());
  };
  for (const auto& key : role.keys) {
    // A key with rmk set adds no lines, so a line that only such a key targets is not reached
    // through the role.
    if (key.rmk()) continue;
    take(key.talk_targets());
    take(key.listen_targets());
  }
  return lines;
}

// The returned function holds a reference to the map, not a copy, so the map must outlive it. The
// callers here use it only within the call they pass it to.
PartyLineNameOf NameIn(const PartyLineNames& names) {
  return [&names](std::uint32_t id) -> std::optional<std::string> {
    const auto name = names.find(id);
    return name == names.end() ? std::nullopt : std::optional<std::string>(name->second);
  };
}

// The role's own lines come first, then those whose panel access names the role. An id without a
// name is left out, and an empty nameOf leaves out all of them, giving an empty list.
std::vector<std::pair<std::uint32_t, std::string>> RoleListedLines(const RoleRecord& role,
                                                                   const PanelPartyLines& panelLines,
                                                                   const PartyLineNameOf& nameOf) {
  std::vector<std::uint32_t> ids = RoleLocalPartyLineIds(role);
  // Appended without a look at what is already there: a line that is in the role's own list and
  // also names the role is listed twice.
  for (const auto& [lineId, lineRoles] : panelLines.lineRoles)
    if (Contains(lineRoles, role.roleId)) ids.push_back(lineId);
  std::vector<std::pair<std::uint32_t, std::string>> lines;
  for (const std::uint32_t id : ids)
    if (auto name = nameOf ? nameOf(id) : std::nullopt) lines.emplace_back(id, std::move(*name));
  return lines;
}

std::vector<std::pair<std::uint32_t, std::string>> RoleListedLines(const RoleRecord& role,
                                                                   const PanelPartyLines& panelLines,
                                                                   const PartyLineNames& names) {
  return RoleListedLines(role, panelLines, NameIn(names));
}

// Counts from nothing how many roles claim each line. accessChangeLocked later moves these same
// counts by the difference alone, so both must go through CountClaims.
PartyLineClaims ClaimedPartyLines(const std::unordered_map<std::uint32_t, RoleRecord>& roles) {
  PartyLineClaims claims;
  for (const auto& [id, role] : roles) CountClaims(claims, role, true);
  return claims;
}

void CountClaims(PartyLineClaims& claims, const RoleRecord& role, bool add) {
  std::vector<std::uint32_t> lines = RoleLocalPartyLineIds(role);
  // A role's own list may name a line twice; it claims it once.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  for (const std::uint32_t line : lines) {
    if (add) {
      ++claims[line];
      continue;
    }
    const auto found = claims.find(line);
    // An entry that falls to zero must go, because readers ask whether the line is present and do
    // not look at its count. A line with no entry is left alone, so the count cannot wrap below
    // zero.
    if (found != claims.end() && --found->second == 0) claims.erase(found);
  }
}

std::vector<std::uint32_t> PublicPanelPartyLines(const std::unordered_map<std::uint32_t, RoleRecord>& roles,
                                                 const PanelPartyLines& panelLines) {
  return PublicPanelPartyLines(ClaimedPartyLines(roles), panelLines);
}

// Keeps the order of the panel's lineIds and returns only lines found there. A role that changes
// its claims can therefore open or close a line for users of other roles.
std::vector<std::uint32_t> PublicPanelPartyLines(const PartyLineClaims& claimed, const PanelPartyLines& panelLines) {
  std::vector<std::uint32_t> open;
  for (const std::uint32_t line : panelLines.lineIds) {
    const bool isPublic = line < kFirstEventLineId ? !claimed.contains(line) : !panelLines.lineRoles.contains(line);
    if (isPublic) open.push_back(line);
  }
  return open;
}

// No value means every line is allowed, while an empty list means none, so callers must keep the
// two apart. Otherwise it is the public lines, the role's own and those naming the role; a line
// may appear more than once.
std::optional<std::vector<std::uint32_t>> RolePanelAllowance(const RoleRecord& role,
                                                             const std::vector<std::uint32_t>& publicLines,
                                                             const PanelPartyLines& panelLines) {
  if (role.allPartyLines) return std::nullopt;
  std::vector<std::uint32_t> allowed = publicLines;
  // Taken without checking that the panel has these lines, so the result can hold ids missing from
  // lineIds.
  for (const std::uint32_t line : RoleLocalPartyLineIds(role)) allowed.push_back(line);
  for (const auto& [line, lineRoles] : panelLines.lineRoles)
    if (Contains(lineRoles, role.roleId)) allowed.push_back(line);
  return allowed;
}

// A role with keys covers just the lines its keys target: neither public lines nor allPartyLines
// widen it. A role without keys covers its whole allowance.
bool RoleKeysCoverPartyLine(const RoleRecord& role, std::uint32_t lineId, const std::vector<std::uint32_t>& publicLines,
                            const PanelPartyLines& panelLines) {
  // Comes first so that a line the panel does not have is covered by no role, not even one allowed
  // all party lines.
  if (!Contains(panelLines.lineIds, lineId)) return false;
  if (role.hasKeys) return Contains(RoleLocalPartyLineIds(role), lineId);
  const auto allowance = RolePanelAllowance(role, publicLines, panelLines);
  return !allowance || Contains(*allowance, lineId);
}

std::vector<std::string> RoleLineMembers(std::uint32_t lineId, const std::unordered_map<std::string, UserRecord>& users,
                                         const std::unordered_map<std::uint32_t, RoleRecord>& roles,
                                         const PanelPartyLines& panelLines) {
  // Worked out once for all roles, since it depends on the claims of all of them together and not
  // on the role being tested.
  const auto publicLines = PublicPanelPartyLines(roles, panelLines);
  std::set<std::uint32_t> covering;
  for (const auto& [id, role] : roles)
    if (RoleKeysCoverPartyLine(role, lineId, publicLines, panelLines)) covering.insert(id);
  std::vector<std::string> members;
  for (const auto& [name, user] : users)
    if (std::any_of(user.roleIds.begin(), user.roleIds.end(), [&](std::uint32_t id) { return covering.contains(id); }))
      members.push_back(name);
  // The users come from an unordered map, so without the sort the same members could come back in
  // a different order.
  std::sort(members.begin(), members.end());
  return members;
}

// The caller must hold usersMutex_. Stored roles come first, then the directory's; a user with no
// stored record can still be found through a grant alone.
WebUserService::UserGrants WebUserService::grantsLocked(std::string_view user) const {
  UserGrants grants;
  const std::string id(user);
  const auto found = tables_.users.find(id);
  if (found != tables_.users.end()) {
    grants.found = true;
    grants.roleIds = found->second.roleIds;
    grants.forcedRoleId = found->second.forcedRoleId;
    grants.defaultRoleId = found->second.defaultRoleId;
    // A user not marked as a directory user stops here, so a grant kept under the same name adds
    // nothing to it.
    if (!found->second.directory) return grants;
  }
  // Roles granted by a directory server or Microsoft at sign-in, while that
  // source is still configured and of the user's kind.
  const auto grant = directoryGrants_.find(id);
  if (grant == directoryGrants_.end()) return grants;
  // Looked up on each call, so a grant stops counting as soon as its source is gone from the
  // settings, though its entry may still be in directoryGrants_.
  const bool sourceExists =
      grant->second.fromEntra
          ? orvex::entra::FindTenant(orvex::entra::Tenants(directory_), grant->second.sourceId).has_value()
          : orvex::directory::FindServer(orvex::directory::Servers(directory_), grant->second.sourceId).has_value();
  if (!sourceExists) return grants;
  // Checked only when there is a stored record: one of the other kind with the same name does not
  // take on this grant's roles.
  if (found != tables_.users.end() && found->second.entra != grant->second.fromEntra) return grants;
  grants.found = true;
  // Adds only what is missing: stored roles 1 and 2 with granted roles 2 and 3 give 1, 2, 3.
  for (const std::uint32_t role : grant->second.grantedRoleIds)
    if (!Contains(grants.roleIds, role)) grants.roleIds.push_back(role);
  return grants;
}

WebUserService::Allowance WebUserService::getAllowedPartyLineIds(std::string_view user, std::uint32_t roleId,
                                                                 const PanelPartyLines& panelLines) const {
  std::lock_guard hold(usersMutex_);
  return allowanceLocked(user, roleId, PublicPanelPartyLines(claimedLinesLocked(), panelLines), panelLines);
}

// One allowance for each binding, in the same order. All are read under a single lock, so they
// agree on one state of the tables, and the public lines are worked out once.
std::vector<WebUserService::Allowance> WebUserService::getAllowedPartyLineIds(const std::vector<Binding>& bindings,
                                                                              const PanelPartyLines& panelLines) const {
  std::vector<Allowance> allowances;
  if (bindings.empty()) return allowances;
  allowances.reserve(bindings.size());
  std::lock_guard hold(usersMutex_);
  const auto publicLines = PublicPanelPartyLines(claimedLinesLocked(), panelLines);
  for (const auto& [user, roleId] : bindings) allowances.push_back(allowanceLocked(user, roleId, publicLines, panelLines));
  return allowances;
}

// Goes by grantsLocked, so roles granted by a directory count as well as stored ones. With no
// roles to look for, it returns without taking the lock.
std::set<std::string> WebUserService::holdersAmong(const std::set<std::string>& users,
                                                   const std::set<std::uint32_t>& roles) const {
  std::set<std::string> holders;
  if (roles.empty()) return holders;
  std::lock_guard hold(usersMutex_);
  for (const std::string& user : users) {
    const UserGrants grants = grantsLocked(user);
    if (std::any_of(grants.roleIds.begin(), grants.roleIds.end(), [&](std::uint32_t id) { return roles.contains(id); }))
      holders.insert(user);
  }
  return holders;
}

// Counted at first need and then kept, so whatever changes tables_.roles must also move or clear
// the counts. The reference holds only while usersMutex_ is held, since accessChangeLocked edits
// the map in place.
const PartyLineClaims& WebUserService::claimedLinesLocked() const {
  if (!claimedLines_) claimedLines_ = ClaimedPartyLines(tables_.roles);
  return *claimedLines_;
}

// Call it once for each change, with usersMutex_ held and the new records already in tables_: it
// compares those with the old ones in before and also brings the claim counts up to date. A second
// call for the same change would count it twice.
AccessChange WebUserService::accessChangeLocked(const Undo& before) {
  AccessChange change;
  for (const auto& [id, user] : before.users) change.users.insert(id);
  for (const auto& [id, role] : before.roles) change.roles.insert(id);
  // Claims come from roles alone, so a change of users leaves the counts as they are.
  if (before.roles.empty()) return change;
  // Counted before the tables changed (see applyChange, applyMeshDirectory);
  // a change that finds them missing can only say that everything moved.
  if (!claimedLines_) {
    change.everything = true;
    return change;
  }
  // The counts follow the roles replaced; a line claimed before and not now,
  // or now and not before, moved the lines every role's panels may use.
  std::map<std::uint32_t, bool> claimedBefore;
  // Notes whether a line was claimed before any count moves, so the loops below must not run ahead
  // of it.
  const auto note = [&](const RoleRecord& role) {
    for (const std::uint32_t line : RoleLocalPartyLineIds(role))
      claimedBefore.try_emplace(line, claimedLines_->contains(line));
  };
  // Both the old and the new record are noted, as either can name a line the other does not. A
  // role just added has no old record, and one just removed is not in tables_.
  for (const auto& [id, old] : before.roles) {
    if (old) note(*old);
    if (const auto found = tables_.roles.find(id); found != tables_.roles.end()) note(found->second);
  }
  for (const auto& [id, old] : before.roles)
    if (old) CountClaims(*claimedLines_, *old, false);
  for (const auto& [id, old] : before.roles)
    if (const auto found = tables_.roles.find(id); found != tables_.roles.end())
      CountClaims(*claimedLines_, found->second, true);
  // Event lines are passed over because role claims do not decide whether they are public.
  for (const auto& [line, was] : claimedBefore)
    if (line < kFirstEventLineId && was != claimedLines_->contains(line)) change.everything = true;
  return change;
}

// Without a usable role the user gets the public lines, not an empty list.
WebUserService::Allowance WebUserService::allowanceLocked(std::string_view user, std::uint32_t roleId,
                                                          const std::vector<std::uint32_t>& publicLines,
                                                          const PanelPartyLines& panelLines) const {
  const RoleRecord* role = panelRoleLocked(user, roleId);
  if (role == nullptr) return publicLines;
  return RolePanelAllowance(*role, publicLines, panelLines);
}

// A forced role replaces the one asked for. If the user does not hold the forced role the answer
// is null, with no fall back to roleId. The pointer leads into tables_.roles, so use it only while
// usersMutex_ is held.
const RoleRecord* WebUserService::panelRoleLocked(std::string_view user, std::uint32_t roleId) const {
  const UserGrants grants = grantsLocked(user);
  if (!grants.found) return nullptr;
  return heldRoleLocked(grants, grants.forcedRoleId != 0 ? grants.forcedRoleId : roleId);
}

// Id 0 stands for no role. A role the user still holds but whose record is gone also gives null.
const RoleRecord* WebUserService::heldRoleLocked(const UserGrants& grants, std::uint32_t roleId) const {
  if (roleId == 0 || !Contains(grants.roleIds, roleId)) return nullptr;
  const auto found = tables_.roles.find(roleId);
  return found == tables_.roles.end() ? nullptr : &found->second;
}

std::vector<std::string> WebUserService::roleLineMembers(std::uint32_t lineId, const PanelPartyLines& panelLines) const {
  std::lock_guard hold(usersMutex_);
  return RoleLineMembers(lineId, tables_.users, tables_.roles, panelLines);
}

// The SHA-256 of the token in lowercase hex, 64 characters, the same for the same token. An empty
// result means an empty token or a failed digest, so it must not be taken for a tag.
std::string WebUserService::sessionTag(std::string_view token) {
  if (token.empty()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) return {};
  return orvex::LowerHex(std::span<const unsigned char>(digest, length));
}

std::optional<WebUserService::PanelRoleInfo> WebUserService::getPanelRole(std::string_view user,
                                                                          std::uint32_t roleId) const {
  std::lock_guard hold(usersMutex_);
  // The same role the user's lines come from: a role a directory granted
  // brings its keys, video, encryption and remote mic kill with its lines.
  const RoleRecord* role = panelRoleLocked(user, roleId);
  // Covers an unknown user, role id 0, a role not held and a role whose record is gone; the caller
  // cannot tell these apart.
  if (role == nullptr) return std::nullopt;
  const RoleRecord& r = *role;
  // A setting this engine does not know (a newer engine's, come by the mesh) is
  // held as the strictest known, as the users file reads it; the record keeps
  // the value, so the mesh's copy is not rewritten.
  const auto encryption = static_cast<std::uint32_t>(r.panelEncryption) > audio_worker::PANEL_ENCRYPTION_REQUIRED
                              ? audio_worker::PANEL_ENCRYPTION_REQUIRED
                              : r.panelEncryption;
  return PanelRoleInfo{r.roleId, r.name, r.allPartyLines, r.hasKeys, r.pages, r.keys, r.video, encryption, r.global, r.rmk};
}

// Reads the stored record only, so a user known just through a directory grant is not global.
bool WebUserService::isGlobalUser(std::string_view user) const {
  std::lock_guard hold(usersMutex_);
  const auto found = tables_.users.find(std::string(user));
  return found != tables_.users.end() && found->second.global;
}

std::string WebUserService::panelRolesSignature(std::string_view user, const PanelPartyLines& panelLines,
                                                const PartyLineNames& names) const {
  return panelRolesSignatureOf(user, panelLines, NameIn(names));
}

// Meant to be compared whole: equal text means nothing recorded here has changed. The roles' order
// counts, so the same roles in another order give another text. nameOf runs with usersMutex_ held
// and must not wait for a thread that needs that lock.
std::string WebUserService::panelRolesSignatureOf(std::string_view user, const PanelPartyLines& panelLines,
                                                  const PartyLineNameOf& nameOf) const {
  std::lock_guard hold(usersMutex_);
  const UserGrants grants = grantsLocked(user);
  std::string text = grants.found ? "known" : "unknown";
  text += "|forced:" + std::to_string(grants.forcedRoleId) + "|default:" + std::to_string(grants.defaultRoleId);
  for (const std::uint32_t id : grants.roleIds) {
    text += "|role:" + std::to_string(id);
    const auto found = tables_.roles.find(id);
    // The id alone stays in the text, so it changes when the role's record appears or goes.
    if (found == tables_.roles.end()) continue;
    const RoleRecord& role = found->second;
    // The length goes before the name so that a name containing separators cannot pass for other
    // fields: "a:all" is written as 5:a:all.
    text += ":" + std::to_string(role.name.size()) + ":" + role.name;
    text += role.allPartyLines ? ":all" : ":some";
    text += role.hasKeys ? ":keys" : ":lines";
    // The lines the role reaches, as "/me/roles" lists them: a role with keys
    // reaches its keys' lines, not the list it keeps unused beside them; a
    // line's panel access naming the role, and a line's name, count too.
    for (const std::uint32_t line : RoleLocalPartyLineIds(role)) text += "," + std::to_string(line);
    // Marks where the second list starts; without it, a line moving from one list to the other
    // could go unnoticed.
    text += ":listed";
    for (const auto& [line, name] : RoleListedLines(role, panelLines, nameOf))
      text += "," + std::to_string(line) + ":" + std::to_string(name.size()) + ":" + name;
    text += ":rmk:" + rmkJson(panelRmkOf(role.rmk)).dump();
  }
  return text;
}

// False for everyone while managedByAdmin_ is off, and otherwise for unknown users and directory
// users.
bool WebUserService::canChangePassword(std::string_view user) const {
  std::lock_guard hold(usersMutex_);
  if (!managedByAdmin_) return false;
  const auto found = tables_.users.find(std::string(user));
  return found != tables_.users.end() && !found->second.directory;
}

// Gathers the user's and the role's own settings under the lock, then resolves them against the
// defaults once it is released.
orvex::panel_media::Resolved WebUserService::panelMedia(std::string_view user, std::uint32_t roleId,
                                                        const orvex::panel_media::AudioProfile& defaultAudio,
                                                        const orvex::panel_media::VideoProfile& defaultVideo) const {
  // Each part stays empty when there is no stored user or no usable role, and is then passed on as
  // null. A part that exists may still lack a profile, which is left unset.
  std::optional<audio_worker::WebUser> userPart;
  std::optional<audio_worker::WebRole> rolePart;
  {
    std::lock_guard hold(usersMutex_);
    const auto found = tables_.users.find(std::string(user));
    if (found != tables_.users.end()) {
      const UserRecord& record = found->second;
      userPart.emplace();
      if (record.audioProfile) *userPart->mutable_audio_profile() = *record.audioProfile;
      if (record.videoProfile) *userPart->mutable_video_profile() = *record.videoProfile;
    }
    if (const RoleRecord* role = panelRoleLocked(user, roleId)) {
      rolePart.emplace();
      if (role->audioProfile) *rolePart->mutable_audio_profile() = *role->audioProfile;
      if (role->videoProfile) *rolePart->mutable_video_profile() = *role->videoProfile;
      *rolePart->mutable_video() = role->video;
    }
  }
  // Works on the copies made above, so a change to the tables in the meantime does not reach it.
  return orvex::panel_media::Resolve(defaultAudio, defaultVideo, rolePart ? &*rolePart : nullptr,
                                     userPart ? &*userPart : nullptr);
}
