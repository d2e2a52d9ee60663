// Panel users and roles owned by the administration application: the full
// configuration replaces both tables (applyPanelUsers) or hands them back
// (releasePanelUsers), and reads them back without secrets (panelUsers). The
// credentials of managed users that the mesh carries meet the local ones
// here too (applyMeshCredentials): the newer change wins.

#include <algorithm>

#include "web_users/WebUserService.h"
#include "logging/Log.h"
#include "mesh/web_user_directory.h"
#include "mesh_state.pb.h"

namespace {

// Counted in bytes, not characters, so a name with multi-byte characters reaches the limit with
// fewer letters.
constexpr std::size_t kMaxPanelUserIdBytes = 64;

// A credential marked as reset carries no hash, even when the record still holds one, so an
// outdated hash can't travel along with a reset.
WebUserService::Credential CredentialOf(const UserRecord& user) {
  WebUserService::Credential credential;
  credential.passwordIsReset = !user.hasCompletedSetup;
  if (user.hasCompletedSetup) credential.passwordHash = user.passwordHash;
  credential.allowEmptyPassword = user.allowEmptyPassword;
  credential.changedAtMs = user.passwordChangedAtMs;
  return credential;
}

WebUserService::Credential CredentialOf(const audio_worker::PanelCredential& message) {
  WebUserService::Credential credential;
  credential.passwordHash = message.password_hash();
  credential.passwordIsReset = message.password_is_reset();
  credential.allowEmptyPassword = message.allow_empty_password();
  credential.changedAtMs = message.changed_at_ms();
  return credential;
}

// Moves the entries of renamed users to their new names; the others stay.
template <typename Value>
std::unordered_map<std::string, Value> Renamed(std::unordered_map<std::string, Value> entries,
                                               const WebUserService::Renames& renames) {
  // Two passes let names be swapped: with a to b and b to a, both entries are taken out before
  // either goes back, so neither overwrites the other. An entry that stands under a target name
  // and isn't renamed itself is replaced by the moved one.
  std::unordered_map<std::string, Value> moved;
  for (const auto& [from, to] : renames)
    if (auto entry = entries.extract(from)) moved.insert_or_assign(to, std::move(entry.mapped()));
  for (auto& [name, value] : moved) entries.insert_or_assign(name, std::move(value));
  return entries;
}

}  // namespace

// Copies the whole password state including its change time, so the same credential no longer
// counts as newer when it arrives again. Saving, raising authGeneration and ending sessions are
// left to the caller, which compares hasCompletedSetup before and after.
void WebUserService::TakeCredential(UserRecord& user, const Credential& credential) {
  user.allowEmptyPassword = credential.allowEmptyPassword;
  if (credential.passwordIsReset) {
    user.hasCompletedSetup = false;
    user.passwordHash.clear();
  } else {
    user.passwordHash = credential.passwordHash;
    // An empty hash counts as a completed setup when empty passwords are allowed; without that
    // permission it leaves the user without one.
    user.hasCompletedSetup = !credential.passwordHash.empty() || credential.allowEmptyPassword;
    user.resetToken.clear();
  }
  user.passwordChangedAtMs = credential.changedAtMs;
}

