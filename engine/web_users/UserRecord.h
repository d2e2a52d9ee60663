#pragma once

// One browser-panel user as the web-user store keeps it. An external account
// (directory, with entra a Microsoft one) never holds a password hash or a
// reset code: whoever builds one clears both, marks it completed and clears
// allowEmptyPassword.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "web_user.pb.h"

struct UserRecord {
  // Sign-in name and key of the users table; compared byte for byte.
  std::string userId;
  // Empty while waiting for the first password, for external accounts and for
  // a completed account whose password is empty.
  std::string passwordHash;
  // The pending reset code while in reset state.
  std::string resetToken;
  // False: reset state.
  bool hasCompletedSetup = false;
  std::int64_t createdAt = 0;  // Unix seconds
  std::vector<std::uint32_t> roleIds;
  std::uint32_t forcedRoleId = 0;  // 0: none
  // Raised with every reset and change of sign-in source.
  std::uint32_t authGeneration = 0;
  bool allowEmptyPassword = false;
  // Last sign-in on this engine, Unix seconds; memory only.
  std::int64_t lastLogin = 0;
  bool directory = false;
  bool entra = false;
  std::uint32_t defaultRoleId = 0;  // 0: none
  // Given by the administration application; always lower case.
  std::string userUuid;
  std::string displayName;
  std::int64_t passwordChangedAtMs = 0;  // 0: unknown
  // Known on every core of the mesh.
  bool global = false;
  std::optional<audio_worker::PanelAudioProfile> audioProfile;
  std::optional<audio_worker::PanelVideoProfile> videoProfile;
};

// The record's sign-in source as the API names it.
audio_worker::WebUserAuthSource AuthSourceOf(const UserRecord& user);
// The form the mesh and the API carry: the credential its state needs, no last sign-in.
audio_worker::WebUser UserToProto(const UserRecord& record);
// A record from that form; an external account's credential is cleared, the uuid lower-cased.
UserRecord UserFromProto(const audio_worker::WebUser& user);
