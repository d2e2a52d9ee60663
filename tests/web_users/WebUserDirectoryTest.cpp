// The change rules of the users table (web_user_directory): seeds, creations,
// password changes against their expected state, updates, resets, deletions
// and role changes, with the order of users and roles they leave.

#include <gtest/gtest.h>

#include "mesh/web_user_directory.h"

namespace web_user_directory_test {

using audio_worker::MeshWebUsers;
using audio_worker::WebRole;
using audio_worker::WebUser;
namespace wud = web_user_directory;

// auth_source stays at its default, which counts as local: the update test below brings a
// directory user back to local with a message that leaves it unset.
WebUser Local(const std::string& id, const std::string& hash) {
  WebUser user;
  user.set_user_id(id);
  user.set_password_hash(hash);
  return user;
}

WebUser InReset(const std::string& id, const std::string& code) {
  WebUser user;
  user.set_user_id(id);
  user.set_password_is_reset(true);
  user.set_reset_token(code);
  return user;
}

WebRole Role(std::uint32_t id, const std::string& name = "") {
  WebRole role;
  role.set_role_id(id);
  role.set_name(name);
  return role;
}

// Keeps the stored order, so comparing the result checks the sorting as well as who is in the
// table.
std::vector<std::string> Ids(const MeshWebUsers& table) {
  std::vector<std::string> ids;
  for (const auto& user : table.users()) ids.push_back(user.user_id());
  return ids;
}

std::vector<std::uint32_t> RoleIds(const MeshWebUsers& table) {
  std::vector<std::uint32_t> ids;
  for (const auto& role : table.roles()) ids.push_back(role.role_id());
  return ids;
}

TEST(WebUserDirectoryTest, SeedIsTakenOnceKeepingTheFirstOfAnIdAndOnlyTheCredentialEachStateNeeds) {
  google::protobuf::RepeatedPtrField<WebUser> users;
  *users.Add() = Local("zed", "hash-z");
  users.Add()->set_user_id("");
  // This entry mixes two states: it waits for a first password but still carries a hash and a last
  // login. The seed must keep the code and drop the other two. As the first "amy" it also wins
  // over the later one, whose hash must not show up.
  WebUser first = InReset("amy", "CODE22");
  first.set_password_hash("left over");
  first.set_last_login(99);
  *users.Add() = first;
  *users.Add() = Local("amy", "second");
  // A directory user's password is checked elsewhere, so the hash, the code and the permission for
  // an empty password set here must all be gone after the seed.
  WebUser external = Local("Dir", "hash-d");
  external.set_auth_source(audio_worker::WEB_USER_AUTH_SOURCE_DIRECTORY);
  external.set_reset_token("X");
  external.set_allow_empty_password(true);
  *users.Add() = external;
  // Role 0 is left out of the table. The two entries with id 9 both stay, unlike users, where a
  // second entry with the same id is dropped.
  google::protobuf::RepeatedPtrField<WebRole> roles;
  *roles.Add() = Role(10);
  *roles.Add() = Role(0);
  *roles.Add() = Role(9, "a");
  *roles.Add() = Role(9, "b");

  MeshWebUsers table;
  EXPECT_TRUE(wud::ApplySeed(table, users, roles).changed);
  EXPECT_TRUE(table.initialized());
  // Upper-case initials sort first; role 10 after role 9; both 9s kept.
  EXPECT_EQ(Ids(table), (std::vector<std::string>{"Dir", "amy", "zed"}));
  EXPECT_EQ(RoleIds(table), (std::vector<std::uint32_t>{9, 9, 10}));
  const WebUser* amy = wud::Find(table, "amy");
  ASSERT_NE(amy, nullptr);
  EXPECT_EQ(amy->reset_token(), "CODE22");
  EXPECT_EQ(amy->password_hash(), "");
  EXPECT_EQ(amy->last_login(), 0);
  const WebUser* dir = wud::Find(table, "Dir");
  EXPECT_EQ(dir->password_hash(), "");
  EXPECT_EQ(dir->reset_token(), "");
  EXPECT_FALSE(dir->allow_empty_password());
  EXPECT_EQ(wud::Find(table, "zed")->reset_token(), "");

  EXPECT_FALSE(wud::ApplySeed(table, {}, {}).changed);
  // A create marks a fresh table as initialized too, so a seed that arrives later is ignored and
  // can't add to or replace what was created. A second create with the same id is refused as well,
  // and the first code stays.
  MeshWebUsers created;
  EXPECT_TRUE(wud::ApplyCreate(created, InReset("x", "AAAAAA")).changed);
  EXPECT_TRUE(created.initialized());
  EXPECT_FALSE(wud::ApplySeed(created, users, roles).changed);
  EXPECT_FALSE(wud::ApplyCreate(created, InReset("x", "BBBBBB")).changed);
  EXPECT_FALSE(wud::ApplyCreate(created, InReset("", "BBBBBB")).changed);
  EXPECT_EQ(wud::Find(created, "x")->reset_token(), "AAAAAA");
}

TEST(WebUserDirectoryTest, PasswordChangesApplyOnlyToTheStateTheyWereMadeFrom) {
  MeshWebUsers table;
  wud::ApplyCreate(table, Local("done", "old-hash"));
  wud::ApplyCreate(table, InReset("fresh", "CODE22"));
  // Builds a change together with the state it was made from: generation, reset code and old hash.
  // ApplySetPassword compares these with the stored user before it writes the new hash.
  const auto change = [](const std::string& id, std::uint32_t generation, const std::string& code,
                         const std::string& hash) {
    audio_worker::WebUserSetPassword set;
    set.set_user_id(id);
    set.set_password_hash("new-" + id);
    set.set_expected_generation(generation);
    set.set_expected_reset_token(code);
    set.set_expected_password_hash(hash);
    return set;
  };
  // Each of the four refusals has its own reason: a wrong code, a code and no matching hash for a
  // user not in reset, generation 1 where 0 is stored, and an unknown user.
  EXPECT_FALSE(wud::ApplySetPassword(table, change("fresh", 0, "CODE23", "")).changed);
  EXPECT_FALSE(wud::ApplySetPassword(table, change("done", 0, "CODE22", "")).changed);
  EXPECT_FALSE(wud::ApplySetPassword(table, change("done", 1, "", "old-hash")).changed);
  EXPECT_FALSE(wud::ApplySetPassword(table, change("nobody", 0, "", "")).changed);
  const auto first = wud::ApplySetPassword(table, change("done", 0, "", "old-hash"));
  EXPECT_TRUE(first.changed);
  // A password change revokes nobody and leaves the generation alone; the reset further down does
  // both, raising it from 0 to 1.
  EXPECT_TRUE(first.revoked_users.empty());
  // The second of two changes from the same hash finds another hash.
  EXPECT_FALSE(wud::ApplySetPassword(table, change("done", 0, "", "old-hash")).changed);
  EXPECT_TRUE(wud::ApplySetPassword(table, change("fresh", 0, "CODE22", "")).changed);
  EXPECT_FALSE(wud::Find(table, "fresh")->password_is_reset());
  EXPECT_EQ(wud::Find(table, "fresh")->reset_token(), "");
  EXPECT_EQ(wud::Find(table, "fresh")->auth_generation(), 0u);

  // A reset raises the generation by one: a change prepared before it is dropped.
  EXPECT_FALSE(wud::ApplyReset(table, "done", "").changed);
  const auto reset = wud::ApplyReset(table, "done", "NEW222");
  EXPECT_TRUE(reset.changed);
  EXPECT_EQ(reset.revoked_users, std::vector<std::string>{"done"});
  EXPECT_EQ(wud::Find(table, "done")->auth_generation(), 1u);
  EXPECT_EQ(wud::Find(table, "done")->password_hash(), "");
  // The code is right, but the change was made from generation 0 and the reset left 1, so it is
  // dropped. The next line differs in the generation alone and passes.
  EXPECT_FALSE(wud::ApplySetPassword(table, change("done", 0, "NEW222", "")).changed);
  EXPECT_TRUE(wud::ApplySetPassword(table, change("done", 1, "NEW222", "")).changed);
}

TEST(WebUserDirectoryTest, UpdatesChangeOnlyWhatDiffersAndSourceChangesResetTheUser) {
  // Role 1 has to be in the table before the updates below name it, as ApplyUpdate changes nothing
  // when a role is unknown.
  MeshWebUsers table;
  *table.add_roles() = Role(1);
  WebUser user = Local("u", "hash");
  user.add_role_ids(1);
  user.set_allow_empty_password(true);
  user.mutable_audio_profile()->set_bitrate_kbps(32);
  wud::ApplyCreate(table, user);
  audio_worker::WebUserUpdate same;
  same.set_user_id("u");
  same.add_role_ids(1);
  same.set_allow_empty_password(true);
  same.mutable_audio_profile()->set_bitrate_kbps(32);
  EXPECT_FALSE(wud::ApplyUpdate(table, same).changed);

  // An update carries the user's whole editable state, so a field left out is cleared rather than
  // kept. The password hash isn't part of the update and stays.
  audio_worker::WebUserUpdate no_profile = same;
  no_profile.clear_audio_profile();
  EXPECT_TRUE(wud::ApplyUpdate(table, no_profile).changed);
  EXPECT_FALSE(wud::Find(table, "u")->has_audio_profile());
  EXPECT_EQ(wud::Find(table, "u")->password_hash(), "hash");

  // The update still asks for an allowed empty password, copied from the first message, but the
  // move to the directory overrides it. The move also drops the local credentials and raises the
  // generation from 0 to 1.
  audio_worker::WebUserUpdate to_directory = no_profile;
  to_directory.set_auth_source(audio_worker::WEB_USER_AUTH_SOURCE_DIRECTORY);
  const auto moved = wud::ApplyUpdate(table, to_directory);
  EXPECT_TRUE(moved.changed);
  EXPECT_EQ(moved.revoked_users, std::vector<std::string>{"u"});
  const WebUser* now = wud::Find(table, "u");
  EXPECT_EQ(now->password_hash(), "");
  EXPECT_EQ(now->reset_token(), "");
  EXPECT_FALSE(now->allow_empty_password());
  EXPECT_FALSE(now->password_is_reset());
  EXPECT_EQ(now->auth_generation(), 1u);

  // Back to local only with a reset code.
  audio_worker::WebUserUpdate to_local = no_profile;
  EXPECT_FALSE(wud::ApplyUpdate(table, to_local).changed);
  to_local.set_reset_token("BACK22");
  EXPECT_TRUE(wud::ApplyUpdate(table, to_local).changed);
  EXPECT_TRUE(wud::Find(table, "u")->password_is_reset());
  EXPECT_EQ(wud::Find(table, "u")->reset_token(), "BACK22");
  EXPECT_EQ(wud::Find(table, "u")->auth_generation(), 2u);
  audio_worker::WebUserUpdate nobody;
  nobody.set_user_id("nobody");
  EXPECT_FALSE(wud::ApplyUpdate(table, nobody).changed);

  // A password-less account no longer allowed an empty password: its
  // generation is raised, so every core ends its sign-ins; allowed again, it
  // is not.
  WebUser open = Local("open", "");
  open.set_allow_empty_password(true);
  wud::ApplyCreate(table, open);
  audio_worker::WebUserUpdate closing;
  closing.set_user_id("open");
  closing.set_allow_empty_password(true);
  EXPECT_FALSE(wud::ApplyUpdate(table, closing).changed);
  closing.set_allow_empty_password(false);
  // The change from allowed to not allowed is what revokes: the generation goes from 0 to 1 and
  // "open" is listed, since this user has no password to fall back on.
  const auto closed = wud::ApplyUpdate(table, closing);
  EXPECT_TRUE(closed.changed);
  EXPECT_EQ(closed.revoked_users, std::vector<std::string>{"open"});
  EXPECT_EQ(wud::Find(table, "open")->auth_generation(), 1u);
  EXPECT_FALSE(wud::Find(table, "open")->allow_empty_password());
  closing.set_allow_empty_password(true);
  EXPECT_TRUE(wud::ApplyUpdate(table, closing).revoked_users.empty());
  // An account waiting for its first password keeps its code and generation.
  const std::uint32_t generation = wud::Find(table, "u")->auth_generation();
  audio_worker::WebUserUpdate with_code = to_local;
  with_code.set_allow_empty_password(true);
  // Allowed first, so that the next update makes the same change from allowed to not allowed that
  // revoked "open". This user is in reset and keeps its generation.
  wud::ApplyUpdate(table, with_code);
  with_code.set_allow_empty_password(false);
  EXPECT_TRUE(wud::ApplyUpdate(table, with_code).revoked_users.empty());
  EXPECT_EQ(wud::Find(table, "u")->auth_generation(), generation);

  // An update arriving by the mesh is judged as the API judges it: a codec the
  // schema does not know changes nothing.
  audio_worker::WebUserUpdate unknown_codec = to_local;
  unknown_codec.mutable_audio_profile()->set_codec(static_cast<audio_worker::PanelAudioCodec>(99));
  // Problem gives the text, and ApplyUpdate refuses the same update on its own, without the caller
  // having to ask Problem first.
  EXPECT_EQ(wud::Problem(unknown_codec), "user 'u': audio_profile.codec 99 is not a known PanelAudioCodec value");
  EXPECT_FALSE(wud::ApplyUpdate(table, unknown_codec).changed);
  EXPECT_FALSE(wud::Find(table, "u")->has_audio_profile());

  // And so are its roles: each names a role of the table the entry meets.
  struct Case {
    std::vector<std::uint32_t> roles;
    std::uint32_t forced;
    std::uint32_t preferred;
    const char* problem;
  };
  // Role id 0 is refused inside role_ids but accepted as the forced or default role, where it
  // stands for none. In each refused row one field is at fault, so the text must name that field.
  const std::vector<Case> cases{
      {{1, 0}, 0, 0, "user 'u': role_ids holds 0, which is no role id (role ids start at 1)"},
      {{99}, 0, 0, "user 'u': role_ids names role 99, and no role has that id"},
      {{1}, 99, 0, "user 'u': forced_role_id names role 99, and no role has that id"},
      {{1}, 0, 99, "user 'u': default_role_id names role 99, and no role has that id"},
      {{1}, 1, 1, ""},
  };
  for (const Case& c : cases) {
    audio_worker::WebUserUpdate roles = to_local;
    roles.clear_role_ids();
    for (const std::uint32_t id : c.roles) roles.add_role_ids(id);
    roles.set_forced_role_id(c.forced);
    roles.set_default_role_id(c.preferred);
    SCOPED_TRACE(roles.ShortDebugString());
    EXPECT_EQ(wud::RolesProblem(table, roles), c.problem);
    // An update is applied exactly when RolesProblem finds nothing. The last row passes and does
    // change the user, because the forced and default roles go from 0 to 1.
    EXPECT_EQ(wud::ApplyUpdate(table, roles).changed, std::string(c.problem).empty());
  }
  EXPECT_EQ(wud::Find(table, "u")->forced_role_id(), 1u);
}

TEST(WebUserDirectoryTest, DeletionAndRoleChangesKeepTheOrderAndIgnoreWhatIsNotThere) {
  MeshWebUsers table;
  for (const char* id : {"c", "a", "b"}) wud::ApplyCreate(table, Local(id, "h"));
  EXPECT_FALSE(wud::ApplyDelete(table, "zz").changed);
  EXPECT_EQ(wud::ApplyDelete(table, "b").revoked_users, std::vector<std::string>{"b"});
  EXPECT_EQ(Ids(table), (std::vector<std::string>{"a", "c"}));

  google::protobuf::RepeatedPtrField<WebRole> roles;
  *roles.Add() = Role(10, "ten");
  *roles.Add() = Role(2, "two");
  *roles.Add() = Role(0, "none");
  MeshWebUsers fresh;
  EXPECT_TRUE(wud::ApplySetRoles(fresh, roles).changed);
  EXPECT_TRUE(fresh.initialized());
  EXPECT_EQ(RoleIds(fresh), (std::vector<std::uint32_t>{2, 10}));
  // The list still holds role 0 and is unsorted, yet it counts as unchanged: it is compared after
  // dropping 0 and sorting, not as it was sent.
  EXPECT_FALSE(wud::ApplySetRoles(fresh, roles).changed);
  roles.Mutable(0)->set_name("TEN");
  EXPECT_TRUE(wud::ApplySetRoles(fresh, roles).changed);
  EXPECT_EQ(fresh.roles(1).name(), "TEN");

  google::protobuf::RepeatedField<std::uint32_t> remove;
  remove.Add(7);
  EXPECT_FALSE(wud::ApplyRemoveRoles(fresh, remove).changed);
  remove.Add(2);
  EXPECT_TRUE(wud::ApplyRemoveRoles(fresh, remove).changed);
  EXPECT_EQ(RoleIds(fresh), std::vector<std::uint32_t>{10});

  // The users holding a removed role lose it, as a role, forced or default role.
  WebUser holder = Local("h", "x");
  // Role 10 is listed twice so that the removal has to take both. Role 3 isn't in the table: a
  // create accepts it, where an update would refuse it, and it must survive the removal of 10.
  for (const std::uint32_t id : {10u, 3u, 10u}) holder.add_role_ids(id);
  holder.set_forced_role_id(10);
  holder.set_default_role_id(10);
  wud::ApplyCreate(fresh, holder);
  WebUser other = Local("o", "x");
  other.add_role_ids(3);
  other.set_default_role_id(3);
  wud::ApplyCreate(fresh, other);
  google::protobuf::RepeatedField<std::uint32_t> ten;
  ten.Add(10);
  // edited_users names the users whose roles changed. "o" holds role 3 alone and is neither listed
  // nor altered.
  EXPECT_EQ(wud::ApplyRemoveRoles(fresh, ten).edited_users, std::vector<std::string>{"h"});
  EXPECT_EQ(RoleIds(fresh), std::vector<std::uint32_t>{});
  const WebUser& left = *wud::Find(fresh, "h");
  EXPECT_EQ(std::vector<std::uint32_t>(left.role_ids().begin(), left.role_ids().end()), std::vector<std::uint32_t>{3});
  EXPECT_EQ(left.forced_role_id(), 0u);
  EXPECT_EQ(left.default_role_id(), 0u);
  EXPECT_EQ(wud::Find(fresh, "o")->default_role_id(), 3u);
  // A role no longer there is still taken off a user holding it.
  google::protobuf::RepeatedField<std::uint32_t> three;
  three.Add(3);
  // The table has no roles left, so the change comes from the users alone: "h" and "o" still held
  // 3. The second call finds nothing to take off.
  EXPECT_TRUE(wud::ApplyRemoveRoles(fresh, three).changed);
  EXPECT_EQ(wud::Find(fresh, "o")->role_ids_size(), 0);
  EXPECT_FALSE(wud::ApplyRemoveRoles(fresh, three).changed);
}

// A user or role whose texts an API request could not carry is kept out by a
// create or a list of roles; a seed (a core's own users file) is taken whole.
TEST(WebUserDirectoryTest, TextsOverTheApisLimitsKeepANewUserOrRoleOut) {
  WebUser longName = Local("long", "h");
  longName.set_display_name(std::string(257, 'd'));
  WebUser fits = Local("fits", "h");
  fits.set_display_name(std::string(256, 'd'));
  google::protobuf::RepeatedPtrField<WebRole> roles;
  *roles.Add() = Role(1, "one");
  *roles.Add() = Role(2, std::string(300 * 1024, 'n'));
  google::protobuf::RepeatedPtrField<WebUser> users;
  *users.Add() = longName;
  *users.Add() = fits;

  MeshWebUsers seeded;
  EXPECT_TRUE(wud::ApplySeed(seeded, users, roles).changed);
  EXPECT_EQ(Ids(seeded), (std::vector<std::string>{"fits", "long"}));
  EXPECT_EQ(RoleIds(seeded), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(seeded.roles(1).name().size(), 300u * 1024);
  EXPECT_EQ(wud::Problem(roles.Get(1)), "role 2: name is 307200 bytes long, over the limit of 256 bytes");
  EXPECT_EQ(wud::Problem(longName), "user 'long': display_name is 257 bytes long, over the limit of 256 bytes");
  EXPECT_EQ(wud::Problem(fits), "");

  MeshWebUsers table;
  EXPECT_FALSE(wud::ApplyCreate(table, longName).changed);
  EXPECT_TRUE(wud::ApplyCreate(table, fits).changed);
  // The list is taken whole or not at all: role 1 is within the limits, but the 307200-byte name
  // of role 2 keeps both out. With that name shortened, the same list goes in.
  EXPECT_FALSE(wud::ApplySetRoles(table, roles).changed);
  EXPECT_EQ(table.roles_size(), 0);
  roles.Mutable(1)->set_name("two");
  EXPECT_TRUE(wud::ApplySetRoles(table, roles).changed);
  EXPECT_EQ(RoleIds(table), (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace web_user_directory_test
