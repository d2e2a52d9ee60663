// The users file "web_users.json": what a load takes from each form of file,
// what a save writes (owner-only, optional keys only when set) and a round
// trip; a damaged file is replaced by its last good generation, or, with none,
// kept beside itself as found; a change that cannot be saved is taken back.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "events/SystemEventManager.h"
#include "web_users/WebUserService.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"
#include "web_users/WebUserTestSupport.h"

namespace web_user_store_test {

using orvex::testing::MakeTestWebUsers;
using orvex::testing::WebUserIds;
using orvex::testing::TempFolder;
using nlohmann::json;

// Binary mode keeps the bytes on disk equal to the text given, so later comparisons with
// ReadWholeFile can be exact. The stream is a temporary, closed at the end of the statement, so
// the text is on disk before a service opens the path.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Ids come in the order the service answers them and are compared as a vector, so a test on them
// checks the order of the roles too.
std::vector<std::uint32_t> RoleIds(WebUserService& service) {
  audio_worker::GetWebRolesResponse roles;
  service.GetRoles(nullptr, nullptr, &roles);
  std::vector<std::uint32_t> ids;
  for (const auto& role : roles.roles()) ids.push_back(role.role_id());
  return ids;
}

// An unknown id adds a non-fatal failure and answers a default message, so the caller's later
// expectations still run, against empty fields.
audio_worker::WebUser UserOf(WebUserService& service, const std::string& id) {
  audio_worker::GetWebUsersResponse users;
  service.GetUsers(nullptr, nullptr, &users);
  for (const auto& user : users.users())
    if (user.user_id() == id) return user;
  ADD_FAILURE() << "no user " << id;
  return {};
}

// A directory is listed in no fixed order, so callers check that there is one copy before they use
// copies[0]. The prefix ends in "refused-"; a file replaced by its earlier generation is kept
// under "damaged-" instead.
std::vector<std::string> DamagedCopies(const TempFolder& folder) {
  std::vector<std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    if (entry.path().filename().string().starts_with("web_users.json.refused-")) copies.push_back(entry.path());
  return copies;
}

// A new user is a change that must reach the disk: createUser answers ok = false when the save
// fails, so true here means the store could still write after whatever it loaded.
bool SaveSomething(WebUserService& service) { return service.createUser("saver").ok; }

// Filled by position in the table below. The last field has a default, so a case leaves it out
// when the panel encryption is not its subject.
struct LoadCase {
  const char* name;
  // Null means that no file is written at all, which is the missing file case; an empty text would
  // be a file that does not parse.
  const char* file;
  // A set, so the order of the users is not checked, while the roles below must come in the order
  // listed.
  std::set<std::string> users;
  std::vector<std::uint32_t> roles;
  // The log line the load leaves.
  const char* logged;
  // The file was not read whole, and there is no earlier generation, so it is
  // kept aside as found at start.
  bool kept;
  // When given, each loaded role's panel encryption in order.
  std::vector<int> encryption = {};
};

// The enum values are taken as plain ints so the table can list them as numbers, such as {2, 2,
// 1}.
std::vector<int> RoleEncryptions(WebUserService& service) {
  audio_worker::GetWebRolesResponse roles;
  service.GetRoles(nullptr, nullptr, &roles);
  std::vector<int> settings;
  for (const auto& role : roles.roles()) settings.push_back(role.panel_encryption());
  return settings;
}

TEST(WebUserStoreTest, EachFormOfUsersFileLoadsWhatItHolds) {
  // Two texts of 307200 characters, one in a user and one in a role, each followed by a further
  // record: "c" and role 3 load only if the long text did not end the load. The string is named
  // because its case holds a c_str() pointer into it, which must stay valid through the loop.
  const std::string longTexts = R"({"users": [{"userId": "a"}, {"userId": "b", "displayName": ")" +
                                std::string(300 * 1024, 'd') + R"("}, {"userId": "c"}], "roles": [{"roleId": 1}, )" +
                                R"({"roleId": 2, "name": ")" + std::string(300 * 1024, 'n') + R"("}, {"roleId": 3}]})";
  // Users are read before roles, and a damaged record ends the load while what came before it
  // stays. So damage at user "b" gives {"a"} and no roles, and roles 2, 4294967297, 3 give {"a"}
  // and {2}. The limits are tried on both sides: 4294967295 loads, while 4294967297 is 2^32 + 1
  // and would turn into role 1 if cut to 32 bits. In the same way 18446744073709551615 would turn
  // into -1 as a signed 64-bit time.
  const LoadCase cases[] = {
      {"missing file", nullptr, {}, {}, "No users file found at", false},
      {"not JSON", "{\"users\": [", {}, {}, "Error loading users file: ", true},
      {"users is an object", R"({"users": {"userId": "a"}, "roles": [{"roleId": 1}]})", {}, {},
       "Invalid users file format", true},
      {"no users key", R"({"roles": []})", {}, {}, "Invalid users file format", true},
      {"later duplicate wins, empty id and role 0 dropped",
       R"({"users": [{"userId": "a", "displayName": "first"}, {"userId": ""}, {"userId": "a", "displayName": "second"}],
           "roles": [{"roleId": 0, "name": "none"}, {"roleId": 4}]})",
       {"a"}, {4}, "Loaded 1 user(s) and 1 role(s)", false},
      {"createdAt as a string ends the load at that user",
       R"({"users": [{"userId": "a"}, {"userId": "b", "createdAt": "yesterday"}, {"userId": "c"}],
           "roles": [{"roleId": 1}]})",
       {"a"}, {}, "Error loading users file: \"createdAt\" is not an integer", true},
      // Ids and counts are kept in 32 bits: one outside them is no value the
      // engine wrote, and would otherwise be read as another role.
      {"a role id past 32 bits ends the load at that user",
       R"({"users": [{"userId": "a", "roleIds": [1]}, {"userId": "b", "roleIds": [4294967297]}, {"userId": "c"}],
           "roles": [{"roleId": 1}]})",
       {"a"}, {}, "Error loading users file: \"roleIds\" is not an array of integers from 0 to 4294967295", true},
      {"a forced role of -1 ends the load at that user",
       R"({"users": [{"userId": "a"}, {"userId": "b", "forcedRoleId": -1}], "roles": [{"roleId": 1}]})", {"a"}, {},
       "Error loading users file: \"forcedRoleId\" is not an integer from 0 to 4294967295", true},
      {"a role whose id is past 32 bits ends the load at that role",
       R"({"users": [{"userId": "a"}], "roles": [{"roleId": 2}, {"roleId": 4294967297}, {"roleId": 3}]})", {"a"}, {2},
       "Error loading users file: \"roleId\" is not an integer from 0 to 4294967295", true},
      {"the largest 32-bit ids load", R"({"users": [{"userId": "a", "roleIds": [4294967295], "forcedRoleId": 4294967295,
           "defaultRoleId": 4294967295, "authGeneration": 4294967295}], "roles": [{"roleId": 4294967295}]})",
       {"a"}, {4294967295u}, "Loaded 1 user(s) and 1 role(s)", false},
      {"a creation time past signed 64 bits ends the load at that user",
       R"({"users": [{"userId": "a"}, {"userId": "b", "createdAt": 9223372036854775808}, {"userId": "c"}],
           "roles": [{"roleId": 1}]})",
       {"a"}, {},
       "Error loading users file: \"createdAt\" is not an integer from -9223372036854775808 to 9223372036854775807",
       true},
      {"a password change time past signed 64 bits ends the load at that user",
       R"({"users": [{"userId": "a"}, {"userId": "b", "passwordChangedAtMs": 18446744073709551615}]})", {"a"}, {},
       "Error loading users file: \"passwordChangedAtMs\" is not an integer from -9223372036854775808 to "
       "9223372036854775807",
       true},
      {"the largest signed 64-bit times load",
       R"({"users": [{"userId": "a", "createdAt": 9223372036854775807, "passwordChangedAtMs": 9223372036854775807},
                     {"userId": "b", "createdAt": -9223372036854775808}]})",
       {"a", "b"}, {}, "Loaded 2 user(s) and 0 role(s)", false},
      {"roles of another form", R"({"users": [{"userId": "a"}], "roles": {"roleId": 1}})", {"a"}, {},
       "Error loading users file: \"roles\" is not an array", true},
      {"a user entry that is no object", R"({"users": [{"userId": "a"}, 7]})", {"a"}, {},
       "Error loading users file: a user entry is not an object", true},
      // A text longer than a change may carry now was stored by an engine
      // that took it: the file is read whole, every record after it too.
      {"a role name and a display name longer than a change may carry", longTexts.c_str(), {"a", "b", "c"},
       {1, 2, 3}, "Loaded 3 user(s) and 3 role(s)", false},
      // A setting read as none or off would silently weaken a role: damage
      // ends the load; what a newer engine adds is passed over, and a panel
      // encryption this engine does not know is read as the strictest.
      {"a damaged audio profile ends the load at that user",
       R"({"users": [{"userId": "a"}, {"userId": "b", "audioProfile": {"bitrateKbps": "lots"}}], "roles": []})",
       {"a"}, {}, "Error loading users file: \"audioProfile\" is not an object of its settings", true},
      {"a role's video that is no object ends the load at that role",
       R"({"users": [{"userId": "a"}], "roles": [{"roleId": 1}, {"roleId": 2, "video": 5}]})", {"a"}, {1},
       "Error loading users file: \"video\" is not an object of its settings", true},
      {"a role key that does not parse ends the load at that role",
       R"({"users": [{"userId": "a"}], "roles": [{"roleId": 1}, {"roleId": 2, "keys": [{"keyId": "first"}]}]})",
       {"a"}, {1}, "Error loading users file: \"keys\" is not an object of its settings", true},
      {"a negative panel encryption ends the load at that role",
       R"({"users": [{"userId": "a"}], "roles": [{"roleId": 1}, {"roleId": 2, "panelEncryption": -1}]})", {"a"}, {1},
       "Error loading users file: \"panelEncryption\" is not an integer from 0 to 2", true},
      {"a newer engine's settings load, its panel encryption as required",
       R"({"users": [{"userId": "a",
                      "audioProfile": {"bitrateKbps": 32, "codec": "PANEL_AUDIO_CODEC_LATER", "laterField": 1}}],
           "roles": [{"roleId": 1, "panelEncryption": 2}, {"roleId": 2, "panelEncryption": 3,
                      "video": {"allowCameraShare": true, "laterField": [1]},
                      "keys": [{"keyId": 1, "laterField": "x"}]}, {"roleId": 3, "panelEncryption": 1}]})",
       {"a"}, {1, 2, 3},
       "Role 2 of the users file: panelEncryption 3 is not a setting this engine knows; it is read as required", false,
       {2, 2, 1}},
  };
  // A new folder, log and service for each case, so no copy, log line or user of one case can
  // satisfy the next.
  for (const LoadCase& c : cases) {
    // Puts the case name into every failure message of this pass, since all cases share the same
    // lines.
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = folder.file("web_users.json");
    if (c.file != nullptr) Write(path, c.file);
    // Made before the service, so that lines logged while the file loads are caught.
    orvex::testing::CapturingLogSink log;
    auto service = MakeTestWebUsers(path);
    EXPECT_EQ(WebUserIds(*service), c.users);
    EXPECT_EQ(RoleIds(*service), c.roles);
    EXPECT_TRUE(log.any(c.logged)) << c.logged;
    // An empty list means the case says nothing about encryption, not that no role should have
    // one.
    if (!c.encryption.empty()) EXPECT_EQ(RoleEncryptions(*service), c.encryption);
    // Listed before the first save, so a copy found here was made by the load and not by a later
    // write.
    const auto copies = DamagedCopies(folder);
    // Fatal on a mismatch, because copies[0] is read below when the case expects a copy.
    ASSERT_EQ(copies.size(), c.kept ? 1u : 0u);
    // A file refused in part or whole must not stop the store from saving afterwards.
    ASSERT_TRUE(SaveSomething(*service));
    if (c.kept) {
      // The copy holds the whole damaged text, including the records after the point where the
      // load ended, so nothing is lost when the save above replaces the users file.
      EXPECT_EQ(orvex::testing::ReadWholeFile(copies[0]), c.file);
      EXPECT_TRUE(log.any("it is kept as " + copies[0]));
      // Saves write the file anew; the kept copy stays as found.
      ASSERT_TRUE(service->createUser("second saver").ok);
      // A second save makes no second copy: the file it replaces is one the service wrote itself.
      EXPECT_EQ(DamagedCopies(folder).size(), 1u);
      EXPECT_EQ(orvex::testing::ReadWholeFile(copies[0]), c.file);
    }
  }
}

