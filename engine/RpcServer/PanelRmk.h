#pragma once

// A role's remote-mic-kill rights as the panel sees them, and their JSON form.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace audio_worker {
class WebRoleRmk;
}

struct PanelRmk {
  // 0 off, 1 everyone, 2 party lines, 3 users.
  std::uint32_t permission = 0;
  std::vector<std::uint32_t> partyLineIds;
  std::vector<std::string> userIds;
};

// The permission when it is 1 to 3 (else off), the ids but 0 and the names but the empty one.
PanelRmk panelRmkOf(const audio_worker::WebRoleRmk& rmk);
// {"partyLineIds": [ascending], "permission": text, "userIds": [ascending]}.
nlohmann::json rmkJson(const PanelRmk& rmk);
