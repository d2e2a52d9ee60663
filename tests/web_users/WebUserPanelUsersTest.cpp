// Panel users handed to the administration application by the full
// configuration: which old record each new one continues (by uuid, then by
// name), what a rename keeps, whose sessions end, which password wins by
// time (the message's, the core's own, the mesh's), the read-back without
// secrets, the release, and the mesh's credentials on a managed core.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "web_users/WebUserService.h"
#include "web_users/WebUserTestSupport.h"
#include "mesh_state.pb.h"
#include "support/TempFolder.h"

namespace web_user_panel_users_test {

using orvex::testing::MakeTestWebUsers;
using orvex::testing::TempFolder;

// Hashed once and kept for the whole run. hashPassword takes a new salt each time, so a second
// hash of the same password would differ and the comparisons with the stored text need these very
// strings.
const std::string kDaveHash = *WebUserService::hashPassword("dave pass");
const std::string kErinHash = *WebUserService::hashPassword("erin pass");
// Also stored for frank and sent for the new gina: an equal hash must not make two records the
// same person.
const std::string kGinaHash = *WebUserService::hashPassword("gina pass");

// Sets the identity only. The password fields stay unset, which the service has to read as
// "nothing said about the password" rather than as "no password".
audio_worker::WebUser User(const std::string& id, const std::string& uuid) {
  audio_worker::WebUser user;
  user.set_user_id(id);
  user.set_user_uuid(uuid);
  return user;
}

// Drives the service through its public calls and then checks two places: the JSON file on disk
// and the sessions still held in memory.
class PanelUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The numbers the tests build on: dave's password dates from 1000 with authGeneration 4,
    // erin's from 5000 with no generation, frank has no uuid and so can only be found by name, and
    // gina has a uuid and generation 2.
    const nlohmann::json users = {
        {"users",
         {{{"userId", "dave"}, {"userUuid", "uu-1"}, {"hasCompletedSetup", true}, {"passwordHash", kDaveHash},
           {"passwordChangedAtMs", 1000}, {"createdAt", 50}, {"authGeneration", 4}},
          {{"userId", "erin"}, {"userUuid", "uu-2"}, {"hasCompletedSetup", true}, {"passwordHash", kErinHash},
           {"passwordChangedAtMs", 5000}},
          {{"userId", "frank"}, {"hasCompletedSetup", true}, {"passwordHash", kGinaHash}},
          {{"userId", "gina"}, {"userUuid", "uu-4"}, {"hasCompletedSetup", true}, {"passwordHash", kGinaHash},
           {"authGeneration", 2}}}},
        {"roles", {{{"roleId", 3}, {"name", "Old"}}}}};
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the service opens the file.
    std::ofstream(path_) << users.dump();
    service_ = MakeTestWebUsers(path_);
  }
  // Reads the file afresh rather than asking the service, so an expectation holds only if the
  // change was saved by the time the call returned.
  nlohmann::json Stored() {
    std::ifstream in(path_);
    return nlohmann::json::parse(in);
  }
  nlohmann::json StoredUser(const std::string& id) {
    // The named copy keeps the document alive during the loop. Ranging over Stored()["users"]
    // directly would leave the loop with a reference into a destroyed temporary.
    const nlohmann::json document = Stored();
    for (const auto& user : document["users"])
      if (user["userId"] == id) return user;
    // Becomes a JSON null, which the tests ask for with is_null() to show that a user is gone.
    return nullptr;
  }
  std::string Session(const std::string& user) { return *service_->createSession(user, true, 0); }
  // Turns a refused token into a plain word, so one comparison tells both whether the session
  // lives and which user it now belongs to.
  std::string SessionUser(const std::string& token) {
    const auto session = service_->validateSession(token);
    return session ? session->userId : std::string("(ended)");
  }
  // Copies the vectors into protobuf's repeated fields, so tests can write lists in braces. The
  // list is the complete set of users: whoever is left out is removed.
  void Apply(const std::vector<audio_worker::WebUser>& users, const std::vector<audio_worker::WebRole>& roles = {}) {
    google::protobuf::RepeatedPtrField<audio_worker::WebUser> userList(users.begin(), users.end());
    google::protobuf::RepeatedPtrField<audio_worker::WebRole> roleList(roles.begin(), roles.end());
    service_->applyPanelUsers(userList, roleList);
  }

  // The order of these members matters: path_ is initialised from folder_, and destruction in
  // reverse order lets the service go before its folder.
  TempFolder folder_;
  const std::string path_ = folder_.file("web_users.json");
  std::unique_ptr<WebUserService> service_;
};

