#pragma once

// Remote mic kill as the panel sees it: a role's rights and their JSON form,
// what a kill covers (scope), who asked (origin), what one local kill did
// (result) and the event automation hears of it, with the pure rules between
// them: the scope's names, a scope from an API request and who may kill whom.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace audio_worker {
class WebRoleRmk;
enum RmkScopeKind : int;
}  // namespace audio_worker

struct PanelRmk {
  // 0 off, 1 everyone, 2 party lines, 3 users.
  std::uint32_t permission = 0;
  std::vector<std::uint32_t> partyLineIds;
  std::vector<std::string> userIds;
};

// What a kill covers: every talker, the talkers of party lines, one user, or
// one user on party lines.
struct RmkScope {
  enum class Kind : std::int32_t { all = 0, line = 1, user = 2, userLine = 3 };
  Kind kind = Kind::all;
  std::vector<std::uint32_t> lines;
  std::string user;

  bool lineScoped() const { return kind == Kind::line || kind == Kind::userLine; }
  bool userScoped() const { return kind == Kind::user || kind == Kind::userLine; }
};

// Who asked: a panel user (their id is also the name), or nobody's user
// (API, automation, routing) with a name to show; the core the kill was asked on.
struct RmkOrigin {
  std::string userId;
  std::string name;
  std::int32_t coreId = 0;
};

struct RmkResult {
  std::uint32_t killedUsers = 0;
  // Keys turned off plus direct party-line talks ended.
  std::uint32_t killedKeys = 0;
  // Ascending.
  std::vector<std::string> users;
};

// One kill carried out here, as the listener (automation) hears it.
struct RmkEvent {
  RmkScope::Kind kind = RmkScope::Kind::all;
  std::vector<std::uint32_t> lines;
  std::string user;
  std::string byUserId;
  std::string byName;
  std::int32_t coreId = 0;
  std::uint32_t killedUsers = 0;
  std::uint32_t killedKeys = 0;
  bool remote = false;
};

// The permission when it is 1 to 3 (else off), the ids but 0 and the names but the empty one.
PanelRmk panelRmkOf(const audio_worker::WebRoleRmk& rmk);
// {"partyLineIds": [ascending], "permission": text, "userIds": [ascending]}.
nlohmann::json rmkJson(const PanelRmk& rmk);

// "all", "line", "user", "user_line"; any other kind reads as "all".
std::string rmkScopeName(RmkScope::Kind kind);
// The API's kind of a scope kind; any other kind is RMK_SCOPE_KIND_ALL.
audio_worker::RmkScopeKind rmkScopeKind(RmkScope::Kind kind);
// The scope an API request names; none (and the reason in error when given)
// without a party line or user it needs, or for an unknown kind.
std::optional<RmkScope> rmkScopeOf(audio_worker::RmkScopeKind kind, std::uint32_t partyLineId,
                                   const std::string& userId, std::string* error);
// Why a role with these rights may not ask for the kill; empty when it may.
std::string rmkRefusal(const PanelRmk& rights, const RmkScope& scope);