// Two saves leave two generations: the newest with alice and bob, the one before with alice alone.
// With the newest cut short, the load must fall back to the earlier one, keep the damaged bytes
// aside and raise a condition that names both files.
TEST(WebUserStoreTest, ADamagedFileIsReplacedByItsLastGoodGenerationWithACondition) {
  TempFolder folder;
  const std::string path = folder.file("web_users.json");
  {
    // The block ends the first service before its file is read and damaged, so that it cannot
    // write over the damage.
    auto service = MakeTestWebUsers(path);
    ASSERT_TRUE(service->createUser("alice").ok);
    ASSERT_TRUE(service->createUser("bob").ok);
  }
  const std::string written = orvex::testing::ReadWholeFile(path);
  // Cut in the middle of bob's record: the previous generation holds alice.
  const std::string damaged = written.substr(0, written.find("bob") + 2);
  // The cut leaves "bo" as the last two characters of the file, inside an open JSON string, so the
  // text cannot parse as a whole.
  Write(path, damaged);
  // The event manager is shared by the whole process, so a condition left by another test could
  // pass for the one this load must raise.
  SystemEventManager::Instance().Clear("web_users/users_file");
  auto service = MakeTestWebUsers(path);
  // Bob is lost with the damaged generation. Nothing is salvaged from the cut file, although
  // alice's record in it is still whole.
  EXPECT_EQ(WebUserIds(*service), std::set<std::string>{"alice"});
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    if (entry.path().filename().string().starts_with("web_users.json.damaged-")) kept.push_back(entry.path());
  // Exactly one copy, checked fatally because kept[0] is used for the content and for the
  // condition's detail.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(orvex::testing::ReadWholeFile(kept[0]), damaged);
  bool raised = false;
  // Other conditions may be active in the shared manager, so those with another id are passed over
  // and the flag tells whether the expected one was there.
  for (const auto& condition : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified)) {
    if (condition.condition_id != "web_users/users_file") continue;
    raised = true;
    // A warning, as the users were recovered; a save that fails is raised as an alarm in the last
    // test of this file.
    EXPECT_EQ(condition.severity, SystemEventManager::Severity::kWarning);
    EXPECT_NE(condition.detail.find(kept[0]), std::string::npos) << condition.detail;
    // The detail must name the generation that was loaded as well as the copy that was kept, so
    // that an operator can compare the two.
    EXPECT_NE(condition.detail.find(path + ".prev"), std::string::npos) << condition.detail;
  }
  EXPECT_TRUE(raised);
  // Taken back so that tests running later in this process do not find it active.
  SystemEventManager::Instance().Clear("web_users/users_file");
}