TEST_F(PanelUsersTest, EachRecordContinuesByUuidThenByNameAndTheRestLoseTheirSessions) {
  const std::string dave = Session("dave");
  const std::string frank = Session("frank");
  const std::string gina = Session("gina");
  // Trips the sign-in throttle. The assertion after it sends the right password and must still be
  // refused, or the same check after the rename would prove nothing.
  for (int i = 0; i < 6; ++i) service_->login("dave", "wrong");
  ASSERT_EQ(service_->login("dave", "dave pass").error.rfind("Too many attempts", 0), 0u);

  // The uuid differs from the stored "uu-1" in case only: the match ignores case, and the file
  // holds the lower-case form afterwards.
  audio_worker::WebUser david = User("david", "UU-1");  // renamed; says nothing about the password
  david.set_display_name("David");
  // Carries the old gina's own hash, so only the differing uuid can be what ends her sessions.
  audio_worker::WebUser newGina = User("gina", "uu-9");  // same name, another person
  newGina.set_password_hash(kGinaHash);
  audio_worker::WebUser erin = User("erin", "uu-2");
  erin.set_password_hash("an older hash");
  erin.set_password_changed_at_ms(4000);  // older than the core's own 5000
  // Comes after the other erin in the list, and the first one keeps the name.
  audio_worker::WebUser twice = User("erin", "uu-3");
  audio_worker::WebUser nameless = User("", "uu-5");
  audio_worker::WebUser longName = User(std::string(65, 'x'), "");
  audio_worker::WebRole dropped;
  dropped.set_role_id(0);
  dropped.set_name("none");
  audio_worker::WebRole crew;
  crew.set_role_id(7);
  crew.set_name("Crew");
  Apply({david, newGina, erin, twice, nameless, longName}, {dropped, crew});

  EXPECT_TRUE(service_->managedByAdmin());
  // The rename keeps the sessions, the throttle, createdAt and authGeneration.
  EXPECT_EQ(SessionUser(dave), "david");
  // The right password under the new name is still refused, so the failed attempts moved along
  // with the rename.
  EXPECT_EQ(service_->login("david", "dave pass").error.rfind("Too many attempts", 0), 0u);
  const auto stored = StoredUser("david");
  EXPECT_EQ(stored["createdAt"], 50);
  EXPECT_EQ(stored["authGeneration"], 4);
  EXPECT_EQ(stored["passwordHash"], kDaveHash);
  EXPECT_EQ(stored["userUuid"], "uu-1");
  EXPECT_EQ(stored["displayName"], "David");
  EXPECT_TRUE(StoredUser("dave").is_null());
  // A new uuid under the same name is a new user: the old one's sessions end.
  EXPECT_EQ(SessionUser(gina), "(ended)");
  // A fresh record starts at 0 and does not inherit the 2 of the gina it displaced.
  EXPECT_EQ(StoredUser("gina")["authGeneration"], 0);
  EXPECT_EQ(StoredUser("gina")["userUuid"], "uu-9");
  // A user left out of the list loses its sessions.
  EXPECT_EQ(SessionUser(frank), "(ended)");
  EXPECT_TRUE(StoredUser("frank").is_null());
  // An older password in the message leaves the core's own.
  EXPECT_EQ(StoredUser("erin")["passwordHash"], kErinHash);
  // Hash and time stay together: 4000 is older than 5000, so neither is taken from the message.
  EXPECT_EQ(StoredUser("erin")["passwordChangedAtMs"], 5000);
  // The second "erin", the nameless and the over-long user are skipped; role 0 is dropped.
  const auto document = Stored();
  // Six were sent and three skipped, leaving david, gina and erin.
  EXPECT_EQ(document["users"].size(), 3u);
  // The stored role 3 is gone as well, since the sent roles replace the old ones. The assertion
  // also guards the index below.
  ASSERT_EQ(document["roles"].size(), 1u);
  EXPECT_EQ(document["roles"][0]["roleId"], 7);
  EXPECT_EQ(document["managedByAdmin"], true);
}

