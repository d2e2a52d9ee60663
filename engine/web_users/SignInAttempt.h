#pragma once

// SignInAttempt: one attempt of a name at a check the sign-in throttle
// guards, from its admission (WebUserService::admitAuthAttemptLocked, made
// by the constructor with the main mutex held) to its end (the destructor,
// which takes the main mutex again when its lock has let it go). While it
// lives the attempt counts as in flight for its name, so that attempts sent
// at once wait behind it rather than all being checked before the lock.

#include <cstdint>
#include <mutex>
#include <string>

#include "web_users/AuthResult.h"
#include "web_users/WebUserService.h"

class SignInAttempt {
 public:
  SignInAttempt(WebUserService& service, std::string key, std::unique_lock<std::mutex>& lock);
  ~SignInAttempt();
  SignInAttempt(const SignInAttempt&) = delete;
  SignInAttempt& operator=(const SignInAttempt&) = delete;

  bool admitted() const { return admission_.admitted; }
  // Not admitted: the seconds the name is locked for, 0 when no room came
  // within the wait.
  std::int64_t lockedSeconds() const { return admission_.lockedSeconds; }
  // The answer of an attempt not admitted: the lock's waiting time, or busy.
  AuthResult refusal() const;

 private:
  WebUserService& service_;
  const std::string key_;
  std::unique_lock<std::mutex>& lock_;
  const WebUserService::AuthAdmission admission_;
};