// Builds the new tables beside the old ones and swaps them in under usersMutex_. Sessions, audio
// and the mesh are told once the lock is let go, from the names collected meanwhile. An old user
// that no entry of the message matches is removed.
void WebUserService::applyPanelUsers(const google::protobuf::RepeatedPtrField<audio_worker::WebUser>& users,
                                     const google::protobuf::RepeatedPtrField<audio_worker::WebRole>& roles) {
  Renames renames;
  std::vector<std::string> passwordsGone;
  std::vector<std::string> removed;
  {
    std::lock_guard hold(usersMutex_);
    const std::int64_t now = nowEpochSeconds();
    Tables next;
    // An old record can be claimed by one entry at most; the names still false after the loop are
    // the removed users.
    std::unordered_map<std::string, bool> matched;
    for (const auto& [id, user] : tables_.users) matched[id] = false;

    for (const audio_worker::WebUser& message : users) {
      const std::string& id = message.user_id();
      // Of two entries with the same id the first one wins. A skipped entry ends here, before it
      // could claim an old record.
      if (id.empty() || id.size() > kMaxPanelUserIdBytes || next.users.contains(id)) {
        LOG(WARNING) << "Orvex Admin sent a panel user without a usable username ('" << id << "'); skipped";
        continue;
      }
      const std::string uuid = orvex::directory::Lower(message.user_uuid());
      // Points into tables_.users, which isn't replaced until the loops are done, so it stays
      // valid for the whole iteration.
      const UserRecord* old = nullptr;
      // The uuid is tried before the name, since it still finds a user whose name has changed;
      // that is how a rename is recognised.
      if (!uuid.empty()) {
        for (const auto& [name, user] : tables_.users)
          if (user.userUuid == uuid && !matched[name]) {
            old = &user;
            break;
          }
      }
      // The name decides only if one side has no uuid or both agree. Example: the table holds anna
      // with uuid 1 and the message brings anna with uuid 2. That is another account: it inherits
      // nothing, and the old anna ends up among the removed.
      if (old == nullptr) {
        const auto named = tables_.users.find(id);
        if (named != tables_.users.end() && !matched[id] &&
            (uuid.empty() || named->second.userUuid.empty() || named->second.userUuid == uuid))
          old = &named->second;
      }
      // Claimed before the record is checked, so that a user whose change is refused below isn't
      // taken for a removed one.
      if (old != nullptr) matched[old->userId] = true;
      if (const std::string problem = RecordProblem(message); !problem.empty()) {
        // The change is refused, not the user: the account this core holds
        // (by its uuid or name) stays as it was, under its name.
        const bool keeps = old != nullptr && !next.users.contains(old->userId);
        LOG(WARNING) << "Orvex Admin sent a panel user that cannot be kept (" << problem << "); "
                     << (keeps ? "the core's own record stays" : "skipped");
        // The kept record occupies its name in the new table, so a later entry with the same id is
        // skipped as a duplicate.
        if (keeps) next.users.emplace(old->userId, *old);
        continue;
      }

      UserRecord record;
      record.userId = id;
      record.userUuid = uuid;
      record.displayName = message.display_name();
      record.global = message.global();
      record.roleIds.assign(message.role_ids().begin(), message.role_ids().end());
      record.forcedRoleId = message.forced_role_id();
      record.defaultRoleId = message.default_role_id();
      record.allowEmptyPassword = message.allow_empty_password();
      if (message.has_audio_profile()) record.audioProfile = message.audio_profile();
      if (message.has_video_profile()) record.videoProfile = message.video_profile();
      record.directory = message.auth_source() != audio_worker::WEB_USER_AUTH_SOURCE_LOCAL;
      record.entra = message.auth_source() == audio_worker::WEB_USER_AUTH_SOURCE_ENTRA;
      // The message's creation time comes first, then the old record's, then the current time for
      // a user new to this core.
      record.createdAt = message.created_at() != 0 ? message.created_at() : old != nullptr ? old->createdAt : now;
      record.lastLogin = old != nullptr ? old->lastLogin : 0;
      // Carried over rather than restarted, so that the increment in endSessions continues the old
      // record's count.
      record.authGeneration = old != nullptr ? old->authGeneration : 0;

      // The newest password wins: the message's, the core's own when
      // strictly newer, the mesh's when strictly newer than both.
      const bool hadPassword = old != nullptr && !old->directory && old->hasCompletedSetup;
      // Only notes the user; the sessions themselves end after the lock is released. The name
      // noted is the new one, which is why passwordsGone is handled after the renames.
      const auto endSessions = [&] {
        ++record.authGeneration;
        passwordsGone.push_back(id);
      };
      // A directory user keeps no local password here: the hash stays empty and an empty password
      // isn't allowed, whatever the message says.
      if (record.directory) {
        record.hasCompletedSetup = true;
        record.allowEmptyPassword = false;
      } else {
        // A message without a hash, a reset or the permission for empty passwords says nothing
        // about the password. Its time then counts as 0, so a stored password with a positive
        // change time wins over it.
        const bool speaks =
            message.password_is_reset() || !message.password_hash().empty() || message.allow_empty_password();
        const std::int64_t messageTime = speaks ? message.password_changed_at_ms() : 0;
        record.passwordChangedAtMs = speaks ? messageTime : old != nullptr ? old->passwordChangedAtMs : 0;
        std::optional<Credential> candidate;
        // Example: with the message at 1000 and this core at 1500, the core's own credential
        // becomes the candidate. A mesh credential at 1500 doesn't replace it, one at 1600 does.
        // On a tie between message and core the message stands.
        if (old != nullptr && !old->directory && messageTime < old->passwordChangedAtMs) candidate = CredentialOf(*old);
        if (!uuid.empty()) {
          const auto mesh = meshCredentials_.find(uuid);
          if (mesh != meshCredentials_.end() && mesh->second.changedAtMs > std::max<std::int64_t>(messageTime, 0) &&
              (!candidate || mesh->second.changedAtMs > candidate->changedAtMs))
            candidate = mesh->second;
        }
        // The winner overrides the message's permission for empty passwords as well, since
        // TakeCredential sets all the password fields together.
        if (candidate) {
          TakeCredential(record, *candidate);
          if (hadPassword && !record.hasCompletedSetup) endSessions();
        } else if (message.password_is_reset()) {
          record.hasCompletedSetup = false;
          if (hadPassword) endSessions();
        } else if (!message.password_hash().empty()) {
          record.hasCompletedSetup = true;
          record.passwordHash = message.password_hash();
        } else if (message.allow_empty_password()) {
          record.hasCompletedSetup = true;
        } else if (hadPassword && !old->passwordHash.empty()) {
          record.hasCompletedSetup = true;
          record.passwordHash = old->passwordHash;
        } else {
          record.hasCompletedSetup = false;
        }
      }

      if (old != nullptr && old->userId != id) {
        renames[old->userId] = id;
        LOG(INFO) << "Panel user " << (uuid.empty() ? std::string("(no uuid)") : uuid) << " renamed from "
                  << old->userId << " to " << id;
      }
      next.users.emplace(id, std::move(record));
    }
    // A name listed here can still exist in the new table, taken over by a renamed user or by an
    // account with another uuid.
    for (const auto& [name, wasMatched] : matched)
      if (!wasMatched) removed.push_back(name);
    for (const audio_worker::WebRole& role : roles) {
      // Role id 0 isn't accepted as a role. For a repeated role id the last usable entry wins,
      // unlike users, where the first does.
      if (role.role_id() == 0) continue;
      if (const std::string problem = RecordProblem(role); !problem.empty()) {
        const auto kept = tables_.roles.find(role.role_id());
        const bool keeps = kept != tables_.roles.end();
        LOG(WARNING) << "Orvex Admin sent a panel role that cannot be kept (" << problem << "); "
                     << (keeps ? "the core's own record stays" : "skipped");
        if (keeps) next.roles.insert_or_assign(role.role_id(), kept->second);
        continue;
      }
      next.roles.insert_or_assign(role.role_id(), RoleFromProto(role));
    }

    tables_ = std::move(next);
    rolesChangedLocked();
    // The throttle and the directory grants are keyed by name, so they have to follow the renames
    // while the lock still hides the change.
    throttle_.rename(renames);
    directoryGrants_ = Renamed(std::move(directoryGrants_), renames);
    managedByAdmin_ = true;
    // queueCredentialLocked picks out what is newer than the mesh's copy; the queue goes out with
    // publishCredentials below.
    for (const auto& [id, user] : tables_.users) queueCredentialLocked(user);
    saveToFile();
    LOG(INFO) << "[WebUserService] Applied " << tables_.users.size() << " panel user(s) and " << tables_.roles.size()
              << " role(s) from Orvex Admin";
  }
  // A removed user whose name a renamed user takes in this same change: his
  // sessions end one by one, not by the name, whose revocation would end the
  // renamed user's sessions too once they carry it.
  std::vector<std::string> revoked;
  // Example: anna is removed and ben is renamed to anna, so anna belongs in taken.
  std::vector<std::string> taken;
  for (const std::string& name : removed)
    (std::ranges::any_of(renames, [&](const auto& rename) { return rename.second == name; }) ? taken : revoked)
        .push_back(name);
  revokeUsers(revoked, false);
  // Has to run before applyRenames: until then the sessions under this name are the removed user's
  // alone, afterwards the renamed user's would be among them.
  for (const std::string& name : taken)
    sessions_.removeAllForUser(name, WebUserSessions::EndCause::Revoked, /*revokeName=*/false);
  if (const WebAudioHooks audio = audioService(); audio.revokeUser)
    for (const std::string& name : taken) audio.revokeUser(name, "");
  forgetDeletedUsers(removed);
  applyRenames(renames);
  // After applyRenames, because these are new names and the sessions must carry them by now.
  revokeUsers(passwordsGone, false);
  // Locks usersMutex_ itself, so it can't be called inside the block above.
  publishCredentials();
  if (const WebAudioHooks audio = audioService(); audio.reapplyBoundPeerAccess) audio.reapplyBoundPeerAccess();
}