TEST_F(PanelUsersTest, TheNewestPasswordWinsByTime) {
  // The mesh holds a newer credential for erin and an older one for dave.
  google::protobuf::Map<std::string, audio_worker::PanelCredential> mesh;
  // Keyed by uuid, not by name. Erin's 9000 beats both her stored 5000 and the 6000 of the message
  // below, while dave's 500 loses to his stored 1000.
  mesh["uu-2"].set_password_hash("mesh hash");
  mesh["uu-2"].set_changed_at_ms(9000);
  mesh["uu-1"].set_password_hash("stale mesh hash");
  mesh["uu-1"].set_changed_at_ms(500);
  service_->applyMeshCredentials(mesh);

  struct Case {
    const char* name;
    audio_worker::WebUser message;
    // A bare pointer is enough because it points at literals or at the hashes at namespace scope,
    // which outlive the table.
    const char* hash;  // nullptr: none stored
    bool completed;
    std::int64_t changedAtMs;
    bool sessionsEnd;
  };
  // Takes the message by value, changes that copy and returns it, so each row can build its
  // message in place.
  const auto with = [](audio_worker::WebUser user, auto&& change) {
    change(user);
    return user;
  };
  const std::vector<Case> cases = {
      {"message newer than the core", with(User("dave", "uu-1"), [](auto& u) {
         // 2000 is later than 1000, so the new hash is taken, yet the session goes on: a changed
         // password alone does not end sessions here.
         u.set_password_hash("new hash");
         u.set_password_changed_at_ms(2000);
       }), "new hash", true, 2000, false},
      {"message older than the core: the core's own stays", with(User("dave", "uu-1"), [](auto& u) {
         u.set_password_hash("older hash");
         u.set_password_changed_at_ms(900);
       }), kDaveHash.c_str(), true, 1000, false},
      {"reset by a newer message: sessions end", with(User("dave", "uu-1"), [](auto& u) {
         // A reset newer than the stored password removes the hash, reopens the setup and raises
         // authGeneration from 4 to 5.
         u.set_password_is_reset(true);
         u.set_password_changed_at_ms(3000);
       }), nullptr, false, 3000, true},
      {"silent message keeps the password", User("dave", "uu-1"), kDaveHash.c_str(), true, 1000, false},
      {"the mesh's newer credential beats message and core", with(User("erin", "uu-2"), [](auto& u) {
         u.set_password_hash("message hash");
         u.set_password_changed_at_ms(6000);
       }), "mesh hash", true, 9000, false},
      {"an empty password allowed", with(User("dave", "uu-1"), [](auto& u) {
         u.set_allow_empty_password(true);
         u.set_password_changed_at_ms(2000);
       }), "", true, 2000, false},
      // Kept as sent, so that a restart judges the next message against the same time.
      {"a new user's time before 1970", with(User("hank", "uu-8"), [](auto& u) {
         u.set_password_hash("early hash");
         u.set_password_changed_at_ms(-5);
       }), "early hash", true, -5, false},
      {"a directory account holds no password", with(User("dave", "uu-1"), [](auto& u) {
         // The account type outranks time: the hash is ignored although 2000 is newer than 1000,
         // and the stored time falls to 0.
         u.set_auth_source(audio_worker::WEB_USER_AUTH_SOURCE_DIRECTORY);
         u.set_password_hash("ignored");
         u.set_password_changed_at_ms(2000);
       }), nullptr, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand to rewrite the file and replace the service, so no case sees what an earlier
    // one left behind.
    SetUp();
    // The new service has not heard of the mesh, so its credentials must go in again before the
    // message is applied.
    service_->applyMeshCredentials(mesh);
    // Opened before the message arrives. Even hank, who is not stored yet, gets a session, and it
    // has to survive his being added.
    const std::string token = Session(c.message.user_id());
    // Only dave has a stored generation among the users of the table; erin and hank count from 0.
    const std::uint32_t generationBefore = c.message.user_id() == "dave" ? 4 : 0;
    Apply({c.message});
    const auto stored = StoredUser(c.message.user_id());
    // A missing key and an empty string both count as no password.
    if (c.hash == nullptr) {
      EXPECT_FALSE(stored.contains("passwordHash") && !stored["passwordHash"].get<std::string>().empty());
    } else {
      EXPECT_EQ(stored.value("passwordHash", ""), c.hash);
    }
    EXPECT_EQ(stored["hasCompletedSetup"], c.completed);
    // The default 0 makes value() return an int, so expected times must fit one. An absent time
    // reads as 0.
    EXPECT_EQ(stored.value("passwordChangedAtMs", 0), c.changedAtMs);
    EXPECT_EQ(SessionUser(token) == "(ended)", c.sessionsEnd);
    EXPECT_EQ(stored["authGeneration"], generationBefore + (c.sessionsEnd ? 1 : 0));
  }
}

TEST_F(PanelUsersTest, ReadBackCarriesNoSecretAndReleaseKeepsTheUsers) {
  google::protobuf::RepeatedPtrField<audio_worker::WebUser> users;
  google::protobuf::RepeatedPtrField<audio_worker::WebRole> roles;
  // The core is not yet managed, so the call reports false and hands out nothing, although the
  // file holds four users and a role.
  EXPECT_FALSE(service_->panelUsers(&users, &roles));
  EXPECT_TRUE(users.empty());
  EXPECT_TRUE(roles.empty());

  audio_worker::WebUser dave = User("dave", "uu-1");
  // Given real values so that the empty fields read back below show them withheld; the check after
  // the release finds this hash still stored.
  dave.set_password_hash("secret hash");
  dave.set_password_changed_at_ms(2000);
  dave.set_created_at(77);
  audio_worker::WebUser fresh = User("fresh", "uu-6");
  fresh.set_password_is_reset(true);
  audio_worker::WebRole crew;
  crew.set_role_id(7);
  crew.set_name("Crew");
  Apply({dave, fresh}, {crew});
  ASSERT_TRUE(service_->panelUsers(&users, &roles));
  ASSERT_EQ(users.size(), 2);
  for (const auto& user : users) {
    EXPECT_TRUE(user.password_hash().empty());
    EXPECT_TRUE(user.reset_token().empty());
    EXPECT_EQ(user.password_changed_at_ms(), 0);
    EXPECT_EQ(user.created_at(), 0);
    EXPECT_EQ(user.auth_generation(), 0u);
  }
  EXPECT_EQ(users.Get(0).user_id(), "dave");
  EXPECT_TRUE(users.Get(1).password_is_reset());
  ASSERT_EQ(roles.size(), 1);
  EXPECT_EQ(roles.Get(0).name(), "Crew");

  // The core owns them again, passwords and all; a restart keeps that.
  service_->releasePanelUsers();
  EXPECT_FALSE(service_->managedByAdmin());
  // The key is removed from the file, not set to false.
  EXPECT_FALSE(Stored().contains("managedByAdmin"));
  EXPECT_EQ(StoredUser("dave")["passwordHash"], "secret hash");
  // A second service on the same file stands in for a restart.
  service_ = MakeTestWebUsers(path_);
  EXPECT_FALSE(service_->managedByAdmin());
  // Dave and fresh only: the message left out erin, frank and gina, and the release does not bring
  // them back.
  EXPECT_EQ(service_->userCount(), 2u);
}

TEST_F(PanelUsersTest, AManagedCoreTakesTheMeshsNewerCredentialOnly) {
  // Neither message mentions a password, so dave keeps his time of 1000 and erin hers of 5000 for
  // the comparisons below.
  Apply({User("dave", "uu-1"), User("erin", "uu-2")});
  const std::string dave = Session("dave");
  google::protobuf::Map<std::string, audio_worker::PanelCredential> mesh;
  mesh["uu-1"].set_password_is_reset(true);  // reset elsewhere, later
  // One millisecond past dave's 1000 is enough to win.
  mesh["uu-1"].set_changed_at_ms(1001);
  mesh["uu-2"].set_password_hash("same time");  // the same time as the core's: the core's stays
  mesh["uu-2"].set_changed_at_ms(5000);
  service_->applyMeshCredentials(mesh);
  EXPECT_EQ(SessionUser(dave), "(ended)");
  EXPECT_EQ(StoredUser("dave")["hasCompletedSetup"], false);
  // The reset raises the stored 4 by one, as a reset by message does.
  EXPECT_EQ(StoredUser("dave")["authGeneration"], 5);
  EXPECT_EQ(StoredUser("erin")["passwordHash"], kErinHash);
}

}  // namespace web_user_panel_users_test
