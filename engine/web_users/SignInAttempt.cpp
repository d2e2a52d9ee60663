// One throttled attempt of a name, counted in flight while it lives.

#include "web_users/SignInAttempt.h"

#include <utility>

// Members are initialized in the order the class declares them; admission_ has to stay after key_,
// which its call reads.
SignInAttempt::SignInAttempt(WebUserService& service, std::string key, std::unique_lock<std::mutex>& lock)
    : service_(service), key_(std::move(key)), lock_(lock), admission_(service.admitAuthAttemptLocked(key_, lock)) {}

SignInAttempt::~SignInAttempt() {
  if (!admission_.admitted) return;
  // Locking a std::unique_lock that already owns its mutex throws, so the lock is taken, and let
  // go again, only when the caller has released it.
  if (lock_.owns_lock()) {
    service_.endAuthAttemptLocked(key_);
    return;
  }
  lock_.lock();
  service_.endAuthAttemptLocked(key_);
  lock_.unlock();
}

AuthResult SignInAttempt::refusal() const {
  AuthResult result;
  result.error = admission_.lockedSeconds > 0 ? WebUserService::TooManyAttempts(admission_.lockedSeconds)
                                              : std::string(WebUserService::kSignInsBusy);
  return result;
}
