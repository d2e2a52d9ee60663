/*
 * Converts a user record to and from the protobuf message, and derives the message's sign-in
 * source from the record's two external-account flags. The two conversions mirror each other, so a
 * new field has to be added to both or it is lost on the way. lastLogin is not carried: a record
 * built from a message starts with 0.
 */
#include "web_users/UserRecord.h"

#include "signin/Directory.h"

// entra counts only together with directory: a record with entra set and directory clear is
// reported as local.
audio_worker::WebUserAuthSource AuthSourceOf(const UserRecord& user) {
  if (user.directory && user.entra) return audio_worker::WEB_USER_AUTH_SOURCE_ENTRA;
  if (user.directory) return audio_worker::WEB_USER_AUTH_SOURCE_DIRECTORY;
  return audio_worker::WEB_USER_AUTH_SOURCE_LOCAL;
}

audio_worker::WebUser UserToProto(const UserRecord& record) {
  audio_worker::WebUser user;
  const bool external = record.directory;
  user.set_user_id(record.userId);
  // A local account sends one credential field: the reset code while in reset state, the hash once
  // completed. An external one sends neither and is not marked as reset, whatever its
  // hasCompletedSetup says.
  user.set_password_is_reset(!external && !record.hasCompletedSetup);
  if (!external && !record.hasCompletedSetup) user.set_reset_token(record.resetToken);
  user.set_created_at(record.createdAt);
  if (!external && record.hasCompletedSetup) user.set_password_hash(record.passwordHash);
  user.set_auth_generation(record.authGeneration);
  user.mutable_role_ids()->Add(record.roleIds.begin(), record.roleIds.end());
  user.set_forced_role_id(record.forcedRoleId);
  user.set_allow_empty_password(record.allowEmptyPassword);
  user.set_default_role_id(record.defaultRoleId);
  user.set_auth_source(AuthSourceOf(record));
  user.set_user_uuid(record.userUuid);
  user.set_display_name(record.displayName);
  user.set_password_changed_at_ms(record.passwordChangedAtMs);
  user.set_global(record.global);
  if (record.audioProfile) *user.mutable_audio_profile() = *record.audioProfile;
  if (record.videoProfile) *user.mutable_video_profile() = *record.videoProfile;
  return user;
}

UserRecord UserFromProto(const audio_worker::WebUser& user) {
  UserRecord record;
  record.userId = user.user_id();
  record.hasCompletedSetup = !user.password_is_reset();
  if (record.hasCompletedSetup) record.passwordHash = user.password_hash();
  if (!record.hasCompletedSetup) record.resetToken = user.reset_token();
  record.createdAt = user.created_at();
  record.roleIds.assign(user.role_ids().begin(), user.role_ids().end());
  record.forcedRoleId = user.forced_role_id();
  record.authGeneration = user.auth_generation();
  record.allowEmptyPassword = user.allow_empty_password();
  record.defaultRoleId = user.default_role_id();
  // Has to come after the credential fields are copied, because for an external account it
  // overrides what the message put there.
  if (user.auth_source() == audio_worker::WEB_USER_AUTH_SOURCE_DIRECTORY ||
      user.auth_source() == audio_worker::WEB_USER_AUTH_SOURCE_ENTRA) {
    record.directory = true;
    record.entra = user.auth_source() == audio_worker::WEB_USER_AUTH_SOURCE_ENTRA;
    record.passwordHash.clear();
    record.resetToken.clear();
    record.allowEmptyPassword = false;
    record.hasCompletedSetup = true;
  }
  record.userUuid = orvex::directory::Lower(user.user_uuid());
  record.displayName = user.display_name();
  record.passwordChangedAtMs = user.password_changed_at_ms();
  record.global = user.global();
  // Copied only when present, so that having no profile stays distinct from a profile full of
  // default values.
  if (user.has_audio_profile()) record.audioProfile = user.audio_profile();
  if (user.has_video_profile()) record.videoProfile = user.video_profile();
  return record;
}
