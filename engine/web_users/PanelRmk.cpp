/*
 * Turns a role's stored remote mic kill rights into a normalized form, turns an API request into a
 * scope, and decides whether the one permits the other. The functions share no state and take no
 * lock. A refusal is returned as text, so an empty string means the kill may go ahead.
 */
#include "web_users/PanelRmk.h"

#include <algorithm>

#include "web_user.pb.h"

PanelRmk panelRmkOf(const audio_worker::WebRoleRmk& rmk) {
  PanelRmk out;
  const auto permission = static_cast<std::uint32_t>(rmk.permission());
  // Fails closed: a value outside 1 to 3, say 7, becomes 0 and grants nothing.
  out.permission = permission >= 1 && permission <= 3 ? permission : 0;
  for (const std::uint32_t id : rmk.party_line_ids())
    if (id != 0) out.partyLineIds.push_back(id);
  for (const std::string& id : rmk.web_user_ids())
    if (!id.empty()) out.userIds.push_back(id);
  // A role may list an id twice; the rights hold each once, in order.
  std::sort(out.partyLineIds.begin(), out.partyLineIds.end());
  // std::unique only drops neighbouring duplicates, so the sort has to come first: 7, 3, 7 sorts
  // to 3, 7, 7 and ends as 3, 7.
  out.partyLineIds.erase(std::unique(out.partyLineIds.begin(), out.partyLineIds.end()), out.partyLineIds.end());
  std::sort(out.userIds.begin(), out.userIds.end());
  out.userIds.erase(std::unique(out.userIds.begin(), out.userIds.end()), out.userIds.end());
  return out;
}

nlohmann::json rmkJson(const PanelRmk& rmk) {
  static constexpr const char* kNames[] = {"off", "everyone", "party_lines", "users"};
  // Sorted copies, since the struct is open and may be filled without panelRmkOf; the caller's
  // rights stay unchanged.
  auto lines = rmk.partyLineIds;
  std::sort(lines.begin(), lines.end());
  auto users = rmk.userIds;
  std::sort(users.begin(), users.end());
  // The range check keeps the index inside kNames.
  return nlohmann::json{{"permission", rmk.permission <= 3 ? kNames[rmk.permission] : "off"},
                        {"partyLineIds", lines},
                        {"userIds", users}};
}

std::string rmkScopeName(RmkScope::Kind kind) {
  switch (kind) {
    case RmkScope::Kind::line:
      return "line";
    case RmkScope::Kind::user:
      return "user";
    case RmkScope::Kind::userLine:
      return "user_line";
    default:
      return "all";
  }
}

audio_worker::RmkScopeKind rmkScopeKind(RmkScope::Kind kind) {
  switch (kind) {
    case RmkScope::Kind::line:
      return audio_worker::RMK_SCOPE_KIND_PARTY_LINE;
    case RmkScope::Kind::user:
      return audio_worker::RMK_SCOPE_KIND_USER;
    case RmkScope::Kind::userLine:
      return audio_worker::RMK_SCOPE_KIND_USER_ON_PARTY_LINE;
    default:
      return audio_worker::RMK_SCOPE_KIND_ALL;
  }
}

std::optional<RmkScope> rmkScopeOf(audio_worker::RmkScopeKind kind, std::uint32_t partyLineId,
                                   const std::string& userId, std::string* error) {
  // Lets each case refuse in one return; error may be null when the caller wants no reason.
  const auto failed = [error](const char* reason) -> std::optional<RmkScope> {
    if (error) *error = reason;
    return std::nullopt;
  };
  RmkScope scope;
  switch (kind) {
    case audio_worker::RMK_SCOPE_KIND_ALL:
      // The default scope already covers everyone; a line or user id sent along is ignored.
      return scope;
    case audio_worker::RMK_SCOPE_KIND_PARTY_LINE:
      if (partyLineId == 0) return failed("a party line is required");
      scope.kind = RmkScope::Kind::line;
      scope.lines = {partyLineId};
      return scope;
    case audio_worker::RMK_SCOPE_KIND_USER:
      if (userId.empty()) return failed("a user is required");
      scope.kind = RmkScope::Kind::user;
      scope.user = userId;
      return scope;
    case audio_worker::RMK_SCOPE_KIND_USER_ON_PARTY_LINE:
      // The line is checked first, so a request lacking both ids is told about the party line.
      if (partyLineId == 0) return failed("a party line is required");
      if (userId.empty()) return failed("a user is required");
      scope.kind = RmkScope::Kind::userLine;
      scope.lines = {partyLineId};
      scope.user = userId;
      return scope;
    default:
      return failed("a scope is required");
  }
}

std::string rmkRefusal(const PanelRmk& rights, const RmkScope& scope) {
  switch (rights.permission) {
    case 1:
      return "";
    case 2: {
      // Scopes all and user stop here, while userLine goes on and is judged by its lines alone.
      if (!scope.lineScoped()) return "Your role can only turn off microphones on its party lines";
      const auto& allowed = rights.partyLineIds;
      const bool every = !scope.lines.empty() && std::all_of(scope.lines.begin(), scope.lines.end(), [&](auto line) {
        return std::find(allowed.begin(), allowed.end(), line) != allowed.end();
      });
      return every ? "" : "Your role can't turn off microphones on this party line";
    }
    case 3: {
      // The mirror of the case above: userLine passes on its user alone, whatever its lines.
      if (!scope.userScoped()) return "Your role can only turn off the microphones of its users";
      const auto& allowed = rights.userIds;
      const bool listed =
          !scope.user.empty() && std::find(allowed.begin(), allowed.end(), scope.user) != allowed.end();
      return listed ? "" : "Your role can't turn off this user's microphone";
    }
    default:
      return "Your role can't turn off other people's microphones";
  }
}
