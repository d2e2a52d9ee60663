// What the web-user service takes from each replicated mesh state and gives
// back to it: the users and roles (the mesh's copy wins whole, but for those
// changed here while the mesh node did not run, which are offered to it; an
// empty mesh is seeded from this core), the sign-in sessions of every core, and this
// core's session changes. Session removals are kept until a mesh state holds
// them and proposed again meanwhile, so a logout made while the mesh had no
// leader is not undone by the mesh's older copy of the session.

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "config/StoredFileCondition.h"
#include "config/delta/ProtoEquals.h"
#include "web_users/WebUserService.h"
#include "logging/Log.h"
#include "mesh/web_user_directory.h"
#include "system/JournaledFile.h"
#include "system/StoredFile.h"

namespace {

WebUserSessions::Replica ReplicaOf(const audio_worker::PanelSession& session) {
  return {session.user_id(),      session.active_role_id(), session.created_at(), session.last_active_at(),
          session.hard_seconds(), session.idle_seconds(),   session.remember_me(), session.core_id()};
}

audio_worker::PanelSession PanelSessionOf(const WebUserSessions::Replica& replica) {
  audio_worker::PanelSession session;
  session.set_user_id(replica.user_id);
  session.set_active_role_id(replica.active_role_id);
  session.set_created_at(replica.created_at);
  session.set_last_active_at(replica.last_active_at);
  session.set_hard_seconds(replica.hard_seconds);
  session.set_idle_seconds(replica.idle_seconds);
  session.set_remember_me(replica.remember_me);
  session.set_core_id(replica.core_id);
  return session;
}

// The key of a revocation that holds on one logical core only.
std::string CoreScopedKey(std::int32_t core, const std::string& user) { return std::to_string(core) + ":" + user; }

// Drops the oldest entries of the map beyond the limit.
template <typename Map>
void KeepNewest(Map& map, std::size_t limit) {
  while (map.size() > limit) {
    auto oldest = std::min_element(map.begin(), map.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    map.erase(oldest);
  }
}

// A user or role of the mesh's table, found by its id. The table is kept in
// id order; one that is not is searched through.
const audio_worker::WebUser* MeshUser(const audio_worker::MeshWebUsers& users, const std::string& id) {
  return web_user_directory::Find(users, id);
}

const audio_worker::WebRole* MeshRole(const audio_worker::MeshWebUsers& users, std::uint32_t id) {
  if (id == 0) return nullptr;
  const auto found = std::lower_bound(
      users.roles().begin(), users.roles().end(), id,
      [](const audio_worker::WebRole& role, std::uint32_t key) { return role.role_id() < key; });
  if (found != users.roles().end() && found->role_id() == id) return &*found;
  for (const audio_worker::WebRole& role : users.roles())
    if (role.role_id() == id) return &role;
  return nullptr;
}

// Whether the mesh's record of one user or role (null: none) differs from the
// local one, compared in deterministic bytes; the local record's bytes are
// kept in `forms` until it changes, `bytes` is the caller's scratch.
template <typename Proto, typename Table, typename Forms, typename Key, typename ToProto>
bool DiffersFromMesh(const Proto* mesh, const Table& table, Forms& forms, const Key& id, std::string& bytes,
                     ToProto to_proto) {
  const auto local = table.find(id);
  if (mesh == nullptr || local == table.end()) return mesh != nullptr || local != table.end();
  auto form = forms.find(id);
  if (form == forms.end()) form = forms.emplace(id, proto_equals::DeterministicBytes(to_proto(local->second))).first;
  proto_equals::DeterministicBytesInto(*mesh, bytes);
  return form->second != bytes;
}

}  // namespace

bool WebUserService::userDiffersLocked(const audio_worker::WebUser* mesh, const std::string& id, std::string& bytes) {
  return DiffersFromMesh(mesh, tables_.users, userForms_, id, bytes, [](const auto& user) { return UserToProto(user); });
}

bool WebUserService::roleDiffersLocked(const audio_worker::WebRole* mesh, std::uint32_t id, std::string& bytes) {
  return DiffersFromMesh(mesh, tables_.roles, roleForms_, id, bytes, [](const auto& role) { return RoleToProto(role); });
}

WebUserService::Undo WebUserService::meshDifferenceLocked(const audio_worker::MeshWebUsers& users) {
  std::vector<std::string> userIds;
  std::vector<std::uint32_t> roleIds;
  std::string bytes;  // one mesh record's, reused
  std::unordered_set<std::string_view> meshUsers;
  meshUsers.reserve(static_cast<std::size_t>(users.users_size()));
  for (const audio_worker::WebUser& user : users.users()) {
    meshUsers.insert(user.user_id());
    if (userDiffersLocked(&user, user.user_id(), bytes)) userIds.push_back(user.user_id());
  }
  for (const auto& [id, user] : tables_.users)
    if (!meshUsers.contains(id)) userIds.push_back(id);
  std::unordered_set<std::uint32_t> meshRoles;
  meshRoles.reserve(static_cast<std::size_t>(users.roles_size()));
  for (const audio_worker::WebRole& role : users.roles()) {
    if (role.role_id() == 0) continue;
    meshRoles.insert(role.role_id());
    if (roleDiffersLocked(&role, role.role_id(), bytes)) roleIds.push_back(role.role_id());
  }
  for (const auto& [id, role] : tables_.roles)
    if (!meshRoles.contains(id)) roleIds.push_back(id);
  std::sort(userIds.begin(), userIds.end());
  userIds.erase(std::unique(userIds.begin(), userIds.end()), userIds.end());
  std::sort(roleIds.begin(), roleIds.end());
  roleIds.erase(std::unique(roleIds.begin(), roleIds.end()), roleIds.end());
  return undoLocked(userIds, roleIds);
}

WebUserService::Undo WebUserService::meshDifferenceLocked(const audio_worker::MeshWebUsers& users,
                                                          const std::set<std::string>& userIds,
                                                          const std::set<std::uint32_t>& roleIds) {
  std::vector<std::string> differingUsers;
  std::vector<std::uint32_t> differingRoles;
  std::string bytes;
  for (const std::string& id : userIds)
    if (userDiffersLocked(MeshUser(users, id), id, bytes)) differingUsers.push_back(id);
  for (const std::uint32_t id : roleIds)
    if (roleDiffersLocked(MeshRole(users, id), id, bytes)) differingRoles.push_back(id);
  return undoLocked(differingUsers, differingRoles);
}

void WebUserService::applyMeshDirectory(const audio_worker::MeshWebUsers& users, std::uint64_t appliedIndex,
                                        const MeshStateChanges& changes) {
  std::vector<std::string> revoked;
  std::vector<std::string> deleted;
  bool replaced = false;
  AccessChange reach;
  std::optional<audio_worker::MeshEntry> seed;
  UnsharedOffer offer;
  {
    std::lock_guard hold(usersMutex_);
    if (managedByAdmin_) {
      // The administration application's users stay as it gave them.
      meshRecheckAll_ = true;
    } else if (users.initialized()) {
      meshDirectorySeen_ = true;
      // Only the records that differ from the mesh's are taken (and saved):
      // the mesh's copy wins for each of them. Those neither the entries
      // since the last state nor this core changed were compared then.
      Undo before;
      if (meshRecheckAll_ || changes.everything) {
        before = meshDifferenceLocked(users);
      } else {
        std::set<std::string> userIds = std::move(meshRecheckUsers_);
        userIds.insert(changes.web_users.begin(), changes.web_users.end());
        std::set<std::uint32_t> roleIds = std::move(meshRecheckRoles_);
        roleIds.insert(changes.web_roles.begin(), changes.web_roles.end());
        for (const auto& [id, from] : tables_.unsharedUsers) userIds.insert(id);
        for (const auto& [id, from] : tables_.unsharedRoles) roleIds.insert(id);
        before = meshDifferenceLocked(users, userIds, roleIds);
      }
      meshRecheckAll_ = false;
      meshRecheckUsers_.clear();
      meshRecheckRoles_.clear();
      if (!tables_.unsharedUsers.empty() || !tables_.unsharedRoles.empty()) offer = unsharedOffersLocked(users, before);
      if (!before.users.empty() || !before.roles.empty()) {
        for (const auto& [id, local] : before.users) {
          const audio_worker::WebUser* next = MeshUser(users, id);
          if (local && (next == nullptr || web_user_directory::GenerationIsNewer(next->auth_generation(), local->authGeneration) ||
                        (next->password_is_reset() && next->reset_token() != local->resetToken)))
            revoked.push_back(id);
          if (next == nullptr) {
            if (local) deleted.push_back(id);
            tables_.users.erase(id);
            continue;
          }
          UserRecord record = UserFromProto(*next);
          if (local) record.lastLogin = local->lastLogin;
          tables_.users.insert_or_assign(id, std::move(record));
        }
        // The claimed lines as they are before the roles are taken, which then follow them.
        if (!before.roles.empty()) claimedLinesLocked();
        for (const auto& [id, local] : before.roles) {
          tables_.roles.erase(id);
          if (const audio_worker::WebRole* role = MeshRole(users, id))
            tables_.roles.insert_or_assign(id, RoleFromProto(*role));
        }
        replaced = true;
        reach = accessChangeLocked(before);
        // A change that could not be saved alone is saved with the whole tables.
        if (!saveChangedToFile(before)) saveToFile();
        // What was just taken from the mesh matches it.
        for (const auto& [id, local] : before.users) meshRecheckUsers_.erase(id);
        for (const auto& [id, local] : before.roles) meshRecheckRoles_.erase(id);
        LOG(INFO) << "[WebUserService] Applied the mesh's " << users.users_size() << " user(s) and "
                  << users.roles_size() << " role(s)";
      } else if (unsharedDirty_ && !saveChangedToFile({})) {
        saveToFile();
      }
    } else {
      // The mesh's first table is compared with every record.
      meshRecheckAll_ = true;
      if (!tables_.users.empty() || !tables_.roles.empty()) {
        const audio_worker::MeshWebUsers local = toDirectoryLocked();
        seed.emplace();
        *seed->mutable_web_users_seed()->mutable_users() = local.users();
        *seed->mutable_web_users_seed()->mutable_roles() = local.roles();
      }
    }
  }
  decltype(hooks_.propose) propose;
  {
    std::lock_guard hold(hooksMutex_);
    appliedIndex_ = appliedIndex;
    propose = hooks_.propose;
  }
  appliedChanged_.notify_all();
  // New roles or grants change what the bound panels may reach, also when nobody's sign-in ends:
  // the panels of the users and roles taken, or all of them when the lines no role claims moved.
  if (replaced) {
    // Deleted, reset or re-keyed accounts: their panels close as on a core without a mesh.
    removeUsers(revoked);
    forgetDeletedUsers(deleted);
    revokeUsers({}, reach);
  }
  if (!offer.entries.empty() && propose && meshActive()) {
    LOG(INFO) << "[WebUserService] Offering the mesh " << offer.users.size() << " user(s) and " << offer.roles.size()
              << " role(s) changed here while its node did not run";
    bool taken = false;
    for (const audio_worker::MeshEntry& entry : offer.entries) taken = propose(entry) || taken;
    // None taken (no leader yet): offered again with the next state, as
    // nothing of it reached the mesh.
    if (taken) {
      std::lock_guard hold(usersMutex_);
      unsharedOfferedLocked(offer);
    }
  }
  if (seed && propose && meshActive()) {
    LOG(INFO) << "[WebUserService] The mesh has no users yet: offering this core's " << seed->web_users_seed().users_size()
              << " user(s) and " << seed->web_users_seed().roles_size() << " role(s)";
    propose(*seed);
  }
}

std::string WebUserService::FormDigest(const google::protobuf::Message* form) {
  if (form == nullptr) return {};
  return JournaledFile::digest(proto_equals::DeterministicBytes(*form));
}

void WebUserService::unsharedOfferedLocked(const UnsharedOffer& offer) {
  for (const std::string& id : offer.users)
    if (tables_.unsharedUsers.contains(id)) ++unsharedUserOffers_[id];
  for (const std::uint32_t id : offer.roles)
    if (tables_.unsharedRoles.contains(id)) ++unsharedRoleOffers_[id];
  unsharedOfferedAt_ = steadyNow();
}

WebUserService::UnsharedOffer WebUserService::unsharedOffersLocked(const audio_worker::MeshWebUsers& users,
                                                                   Undo& differing) {
  const bool due = !unsharedOfferedAt_ || steadyNow() >= *unsharedOfferedAt_ + kUnsharedRetry;
  // Why the mesh's copy stands from now on, or empty while this core's
  // record does: another core changed the record meanwhile (the mesh no
  // longer holds the form this core changed, and nothing was offered yet:
  // an offer's own delete comes before its create), the record is one the
  // mesh refuses, or it was offered in vain.
  const auto stands = [due](const std::string& from, const google::protobuf::Message* mesh, int offers,
                            const std::string& problem) -> std::string {
    if (offers == 0 && FormDigest(mesh) != from) return "it was changed on another core meanwhile";
    if (!problem.empty()) return problem;
    if (due && offers >= kUnsharedOffers) return "offered " + std::to_string(kUnsharedOffers) + " times";
    return {};
  };
  const auto said = [](const std::string& what, const std::string& why) {
    LOG(WARNING) << "[WebUserService] The change of " << what << " made here while the mesh node did not run "
                 << "is not the mesh's (" << why << "); the mesh's copy stands";
  };
  const auto offersOf = [](const auto& counts, const auto& id) {
    const auto found = counts.find(id);
    return found == counts.end() ? 0 : found->second;
  };
  std::vector<std::string> offeredUsers;
  for (auto it = tables_.unsharedUsers.begin(); it != tables_.unsharedUsers.end();) {
    const std::string id = it->first;
    std::string why;
    const bool held = !differing.users.contains(id);
    if (!held) {
      const auto local = tables_.users.find(id);
      const std::string problem =
          local == tables_.users.end() ? std::string() : web_user_directory::Problem(UserToProto(local->second));
      why = stands(it->second, MeshUser(users, id), offersOf(unsharedUserOffers_, id), problem);
      if (!why.empty()) said("user '" + id.substr(0, 64) + "'", why);
    }
    if (held || !why.empty()) {
      unsharedUserOffers_.erase(id);
      it = tables_.unsharedUsers.erase(it);
      unsharedDirty_ = true;
      continue;
    }
    differing.users.erase(id);
    if (due) offeredUsers.push_back(id);
    ++it;
  }
  std::vector<std::uint32_t> setRoles;
  std::vector<std::uint32_t> removedRoles;
  for (auto it = tables_.unsharedRoles.begin(); it != tables_.unsharedRoles.end();) {
    const std::uint32_t id = it->first;
    const auto local = tables_.roles.find(id);
    std::string why;
    const bool held = !differing.roles.contains(id);
    if (!held) {
      const std::string problem =
          local == tables_.roles.end() ? std::string() : web_user_directory::Problem(RoleToProto(local->second));
      why = stands(it->second, MeshRole(users, id), offersOf(unsharedRoleOffers_, id), problem);
      if (!why.empty()) said("role " + std::to_string(id), why);
    }
    if (held || !why.empty()) {
      unsharedRoleOffers_.erase(id);
      it = tables_.unsharedRoles.erase(it);
      unsharedDirty_ = true;
      continue;
    }
    differing.roles.erase(id);
    if (due) (local == tables_.roles.end() ? removedRoles : setRoles).push_back(id);
    ++it;
  }
  // Roles first, so that the users made next find theirs; a user the mesh
  // holds otherwise goes and comes back as it is here (a create takes the
  // whole record, and only an id no user has).
  UnsharedOffer offer;
  std::vector<audio_worker::MeshEntry>& entries = offer.entries;
  offer.users = offeredUsers;
  offer.roles = setRoles;
  offer.roles.insert(offer.roles.end(), removedRoles.begin(), removedRoles.end());
  if (!setRoles.empty()) {
    auto& roles = *entries.emplace_back().mutable_web_roles_set()->mutable_roles();
    for (const std::uint32_t id : setRoles) *roles.Add() = RoleToProto(tables_.roles.at(id));
  }
  for (const std::string& id : offeredUsers) {
    if (MeshUser(users, id) != nullptr) entries.emplace_back().mutable_web_user_delete()->set_user_id(id);
    if (const auto local = tables_.users.find(id); local != tables_.users.end())
      *entries.emplace_back().mutable_web_user_create()->mutable_user() = UserToProto(local->second);
  }
  if (!removedRoles.empty()) {
    auto& ids = *entries.emplace_back().mutable_web_roles_remove()->mutable_role_ids();
    ids.Add(removedRoles.begin(), removedRoles.end());
  }
  return offer;
}

void WebUserService::applyMeshSessions(const audio_worker::MeshState& state) {
  std::map<std::string, WebUserSessions::Replica> replicas;
  for (const auto& [key, session] : state.panel_sessions()) replicas.emplace(key, ReplicaOf(session));
  std::map<std::string, std::uint64_t> tombstones(state.panel_session_tombstones().begin(),
                                                  state.panel_session_tombstones().end());
  std::map<std::string, std::uint64_t> revocations(state.panel_user_revocations().begin(),
                                                   state.panel_user_revocations().end());
  decltype(hooks_.logicalCoreId) logicalCoreId;
  PendingRemovals pending;
  {
    std::lock_guard hold(hooksMutex_);
    logicalCoreId = hooks_.logicalCoreId;
    dropHeldRemovalsLocked(state);
    pending = pendingRemovals_;
  }
  const std::int32_t core = logicalCoreId ? logicalCoreId() : 0;
  const auto revokeFrom = [&revocations](const std::string& user, std::uint64_t at) {
    std::uint64_t& held = revocations[user];
    held = std::max(held, at);
  };
  if (logicalCoreId) {
    const std::string prefix = std::to_string(core) + ":";
    for (const auto& [key, at] : state.panel_user_core_revocations())
      if (key.size() > prefix.size() && key.starts_with(prefix)) revokeFrom(key.substr(prefix.size()), at);
  }
  // What this core removed stays removed here while the mesh does not hold it yet.
  for (const auto& [key, at] : pending.sessions) tombstones.emplace(key, at);
  for (const auto& [scope, at] : pending.users)
    if (scope.first == 0 || scope.first == core) revokeFrom(scope.second, at);
  // Which of the users the sessions name (the mesh's and this core's) are
  // known here: only those are asked about, however many users there are.
  std::set<std::string> known = sessions_.userIds();
  for (const auto& [key, replica] : replicas) known.insert(replica.user_id);
  {
    std::lock_guard hold(usersMutex_);
    std::erase_if(known, [this](const std::string& id) {
      return !tables_.users.contains(id) && !directoryGrants_.contains(id);
    });
  }
  sessions_.importReplicas(replicas, tombstones, revocations, &known, core);
  rescheduleSweep();
}

void WebUserService::publishSessions(const WebUserSessions::Replication& replication) {
  decltype(hooks_.running) running;
  decltype(hooks_.propose) propose;
  decltype(hooks_.logicalCoreId) logicalCoreId;
  {
    std::lock_guard hold(hooksMutex_);
    running = hooks_.running;
    propose = hooks_.propose;
    logicalCoreId = hooks_.logicalCoreId;
  }
  if (!running || !propose || !running()) return;
  const std::int32_t core = logicalCoreId ? logicalCoreId() : 0;
  const auto now = static_cast<std::uint64_t>(nowEpochSeconds());
  audio_worker::MeshEntry entry;
  auto& sessions = *entry.mutable_set_panel_sessions();
  sessions.set_now(now);
  if (logicalCoreId && !replication.removedUsers.empty()) sessions.set_core_id(core);
  for (const auto& [key, replica] : replication.upserts) {
    audio_worker::PanelSession& session = (*sessions.mutable_upserts())[key] = PanelSessionOf(replica);
    if (replica.core_id == 0) session.set_core_id(core);
  }
  for (const std::string& key : replication.removed) sessions.add_removed(key);
  for (const std::string& user : replication.removedUsers) sessions.add_removed_users(user);

  if (!replication.removed.empty() || !replication.removedUsers.empty()) {
    {
      std::lock_guard hold(hooksMutex_);
      for (const std::string& key : replication.removed) pendingRemovals_.sessions[key] = now;
      for (const std::string& user : replication.removedUsers) {
        std::uint64_t& at = pendingRemovals_.users[{sessions.core_id(), user}];
        at = std::max(at, now);
      }
      KeepNewest(pendingRemovals_.sessions, kPendingRemovalLimit);
      KeepNewest(pendingRemovals_.users, kPendingRemovalLimit);
      pendingRemovals_.lastProposal = steadyNow();
      saveRemovalsLocked();
    }
    {
      std::lock_guard hold(sweepMutex_);
      sweepRetry_ = true;
    }
    sweepWake_.notify_all();
  }
  propose(entry);
}

void WebUserService::dropHeldRemovalsLocked(const audio_worker::MeshState& state) {
  // A removal older than the sessions' absolute lifetime has nothing left to end.
  const auto now = static_cast<std::uint64_t>(nowEpochSeconds());
  const std::uint64_t lifetime = sessions_.hardSeconds();
  const auto outlived = [&](std::uint64_t at) { return lifetime != 0 && at + lifetime < now; };
  const std::size_t dropped =
      std::erase_if(pendingRemovals_.sessions, [&](const auto& pending) {
        return state.panel_session_tombstones().contains(pending.first) || outlived(pending.second);
      }) +
      std::erase_if(pendingRemovals_.users, [&](const auto& pending) {
        const auto& [scope, at] = pending;
        const auto& held = scope.first == 0 ? state.panel_user_revocations() : state.panel_user_core_revocations();
        const auto found = held.find(scope.first == 0 ? scope.second : CoreScopedKey(scope.first, scope.second));
        return (found != held.end() && found->second >= at) || outlived(at);
      });
  if (dropped != 0) saveRemovalsLocked();
}

std::string WebUserService::removalsFilePath() const {
  return (std::filesystem::path(usersFile_).parent_path() / "panel_session_removals.json").string();
}

void WebUserService::saveRemovalsLocked() const {
  const std::string path = removalsFilePath();
  if (removalsUnreadable_) return;
  if (pendingRemovals_.empty()) {
    StoredFile::remove(path);
    return;
  }
  nlohmann::json sessions = nlohmann::json::object();
  for (const auto& [key, at] : pendingRemovals_.sessions) sessions[key] = at;
  nlohmann::json users = nlohmann::json::array();
  for (const auto& [scope, at] : pendingRemovals_.users)
    users.push_back({{"core", scope.first}, {"user", scope.second}, {"at", at}});
  std::string error;
  if (!StoredFile::write(path, nlohmann::json{{"sessions", sessions}, {"users", users}}.dump(), false,
                         StoredFile::FileAccess::OwnerOnly, &error))
    LOG(ERROR) << "[WebUserService] The session removals waiting for the mesh could not be kept (" << error
               << "); a restart before the mesh takes them would bring those sessions back";
}

void WebUserService::loadRemovals() {
  // {"sessions": {key: Unix seconds}, "users": [{"core": logical core, "user": name, "at": Unix seconds}]}
  const auto parse = [](std::string_view text) {
    const nlohmann::json document = nlohmann::json::parse(text);
    PendingRemovals read;
    const auto time = [](const nlohmann::json& value) {
      if (!value.is_number_unsigned()) throw std::invalid_argument("a removal's time is not a positive integer");
      return value.get<std::uint64_t>();
    };
    for (const auto& [key, at] : document.at("sessions").items()) read.sessions[key] = time(at);
    for (const nlohmann::json& user : document.at("users")) {
      const nlohmann::json& core = user.at("core");
      const nlohmann::json& name = user.at("user");
      if (!core.is_number_integer() || core.get<std::int64_t>() < INT32_MIN || core.get<std::int64_t>() > INT32_MAX ||
          !name.is_string())
        throw std::invalid_argument("a user's removal names no core and user");
      read.users[{static_cast<std::int32_t>(core.get<std::int64_t>()), name.get<std::string>()}] = time(user.at("at"));
    }
    return read;
  };
  const std::string path = removalsFilePath();
  const StoredFile::Read stored = StoredFile::read(path, [&parse](std::string_view text) -> std::string {
    try {
      parse(text);
    } catch (const std::exception& error) {
      return std::string("cannot be read: ") + error.what();
    }
    return {};
  });
  if (stored.outcome == StoredFile::Outcome::kRefused || stored.outcome == StoredFile::Outcome::kUnreadable)
    LOG(ERROR) << "[WebUserService] " << path << " " << stored.damage
               << ": the session removals it held are not offered to the mesh again";
  // Sessions ended here before the stop may still be held elsewhere in the
  // mesh: when their removals are lost, someone has to end them again.
  RaiseStoredFileCondition(stored, kRemovalsFileCondition, SystemEventManager::Category::kBrowser,
                           "The file of panel session removals waiting for the mesh",
                           stored.outcome == StoredFile::Outcome::kRefused
                               ? "Panel sessions ended on this core before it stopped may still be signed in on "
                                 "other cores of the mesh: reset their users to end them"
                               : std::string());
  if (stored.outcome == StoredFile::Outcome::kUnreadable) {
    RaiseUnreadableStoredFileCondition(stored, kRemovalsFileCondition, SystemEventManager::Category::kBrowser,
                                       "The file of panel session removals waiting for the mesh",
                                       "the session ends it holds are not offered to the mesh again (panel "
                                       "sessions ended on this core before it stopped may still be signed in on "
                                       "other cores), and those of this run are kept in memory only");
    std::lock_guard hold(hooksMutex_);
    removalsUnreadable_ = true;
  }
  if (stored.outcome != StoredFile::Outcome::kGood && stored.outcome != StoredFile::Outcome::kRestored) return;
  PendingRemovals read = parse(stored.content);
  KeepNewest(read.sessions, kPendingRemovalLimit);
  KeepNewest(read.users, kPendingRemovalLimit);
  std::lock_guard hold(hooksMutex_);
  pendingRemovals_ = std::move(read);
  LOG(INFO) << "[WebUserService] " << pendingRemovals_.sessions.size() + pendingRemovals_.users.size()
            << " session removal(s) from before the restart wait for the mesh";
}

std::vector<audio_worker::MeshEntry> WebUserService::removalEntriesLocked(std::uint64_t now) const {
  std::vector<audio_worker::MeshEntry> entries;
  if (!pendingRemovals_.sessions.empty()) {
    auto& sessions = *entries.emplace_back().mutable_set_panel_sessions();
    sessions.set_now(now);
    for (const auto& [key, at] : pendingRemovals_.sessions) sessions.add_removed(key);
  }
  // A revocation holds for the sessions made up to its own time, not the retry's.
  std::map<std::pair<std::int32_t, std::uint64_t>, std::vector<std::string>> byScope;
  for (const auto& [scope, at] : pendingRemovals_.users) byScope[{scope.first, at}].push_back(scope.second);
  for (const auto& [scope, users] : byScope) {
    auto& sessions = *entries.emplace_back().mutable_set_panel_sessions();
    sessions.set_now(scope.second);
    sessions.set_core_id(scope.first);
    for (const std::string& user : users) sessions.add_removed_users(user);
  }
  return entries;
}

std::size_t WebUserService::retryRemovals() {
  decltype(hooks_.running) running;
  decltype(hooks_.propose) propose;
  std::vector<audio_worker::MeshEntry> entries;
  {
    std::lock_guard hold(hooksMutex_);
    const auto now = steadyNow();
    if (pendingRemovals_.empty() || !hooks_.running || !hooks_.propose ||
        now < pendingRemovals_.lastProposal + kRemovalRetry)
      return 0;
    running = hooks_.running;
    propose = hooks_.propose;
    entries = removalEntriesLocked(static_cast<std::uint64_t>(nowEpochSeconds()));
    pendingRemovals_.lastProposal = now;
  }
  if (!running()) return 0;
  std::size_t taken = 0;
  for (const audio_worker::MeshEntry& entry : entries) taken += propose(entry) ? 1 : 0;
  if (taken > 0) LOG(INFO) << "[WebUserService] Offered the mesh " << taken << " pending session removal(s) again";
  return entries.size();
}

std::size_t WebUserService::pendingRemovals() const {
  std::lock_guard hold(hooksMutex_);
  return pendingRemovals_.sessions.size() + pendingRemovals_.users.size();
}
