// The sign-in flows of WebUserService: local sign-in (or, for a directory
// account or with directory sign-in on, the directory; on a managed core, the
// administration application), first-password setup with a reset code, and
// new local accounts in reset state.

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "config/delta/RequestCheck.h"
#include "web_users/SignInAttempt.h"
#include "web_users/SignInDerivations.h"
#include "web_users/WebUserService.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"

namespace {

constexpr char kInvalid[] = "Invalid User ID or password";
constexpr const char* kBusy = WebUserService::kSignInsBusy;
// How long a sign-in waits for a free derivation before it is answered busy.
constexpr auto kDerivationWait = std::chrono::seconds(2);
constexpr std::size_t kMinPasswordCharacters = 5;
constexpr std::size_t kMaxPasswordCharacters = 64;
constexpr std::size_t kMaxUserIdBytes = 64;
// How often a sign-in checks the password against an account's hash when
// the hash keeps being replaced while it derives.
constexpr int kChecksOfAReplacedHash = 3;
// No account has a longer id by any path (the API's texts end there), so a
// longer typed name is answered at once and nothing is kept for it: a name is
// a key of the throttle table until the hourly sweep, and a request body may
// hold a megabyte.
constexpr std::size_t kMaxTypedIdBytes = RequestCheck::kMaxTextBytes;

AuthResult Refused(std::string error) {
  AuthResult result;
  result.error = std::move(error);
  return result;
}

AuthResult LockedOut(std::int64_t seconds) { return Refused(WebUserService::TooManyAttempts(seconds)); }

// Characters of UTF-8 text: every byte but continuation bytes.
std::size_t Characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++count;
  return count;
}

// A typed name longer than any account's: refused as a wrong name is, without
// counting a failure under it.
AuthResult OverlongName(const char* what, std::string_view typed, std::string_view address) {
  LOG_EVERY_N_SEC(WARNING, 1) << "[WebUserService] Failed " << what << " from "
                              << (address.empty() ? std::string("an unknown address") : std::string(address))
                              << ": a user id of " << typed.size() << " bytes, longer than any account's ("
                              << kMaxTypedIdBytes << ")";
  return Refused(kInvalid);
}

}  // namespace

// Made once, by the first service's constructor rather than by the first
// refusal of an unknown name: that refusal would cost two derivations, and
// its time would tell that no unknown name was tried before it.
const std::string& WebUserService::standInHash() {
  static const std::string hash = hashPassword("stand-in for an unknown account").value_or("");
  return hash;
}

// Counted in characters, not bytes, as the refusal tells the user: four
// accented letters are four characters (too short) though they take eight
// bytes, and 64 letters of any script are allowed.
std::string WebUserService::NewPasswordProblem(std::string_view password) {
  const std::size_t length = Characters(password);
  if (length == 0 || (length >= kMinPasswordCharacters && length <= kMaxPasswordCharacters)) return {};
  return "Password must be between 5 and 64 characters";
}

namespace {

// One running derivation, from the shared slots (SignInDerivations: bounded,
// so a stream of sign-ins cannot take every core, and shared fairly between
// addresses); held() is false when none became free in time. Derivations run
// without the service's lock, which other calls need meanwhile.
class DerivationSlot {
 public:
  explicit DerivationSlot(std::string_view address)
      : address_(address),
        held_(SignInDerivations::Shared().Acquire(
            address_, std::chrono::duration_cast<std::chrono::milliseconds>(kDerivationWait))) {}
  ~DerivationSlot() {
    if (held_) SignInDerivations::Shared().Release(address_);
  }
  DerivationSlot(const DerivationSlot&) = delete;
  DerivationSlot& operator=(const DerivationSlot&) = delete;
  bool held() const { return held_; }