// Clears just the flag that marks the tables as managed; users and roles stay as they were last
// applied. A second call finds the flag cleared and writes nothing.
void WebUserService::releasePanelUsers() {
  {
    std::lock_guard hold(usersMutex_);
    if (!managedByAdmin_) return;
    managedByAdmin_ = false;
    saveToFile();
  }
  LOG(INFO) << "[WebUserService] The applied configuration doesn't manage panel users, so this core owns them again";
}

// Returns false and leaves both outputs untouched while the tables aren't managed by the
// administration application.
bool WebUserService::panelUsers(google::protobuf::RepeatedPtrField<audio_worker::WebUser>* users,
                                google::protobuf::RepeatedPtrField<audio_worker::WebRole>* roles) const {
  audio_worker::MeshWebUsers table;
  {
    std::lock_guard hold(usersMutex_);
    if (!managedByAdmin_) return false;
    table = toDirectoryLocked();
  }
  // Works on the copy made under the lock, so clearing fields here doesn't reach the stored
  // records.
  for (audio_worker::WebUser& user : *table.mutable_users()) {
    user.clear_password_hash();
    user.clear_password_changed_at_ms();
    user.clear_reset_token();
    user.clear_created_at();
    user.clear_auth_generation();
    user.clear_last_login();
    *users->Add() = std::move(user);
  }
  roles->Clear();
  for (audio_worker::WebRole& role : *table.mutable_roles()) *roles->Add() = std::move(role);
  return true;
}

