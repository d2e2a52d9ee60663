#pragma once

// The apply rules of every change to the mesh-wide table of browser-panel
// users and roles (MeshWebUsers): one pure function per kind of change, each
// editing the table in place and saying whether it changed and whose sign-ins
// end. Every core of a mesh runs them on the same entries in log order; a
// single engine runs them on a table built from its own users file. A change
// that no longer fits the table changes nothing, the same way everywhere.
// No state, no locks: the caller holds whatever guards the table.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_state.pb.h"

namespace web_user_directory {

struct Outcome {
  bool changed = false;
  // Users whose sign-ins end because of the change.
  std::vector<std::string> revoked_users;
  // Users a change of roles edited too (a removal takes the roles off them).
  std::vector<std::string> edited_users;
};

// What keeps a new or changed user or role out of the table, or an empty
// text: every text and list of texts within the limits of an API request
// (RequestCheck), for a user or role arriving by any path (the API, the mesh's
// create and roles entries, the administration application). Named by the user
// or role it is found in. A stored users file is read whole: what it holds is
// judged only when a change would write it anew.
std::string Problem(const audio_worker::WebUser& user);
std::string Problem(const audio_worker::WebRole& role);
// A change to a user judged as the user it leaves: its roles and profiles
// against the same limits, named by the user.
std::string Problem(const audio_worker::WebUserUpdate& change);

// Why a user cannot hold the roles of a change, or an empty text: each id of
// role_ids, and the forced and the default role unless 0 (none), names a role
// that exists (ids start at 1). Judges every path a user's roles arrive by:
// the API's update, the mesh's update entry against the mesh's table, and
// the users file as read (where it is reported, not refused). Named by the
// user and the id.
std::string RolesProblem(const audio_worker::WebUserUpdate& change,
                         const std::function<bool(std::uint32_t)>& role_exists);
// The same against the roles of the table.
std::string RolesProblem(const audio_worker::MeshWebUsers& table, const audio_worker::WebUserUpdate& change);

// The first user with that id, or null.
const audio_worker::WebUser* Find(const audio_worker::MeshWebUsers& table, std::string_view user_id);

// Whether a user's sign-in generation `next` comes after `seen`. The
// generation is counted in 32 bits and goes on from its largest value to 0,
// so it is compared as a serial number: `next` is newer when it lies less
// than half the range ahead.
bool GenerationIsNewer(std::uint32_t next, std::uint32_t seen);

// Taken only while the table is not initialized. A seed is a core's own users
// file, which keeps whatever an older engine stored, so it is taken whole.
Outcome ApplySeed(audio_worker::MeshWebUsers& table,
                  const google::protobuf::RepeatedPtrField<audio_worker::WebUser>& users,
                  const google::protobuf::RepeatedPtrField<audio_worker::WebRole>& roles);
// The first create of an id wins; a user with a Problem is not created.
Outcome ApplyCreate(audio_worker::MeshWebUsers& table, const audio_worker::WebUser& user);
// Only against the generation and the code or hash it was made from.
Outcome ApplySetPassword(audio_worker::MeshWebUsers& table, const audio_worker::WebUserSetPassword& change);
// A change with a Problem or a RolesProblem changes nothing.
Outcome ApplyUpdate(audio_worker::MeshWebUsers& table, const audio_worker::WebUserUpdate& change);
Outcome ApplyReset(audio_worker::MeshWebUsers& table, std::string_view user_id, std::string_view reset_token);
Outcome ApplyDelete(audio_worker::MeshWebUsers& table, std::string_view user_id);
// A list holding a role with a Problem changes nothing.
Outcome ApplySetRoles(audio_worker::MeshWebUsers& table,
                      const google::protobuf::RepeatedPtrField<audio_worker::WebRole>& roles);
// Also takes the removed ids off every user's roles, forced and default role.
Outcome ApplyRemoveRoles(audio_worker::MeshWebUsers& table,
                         const google::protobuf::RepeatedField<std::uint32_t>& role_ids);

}  // namespace web_user_directory
