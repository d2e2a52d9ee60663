// The operations of the replicated state that carry the browser panel's
// users, credentials and sessions and the routing of browser clients among
// the cores. They run inside MeshStateStore::ApplyEntry, under its lock; each
// refusal is silent (but an older client routing's) and never stops the rest
// of its entry.

#include <algorithm>
#include <string>

#include "mesh/raft/MeshStateStore.h"
#include "config/delta/ProtoEquals.h"
#include "logging/Log.h"
#include "mesh/web_user_directory.h"
#include "mesh_state.pb.h"

using audio_worker::MeshEntry;
using proto_equals::DeterministicBytes;

// The number comes first and holds no colon, so the key stays unambiguous even for a user id with
// colons in it: core 2 and user "a:b" give "2:a:b".
std::string MeshStateStore::CoreRevocationKey(std::int32_t core_id, const std::string& user_id) {
  return std::to_string(core_id) + ":" + user_id;
}

// Works in two passes over the operation: the first notes whom the entry names, the second hands
// the edit to web_user_directory and returns whether the table changed. The names are noted even
// when the directory then refuses the edit.
bool MeshStateStore::ApplyWebUsers(const MeshEntry& entry) {
  // The table is present after any user operation, even one that changes nothing.
  audio_worker::MeshWebUsers& table = *state_->mutable_web_users();
  // Whom the entry names, whether or not it changes them; a seed may change all.
  MeshStateChanges& named = entry_changes_.emplace();
  // A seed has no case in the switch below, as this flag stands in for a list of names.
  named.everything = entry.op_case() == MeshEntry::kWebUsersSeed;
  switch (entry.op_case()) {
    case MeshEntry::kWebUserSetPassword:
      named.web_users.insert(entry.web_user_set_password().user_id());
      break;
    case MeshEntry::kWebUserCreate:
      named.web_users.insert(entry.web_user_create().user().user_id());
      break;
    case MeshEntry::kWebUserReset:
      named.web_users.insert(entry.web_user_reset().user_id());
      break;
    case MeshEntry::kWebUserDelete:
      named.web_users.insert(entry.web_user_delete().user_id());
      break;
    case MeshEntry::kWebUserUpdate:
      named.web_users.insert(entry.web_user_update().user_id());
      break;
    case MeshEntry::kWebRolesSet:
      for (const audio_worker::WebRole& role : entry.web_roles_set().roles()) named.web_roles.insert(role.role_id());
      break;
    case MeshEntry::kWebRolesRemove:
      named.web_roles.insert(entry.web_roles_remove().role_ids().begin(), entry.web_roles_remove().role_ids().end());
      break;
    default:
      break;
  }
  switch (entry.op_case()) {
    case MeshEntry::kWebUsersSeed:
      return web_user_directory::ApplySeed(table, entry.web_users_seed().users(), entry.web_users_seed().roles())
          .changed;
    case MeshEntry::kWebUserSetPassword:
      return web_user_directory::ApplySetPassword(table, entry.web_user_set_password()).changed;
    case MeshEntry::kWebUserCreate:
      return web_user_directory::ApplyCreate(table, entry.web_user_create().user()).changed;
    case MeshEntry::kWebUserReset:
      return web_user_directory::ApplyReset(table, entry.web_user_reset().user_id(),
                                            entry.web_user_reset().reset_token())
          .changed;
    case MeshEntry::kWebUserDelete:
      return web_user_directory::ApplyDelete(table, entry.web_user_delete().user_id()).changed;
    case MeshEntry::kWebUserUpdate:
      return web_user_directory::ApplyUpdate(table, entry.web_user_update()).changed;
    case MeshEntry::kWebRolesSet:
      return web_user_directory::ApplySetRoles(table, entry.web_roles_set().roles()).changed;
    case MeshEntry::kWebRolesRemove: {
      // The users it takes the roles off are named too.
      const web_user_directory::Outcome outcome =
          web_user_directory::ApplyRemoveRoles(table, entry.web_roles_remove().role_ids());
      // Only the outcome tells which users lost a role, so these names can't be gathered in the
      // first switch.
      named.web_users.insert(outcome.edited_users.begin(), outcome.edited_users.end());
      return outcome.changed;
    }
    default:
      return false;
  }
}

// An older revision is refused, while an equal one with other content still replaces the table:
// with 7 stored, 6 is dropped and a different 7 is taken. Returns true only when the stored table
// changed.
bool MeshStateStore::ApplyClientRouting(const audio_worker::SetClientRouting& op) {
  audio_worker::ClientRouting& current = *state_->mutable_client_routing();
  const audio_worker::ClientRouting& routing = op.routing();
  if (routing.revision() < current.revision()) {
    // A replay of old entries passes here too and stays quiet.
    if (!replaying_) LOG(WARNING) << "MeshStateStore: ignored client routing revision " << routing.revision()
                 << ", older than the current " << current.revision();
    return false;
  }
  if (DeterministicBytes(routing) == DeterministicBytes(current)) return false;
  current = routing;
  return true;
}

