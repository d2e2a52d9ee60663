/*
 * Checks a change against the table before editing it, so one that does not fit returns an empty
 * Outcome and leaves the table as it was. Users and roles are kept in ascending id order: a seed
 * sorts both lists whole, a create or a roles change slots in what it appended, and user lookups
 * halve the list on that order. When an update or a reset raises a user's auth_generation, the
 * user's id goes into revoked_users with it, and a password change made under the older generation
 * no longer applies.
 */
#include "mesh/web_user_directory.h"

#include <algorithm>
#include <set>
#include <vector>

#include "config/delta/ProtoEquals.h"
#include "config/delta/RequestCheck.h"

namespace web_user_directory {
namespace {

using audio_worker::MeshWebUsers;
using audio_worker::WebRole;
using audio_worker::WebUser;

// Only a local user keeps a password hash or reset code here: Stored drops both for any other
// source, and ApplySetPassword and ApplyReset refuse such a user.
bool IsLocal(const WebUser& user) { return user.auth_source() == audio_worker::WEB_USER_AUTH_SOURCE_LOCAL; }

// A copy holding only the credential its state needs and no last sign-in.
WebUser Stored(const WebUser& user) {
  WebUser stored = user;
  stored.set_last_login(0);
  // Hash and code never stay together: a local record arriving with both keeps the code if
  // password_is_reset is set, otherwise the hash.
  if (!IsLocal(stored)) {
    stored.clear_password_hash();
    stored.clear_reset_token();
    stored.set_password_is_reset(false);
    stored.set_allow_empty_password(false);
  } else if (stored.password_is_reset()) {
    stored.clear_password_hash();
  } else {
    stored.clear_reset_token();
  }
  return stored;
}

void SortUsers(MeshWebUsers& table) {
  std::sort(table.mutable_users()->begin(), table.mutable_users()->end(),
            [](const WebUser& a, const WebUser& b) { return a.user_id() < b.user_id(); });
}

void SortRoles(MeshWebUsers& table) {
  std::sort(table.mutable_roles()->begin(), table.mutable_roles()->end(),
            [](const WebRole& a, const WebRole& b) { return a.role_id() < b.role_id(); });
}

// Puts the last `appended` records of the list in key order, as a sort of the
// whole list would: each is moved into place among the others, which are in
// order already (a list an older state left otherwise is sorted whole). Only
// the records' pointers move.
template <typename T, typename Key>
void PlaceAppended(google::protobuf::RepeatedPtrField<T>& list, int appended, Key key) {
  const auto less = [&key](const T* a, const T* b) { return key(*a) < key(*b); };
  const auto begin = list.pointer_begin();
  const auto end = list.pointer_end();
  const auto placed = end - appended;
  // The placing below searches by halves, which needs the older records in order; the appended
  // tail is left out of this test because it is not placed yet.
  if (!std::is_sorted(begin, placed, less)) {
    std::sort(begin, end, less);
    return;
  }
  // With ids a, c, d and an appended b, upper_bound stops at c and the rotate turns c, d, b into
  // b, c, d. Everything before next is in order at each step, so several appended records can be
  // placed one after another. A record whose key equals an older one lands behind it.
  for (auto next = placed; next != end; ++next) std::rotate(std::upper_bound(begin, next, *next, less), next, next + 1);
}

const std::string& UserKey(const WebUser& user) { return user.user_id(); }
std::uint32_t RoleKey(const WebRole& role) { return role.role_id(); }

// The user's place in the table, which is kept in id order: found by halves,
// else (a list an older state left out of order) searched through.
template <typename Users>
auto FindIn(Users& users, std::string_view user_id) -> decltype(&*users.begin()) {
  const auto found = std::lower_bound(users.begin(), users.end(), user_id,
                                      [](const WebUser& user, std::string_view key) { return user.user_id() < key; });
  // lower_bound gives the first id not below the one sought, which may be a different id or the
  // end, so it is compared before use. A miss goes on to the full search, so an absent id costs a
  // pass over all users.
  if (found != users.end() && found->user_id() == user_id) return &*found;
  for (auto& user : users)
    if (user.user_id() == user_id) return &user;
  return nullptr;
}

WebUser* FindMutable(MeshWebUsers& table, std::string_view user_id) { return FindIn(*table.mutable_users(), user_id); }

}  // namespace

std::string Problem(const WebUser& user) {
  const std::string problem = RequestCheck::Problem(user);
  if (problem.empty()) return {};
  // The name is cut in the text, as it may be what is too long.
  return "user '" + user.user_id().substr(0, 64) + "': " + problem;
}

std::string Problem(const WebRole& role) {
  const std::string problem = RequestCheck::Problem(role);
  return problem.empty() ? problem : "role " + std::to_string(role.role_id()) + ": " + problem;
}

std::string Problem(const audio_worker::WebUserUpdate& change) {
  // Builds a throwaway user from the fields of the change, so that an update meets the same limits
  // as a create and its message names the user in the same way.
  WebUser changed;
  changed.set_user_id(change.user_id());
  *changed.mutable_role_ids() = change.role_ids();
  changed.set_forced_role_id(change.forced_role_id());
  changed.set_default_role_id(change.default_role_id());
  changed.set_auth_source(change.auth_source());
  changed.set_reset_token(change.reset_token());
  // Copied only when present, as mutable_audio_profile would otherwise give the judged user an
  // empty profile the change does not carry.
  if (change.has_audio_profile()) *changed.mutable_audio_profile() = change.audio_profile();
  if (change.has_video_profile()) *changed.mutable_video_profile() = change.video_profile();
  return Problem(changed);
}

std::string RolesProblem(const audio_worker::WebUserUpdate& change,
                         const std::function<bool(std::uint32_t)>& role_exists) {
  const std::string who = "user '" + change.user_id().substr(0, 64) + "': ";
  const auto missing = [&](const char* field, std::uint32_t id) -> std::string {
    if (id == 0) return who + field + " holds 0, which is no role id (role ids start at 1)";
    return who + field + " names role " + std::to_string(id) + ", and no role has that id";
  };
  // Unknown ids are looked for before repeated ones, so a list with both faults is reported for
  // the unknown id.
  for (const std::uint32_t id : change.role_ids())
    if (id == 0 || !role_exists(id)) return missing("role_ids", id);
  // A role held twice grants nothing more, and a list of one id repeated
  // would grow the user past what one GetUsers reply carries.
  std::vector<std::uint32_t> held(change.role_ids().begin(), change.role_ids().end());
  // adjacent_find sees only neighbours, hence the sort: 3, 5, 3 becomes 3, 3, 5 and role 3 is
  // reported. Sorting a copy leaves the order in the change alone.
  std::sort(held.begin(), held.end());
  if (const auto twice = std::adjacent_find(held.begin(), held.end()); twice != held.end())
    return who + "role_ids names role " + std::to_string(*twice) + " twice";
  if (change.forced_role_id() != 0 && !role_exists(change.forced_role_id()))
    return missing("forced_role_id", change.forced_role_id());
  if (change.default_role_id() != 0 && !role_exists(change.default_role_id()))
    return missing("default_role_id", change.default_role_id());
  return {};
}

std::string RolesProblem(const MeshWebUsers& table, const audio_worker::WebUserUpdate& change) {
  return RolesProblem(change, [&table](std::uint32_t id) {
    return std::any_of(table.roles().begin(), table.roles().end(),
                       [id](const WebRole& role) { return role.role_id() == id; });
  });
}

const WebUser* Find(const MeshWebUsers& table, std::string_view user_id) { return FindIn(table.users(), user_id); }

// The subtraction wraps: next 1 against seen 4294967295 gives 2, so 1 is newer. Equal values give
// 0 and are not newer, and a distance of exactly half the range is newer in neither direction.
bool GenerationIsNewer(std::uint32_t next, std::uint32_t seen) { return static_cast<std::int32_t>(next - seen) > 0; }

Outcome ApplySeed(MeshWebUsers& table, const google::protobuf::RepeatedPtrField<WebUser>& users,
                  const google::protobuf::RepeatedPtrField<WebRole>& roles) {
  if (table.initialized()) return {};
  table.clear_users();
  std::set<std::string> added;
  for (const WebUser& user : users) {
    // The first record of an id wins and records without an id are dropped, so lookups by id have
    // one answer.
    if (user.user_id().empty() || !added.insert(user.user_id()).second) continue;
    *table.add_users() = Stored(user);
  }
  table.clear_roles();
  for (const WebRole& role : roles)
    if (role.role_id() != 0) *table.add_roles() = role;
  SortUsers(table);
  SortRoles(table);
  // Set even when the seed was empty, so of several seeds applied in turn only the first counts.
  table.set_initialized(true);
  return {true, {}};
}

Outcome ApplyCreate(MeshWebUsers& table, const WebUser& user) {
  if (user.user_id().empty() || !Problem(user).empty() || Find(table, user.user_id()) != nullptr) return {};
  *table.add_users() = Stored(user);
  PlaceAppended(*table.mutable_users(), 1, UserKey);
  // A table first filled by a create counts as initialized too; otherwise a later seed would clear
  // the new user away.
  table.set_initialized(true);
  return {true, {}};
}

Outcome ApplySetPassword(MeshWebUsers& table, const audio_worker::WebUserSetPassword& change) {
  WebUser* user = FindMutable(table, change.user_id());
  // A reset or a change of source raises the generation, so a password change prepared before it
  // is refused here.
  if (user == nullptr || !IsLocal(*user) || user->auth_generation() != change.expected_generation()) return {};
  // A user in reset can be given a password only with its code, and a user not in reset only
  // against its current hash. Of two changes both made from hash A, the first stores B and the
  // second, still expecting A, changes nothing.
  if (!change.expected_reset_token().empty()) {
    if (!user->password_is_reset() || user->reset_token() != change.expected_reset_token()) return {};
  } else if (user->password_is_reset() || user->password_hash() != change.expected_password_hash()) {
    return {};
  }
  user->set_password_hash(change.password_hash());
  // The code is spent with its first use; applying the same change again finds password_is_reset
  // false and is refused.
  user->clear_reset_token();
  user->set_password_is_reset(false);
  return {true, {}};
}

Outcome ApplyUpdate(MeshWebUsers& table, const audio_worker::WebUserUpdate& change) {
  WebUser* user = FindMutable(table, change.user_id());
  if (user == nullptr || !Problem(change).empty() || !RolesProblem(table, change).empty()) return {};
  const auto source = change.auth_source();
  const bool to_local = source == audio_worker::WEB_USER_AUTH_SOURCE_LOCAL;
  // Signing in without a password is a matter for local users, so the flag is forced off for any
  // other source, whatever the change asks.
  const bool allow_empty = to_local && change.allow_empty_password();
  // A directory or Entra user becomes local only together with a reset code.
  if (to_local && !IsLocal(*user) && change.reset_token().empty()) return {};
  // Worked out before auth_source is overwritten, as the steps further down still depend on
  // whether the source moved.
  const bool source_changes = to_local ? !IsLocal(*user) : source != user->auth_source();
  Outcome outcome;
  if (source_changes) {
    user->set_auth_source(source);
    // The old credential does not survive a change of source. A user becoming local starts in
    // reset with the code of the change; one leaving local ends with neither hash nor code.
    user->clear_password_hash();
    user->set_reset_token(to_local ? change.reset_token() : std::string());
    user->set_password_is_reset(to_local);
    user->set_auth_generation(user->auth_generation() + 1);
    outcome.revoked_users.push_back(user->user_id());
  } else {
    // Compared in order, so the same roles listed differently count as a change. An update equal
    // to what is stored returns here and reports nothing changed.
    const bool same_roles = std::equal(user->role_ids().begin(), user->role_ids().end(), change.role_ids().begin(),
                                       change.role_ids().end());
    const bool same_audio = user->has_audio_profile() == change.has_audio_profile() &&
                            (!change.has_audio_profile() || proto_equals::Equals(user->audio_profile(), change.audio_profile()));
    const bool same_video = user->has_video_profile() == change.has_video_profile() &&
                            (!change.has_video_profile() || proto_equals::Equals(user->video_profile(), change.video_profile()));
    if (same_roles && user->forced_role_id() == change.forced_role_id() &&
        user->allow_empty_password() == allow_empty && user->default_role_id() == change.default_role_id() &&
        same_audio && same_video)
      return {};
  }
  // A password-less account that may no longer be one signs nobody in from
  // now on: its sign-ins end too, on every core (each ends those of a user
  // whose generation it sees raised).
  if (!source_changes && IsLocal(*user) && !user->password_is_reset() && user->password_hash().empty() &&
      user->allow_empty_password() && !allow_empty) {
    // Reached only while the stored flag still holds its old value, which is why
    // set_allow_empty_password comes later.
    user->set_auth_generation(user->auth_generation() + 1);
    outcome.revoked_users.push_back(user->user_id());
  }
  *user->mutable_role_ids() = change.role_ids();
  user->set_forced_role_id(change.forced_role_id());
  user->set_allow_empty_password(allow_empty);
  user->set_default_role_id(change.default_role_id());
  if (change.has_audio_profile()) {
    *user->mutable_audio_profile() = change.audio_profile();
  } else {
    // The change carries the user's whole new settings: a profile it leaves out is removed, not
    // kept.
    user->clear_audio_profile();
  }
  if (change.has_video_profile()) {
    *user->mutable_video_profile() = change.video_profile();
  } else {
    user->clear_video_profile();
  }
  outcome.changed = true;
  return outcome;
}

Outcome ApplyReset(MeshWebUsers& table, std::string_view user_id, std::string_view reset_token) {
  WebUser* user = FindMutable(table, user_id);
  // An empty code is refused, since ApplySetPassword reads an empty expected code as a change made
  // against the hash, and the user could then not leave the reset.
  if (user == nullptr || !IsLocal(*user) || reset_token.empty()) return {};
  user->clear_password_hash();
  user->set_reset_token(std::string(reset_token));
  user->set_password_is_reset(true);
  user->set_auth_generation(user->auth_generation() + 1);
  return {true, {user->user_id()}};
}

Outcome ApplyDelete(MeshWebUsers& table, std::string_view user_id) {
  auto* users = table.mutable_users();
  for (int i = 0; i < users->size(); ++i) {
    if (users->Get(i).user_id() != user_id) continue;
    // Copied out first, because erase destroys the record that holds the id.
    std::string removed = users->Get(i).user_id();
    users->erase(users->begin() + i);
    return {true, {std::move(removed)}};
  }
  return {};
}

Outcome ApplySetRoles(MeshWebUsers& table, const google::protobuf::RepeatedPtrField<WebRole>& roles) {
  // The whole list is judged before the first edit, so a bad role at its end cannot leave the
  // earlier ones applied.
  for (const WebRole& role : roles)
    if (!Problem(role).empty()) return {};
  bool changed = false;
  int added = 0;
  for (const WebRole& role : roles) {
    if (role.role_id() == 0) continue;
    WebRole* stored = nullptr;
    for (WebRole& existing : *table.mutable_roles())
      if (existing.role_id() == role.role_id()) {
        stored = &existing;
        break;
      }
    // An id repeated within the list finds the record just appended and overwrites it, so the last
    // one wins and added counts it once.
    if (stored == nullptr) {
      *table.add_roles() = role;
      ++added;
      changed = true;
    } else if (!proto_equals::Equals(*stored, role)) {
      *stored = role;
      changed = true;
    }
  }
  if (!changed) return {};
  // Overwritten roles keep their id and so their place; only the added ones at the tail need
  // moving.
  PlaceAppended(*table.mutable_roles(), added, RoleKey);
  table.set_initialized(true);
  return {true, {}};
}

Outcome ApplyRemoveRoles(MeshWebUsers& table, const google::protobuf::RepeatedField<std::uint32_t>& role_ids) {
  bool changed = false;
  auto* roles = table.mutable_roles();
  for (const std::uint32_t id : role_ids) {
    for (int i = 0; i < roles->size(); ++i) {
      if (roles->Get(i).role_id() != id) continue;
      roles->erase(roles->begin() + i);
      changed = true;
      break;
    }
  }
  // No user keeps the removed ids, so a role made later under one of them
  // grants nothing it was not given.
  const std::set<std::uint32_t> removed(role_ids.begin(), role_ids.end());
  Outcome outcome;
  for (WebUser& user : *table.mutable_users()) {
    bool edited = false;
    auto* held = user.mutable_role_ids();
    // remove_if only shifts the kept ids forward, in their order; Truncate then cuts the rest.
    // Roles 2, 4, 6 without 4 become 2, 6.
    const auto kept = std::remove_if(held->begin(), held->end(), [&](std::uint32_t id) { return removed.contains(id); });
    if (kept != held->end()) {
      held->Truncate(static_cast<int>(kept - held->begin()));
      edited = true;
    }
    if (user.forced_role_id() != 0 && removed.contains(user.forced_role_id())) {
      user.set_forced_role_id(0);
      edited = true;
    }
    if (user.default_role_id() != 0 && removed.contains(user.default_role_id())) {
      user.set_default_role_id(0);
      edited = true;
    }
    if (edited) outcome.edited_users.push_back(user.user_id());
  }
  // Users are cleaned even of ids no role had, so the table can change without any role being
  // erased. Nobody's sign-ins are ended here.
  outcome.changed = changed || !outcome.edited_users.empty();
  return outcome;
}

}  // namespace web_user_directory