// Loads records whose fields contradict each other and checks the result twice: first as the
// service answers it, then in the file that the next save writes.
TEST(WebUserStoreTest, RecordsAreCleanedAsTheyLoad) {
  TempFolder folder;
  const std::string path = folder.file("web_users.json");
  // Here "dir" is a directory account with local password fields, "ms" and "notms" carry entra
  // with and without directory, "done" has finished setup but still holds a reset code, and
  // "waiting" has a password and a code but no finished setup.
  Write(path, R"({"users": [
      {"userId": "dir", "directory": true, "passwordHash": "x", "resetToken": "ABCDEF",
       "hasCompletedSetup": false, "allowEmptyPassword": true},
      {"userId": "ms", "directory": true, "entra": true},
      {"userId": "notms", "entra": true, "userUuid": "AbC-DEF"},
      {"userId": "done", "hasCompletedSetup": true, "allowEmptyPassword": true, "resetToken": "GHJK23"},
      {"userId": "waiting", "passwordHash": "1234", "resetToken": "LMNP45"}],
    "roles": [{"roleId": 3, "panelEncryption": 7}, {"roleId": 5, "panelEncryption": 2,
               "pages": [{"page_id": 1, "name": "Main"}, {"pageId": 2, "unknown": 1}]}]})");
  auto service = MakeTestWebUsers(path);
  // A directory account keeps no local sign-in state. Its hash and code are dropped, and it does
  // not count as reset although the file says hasCompletedSetup is false.
  const auto dir = UserOf(*service, "dir");
  EXPECT_EQ(dir.auth_source(), audio_worker::WEB_USER_AUTH_SOURCE_DIRECTORY);
  EXPECT_EQ(dir.password_hash(), "");
  EXPECT_EQ(dir.reset_token(), "");
  EXPECT_FALSE(dir.password_is_reset());
  EXPECT_FALSE(dir.allow_empty_password());
  // Entra counts only together with directory: "ms" has both keys, while "notms" has entra alone
  // and is read as a local account.
  EXPECT_EQ(UserOf(*service, "ms").auth_source(), audio_worker::WEB_USER_AUTH_SOURCE_ENTRA);
  EXPECT_EQ(UserOf(*service, "notms").auth_source(), audio_worker::WEB_USER_AUTH_SOURCE_LOCAL);
  // The uuid is lower-cased as it loads, from "AbC-DEF", so two spellings of one id compare equal.
  EXPECT_EQ(UserOf(*service, "notms").user_uuid(), "abc-def");
  // A completed account keeps no reset code beside its password, so an old
  // code sets no new password; in reset state only the code signs in.
  EXPECT_EQ(UserOf(*service, "done").reset_token(), "");
  EXPECT_EQ(service->resetPassword("done", "GHJK23", "taken over").error, "Invalid User ID or password");
  // The account has no hash and allows an empty password, so this login succeeds. It also shows
  // that the refused reset just above did not set "taken over" as the password.
  EXPECT_TRUE(service->login("done", "").ok);
  // The opposite of "done": setup is not finished here, so the code stays and the password hash
  // "1234" is the one that goes.
  EXPECT_EQ(UserOf(*service, "waiting").password_hash(), "");
  EXPECT_EQ(UserOf(*service, "waiting").reset_token(), "LMNP45");

  audio_worker::GetWebRolesResponse roles;
  service->GetRoles(nullptr, nullptr, &roles);
  // Fatal, since the roles are read by position below: role 3 at 0 and role 5 at 1, as in the
  // file.
  ASSERT_EQ(roles.roles_size(), 2);
  // A panel encryption this engine does not know is read as the strictest it knows.
  EXPECT_EQ(roles.roles(0).panel_encryption(), audio_worker::PANEL_ENCRYPTION_REQUIRED);
  // A known value passes unchanged, so the raise to the strictest applies to the unknown 7 and not
  // to whatever was stored.
  EXPECT_EQ(roles.roles(1).panel_encryption(), audio_worker::PanelEncryption(2));
  // Both spellings of a field name read; a field a newer engine added is passed over.
  ASSERT_EQ(roles.roles(1).pages_size(), 2);
  EXPECT_EQ(roles.roles(1).pages(0).name(), "Main");
  // The second page still has its id, so an unknown field neither drops the page nor stops the
  // reading of its known fields.
  EXPECT_EQ(roles.roles(1).pages(1).page_id(), 2u);

  // Any change will do here: creating a user makes the store write the loaded records out again in
  // their cleaned form.
  ASSERT_TRUE(SaveSomething(*service));
  const json saved = json::parse(orvex::testing::ReadWholeFile(path));
  for (const auto& user : saved["users"]) {
    if (user["userId"] == "notms") {
      EXPECT_EQ(user["userUuid"], "abc-def");
      // The key is left out rather than written as false, so the next load finds a plain local
      // account.
      EXPECT_FALSE(user.contains("entra"));
    }
  }
  for (const auto& role : saved["roles"])
    if (role["roleId"] == 3) {
      // The 7 from the file is now stored as 2: the stricter reading has become the saved setting.
      EXPECT_EQ(role["panelEncryption"], 2);
    }
}

