// The relay of WebUserService to the administration application: the
// exchange with the main mutex released, the adoption of an accepted answer
// (uuid, rename, the password hash it carries), the publication of adopted
// credentials, and the change of a password.


#include <algorithm>

#include "web_users/SignInAttempt.h"
#include "web_users/WebUserService.h"
#include "auth/ControllerStore.h"
#include "auth/GrpcAuth.h"
#include "auth/Signing.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"

namespace {

namespace panel_auth = orvex::panel_auth;

constexpr char kRelayInvalid[] = "Invalid User ID or password";
// A longer name in a reply is ignored, while the rest of the reply is still adopted.
constexpr std::size_t kMaxRenamedIdBytes = 64;

std::string BytesText(const orvex::signing::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// Passes on just the one reason that says no address is configured; any other is replaced by the
// fallback text, and its detail goes to the log in relayLocked.
std::string WebUserService::AdminUnreachableError(std::string_view reason, std::string_view fallback) {
  return std::string(reason == panel_auth::kNoUrl ? reason : fallback);
}

panel_auth::Settings WebUserService::relaySettings() const {
  const orvex::ControllerRecord record = orvex::ControllerStore::Instance().Get();
  panel_auth::Settings settings;
  settings.admin_url = record.admin_url;
  settings.core_id = orvex::GrpcAuth::Instance().core_id();
  settings.panel_auth_public_key = BytesText(record.panel_auth_public_key);
  settings.panel_auth_key_endorsement = BytesText(record.panel_auth_key_endorsement);
  settings.panel_auth_core_secret = BytesText(record.panel_auth_core_secret);
  std::string trusted;
  {
    // The scope ends as soon as the key's text is copied, so the configuration isn't held while
    // the key is decoded.
    const auto system = configs_.system.read();
    trusted = system->data.panel_auth_signing_key;
  }
  // A key that is not base64 is no key: the relay then reports it untrusted.
  if (const auto key = orvex::signing::DecodeBase64(trusted); key && !trusted.empty()) settings.signing_key = BytesText(*key);
  return settings;
}

// Client and settings source are exchanged together under the lock, and relayLocked copies both
// under it, so an exchange doesn't mix an old client with a new source.
void WebUserService::setPanelAuth(std::shared_ptr<panel_auth::Client> client, PanelAuthSettingsSource settings) {
  std::lock_guard hold(usersMutex_);
  panelAuth_ = std::move(client);
  panelAuthSettings_ = std::move(settings);
}

// Needs the lock held and returns with it held again, but releases it during the exchange.
// Pointers and iterators into tables_ from before the call may be stale afterwards, so callers
// must look the user up again.
panel_auth::Reply WebUserService::relayLocked(const panel_auth::Request& request, std::unique_lock<std::mutex>& lock) {
  // The copied shared pointer keeps the client alive if setPanelAuth replaces it during the
  // exchange.
  const std::shared_ptr<panel_auth::Client> client = panelAuth_;
  const PanelAuthSettingsSource source = panelAuthSettings_;
  lock.unlock();
  panel_auth::Reply reply;
  if (client && source)
    reply = client->Exchange(source(), request);
  else
    reply.error = "sign-in through Orvex Admin isn't set up";
  lock.lock();
  if (reply.result == panel_auth::kUnreachable)
    LOG(ERROR) << "[WebUserService] Orvex Admin couldn't be asked about '" << request.username << "' ("
               << panel_auth::OpName(request.op) << "): " << reply.error;
  return reply;
}

// The uuid goes before the name. The result points into tables_.users and is valid until that
// record is erased or moved, as renameLocked does.
UserRecord* WebUserService::findPanelUserLocked(const std::string& uuid, const std::string& name) {
  if (!uuid.empty()) {
    for (auto& [id, user] : tables_.users)
      if (user.userUuid == uuid) return &user;
  }
  const auto found = tables_.users.find(name);
  if (found == tables_.users.end()) return nullptr;
  // No record has the requested uuid, so one of this name with a uuid of its own belongs to
  // someone else. The name is accepted only if one of the two sides has no uuid.
  if (!uuid.empty() && !found->second.userUuid.empty()) return nullptr;
  return &found->second;
}

// Brings the local record into line with an accepted reply and adds any rename to renames, which
// the caller passes to applyRenames once the lock is released. The returned user may have another
// name than the one passed in; null means there is no local panel user to adopt it for.
UserRecord* WebUserService::adoptReplyLocked(const std::string& name, const panel_auth::Reply& reply, Renames& renames) {
  const std::string uuid = orvex::directory::Lower(reply.user_uuid);
  UserRecord* user = findPanelUserLocked(uuid, name);
  if (user == nullptr || user->directory) {
    LOG(ERROR) << "[WebUserService] Orvex Admin accepted '" << name
               << "', but this core has no such panel user yet: apply the configuration to it";
    return nullptr;
  }
  bool changed = false;
  // A missing uuid is filled in from the reply; one already present isn't changed here.
  if (user->userUuid.empty() && !uuid.empty()) {
    user->userUuid = uuid;
    changed = true;
  }
  // A rename that fails, for instance because the name is taken, doesn't stop the adoption: the
  // user goes on under the old name.
  if (!reply.username.empty() && reply.username.size() <= kMaxRenamedIdBytes && reply.username != user->userId) {
    if (renameLocked(user->userId, reply.username, renames)) {
      // The rename erased the old record and inserted a new one, so the previous pointer mustn't
      // be used any more.
      user = &tables_.users.at(reply.username);
      changed = true;
    }
  }
  // An empty hash counts as a password when the reply allows empty passwords; otherwise it means
  // that the reply carries none, and the stored hash stays.
  const bool carriesPassword = !reply.password_hash.empty() || reply.allow_empty_password;
  if (carriesPassword && !(user->hasCompletedSetup && user->passwordHash == reply.password_hash)) {
    user->passwordHash = reply.password_hash;
    user->hasCompletedSetup = true;
    user->resetToken.clear();
    changed = true;
  }
  if (user->allowEmptyPassword != reply.allow_empty_password) {
    user->allowEmptyPassword = reply.allow_empty_password;
    changed = true;
  }
  // The change time only moves forward. If the reply's time is equal or older, the file is still
  // saved when something else has changed.
  if (carriesPassword && reply.password_changed_ms > user->passwordChangedAtMs) {
    user->passwordChangedAtMs = reply.password_changed_ms;
    saveToFile();
  } else if (changed) {
    saveToFile();
  }
  // Comes after the change time is set, since that time decides whether the mesh needs this
  // credential.
  queueCredentialLocked(*user);
  return user;
}

// Moves the record and the data keyed by its name. Returns false with nothing changed if the new
// name is empty, the same or taken, or the user isn't found.
bool WebUserService::renameLocked(const std::string& fromName, const std::string& to, Renames& renames) {
  // A copy: the caller may pass the record's own id, which moves below.
  const std::string from = fromName;
  if (to.empty() || to == from) return false;
  const auto found = tables_.users.find(from);
  if (found == tables_.users.end()) return false;
  if (tables_.users.contains(to)) {
    LOG(ERROR) << "[WebUserService] Panel user '" << from << "' can't be renamed to '" << to
               << "': another user has that name";
    return false;
  }
  recheckLocked(from);
  recheckLocked(to);
  UserRecord user = std::move(found->second);
  tables_.users.erase(found);
  user.userId = to;
  const std::string uuid = user.userUuid;
  tables_.users.emplace(to, std::move(user));
  throttle_.rename({{from, to}});
  if (auto entry = directoryGrants_.extract(from)) {
    // Inserting a node whose key already exists would have no effect, so a leftover grant under
    // the new name has to go first.
    directoryGrants_.erase(to);
    entry.key() = to;
    directoryGrants_.insert(std::move(entry));
  }
  bool chained = false;
  for (auto& [old, now] : renames) {
    // Example: renames holds a to b and now b becomes c. The entry is changed to a to c and none
    // is added for b, because the sessions still carry the name a.
    if (now == from) {
      now = to;
      chained = true;
    }
  }
  if (!chained) renames[from] = to;
  LOG(INFO) << "Panel user " << uuid << " renamed from " << from << " to " << to;
  return true;
}

void WebUserService::queueCredentialLocked(const UserRecord& user) {
  // The mesh's credentials are keyed by uuid and ordered by change time, so a user who lacks
  // either has nothing to offer it.
  if (user.directory || user.userUuid.empty() || user.passwordChangedAtMs <= 0) return;
  if (const auto known = meshCredentials_.find(user.userUuid);
      known != meshCredentials_.end() && known->second.changedAtMs >= user.passwordChangedAtMs)
    return;
  Credential credential;
  credential.passwordIsReset = !user.hasCompletedSetup;
  if (user.hasCompletedSetup) credential.passwordHash = user.passwordHash;
  credential.allowEmptyPassword = user.allowEmptyPassword;
  credential.changedAtMs = user.passwordChangedAtMs;
  // Replaces an older waiting credential of the same user, so only the latest goes out. It stays
  // queued until publishCredentials runs.
  pendingCredentials_[user.userUuid] = std::move(credential);
}

// Called after usersMutex_ is released. The sessions get their new names first, then the audio
// side, and access is reapplied last, when both know them.
void WebUserService::applyRenames(const Renames& renames) {
  if (renames.empty()) return;
  sessions_.renameUsers(renames);
  const WebAudioHooks audio = audioService();
  if (audio.renameUsers) audio.renameUsers(renames);
  if (audio.reapplyBoundPeerAccess) audio.reapplyBoundPeerAccess();
}

// Empties the queue into one mesh entry. Must be called without usersMutex_, which it locks
// itself.
void WebUserService::publishCredentials() {
  audio_worker::MeshEntry entry;
  {
    std::lock_guard hold(usersMutex_);
    if (pendingCredentials_.empty()) return;
    auto& credentials = *entry.mutable_set_panel_credentials()->mutable_credentials();
    for (auto& [uuid, queued] : pendingCredentials_) {
      audio_worker::PanelCredential credential;
      credential.set_password_hash(queued.passwordHash);
      credential.set_password_is_reset(queued.passwordIsReset);
      credential.set_allow_empty_password(queued.allowEmptyPassword);
      credential.set_changed_at_ms(queued.changedAtMs);
      credentials[uuid] = std::move(credential);
    }
    pendingCredentials_.clear();
  }
  // The hooks are copied under their own mutex and called with no lock held, so a callback that
  // needs one of the two mutexes doesn't deadlock.
  decltype(hooks_.running) running;
  decltype(hooks_.propose) propose;
  {
    std::lock_guard hold(hooksMutex_);
    running = hooks_.running;
    propose = hooks_.propose;
  }
  // Without a running mesh there is nobody to tell: the queue is dropped.
  if (running && propose && running()) propose(entry);
}

// The administration application checks the current password; this core tests the new one, relays
// the request and adopts the answer. Sessions, audio and the mesh follow after the lock is
// released.
AuthResult WebUserService::changePassword(std::string_view userView, std::string_view current, std::string_view next,
                                          std::string_view sessionToken) {
  constexpr char kNotHere[] = "This account's password can't be changed here";
  const std::string name(userView);
  // Counted under the signed-in name, from no address in particular.
  const std::string throttleKey = SignInThrottle::KeyOf(name, {});
  AuthResult result;
  Renames renames;
  {
    // Declared before the attempt, so the attempt is destroyed first, while the mutex is still
    // held.
    std::unique_lock lock(usersMutex_);
    // In flight until the answer: the current password is checked with the lock let go.
    const SignInAttempt attempt(*this, throttleKey, lock);
    if (!attempt.admitted()) return attempt.refusal();
    // Good for the checks before the relay only: the record may move while the lock is released,
    // so adoptReplyLocked searches again.
    const auto found = tables_.users.find(name);
    if (!managedByAdmin_ || found == tables_.users.end() || found->second.directory) {
      result.error = kNotHere;
      return result;
    }
    if (std::string problem = NewPasswordProblem(next); !problem.empty()) {
      result.error = std::move(problem);
      return result;
    }
    // An empty new password is accepted here just for users who are allowed to have one.
    if (next.empty() && !found->second.allowEmptyPassword) {
      result.error = "A password is required";
      return result;
    }
    panel_auth::Request request;
    request.op = panel_auth::kChange;
    request.username = name;
    request.password = std::string(current);
    request.new_password = std::string(next);
    const panel_auth::Reply reply = relayLocked(request, lock);
    switch (reply.result) {
      case panel_auth::kOk:
        if (const UserRecord* user = adoptReplyLocked(name, reply, renames)) {
          // Uses the name after adoption, since a rename has moved the throttle's entries to it.
          clearAuthFailures(SignInThrottle::KeyOf(user->userId, {}));
          result.ok = true;
          result.sessionUserId = user->userId;
          LOG(INFO) << "[WebUserService] Password changed for '" << user->userId << "' through Orvex Admin";
        } else {
          result.error = kNotHere;
        }
        break;
      case panel_auth::kThrottled:
        // At least one second, so the message doesn't ask for a wait of zero.
        result.error = TooManyAttempts(std::max<std::int64_t>(reply.retry_after_s, 1));
        break;
      // No failure is recorded here or when throttled, because the current password wasn't judged.
      case panel_auth::kUnreachable:
        result.error = AdminUnreachableError(reply.error,
                                             "Orvex Admin isn't reachable, so your password can't be changed right now.");
        result.adminUnreachable = true;
        break;
      // Any other result counts as a wrong current password and brings the name closer to a lock.
      default:
        recordAuthFailure(throttleKey);
        result.error = reply.message.empty() ? "Your current password is wrong" : reply.message;
        break;
    }
  }
  // Before the sessions are ended below, because sessionUserId is the new name and they have to
  // carry it by then.
  applyRenames(renames);
  publishCredentials();
  if (result.ok) {
    // The token of the session that made the change is passed along so that this one can be told
    // from the user's others; the audio hook gets its tag for the same reason.
    sessions_.removeOthersForUser(result.sessionUserId, sessionToken);
    if (const WebAudioHooks audio = audioService(); audio.revokeUser)
      audio.revokeUser(result.sessionUserId, sessionTag(sessionToken));
  }
  return result;
}
