// One throttled attempt of a name, counted in flight while it lives.

#include "web_users/SignInAttempt.h"

#include <utility>

#include "web_users/WebUserService.h"

SignInAttempt::SignInAttempt(WebUserService& service, std::string key, std::unique_lock<std::mutex>& lock)
    : service_(service), key_(std::move(key)), lock_(lock), admission_(Admit(service, key_, lock)) {}

SignInAttempt::~SignInAttempt() {
  if (!admission_.admitted) return;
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

SignInAttempt::Admission SignInAttempt::Admit(WebUserService& service, const std::string& key,
                                              std::unique_lock<std::mutex>& lock) {
  const WebUserService::AuthAdmission admission = service.admitAuthAttemptLocked(key, lock);
  return {admission.admitted, admission.lockedSeconds};
}