// Merges key by key, the latest change winning, and skips a refused credential without stopping
// the others.
bool MeshStateStore::ApplyPanelCredentials(const audio_worker::SetPanelCredentials& op) {
  auto& stored = *state_->mutable_panel_credentials();
  bool changed = false;
  for (const auto& [key, credential] : op.credentials()) {
    // Times are compared as the signed milliseconds they are: a negative one
    // (before 1970) is no time at all and is never stored, where an unsigned
    // reading would make it the latest credential for good.
    if (key.empty() || credential.changed_at_ms() < 1) continue;
    // A tie keeps the stored credential: with 2000 stored, another 2000 is skipped and 2001
    // replaces it.
    if (const auto found = stored.find(key); found != stored.end() &&
                                             found->second.changed_at_ms() >= credential.changed_at_ms())
      continue;
    stored[key] = credential;
    changed = true;
  }
  return changed;
}

// The order of steps matters: removals are recorded first, so that the upserts of the same
// operation are checked against them, then sessions are dropped, and old removal marks are pruned
// last. Time comes from the operation and not from a local clock, so the same entry has the same
// result wherever it is applied.
bool MeshStateStore::ApplyPanelSessions(const audio_worker::SetPanelSessions& op) {
  const std::uint64_t now = op.now();
  auto& sessions = *state_->mutable_panel_sessions();
  auto& tombstones = *state_->mutable_panel_session_tombstones();
  auto& revocations = *state_->mutable_panel_user_revocations();
  auto& core_revocations = *state_->mutable_panel_user_core_revocations();
  // Any removal counts as a change, even of a key or user that has no session here, since its mark
  // is written anyway.
  bool changed = !op.removed().empty() || !op.removed_users().empty();

  // A tombstone holds the time until which it blocks its key, whereas a revocation below holds the
  // time it was made.
  for (const std::string& key : op.removed()) tombstones[key] = now + kSessionMemorySeconds;
  for (const std::string& user : op.removed_users()) {
    // Core 0 stands for the whole mesh. A revocation for another core is only recorded under that
    // core's key and ends no session in this method.
    auto& at = op.core_id() == 0 ? revocations[user] : core_revocations[CoreRevocationKey(op.core_id(), user)];
    // A late operation with an earlier time can't move a revocation back.
    at = std::max(at, now);
  }
  const auto revoked = [&](const audio_worker::PanelSession& session) {
    const auto found = revocations.find(session.user_id());
    // A session created in the very second of the revocation is revoked too: a mark at 1000 covers
    // 1000 but not 1001.
    return found != revocations.end() && session.created_at() <= found->second;
  };

  for (const auto& [key, session] : op.upserts()) {
    if (key.empty() || session.user_id().empty()) continue;
    if (tombstones.contains(key) || revoked(session)) continue;
    audio_worker::PanelSession copy = session;
    if (const auto found = sessions.find(key); found != sessions.end()) {
      // Activity never goes back: with 500 stored and 450 arriving, 500 stays, while the other
      // fields come from the arriving session.
      copy.set_last_active_at(std::max(found->second.last_active_at(), session.last_active_at()));
      if (DeterministicBytes(copy) == DeterministicBytes(found->second)) continue;
    }
    sessions[key] = std::move(copy);
    changed = true;
  }

  // The tombstones only kept these keys from being upserted; a session stored earlier is dropped
  // here.
  for (const std::string& key : op.removed()) sessions.erase(key);
  const auto removed_user = [&](const std::string& user) {
    return std::find(op.removed_users().begin(), op.removed_users().end(), user) != op.removed_users().end();
  };
  for (auto it = sessions.begin(); it != sessions.end();) {
    const audio_worker::PanelSession& session = it->second;
    // Without a time (0) nothing expires. The limits themselves are still valid: created at 1000
    // with 3600 hard seconds, a session lives through 4600 and expires at 4601.
    const bool expired = now != 0 && (now > session.created_at() + session.hard_seconds() ||
                                      now > session.last_active_at() + session.idle_seconds());
    // A mesh-wide removal drops the user's sessions whatever their creation time, even one
    // upserted just above with a time later than the mark.
    if (expired || (op.core_id() == 0 && removed_user(session.user_id())) || revoked(session)) {
      it = sessions.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // Erases the marks the test finds too old and reports each as a change, as the replicated state
  // lost an entry.
  const auto prune = [&](auto& map, auto too_old) {
    for (auto it = map.begin(); it != map.end();) {
      if (too_old(it->second)) {
        it = map.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  };
  // Pruning comes after the upserts, so a mark that runs out now has still refused this
  // operation's sessions.
  prune(tombstones, [&](std::uint64_t until) { return until < now; });
  prune(revocations, [&](std::uint64_t at) { return at + kSessionMemorySeconds < now; });
  prune(core_revocations, [&](std::uint64_t at) { return at + kSessionMemorySeconds < now; });
  return changed;
}
