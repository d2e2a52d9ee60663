#pragma once

// One browser-panel role as the web-user store keeps it, and its conversions
// from and to the API message.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "web_user.pb.h"

struct RoleRecord {
  // Key of the roles table; a role with id 0 is never kept.
  std::uint32_t roleId = 0;
  std::string name;
  std::vector<std::uint32_t> partyLineIds;
  bool allPartyLines = false;
  // The role carries its own key layout.
  bool hasKeys = false;
  std::vector<audio_worker::WebRolePage> pages;
  std::vector<audio_worker::WebRoleKey> keys;
  audio_worker::WebRoleVideo video;
  audio_worker::PanelEncryption panelEncryption = audio_worker::PanelEncryption{};
  bool global = false;
  audio_worker::WebRoleRmk rmk;
  std::optional<audio_worker::PanelAudioProfile> audioProfile;
  std::optional<audio_worker::PanelVideoProfile> videoProfile;
};

RoleRecord RoleFromProto(const audio_worker::WebRole& role);
// The video and rmk messages only when they hold anything; the profiles when present.
audio_worker::WebRole RoleToProto(const RoleRecord& role);