 private:
  const std::string address_;
  const bool held_;
};

// The stand-in derivation of a refusal, with the service's lock let go;
// false when no derivation became free (the caller answers busy).
bool SpendDerivation(std::string_view password, std::string_view address, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  bool spent = false;
  {
    DerivationSlot slot(address);
    if (slot.held()) {
      bool ignored = false;
      const std::string& standIn = WebUserService::standInHash();
      if (!standIn.empty()) WebUserService::verifyPassword(password, standIn, &ignored);
      spent = true;
    }
  }
  lock.lock();
  return spent;
}

// The printable form of a typed name for the log.
std::string LoggedName(std::string_view name) {
  std::string text(name.substr(0, 64));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

// A sign-in or password setup refused because the name is locked for its address.
AuthResult LoggedLockOut(const char* what, std::string_view name, std::string_view address, std::int64_t seconds) {
  LOG_EVERY_N_SEC(WARNING, 1) << "[WebUserService] Failed " << what << " for '" << LoggedName(name) << "' from "
                              << (address.empty() ? std::string("an unknown address") : std::string(address))
                              << ": locked for another " << seconds << " s after repeated failures";
  return LockedOut(seconds);
}

// Typed reset codes match whatever their case, blanks and dashes.
bool CodeMatches(std::string_view typed, std::string_view code) {
  const std::string expected = WebUserService::normalizeToken(code);
  return !expected.empty() && WebUserService::normalizeToken(typed) == expected;
}

}  // namespace

AuthResult WebUserService::login(std::string_view typedId, std::string_view password, std::string_view address) {
  if (typedId.size() > kMaxTypedIdBytes) return OverlongName("sign-in", typedId, address);
  const std::string userId(typedId);
  // Failures count per name and address; without an address, per name.
  const std::string throttleKey = SignInThrottle::KeyOf(userId, address);
  // With the lock held.
  const auto refuse = [&](const char* reason) {
    recordAuthFailure(throttleKey);
    LOG_EVERY_N_SEC(WARNING, 1) << "[WebUserService] Failed sign-in for '" << LoggedName(userId) << "' from "
                                << (address.empty() ? std::string("an unknown address") : std::string(address))
                                << ": " << reason;
    return Refused(kInvalid);
  };
  std::unique_lock lock(usersMutex_);
  failureWatch_.tick(throttleSeconds());
  auto found = tables_.users.find(userId);
  if (found != tables_.users.end() && found->second.entra)
    return Refused("This account signs in with Microsoft. Use \"Sign in with Microsoft\".");
  // A directory account; with directory settings, also an unknown name.
  const bool known = found != tables_.users.end();
  if ((known && found->second.directory) || (!known && orvex::directory::Enabled(directory_))) {
    AuthResult result = directoryLogin(userId, password, address, lock);
    lock.unlock();
    if (result.ok) {
      if (const WebAudioHooks audio = audioService(); audio.reapplyBoundPeerAccess) audio.reapplyBoundPeerAccess();
    }
    return result;
  }
  // Counted in flight from here to the answer: the checks below let the
  // lock go, and attempts sent at once must not all be checked meanwhile.
  const SignInAttempt attempt(*this, throttleKey, lock);
  if (!attempt.admitted()) {
    if (attempt.lockedSeconds() > 0) return LoggedLockOut("sign-in", userId, address, attempt.lockedSeconds());
    return attempt.refusal();
  }
  if (managedByAdmin_) {
    Renames renames;
    AuthResult result = managedLoginLocked(userId, throttleKey, password, lock, renames);
    lock.unlock();
    applyRenames(renames);
    publishCredentials();
    return result;
  }
  found = tables_.users.find(userId);
  if (found == tables_.users.end() || found->second.directory) {
    if (!SpendDerivation(password, address, lock)) return Refused(kBusy);
    return refuse("unknown name");
  }
  if (!found->second.hasCompletedSetup) {
    if (!CodeMatches(password, found->second.resetToken)) {
      if (!SpendDerivation(password, address, lock)) return Refused(kBusy);
      return refuse("wrong reset code");
    }
    clearAuthFailures(throttleKey);
    LOG(INFO) << "[WebUserService] User '" << userId << "' entered valid temp password (needs password setup)";
    AuthResult result;
    result.ok = true;
    result.needsPasswordSetup = true;
    result.allowEmptyPassword = found->second.allowEmptyPassword;
    return result;
  }
  // An empty stored hash is a password-less account, while it may be one:
  // once an empty password is no longer allowed it admits nobody until the
  // account is reset and a password chosen.
  if (found->second.passwordHash.empty() && !found->second.allowEmptyPassword) {
    if (!SpendDerivation(password, address, lock)) return Refused(kBusy);
    return refuse("no password, and an empty one is no longer allowed (reset the account)");
  }
  if (std::string stored = found->second.passwordHash; !stored.empty()) {
    // Derived without the lock: the account is looked up again after it.
    bool right = false;
    bool rehash = false;
    std::optional<std::string> fresh;
    // A hash replaced meanwhile (most often by another sign-in's upgrade of
    // an older hash: the same password) is checked again, a few times at most.
    for (int checks = 1;; ++checks) {
      right = false;
      rehash = false;
      fresh.reset();
      lock.unlock();
      {
        DerivationSlot slot(address);
        if (slot.held()) {
          right = verifyPassword(password, stored, &rehash);
          if (right && rehash) fresh = hashPassword(password);
        }
        lock.lock();
        if (!slot.held()) return Refused(kBusy);
      }
      found = tables_.users.find(userId);
      // Removed or reset meanwhile: the typed password proves nothing now.
      if (found == tables_.users.end() || !found->second.hasCompletedSetup || found->second.directory)
        return Refused(kInvalid);
      if (found->second.passwordHash == stored) break;
      if (found->second.passwordHash.empty() || checks == kChecksOfAReplacedHash) return Refused(kInvalid);
      stored = found->second.passwordHash;
    }
    if (!right) return refuse("wrong password");
    // Locked by another attempt while this one derived: the lock holds
    // whatever this derivation found.
    if (const std::int64_t wait = throttleRemaining(throttleKey); wait > 0)
      return LoggedLockOut("sign-in", userId, address, wait);
    if (rehash) {
      if (fresh && !fresh->empty()) {
        if (meshActive()) {
          audio_worker::MeshEntry entry;
          auto& change = *entry.mutable_web_user_set_password();
          change.set_user_id(userId);
          change.set_password_hash(*fresh);
          change.set_expected_generation(found->second.authGeneration);
          change.set_expected_password_hash(stored);
          decltype(hooks_.propose) propose;
          {
            std::lock_guard hold(hooksMutex_);
            propose = hooks_.propose;
          }
          // Proposed once, unwaited: the sign-in does not depend on it, nor
          // on a thread the host refuses (the older hash then stays for now).
          if (propose) {
            try {
              std::thread([propose, entry] { propose(entry); }).detach();
            } catch (const std::system_error& error) {
              LOG(WARNING) << "[WebUserService] Kept the older password hash of '" << userId
                           << "' for now: the host refused the thread that proposes the new one (" << error.what()
                           << ")";
            }
          }
        } else {
          Undo before = undoLocked({userId});
          found->second.passwordHash = *fresh;
          if (saveOrRestoreLocked(std::move(before))) {
            LOG(INFO) << "[WebUserService] Upgraded stored password hash for '" << userId << "'";
          } else {
            LOG(WARNING) << "[WebUserService] Kept the older password hash of '" << userId
                         << "', as the users file could not be saved";
          }
          found = tables_.users.find(userId);
        }
      }
    }
  }
  clearAuthFailures(throttleKey);
  found->second.lastLogin = nowEpochSeconds();
  LOG(INFO) << "[WebUserService] User '" << userId << "' logged in";
  AuthResult result;
  result.ok = true;
  return result;
}

AuthResult WebUserService::resetPassword(std::string_view typedId, std::string_view resetCode,
                                         std::string_view newPassword, std::string_view address) {
  if (typedId.size() > kMaxTypedIdBytes) return OverlongName("password setup", typedId, address);
  const std::string userId(typedId);
  // Counted as sign-ins are: per name and address.
  const std::string throttleKey = SignInThrottle::KeyOf(userId, address);
  std::unique_lock lock(usersMutex_);
  // In flight with the name's sign-ins: the same table judges them together.
  const SignInAttempt attempt(*this, throttleKey, lock);
  if (!attempt.admitted()) {
    if (attempt.lockedSeconds() > 0)
      return LoggedLockOut("password setup", userId, address, attempt.lockedSeconds());
    return attempt.refusal();
  }
  if (managedByAdmin_) {
    Renames renames;
    AuthResult result = managedResetLocked(userId, throttleKey, resetCode, newPassword, lock, renames);
    lock.unlock();
    applyRenames(renames);
    publishCredentials();
    return result;
  }
  auto found = tables_.users.find(userId);
  if (found == tables_.users.end() || found->second.directory || found->second.resetToken.empty() ||
      !CodeMatches(resetCode, found->second.resetToken)) {
    recordAuthFailure(throttleKey);
    LOG_EVERY_N_SEC(WARNING, 1) << "[WebUserService] Failed password setup for '" << LoggedName(userId) << "' from "
                                << (address.empty() ? std::string("an unknown address") : std::string(address))
                                << ": unknown name or wrong reset code";
    return Refused(kInvalid);
  }
  if (std::string problem = NewPasswordProblem(newPassword); !problem.empty()) return Refused(std::move(problem));
  if (newPassword.empty() && !found->second.allowEmptyPassword) return Refused("A password is required");
  // Derived without the lock: the account is looked up again after it.
  const std::string code = found->second.resetToken;
  std::optional<std::string> hash;
  lock.unlock();
  {
    DerivationSlot slot(address);
    if (slot.held()) hash = hashPassword(newPassword);
    lock.lock();
    if (!slot.held()) return Refused(kBusy);
  }
  if (!hash) return Refused("Failed to secure password, please try again");
  found = tables_.users.find(userId);
  if (found == tables_.users.end() || found->second.directory || found->second.resetToken != code)
    return Refused(kInvalid);
  if (const std::int64_t wait = throttleRemaining(throttleKey); wait > 0)
    return LoggedLockOut("password setup", userId, address, wait);
  const char* passwordless = newPassword.empty() ? " (passwordless)" : "";

  if (meshActive()) {
    audio_worker::MeshEntry entry;
    auto& change = *entry.mutable_web_user_set_password();
    change.set_user_id(userId);
    change.set_password_hash(*hash);
    change.set_expected_generation(found->second.authGeneration);
    change.set_expected_reset_token(found->second.resetToken);
    lock.unlock();
    std::string error;
    const bool committed = commitToMesh(entry, &error);
    lock.lock();
    if (!committed) return Refused("Could not save the password: " + error);
    found = tables_.users.find(userId);
    if (found == tables_.users.end() || !found->second.hasCompletedSetup || found->second.passwordHash != *hash)
      return Refused("Your account was changed while the password was being set; please try again");
    clearAuthFailures(throttleKey);
    LOG(INFO) << "[WebUserService] Password set for '" << userId << "' across the mesh" << passwordless;
    AuthResult result;
    result.ok = true;
    return result;
  }

  Undo before = undoLocked({found->first});
  found->second.passwordHash = *hash;
  found->second.resetToken.clear();
  found->second.hasCompletedSetup = true;
  if (!saveOrRestoreLocked(std::move(before))) return Refused(kSaveFailed);
  clearAuthFailures(throttleKey);
  LOG(INFO) << "[WebUserService] Password set for '" << userId << "'" << passwordless;
  AuthResult result;
  result.ok = true;
  return result;
}

AuthResult WebUserService::createUser(std::string_view typedId) {
  const std::string userId(typedId);
  if (userId.empty() || userId.size() > kMaxUserIdBytes) return Refused("User ID must be between 1 and 64 characters");
  std::unique_lock lock(usersMutex_);
  if (tables_.users.contains(userId)) return Refused("User ID already exists");
  const std::optional<std::string> code = generateResetToken();
  if (!code) return Refused("Failed to generate reset token");
  UserRecord user;
  user.userId = userId;
  user.resetToken = *code;
  user.createdAt = nowEpochSeconds();

  AuthResult result;
  if (meshActive()) {
    audio_worker::MeshEntry entry;
    auto& created = *entry.mutable_web_user_create()->mutable_user();
    created.set_user_id(userId);
    created.set_password_is_reset(true);
    created.set_reset_token(*code);
    created.set_created_at(user.createdAt);
    lock.unlock();
    std::string error;
    const bool committed = commitToMesh(entry, &error);
    lock.lock();
    if (!committed) return Refused(error);
    const auto found = tables_.users.find(userId);
    if (found == tables_.users.end() || found->second.resetToken != *code) return Refused("User ID already exists");
    LOG(INFO) << "[WebUserService] Created account '" << userId << "' (reset state) across the mesh";
    result.ok = true;
    result.resetCode = *code;
    return result;
  }

  Undo before = undoLocked({userId});
  tables_.users.emplace(userId, std::move(user));
  if (!saveOrRestoreLocked(std::move(before))) return Refused(kSaveFailed);
  LOG(INFO) << "[WebUserService] Created account '" << userId << "' (reset state)";
  result.ok = true;
  result.resetCode = *code;
  return result;
}

// ---- Relayed to the administration application ----

AuthResult WebUserService::managedLoginLocked(const std::string& key, const std::string& throttleKey,
                                              std::string_view password, std::unique_lock<std::mutex>& lock,
                                              Renames& renames) {
  namespace panel_auth = orvex::panel_auth;
  panel_auth::Request request;
  request.op = panel_auth::kVerify;
  request.username = key;
  request.password = std::string(password);
  const panel_auth::Reply reply = relayLocked(request, lock);
  // Locked by another attempt during the exchange: the lock holds whatever
  // the answer was.
  if (reply.result == panel_auth::kOk || reply.result == panel_auth::kNeedsSetup)
    if (const std::int64_t wait = throttleRemaining(throttleKey); wait > 0) return LockedOut(wait);
  switch (reply.result) {
    case panel_auth::kOk: {
      const UserRecord* user = adoptReplyLocked(key, reply, renames);
      if (user == nullptr) break;
      const std::string id = user->userId;
      clearAuthFailures(throttleKey);
      tables_.users.at(id).lastLogin = nowEpochSeconds();
      LOG(INFO) << "[WebUserService] User '" << id << "' logged in through Orvex Admin";
      AuthResult result;
      result.ok = true;
      result.sessionUserId = id;
      return result;
    }
    case panel_auth::kNeedsSetup: {
      const UserRecord* user = findPanelUserLocked(orvex::directory::Lower(reply.user_uuid), key);
      if (user == nullptr || user->directory) break;
      clearAuthFailures(throttleKey);
      LOG(INFO) << "[WebUserService] User '" << user->userId << "' entered a valid reset code (needs password setup)";
      AuthResult result;
      result.ok = true;
      result.needsPasswordSetup = true;
      result.allowEmptyPassword = reply.allow_empty_password;
      return result;
    }
    case panel_auth::kThrottled:
      return LockedOut(reply.retry_after_s >= 2 ? reply.retry_after_s : 1);
    case panel_auth::kUnreachable:
      return cachedLoginLocked(key, throttleKey, password, reply.error, lock);
    default:
      break;
  }
  recordAuthFailure(throttleKey);
  return Refused(kInvalid);
}

AuthResult WebUserService::cachedLoginLocked(const std::string& name, const std::string& throttleKey,
                                             std::string_view password, const std::string& reason,
                                             std::unique_lock<std::mutex>& lock) {
  LOG(ERROR) << "[WebUserService] Orvex Admin isn't reachable (" << reason << "), so '" << name
             << "' is checked against the cached password";
  // Derived as a local sign-in is, in the turn of the client's address (the
  // throttle key's), so that one address's flood waits behind its own queue.
  const std::string address(SignInThrottle::Split(throttleKey).second);
  auto found = tables_.users.find(name);
  if (found == tables_.users.end() || found->second.directory) {
    if (!SpendDerivation(password, address, lock)) return Refused(kBusy);
    recordAuthFailure(throttleKey);
    return Refused(kInvalid);
  }
  if (!found->second.hasCompletedSetup) {
    AuthResult result =
        Refused(AdminUnreachableError(reason, "Orvex Admin isn't reachable, so the password can't be set right now"));
    result.adminUnreachable = true;
    return result;
  }
  // An empty stored hash is a password-less account, while it may be one.
  if (found->second.passwordHash.empty() && !found->second.allowEmptyPassword) {
    if (!SpendDerivation(password, address, lock)) return Refused(kBusy);
    recordAuthFailure(throttleKey);
    return Refused(kInvalid);
  }
  if (const std::string stored = found->second.passwordHash; !stored.empty()) {
    // Derived without the lock, as a local sign-in is: the account is looked
    // up again after it.
    bool right = false;
    lock.unlock();
    {
      DerivationSlot slot(address);
      if (slot.held()) right = verifyPassword(password, stored, nullptr);
      lock.lock();
      if (!slot.held()) return Refused(kBusy);
    }
    found = tables_.users.find(name);
    // Changed, removed or reset meanwhile: the typed password proves nothing now.
    if (found == tables_.users.end() || found->second.directory || found->second.passwordHash != stored ||
        !found->second.hasCompletedSetup)
      return Refused(kInvalid);
    if (!right) {
      recordAuthFailure(throttleKey);
      return Refused(kInvalid);
    }
    if (const std::int64_t wait = throttleRemaining(throttleKey); wait > 0) return LockedOut(wait);
  }
  clearAuthFailures(throttleKey);
  found->second.lastLogin = nowEpochSeconds();
  LOG(INFO) << "[WebUserService] User '" << name << "' logged in with the cached password";
  AuthResult result;
  result.ok = true;
  result.sessionUserId = found->second.userId;
  return result;
}

AuthResult WebUserService::managedResetLocked(const std::string& key, const std::string& throttleKey,
                                              std::string_view resetCode, std::string_view newPassword,
                                              std::unique_lock<std::mutex>& lock, Renames& renames) {
  namespace panel_auth = orvex::panel_auth;
  if (const auto found = tables_.users.find(key); found != tables_.users.end() && found->second.directory) {
    recordAuthFailure(throttleKey);
    return Refused(kInvalid);
  }
  if (std::string problem = NewPasswordProblem(newPassword); !problem.empty()) return Refused(std::move(problem));
  panel_auth::Request request;
  request.op = panel_auth::kSetup;
  request.username = key;
  request.password = std::string(resetCode);
  request.new_password = std::string(newPassword);
  const panel_auth::Reply reply = relayLocked(request, lock);
  switch (reply.result) {
    case panel_auth::kOk: {
      const UserRecord* user = adoptReplyLocked(key, reply, renames);
      if (user == nullptr) return Refused(kInvalid);
      clearAuthFailures(throttleKey);
      LOG(INFO) << "[WebUserService] Password set for '" << user->userId << "' through Orvex Admin"
                << (newPassword.empty() ? " (passwordless)" : "");
      AuthResult result;
      result.ok = true;
      return result;
    }
    case panel_auth::kThrottled:
      return LockedOut(reply.retry_after_s >= 2 ? reply.retry_after_s : 1);
    case panel_auth::kUnreachable: {
      AuthResult result =
          Refused(AdminUnreachableError(reply.error, "Orvex Admin isn't reachable, so the password can't be set right now"));
      result.adminUnreachable = true;
      return result;
    }
    default:
      recordAuthFailure(throttleKey);
      return Refused(reply.message.empty() ? kInvalid : reply.message);
  }
}

std::string WebUserService::TooManyAttempts(std::int64_t seconds) {
  return "Too many attempts. Try again in " + std::to_string(seconds) + " seconds";
}

// ---- Sign-in sessions ----

std::optional<std::string> WebUserService::createSession(std::string_view user, bool rememberMe,
                                                         std::uint64_t hardSeconds) {
  auto token = sessions_.create(user, std::nullopt, rememberMe,
                                hardSeconds != 0 ? std::optional<std::uint64_t>(hardSeconds) : std::nullopt);
  if (!token) LOG(ERROR) << "[WebUserService] Failed to mint session for '" << user << "': CSPRNG/hash failure";
  if (token) rescheduleSweep();
  return token;
}

std::optional<WebUserSessions::Session> WebUserService::validateSession(std::string_view token) {
  auto session = sessions_.validate(token);
  if (!session) return std::nullopt;
  // A session serves only a user known here: an account, or a grant of a
  // directory or Microsoft sign-in made on this core. Grants live in memory
  // only, so a session the mesh kept over a restart or a take-over, or one
  // minted for another logical core, would otherwise stand for a user
  // without any of the roles the sign-in gave; its user signs in again here.
  // It stays in the table for the cores that know the user.
  if (!knownSessionUser(session->userId)) return std::nullopt;
  return session;
}

void WebUserService::removeSession(std::string_view token) { sessions_.remove(token); }

bool WebUserService::knownSessionUser(const std::string& user) const {
  std::lock_guard hold(usersMutex_);
  // Users signed in through a directory or Microsoft have a grant, not an account.
  return tables_.users.contains(user) || directoryGrants_.contains(user);
}

std::int32_t WebUserService::logicalCoreId() const {
  std::function<std::int32_t()> hook;
  {
    std::lock_guard hold(hooksMutex_);
    hook = hooks_.logicalCoreId;
  }
  return hook ? hook() : 0;
}
