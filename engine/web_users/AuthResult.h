#pragma once

// The outcome of a browser-panel sign-in flow. The panel server makes a
// session only for an ok result without needsPasswordSetup.

#include <cstdint>
#include <string>

struct AuthResult {
  // Signed in; with needsPasswordSetup: the reset code was right; for a
  // creation: the account exists.
  bool ok = false;
  // What the user is shown when not ok.
  std::string error;
  // The user proved a reset code and must choose a password now; no session.
  bool needsPasswordSetup = false;
  // The new account's reset code (creation only).
  std::string resetCode;
  // With needsPasswordSetup: the user may choose an empty password.
  bool allowEmptyPassword = false;
  // The user id of the session when it differs from the typed one.
  std::string sessionUserId;
  // The session length the back end asks for; 0 leaves the panel's own.
  std::uint64_t sessionSeconds = 0;
  // A short reason for the Microsoft sign-in redirect.
  std::string errorCode;
  bool adminUnreachable = false;
};