void WebUserService::applyMeshCredentials(
    const google::protobuf::Map<std::string, audio_worker::PanelCredential>& credentials) {
  std::vector<std::string> reset;
  {
    std::lock_guard hold(usersMutex_);
    // The mesh's set replaces the remembered one as a whole, even while the users aren't managed:
    // a later applyPanelUsers looks its users up in it.
    meshCredentials_.clear();
    for (const auto& [uuid, credential] : credentials) meshCredentials_.emplace(uuid, CredentialOf(credential));
    if (!managedByAdmin_) return;
    bool took = false;
    for (auto& [id, user] : tables_.users) {
      if (user.directory || user.userUuid.empty()) continue;
      const auto mesh = meshCredentials_.find(user.userUuid);
      // An equal time isn't newer, so a credential that returns from the mesh unchanged is neither
      // taken nor queued again. If this core's own is strictly newer, it is queued for the mesh.
      if (mesh == meshCredentials_.end() || mesh->second.changedAtMs <= user.passwordChangedAtMs) {
        queueCredentialLocked(user);
        continue;
      }
      const bool hadPassword = user.hasCompletedSetup;
      TakeCredential(user, mesh->second);
      // Sessions end only when a reset took the password away; a replaced hash leaves them
      // running.
      if (hadPassword && !user.hasCompletedSetup) {
        ++user.authGeneration;
        reset.push_back(id);
      }
      took = true;
      LOG(INFO) << "[WebUserService] Took the newer password for panel user '" << id << "' from the mesh";
    }
    if (took) saveToFile();
  }
  revokeUsers(reset, false);
  publishCredentials();
}
