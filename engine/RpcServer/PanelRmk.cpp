/*
 * Turns a role's rights message into a cleaned PanelRmk, and that into JSON with sorted lists.
 */
#include "RpcServer/PanelRmk.h"

#include <algorithm>

#include "web_user.pb.h"

PanelRmk panelRmkOf(const audio_worker::WebRoleRmk& rmk) {
  PanelRmk out;
  // Unsigned, a negative value becomes huge and fails the range check: -1 turns into 4294967295,
  // hence 0.
  const auto permission = static_cast<std::uint32_t>(rmk.permission());
  out.permission = permission >= 1 && permission <= 3 ? permission : 0;
  for (const std::uint32_t id : rmk.party_line_ids())
    if (id != 0) out.partyLineIds.push_back(id);
  for (const std::string& id : rmk.web_user_ids())
    if (!id.empty()) out.userIds.push_back(id);
  return out;
}

nlohmann::json rmkJson(const PanelRmk& rmk) {
  static constexpr const char* kNames[] = {"off", "everyone", "party_lines", "users"};
  auto lines = rmk.partyLineIds;
  std::sort(lines.begin(), lines.end());
  auto users = rmk.userIds;
  std::sort(users.begin(), users.end());
  // A PanelRmk can hold any number, so the check keeps the index inside kNames: 5 gives "off".
  return nlohmann::json{{"permission", rmk.permission <= 3 ? kNames[rmk.permission] : "off"},
                        {"partyLineIds", lines},
                        {"userIds", users}};
}
