/*
 * Copies a role field by field between the API message and the stored record. The two functions
 * mirror each other, so a new field has to be added to both or it is lost on a round trip.
 */
#include "web_users/RoleRecord.h"

RoleRecord RoleFromProto(const audio_worker::WebRole& role) {
  RoleRecord record;
  record.roleId = role.role_id();
  record.name = role.name();
  record.partyLineIds.assign(role.party_line_ids().begin(), role.party_line_ids().end());
  record.allPartyLines = role.all_party_lines();
  record.hasKeys = role.has_keys();
  record.pages.assign(role.pages().begin(), role.pages().end());
  record.keys.assign(role.keys().begin(), role.keys().end());
  record.video = role.video();
  record.panelEncryption = role.panel_encryption();
  record.global = role.global();
  record.rmk = role.rmk();
  // The getter of an unset message field returns a default instance, so presence is tested first
  // to keep "no profile" apart from an empty one.
  if (role.has_audio_profile()) record.audioProfile = role.audio_profile();
  if (role.has_video_profile()) record.videoProfile = role.video_profile();
  return record;
}

audio_worker::WebRole RoleToProto(const RoleRecord& record) {
  audio_worker::WebRole role;
  role.set_role_id(record.roleId);
  role.set_name(record.name);
  role.mutable_party_line_ids()->Add(record.partyLineIds.begin(), record.partyLineIds.end());
  role.set_all_party_lines(record.allPartyLines);
  for (const auto& page : record.pages) *role.add_pages() = page;
  for (const auto& key : record.keys) *role.add_keys() = key;
  role.set_has_keys(record.hasKeys);
  // A message with nothing set serializes to 0 bytes, so an empty video message that was present
  // on the way in comes back as absent.
  if (record.video.ByteSizeLong() > 0) *role.mutable_video() = record.video;
  role.set_panel_encryption(record.panelEncryption);
  role.set_global(record.global);
  if (record.rmk.ByteSizeLong() > 0) *role.mutable_rmk() = record.rmk;
  if (record.audioProfile) *role.mutable_audio_profile() = *record.audioProfile;
  if (record.videoProfile) *role.mutable_video_profile() = *record.videoProfile;
  return role;
}