// Saves a bare and a full example of both a user and a role, so that one file shows which keys are
// always there and which depend on a value. Then a second service loads the file and must answer
// the same messages as the first.
TEST(WebUserStoreTest, SavedFileIsOwnerOnlyWithOptionalKeysOnlyWhenSetAndReadsBackTheSame) {
  TempFolder folder;
  const std::string path = folder.file("web_users.json");
  // An older file readable by everyone is replaced by an owner-only one.
  Write(path, R"({"users": []})");
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  std::string plain_hash;
  // Declared outside the block because these answers are compared after the first service is gone.
  audio_worker::GetWebUsersResponse before;
  audio_worker::GetWebRolesResponse roles_before;
  {
    auto service = MakeTestWebUsers(path);
    // "plain" keeps its defaults and "rich" is updated below, so a key that wrongly appears for
    // everyone shows on "plain".
    ASSERT_TRUE(service->createUser("plain").ok);
    ASSERT_TRUE(service->createUser("rich").ok);
    audio_worker::SetWebRolesRequest set;
    // Role 2 gets a value for each optional key checked later, while role 1 below gets its id and
    // nothing else.
    auto& role = *set.add_roles();
    role.set_role_id(2);
    role.set_name("Director");
    role.add_party_line_ids(7);
    role.set_has_keys(true);
    role.add_pages()->set_name("Main");
    role.add_keys()->set_label("PL7");
    role.mutable_video()->set_max_windows(4);
    role.mutable_rmk()->set_permission(audio_worker::ROLE_RMK_PERMISSION_EVERYONE);
    role.set_global(true);
    set.add_roles()->set_role_id(1);
    audio_worker::SetWebRolesResponse set_answer;
    service->SetRoles(nullptr, &set, &set_answer);
    ASSERT_EQ(set_answer.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << set_answer.error();
    audio_worker::UpdateWebUserRequest update;
    update.set_user_id("rich");
    // Given as 2 then 1, out of numeric order, so the comparison after the reload also covers the
    // order in which the service holds them.
    update.add_role_ids(2);
    update.add_role_ids(1);
    update.set_default_role_id(2);
    update.mutable_audio_profile()->set_bitrate_kbps(64);
    update.mutable_video_profile()->set_codec(audio_worker::PanelVideoCodec(1));
    audio_worker::UpdateWebUserResponse updated;
    service->UpdateUser(nullptr, &update, &updated);
    ASSERT_EQ(updated.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << updated.error();
    // Taken while the first service still runs, as the reference for what the reload must give
    // back.
    service->GetUsers(nullptr, nullptr, &before);
    service->GetRoles(nullptr, nullptr, &roles_before);
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode. The file started as 0644, so 0600 shows that a
  // save does not carry over the old mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = orvex::testing::ReadWholeFile(path);
  const json saved = json::parse(text);
  // Byte for byte the form a whole dump of the document has, though the
  // records a change left alone were written from their earlier text.
  EXPECT_EQ(text, saved.dump(2) + "\n");
  EXPECT_FALSE(saved.contains("managedByAdmin"));
  for (const auto& user : saved["users"]) {
    // These are written even at their default value, so "plain" must have them too.
    for (const char* key : {"userId", "passwordHash", "resetToken", "hasCompletedSetup", "createdAt", "roleIds",
                            "forcedRoleId", "authGeneration", "allowEmptyPassword", "defaultRoleId"})
      EXPECT_TRUE(user.contains(key)) << key;
    // Neither user was given any of these, so they must be missing from both records.
    for (const char* key : {"directory", "entra", "userUuid", "displayName", "passwordChangedAtMs", "global"})
      EXPECT_FALSE(user.contains(key)) << key;
    // Both directions in one check: present for "rich" and absent for "plain".
    EXPECT_EQ(user.contains("audioProfile"), user["userId"] == "rich");
    if (user["userId"] == "rich") {
      // Profiles are written with the field names of the message (bitrate_kbps), and the load also
      // takes bitrateKbps, as the load cases use. Fields that were not set are left out.
      EXPECT_EQ(user["audioProfile"], json::parse(R"({"bitrate_kbps": 64})"));
    }
  }
  for (const auto& role : saved["roles"]) {
    const bool rich = role["roleId"] == 2;
    // The flag is the expected value, so role 2 must have each key and role 1 must have none of
    // them.
    for (const char* key : {"global", "video", "rmk", "pages", "keys"}) EXPECT_EQ(role.contains(key), rich) << key;
  }

  auto again = MakeTestWebUsers(path);
  audio_worker::GetWebUsersResponse after;
  again->GetUsers(nullptr, nullptr, &after);
  // The loop below goes over the earlier users alone, so an extra user after the reload would show
  // only in this count.
  ASSERT_EQ(after.users_size(), before.users_size());
  for (const auto& user : before.users()) {
    const auto read = UserOf(*again, user.user_id());
    // Comparing the serialized bytes covers all fields of the message, including ones this test
    // never names.
    EXPECT_EQ(read.SerializeAsString(), user.SerializeAsString()) << user.user_id();
  }
  audio_worker::GetWebRolesResponse roles_after;
  again->GetRoles(nullptr, nullptr, &roles_after);
  // The whole answer is compared at once, so the order of the roles must survive as well.
  EXPECT_EQ(roles_after.SerializeAsString(), roles_before.SerializeAsString());
}

// With the folder gone, each kind of change is tried in turn. Each must answer the save error, and
// afterwards memory must be exactly as before the first of them. When the folder returns, the next
// save must put that unchanged state on disk.
TEST(WebUserStoreTest, ChangeThatCannotBeSavedIsTakenBackAndAnsweredAsFailed) {
  // Must outlive the service and the two references below, which point into it.
  const orvex::testing::UsersFileInAFolder store;
  const std::filesystem::path& inner = store.inner;
  const std::string& path = store.path;
  auto service = MakeTestWebUsers(path);
  ASSERT_TRUE(service->createUser("alice").ok);
  audio_worker::SetWebRolesRequest roles;
  // Role 1 is saved while writes still work, so that the later assignment and removal act on a
  // role that exists.
  roles.add_roles()->set_role_id(1);
  audio_worker::SetWebRolesResponse roles_answer;
  service->SetRoles(nullptr, &roles, &roles_answer);
  ASSERT_EQ(roles_answer.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
  // A copy from before the failures. It supplies the valid reset code used below and is the
  // reference for both later comparisons.
  const auto alice = UserOf(*service, "alice");
  // The folder goes: no write can succeed.
  std::filesystem::remove_all(inner);

  constexpr char kFailed[] = "The core couldn't save the users file";
  constexpr char kSaveFailed[] = "web_users/save_failed";
  // Cleared first, so an active condition below can come only from the saves that fail from here
  // on.
  SystemEventManager::Instance().Clear(kSaveFailed);
  const AuthResult created = service->createUser("bob");
  EXPECT_FALSE(created.ok);
  EXPECT_EQ(created.error, kFailed);
  // The condition names the file while no write succeeds.
  bool raised = false;
  for (const auto& condition : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified)) {
    if (condition.condition_id != kSaveFailed) continue;
    raised = true;
    // An alarm rather than a warning, as no change can be kept while this lasts.
    EXPECT_EQ(condition.severity, SystemEventManager::Severity::kAlarm);
    EXPECT_NE(condition.detail.find(path), std::string::npos) << condition.detail;
  }
  EXPECT_TRUE(raised);

  audio_worker::DeleteWebUserRequest remove;
  remove.set_user_id("alice");
  audio_worker::DeleteWebUserResponse removed;
  service->DeleteUser(nullptr, &remove, &removed);
  EXPECT_EQ(removed.status(), audio_worker::WEB_USER_ACTION_STATUS_FAIL);
  EXPECT_EQ(removed.error(), kFailed);

  audio_worker::ResetWebUserRequest reset;
  reset.set_user_id("alice");
  audio_worker::ResetWebUserResponse reset_answer;
  service->ResetUser(nullptr, &reset, &reset_answer);
  EXPECT_EQ(reset_answer.status(), audio_worker::WEB_USER_ACTION_STATUS_FAIL);
  EXPECT_EQ(reset_answer.error(), kFailed);
  // The answer carries no code: the new one was taken back with the change, so handing it out
  // would give the user a code that does not work.
  EXPECT_EQ(reset_answer.reset_token(), "");

  audio_worker::UpdateWebUserRequest update;
  update.set_user_id("alice");
  update.add_role_ids(1);
  audio_worker::UpdateWebUserResponse updated;
  service->UpdateUser(nullptr, &update, &updated);
  EXPECT_EQ(updated.status(), audio_worker::WEB_USER_ACTION_STATUS_FAIL);
  EXPECT_EQ(updated.error(), kFailed);

  audio_worker::RemoveWebRolesRequest drop;
  drop.add_role_ids(1);
  audio_worker::RemoveWebRolesResponse dropped;
  service->RemoveRoles(nullptr, &drop, &dropped);
  EXPECT_EQ(dropped.error(), kFailed);

  // The code is the one alice really holds, so the refusal comes from the failed save and not from
  // a wrong code. The last check on alice then shows that the code was not used up.
  const AuthResult password = service->resetPassword("alice", alice.reset_token(), "secret1");
  EXPECT_EQ(password.error, kFailed);

  // Bob was not kept, and the failed delete did not remove alice.
  EXPECT_EQ(WebUserIds(*service), std::set<std::string>{"alice"});
  // Covers the failed reset, update and password change together, since each would have altered a
  // field of this record.
  EXPECT_EQ(UserOf(*service, "alice").SerializeAsString(), alice.SerializeAsString());
  EXPECT_EQ(RoleIds(*service), std::vector<std::uint32_t>{1});

  // Once the folder is back, the next save writes alice and the role as they
  // are, not as the changes taken back left them.
  EXPECT_TRUE(SystemEventManager::Instance().IsActive(kSaveFailed));
  // Only the folder returns; the users file went with it. Alice and role 1 can therefore reach the
  // disk only if this save writes the full state from memory and not just carol.
  std::filesystem::create_directory(inner);
  ASSERT_TRUE(service->createUser("carol").ok);
  // The first save that succeeds clears the condition by itself.
  EXPECT_FALSE(SystemEventManager::Instance().IsActive(kSaveFailed));
  // A second service reads the disk, so these checks do not depend on what the first one still
  // holds in memory.
  auto again = MakeTestWebUsers(path);
  EXPECT_EQ(WebUserIds(*again), (std::set<std::string>{"alice", "carol"}));
  EXPECT_EQ(UserOf(*again, "alice").SerializeAsString(), alice.SerializeAsString());
  EXPECT_EQ(RoleIds(*again), std::vector<std::uint32_t>{1});
}

}  // namespace web_user_store_test
