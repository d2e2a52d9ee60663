// The web-user service's side of the mesh with hooks of the test's own and
// mesh states built by hand: the mesh's directory replacing the local one
// (and whose sessions end), seeding an empty mesh, the logical core of
// published sessions and of scoped revocations, commit waiters woken by the
// import, and a logout proposed while the mesh has no leader: kept from the
// mesh's older copy and offered again until the mesh holds its tombstone, also
// across a restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include "web_users/WebUserService.h"
#include "config/delta/ProtoEquals.h"
#include "web_users/WebUserTestSupport.h"
#include "mesh_state.pb.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "mesh/web_user_directory.h"

namespace mesh_web_users_test {

using namespace std::chrono_literals;
using orvex::testing::ManualClock;
using orvex::testing::MakeTestWebUsers;
using orvex::testing::TempFolder;
using orvex::testing::WaitUntil;

// What the service proposes and commits, and whether the log takes it.
struct FakeMesh {
  // Guards proposed, which the service may append to from another thread while a test reads or
  // clears it. The flags and the index are atomics instead, so a test can switch them in the
  // middle of a run. onCommit has no guard: set or clear it while no service call is running.
  std::mutex mutex;
  std::vector<audio_worker::MeshEntry> proposed;
  std::atomic<bool> accepts{true};
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> commitIndex{0};
  // Run by the commit with its entry before it answers.
  std::function<void(const audio_worker::MeshEntry&)> onCommit;

  // The hooks capture this, so the FakeMesh has to outlive each service given them. Without a
  // logical core the logicalCoreId hook stays unset, which is different from a hook that answers
  // 0.
  WebUserService::MeshHooks Hooks(std::optional<std::int32_t> logicalCore) {
    WebUserService::MeshHooks hooks;
    hooks.running = [this] { return running.load(); };
    // The entry is not recorded and the error text is never filled, so a commit here always
    // succeeds. onCommit runs on the caller's thread with no lock held, which lets a test import
    // the resulting state before the service even learns the index it has to wait for.
    hooks.commit = [this](const audio_worker::MeshEntry& entry, std::string*) -> std::optional<std::uint64_t> {
      if (onCommit) onCommit(entry);
      return commitIndex.load();
    };
    // A refused entry is recorded as well; accepts decides the answer alone. Tests that count
    // proposals therefore count the refused ones too.
    hooks.propose = [this](const audio_worker::MeshEntry& entry) {
      std::lock_guard hold(mutex);
      proposed.push_back(entry);
      return accepts.load();
    };
    hooks.coreId = [] { return 1; };
    if (logicalCore) hooks.logicalCoreId = [core = *logicalCore] { return core; };
    return hooks;
  }
  // Copies the matching entries under the lock and keeps the order they were proposed in. Tests
  // rely on that order when they pick an entry by position.
  std::vector<audio_worker::MeshEntry> Proposed(audio_worker::MeshEntry::OpCase op) {
    std::lock_guard hold(mutex);
    std::vector<audio_worker::MeshEntry> out;
    for (const auto& entry : proposed)
      if (entry.op_case() == op) out.push_back(entry);
    return out;
  }
};

// Hashed once for the whole program, as password hashing is slow by design. Every user with a
// password in these tests shares it, so "alice pass" signs in each of them.
const std::string kAliceHash = *WebUserService::hashPassword("alice pass");

// Alice (a password, generation 1), bob (in reset state with code BOB111,
// generation 2) and carol (a password), each signed in; role 5.
class MeshWebUsers : public ::testing::Test {
 protected:
  // Can be called again within a test to play a restart: it rewrites the users file but leaves the
  // rest of the folder alone. The recorded proposals are cleared before the service exists, so
  // whatever the new service proposes from its first moment is kept.
  void Start(std::optional<std::int32_t> logicalCore = 3, bool managed = false) {
    const nlohmann::json users = {
        {"users",
         {{{"userId", "alice"}, {"hasCompletedSetup", true}, {"passwordHash", kAliceHash}, {"authGeneration", 1}},
          {{"userId", "bob"}, {"resetToken", "BOB111"}, {"authGeneration", 2}},
          {{"userId", "carol"}, {"hasCompletedSetup", true}, {"passwordHash", kAliceHash}}}},
        {"roles", {{{"roleId", 5}, {"name", "Crew"}}}},
        {"managedByAdmin", managed}};
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the service reads it.
    std::ofstream(path_) << users.dump();
    {
      std::lock_guard hold(mesh_.mutex);
      mesh_.proposed.clear();
    }
    service_ = MakeTestWebUsers(path_, clock_);
    service_->setMesh(mesh_.Hooks(logicalCore));
    // The mesh is set before the sessions are made, so each one is published, in the order alice,
    // bob, carol. A second Start replaces the tokens; a test that still needs an old one must copy
    // it first.
    for (const char* user : {"alice", "bob", "carol"}) tokens_[user] = *service_->createSession(user, true, 0);
  }
  audio_worker::MeshWebUsers Local() {
    return service_->toDirectoryLocked();  // nothing else changes the tables meanwhile
  }
  bool SignedIn(const std::string& user) { return service_->validateSession(tokens_.at(user)).has_value(); }
  // The mesh names a session by the hex of its token's hash and not by the token, so tests convert
  // a token with this before looking it up in a state or an entry.
  static std::string Key(const std::string& token) {
    return WebUserSessions::hexOf(*WebUserSessions::hashToken(token));
  }
  std::uint64_t Now() const { return static_cast<std::uint64_t>(clock_.epochSeconds()); }

  // The order of these members matters. path_ is built from folder_, and members are destroyed in
  // reverse, so the service goes before the mesh and clock it uses and before the folder its file
  // lies in.
  TempFolder folder_;
  const std::string path_ = folder_.file("web_users.json");
  ManualClock clock_;
  FakeMesh mesh_;
  std::unique_ptr<WebUserService> service_;
  std::map<std::string, std::string> tokens_;
};

// A user or role call's answer as a sign-in flow's.
template <typename Response>
AuthResult Answered(const Response& response) {
  AuthResult result;
  result.ok = response.status() == audio_worker::WEB_USER_ACTION_STATUS_SUCCESS;
  result.error = response.error();
  return result;
}

// Returns a reference into the table, so a change through it edits the directory in place. An
// unknown id throws, which fails the test instead of letting a row quietly change nothing.
audio_worker::WebUser& UserIn(audio_worker::MeshWebUsers& table, const std::string& id) {
  for (auto& user : *table.mutable_users())
    if (user.user_id() == id) return user;
  throw std::runtime_error("no user " + id);
}

TEST_F(MeshWebUsers, TheMeshsDirectoryReplacesTheLocalOneAndEndsTheSessionsItInvalidates) {
  struct Row {
    const char* name;
    std::function<void(audio_worker::MeshWebUsers&)> change;
    std::set<std::string> ended;
    bool saved;
    // The users and roles whose panels' access is worked out again, or every panel's.
    std::set<std::string> changed;
    std::set<std::uint32_t> roles = {};
    bool everything = false;
  };
  // What ends a session is a new reset code or a higher generation. BOB111 becoming BOB222 ends
  // bob's although his generation stays 2, and alice going from 1 to 2 ends hers. Going from 1 to
  // 0 is still stored, since the mesh's value wins, but it ends nothing. A role's name reaches
  // that role's panels, while a line moving between roles can change what any panel may do.
  const std::vector<Row> rows = {
      {"byte for byte the same", [](audio_worker::MeshWebUsers&) {}, {}, false, {}},
      {"carol missing", [](audio_worker::MeshWebUsers& t) { t.mutable_users()->RemoveLast(); }, {"carol"}, true,
       {"carol"}},
      {"bob reset elsewhere with a new code",
       [](audio_worker::MeshWebUsers& t) { UserIn(t, "bob").set_reset_token("BOB222"); }, {"bob"}, true, {"bob"}},
      {"bob's same code, another role",
       [](audio_worker::MeshWebUsers& t) { UserIn(t, "bob").add_role_ids(5); }, {}, true, {"bob"}},
      {"alice's generation raised",
       [](audio_worker::MeshWebUsers& t) { UserIn(t, "alice").set_auth_generation(2); }, {"alice"}, true, {"alice"}},
      {"alice's generation lower", [](audio_worker::MeshWebUsers& t) { UserIn(t, "alice").set_auth_generation(0); },
       {}, true, {"alice"}},
      {"role 5 renamed", [](audio_worker::MeshWebUsers& t) { t.mutable_roles(0)->set_name("Stage"); }, {}, true, {},
       {5}},
      {"role 5 given line 3, which no role claimed",
       [](audio_worker::MeshWebUsers& t) { t.mutable_roles(0)->add_party_line_ids(3); }, {}, true, {}, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start();
    // Starting from this core's own directory makes the row's change the one difference between
    // the two sides.
    audio_worker::MeshWebUsers mesh = Local();
    ASSERT_EQ(mesh.users_size(), 3);
    row.change(mesh);
    // With the file gone, its presence after the import shows whether the service saved. Comparing
    // contents could not tell a skipped save from one that wrote the same bytes.
    std::filesystem::remove(path_);
    // The hooks are moved into the service, so they share ownership of the counters and never
    // point at a local that has gone out of scope.
    auto reapplied = std::make_shared<std::atomic<int>>(0);
    auto reached = std::make_shared<std::vector<AccessChange>>();
    WebAudioHooks panels;
    panels.reapplyBoundPeerAccess = [reapplied] { ++*reapplied; };
    panels.reapplyAccessOf = [reached](const AccessChange& change) { reached->push_back(change); };
    service_->setAudioService(std::move(panels));
    service_->applyMeshDirectory(mesh, 7);
    EXPECT_EQ(std::filesystem::exists(path_), row.saved);
    // The access of the panels of the users and roles the new directory
    // changed is worked out again, theirs only unless a role's lines moved.
    EXPECT_EQ(*reapplied, row.everything ? 1 : 0);
    // The unchanged directory must cause neither kind of call. A changed one causes exactly one:
    // the targeted call with the names and roles, or the full one.
    ASSERT_EQ(reached->size(), row.saved && !row.everything ? 1u : 0u)
        << "the bound panels' access follows every new directory";
    if (!reached->empty()) {
      EXPECT_EQ(reached->front().users, row.changed);
      EXPECT_EQ(reached->front().roles, row.roles);
    }
    for (const char* user : {"alice", "bob", "carol"})
      EXPECT_EQ(SignedIn(user), !row.ended.contains(user)) << user;
    EXPECT_TRUE(proto_equals::Equals(Local(), mesh)) << Local().ShortDebugString();
    // Ends the old service before the next row's Start. Assigning over it would build the new
    // service while the old one was still alive on the same file.
    service_.reset();
  }
}

TEST_F(MeshWebUsers, RolesAreCommittedInTheFormTheTablesKeepSoRepeatedStatesWriteNothing) {
  Start();
  audio_worker::MeshEntry committed;
  audio_worker::MeshWebUsers mesh = Local();
  // Has to equal the index that onCommit imports below. SetRoles waits for the state of the index
  // its commit returned, and here that state has already arrived by the time the commit answers.
  mesh_.commitIndex = 4;
  mesh_.onCommit = [&](const audio_worker::MeshEntry& entry) {
    committed = entry;
    // Folds the entry by the mesh's own rules: role 6 joins role 5, which gives the count of two
    // checked below.
    web_user_directory::ApplySetRoles(mesh, entry.web_roles_set().roles());
    service_->applyMeshDirectory(mesh, 4);
  };
  audio_worker::SetWebRolesRequest request;
  audio_worker::WebRole& role = *request.add_roles();
  role.set_role_id(6);
  role.set_name("Stage");
  // Calling the mutable accessor is enough to make a submessage present in protobuf. If the entry
  // kept such an empty part while the tables dropped it, each later state would look different
  // from the local roles and be saved again.
  role.mutable_video();  // present but empty, as a client may send it
  role.mutable_rmk();
  audio_worker::SetWebRolesResponse response;
  service_->SetRoles(nullptr, &request, &response);
  ASSERT_EQ(response.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << response.error();
  ASSERT_EQ(committed.web_roles_set().roles_size(), 1);
  EXPECT_FALSE(committed.web_roles_set().roles(0).has_video());
  EXPECT_FALSE(committed.web_roles_set().roles(0).has_rmk());
  EXPECT_EQ(committed.web_roles_set().roles(0).name(), "Stage");
  ASSERT_EQ(service_->roleCount(), 2u);

  // The next states carry the same directory: nothing is written again.
  std::filesystem::remove(path_);
  service_->applyMeshDirectory(mesh, 5);
  EXPECT_FALSE(std::filesystem::exists(path_));
  // The lambda refers to locals of this test, so it must not stay in the fixture after them.
  mesh_.onCommit = {};
}

TEST_F(MeshWebUsers, AnEmptyMeshIsSeededFromThisCoreUnlessTheUsersAreManaged) {
  struct Row {
    const char* name;
    bool managed;
    bool initialized;
    std::size_t seeds;
  };
  for (const Row& row : std::vector<Row>{{"empty mesh", false, false, 1},
                                         {"managed users, empty mesh", true, false, 0},
                                         {"initialized mesh", false, true, 0}}) {
    SCOPED_TRACE(row.name);
    Start(3, row.managed);
    audio_worker::MeshWebUsers mesh;
    mesh.set_initialized(row.initialized);
    // An empty directory can mean a mesh that was never filled or one whose users were all
    // deleted, and the initialized flag tells them apart. Without it, a core joining late would
    // bring deleted users back.
    service_->applyMeshDirectory(mesh, 1);
    // Start has already proposed the three sessions, so the seeds are picked out by their kind.
    const auto seeds = mesh_.Proposed(audio_worker::MeshEntry::kWebUsersSeed);
    ASSERT_EQ(seeds.size(), row.seeds);
    if (row.seeds == 1) {
      ASSERT_EQ(seeds[0].web_users_seed().users_size(), 3);
      EXPECT_EQ(seeds[0].web_users_seed().users(0).user_id(), "alice");
      EXPECT_EQ(seeds[0].web_users_seed().users(1).reset_token(), "BOB111");
      ASSERT_EQ(seeds[0].web_users_seed().roles_size(), 1);
      EXPECT_EQ(seeds[0].web_users_seed().roles(0).role_id(), 5u);
      EXPECT_EQ(service_->userCount(), 3u) << "the local users stay until the mesh's come back";
    }
    service_.reset();
  }
}

TEST_F(MeshWebUsers, ACommittedChangeWaitsForTheStateOfItsIndexEvenWhenNothingChanges) {
  Start();
  // With no onCommit set, the commit returns 42 at once and no state follows by itself. The call
  // can then finish only through an import made by this test.
  mesh_.commitIndex = 42;
  audio_worker::DeleteWebUserRequest request;
  request.set_user_id("carol");
  // The thread uses request by reference. A future from std::async waits for its thread when
  // destroyed, and request is declared earlier, so it is still there even if an assertion leaves
  // the test early.
  auto waiting = std::async(std::launch::async, [&] {
    audio_worker::DeleteWebUserResponse response;
    service_->DeleteUser(nullptr, &request, &response);
    return response;
  });
  // Whether this import or the commit comes first makes no difference: 41 is below 42, so the call
  // has to go on waiting. Local() hands the tables back unchanged, which shows that the index
  // releases the waiter and not a difference in the directory.
  service_->applyMeshDirectory(Local(), 41);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  service_->applyMeshDirectory(Local(), 42);
  // The 30 seconds are a limit for slow machines, not a delay; the wait ends as soon as the call
  // returns.
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.get().status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
}

TEST_F(MeshWebUsers, AChangeTheLogOrderedBehindAnotherAnswersWithItsText) {
  struct Row {
    const char* name;
    // The change another core committed first, on the mesh's directory.
    std::function<void(audio_worker::MeshWebUsers&)> first;
    std::function<AuthResult(WebUserService&)> change;
    std::string error;
    // A change the log put after this one, in the same state.
    std::function<void(audio_worker::MeshWebUsers&)> then = {};
  };
  // A commit that went through says only that the entry is in the log, not that it had its effect.
  // Each row checks that the answer comes from the directory as it stands afterwards. In the row
  // with BOB333 this core's reset did apply, but a later one in the same state replaced its code,
  // so reporting success would hand out a code that no longer works.
  const std::vector<Row> rows = {
      {"bob's password set after an administrator's reset",
       [](audio_worker::MeshWebUsers& t) {
         // An administrator's reset moves both the code and the generation, here from BOB111 and 2
         // to BOB222 and 3. The password set with the old code then meets an account it was not
         // meant for.
         UserIn(t, "bob").set_reset_token("BOB222");
         UserIn(t, "bob").set_auth_generation(3);
       },
       [](WebUserService& s) { return s.resetPassword("bob", "BOB111", "bob secret"); },
       "Your account was changed while the password was being set; please try again"},
      {"bob's password set before it", [](audio_worker::MeshWebUsers&) {},
       [](WebUserService& s) { return s.resetPassword("bob", "BOB111", "bob secret"); }, ""},
      {"dave created on another core too",
       [](audio_worker::MeshWebUsers& t) {
         // This dave carries the code OTHER1 from the other core. The id being present after the
         // commit is therefore no proof that this core created him.
         audio_worker::WebUser& dave = *t.add_users();
         dave.set_user_id("dave");
         dave.set_password_is_reset(true);
         dave.set_reset_token("OTHER1");
       },
       [](WebUserService& s) { return s.createUser("dave"); }, "User ID already exists"},
      {"bob reset after another core deleted him",
       [](audio_worker::MeshWebUsers& t) { web_user_directory::ApplyDelete(t, "bob"); },
       [](WebUserService& s) {
         audio_worker::ResetWebUserRequest request;
         request.set_user_id("bob");
         audio_worker::ResetWebUserResponse response;
         s.ResetUser(nullptr, &request, &response);
         return Answered(response);
       },
       "User ID not found"},
      {"bob reset while another administrator reset him after",
       [](audio_worker::MeshWebUsers&) {},
       [](WebUserService& s) {
         audio_worker::ResetWebUserRequest request;
         request.set_user_id("bob");
         audio_worker::ResetWebUserResponse response;
         s.ResetUser(nullptr, &request, &response);
         return Answered(response);
       },
       "The user was reset again meanwhile; the code of this reset no longer signs in",
       [](audio_worker::MeshWebUsers& t) { web_user_directory::ApplyReset(t, "bob", "BOB333"); }},
      {"carol updated after another core deleted her",
       [](audio_worker::MeshWebUsers& t) { web_user_directory::ApplyDelete(t, "carol"); },
       [](WebUserService& s) {
         audio_worker::UpdateWebUserRequest request;
         request.set_user_id("carol");
         request.add_role_ids(5);
         audio_worker::UpdateWebUserResponse response;
         s.UpdateUser(nullptr, &request, &response);
         return Answered(response);
       },
       "User ID not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start();
    mesh_.commitIndex = 9;
    mesh_.onCommit = [&](const audio_worker::MeshEntry& entry) {
      // The log applies the other change first, then this one by the mesh's rules.
      audio_worker::MeshWebUsers mesh = Local();
      row.first(mesh);
      // An entry holds one operation, so at most one of these branches runs.
      if (entry.has_web_user_set_password()) web_user_directory::ApplySetPassword(mesh, entry.web_user_set_password());
      if (entry.has_web_user_create()) web_user_directory::ApplyCreate(mesh, entry.web_user_create().user());
      if (entry.has_web_user_reset())
        web_user_directory::ApplyReset(mesh, entry.web_user_reset().user_id(), entry.web_user_reset().reset_token());
      if (entry.has_web_user_update()) web_user_directory::ApplyUpdate(mesh, entry.web_user_update());
      if (row.then) row.then(mesh);
      // Uses the index the commit is about to return, so the call finds its state already imported
      // and does not block.
      service_->applyMeshDirectory(mesh, 9);
    };
    const AuthResult result = row.change(*service_);
    EXPECT_EQ(result.ok, row.error.empty()) << result.error;
    EXPECT_EQ(result.error, row.error);
    // The lambda refers to this iteration's row and must not be run for the next one.
    mesh_.onCommit = {};
    service_.reset();
  }
}

TEST_F(MeshWebUsers, WithoutARunningMeshAnUpdateRepeatingTheStoredValuesSavesNothing) {
  // Set before Start, so the service never sees a running mesh and its changes go straight to its
  // own tables and file.
  mesh_.running = false;
  Start();
  struct Row {
    const char* name;
    std::vector<std::uint32_t> roles;
    bool saved;
  };
  // The rows share one service, so their order counts. Alice starts without roles, which makes the
  // empty list a repeat; the second row then gives her role 5, a real change that has to be saved.
  for (const Row& row : std::vector<Row>{{"the stored values", {}, false}, {"another role", {5}, true}}) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(path_);
    audio_worker::UpdateWebUserRequest request;
    request.set_user_id("alice");
    request.mutable_role_ids()->Add(row.roles.begin(), row.roles.end());
    audio_worker::UpdateWebUserResponse response;
    service_->UpdateUser(nullptr, &request, &response);
    EXPECT_EQ(response.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << response.error();
    EXPECT_EQ(std::filesystem::exists(path_), row.saved);
  }
  EXPECT_TRUE(mesh_.Proposed(audio_worker::MeshEntry::kWebUserUpdate).empty());
}

TEST_F(MeshWebUsers, AManagedCorePublishesOnlyCredentialsNewerThanTheMeshsOfItsLocalUsersWithAUuid) {
  // dave's password changed at 1000 ms; erin signs in through a directory; frank has no uuid.
  const nlohmann::json users = {
      {"users",
       {{{"userId", "dave"}, {"userUuid", "uu-1"}, {"hasCompletedSetup", true}, {"passwordHash", kAliceHash},
         {"passwordChangedAtMs", 1000}},
        {{"userId", "erin"}, {"userUuid", "uu-2"}, {"directory", true}, {"passwordChangedAtMs", 1000}},
        {{"userId", "frank"}, {"hasCompletedSetup", true}, {"passwordHash", kAliceHash},
         {"passwordChangedAtMs", 1000}}}},
      {"managedByAdmin", true}};
  struct Row {
    const char* name;
    std::int64_t meshDave;  // the mesh's change time of dave's credential; 0: none
    std::int64_t meshErin;
    std::set<std::string> published;
  };
  // A credential is published only if its change time is later than the mesh's. Dave's 1000
  // against 1000 publishes nothing, while 1000 against 500, or against no entry at all, publishes
  // uu-1. The last row also leaves erin out of the mesh, to show that she is held back for signing
  // in through a directory and not because the mesh has something newer.
  for (const Row& row : std::vector<Row>{{"the same time as dave's", 1000, 9000, {}},
                                         {"an older one of dave's", 500, 9000, {"uu-1"}},
                                         {"none of dave's", 0, 0, {"uu-1"}}}) {
    SCOPED_TRACE(row.name);
    std::ofstream(path_) << users.dump();
    {
      std::lock_guard hold(mesh_.mutex);
      mesh_.proposed.clear();
    }
    // Start is not used here because these users differ from the fixture's, so no sessions are
    // made and tokens_ stays empty.
    service_ = MakeTestWebUsers(path_, clock_);
    service_->setMesh(mesh_.Hooks(3));
    google::protobuf::Map<std::string, audio_worker::PanelCredential> mesh;
    if (row.meshDave != 0) {
      mesh["uu-1"].set_password_hash("the mesh's");
      mesh["uu-1"].set_changed_at_ms(row.meshDave);
    }
    if (row.meshErin != 0) {
      mesh["uu-2"].set_password_hash("erin's elsewhere");
      mesh["uu-2"].set_changed_at_ms(row.meshErin);
    }
    service_->applyMeshCredentials(mesh);
    std::set<std::string> published;
    for (const auto& entry : mesh_.Proposed(audio_worker::MeshEntry::kSetPanelCredentials))
      for (const auto& [uuid, credential] : entry.set_panel_credentials().credentials()) published.insert(uuid);
    EXPECT_EQ(published, row.published);
    // The mesh's hash is not one that "alice pass" could match, so this login fails if the import
    // overwrites dave's credential, also in the row where both times are equal.
    EXPECT_TRUE(service_->login("dave", "alice pass").ok) << "dave keeps his own password";
    service_.reset();
  }
}

TEST_F(MeshWebUsers, PublishedSessionsAndRevocationsCarryTheLogicalCore) {
  struct Row {
    const char* name;
    std::optional<std::int32_t> logicalCore;
    std::int32_t upsertCore;
    std::int32_t revocationCore;
  };
  for (const Row& row : std::vector<Row>{{"serving logical core 3", 3, 3, 3}, {"without a logical core", {}, 0, 0}}) {
    SCOPED_TRACE(row.name);
    Start(row.logicalCore);
    const auto upserts = mesh_.Proposed(audio_worker::MeshEntry::kSetPanelSessions);
    ASSERT_EQ(upserts.size(), 3u);
    // The third proposal is carol's, as Start signs the users in one after another and each
    // session is proposed on its own.
    const auto& made = upserts[2].set_panel_sessions();
    ASSERT_TRUE(made.upserts().contains(Key(tokens_["carol"])));
    EXPECT_EQ(made.upserts().at(Key(tokens_["carol"])).core_id(), row.upsertCore);
    EXPECT_EQ(made.upserts().at(Key(tokens_["carol"])).user_id(), "carol");
    // The core id of the entry itself is the scope of its removed users, apart from the core id
    // inside each session.
    EXPECT_EQ(made.core_id(), 0) << "no user removed";
    EXPECT_EQ(made.now(), Now());

    service_->revokeUsers({"bob"}, false);
    const auto after = mesh_.Proposed(audio_worker::MeshEntry::kSetPanelSessions);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(after[3].set_panel_sessions().removed_users().begin(),
                                       after[3].set_panel_sessions().removed_users().end()),
              std::vector<std::string>{"bob"});
    // With logical core 3 the revocation reaches bob's sessions on that core. With none it carries
    // 0, which stands for the whole mesh.
    EXPECT_EQ(after[3].set_panel_sessions().core_id(), row.revocationCore);
    service_.reset();
  }
}

TEST_F(MeshWebUsers, ARevocationScopedToALogicalCoreEndsSessionsThereOnly) {
  struct Row {
    const char* key;
    std::int32_t logicalCore;
    bool ended;
  };
  // A key is the logical core, a colon and the user id. "33:bob" would slip through a loose prefix
  // comparison with core 3, and "3:" names an empty user, which must not be read as everyone on
  // that core.
  for (const Row& row : std::vector<Row>{{"3:bob", 3, true}, {"3:bob", 4, false}, {"33:bob", 3, false},
                                         {"3:", 3, false}}) {
    SCOPED_TRACE(std::string(row.key) + " on logical core " + std::to_string(row.logicalCore));
    Start(row.logicalCore);
    audio_worker::MeshState state;
    *state.mutable_web_users() = Local();
    (*state.mutable_panel_user_core_revocations())[row.key] = Now();
    service_->applyMeshSessions(state);
    EXPECT_EQ(SignedIn("bob"), !row.ended);
    // The state lists no sessions at all, yet alice stays signed in: a session made here does not
    // end merely because a state lacks it.
    EXPECT_TRUE(SignedIn("alice"));
    service_.reset();
  }
}

TEST_F(MeshWebUsers, ALogoutTheMeshRefusedIsKeptAndOfferedAgainUntilTheMeshHoldsItsTombstone) {
  Start();
  // The mesh knows carol's session, as every core does.
  audio_worker::MeshState state;
  *state.mutable_web_users() = Local();
  for (const auto& entry : mesh_.Proposed(audio_worker::MeshEntry::kSetPanelSessions))
    for (const auto& [key, session] : entry.set_panel_sessions().upserts()) (*state.mutable_panel_sessions())[key] = session;
  ASSERT_EQ(state.panel_sessions_size(), 3);
  // This first import lets the service see its sessions in the mesh, so the removal below concerns
  // one that the mesh really holds.
  service_->applyMeshSessions(state);
  ASSERT_TRUE(SignedIn("carol"));

  // No leader: the logout is refused, and the mesh's older copy does not bring it back.
  mesh_.accepts = false;
  service_->removeSession(tokens_["carol"]);
  EXPECT_EQ(service_->pendingRemovals(), 1u);
  // The same state still lists carol's session. The waiting removal has to win over it, or each
  // import before a leader is found would sign her in again.
  service_->applyMeshSessions(state);
  EXPECT_FALSE(SignedIn("carol"));
  EXPECT_TRUE(SignedIn("alice"));

  // Offered again only once the retry interval has passed.
  const auto removals = [&] {
    std::size_t count = 0;
    for (const auto& entry : mesh_.Proposed(audio_worker::MeshEntry::kSetPanelSessions))
      for (const std::string& key : entry.set_panel_sessions().removed()) count += key == Key(tokens_["carol"]) ? 1 : 0;
    return count;
  };
  // The clock has not moved since the refusal, so nothing is due. The one removal counted next is
  // the refused proposal itself.
  EXPECT_EQ(service_->retryRemovals(), 0u);
  EXPECT_EQ(removals(), 1u);
  clock_.advance(2s);
  mesh_.accepts = true;
  // Ends on either sign of a retry: this call made one, or a second proposal is already recorded.
  // The exact count after it shows that the removal was not offered more often than needed.
  ASSERT_TRUE(WaitUntil([&] { return service_->retryRemovals() > 0 || removals() == 2; }, 30s));
  EXPECT_EQ(removals(), 2u);

  // The mesh holds the tombstone: nothing waits any more, nothing is offered again.
  state.mutable_panel_sessions()->erase(Key(tokens_["carol"]));
  (*state.mutable_panel_session_tombstones())[Key(tokens_["carol"])] = Now() + 604800;
  // The tombstone is what settles the removal. The accepted proposal alone does not, since a log
  // can take an entry and still lose it before it is applied.
  service_->applyMeshSessions(state);
  EXPECT_EQ(service_->pendingRemovals(), 0u);
  clock_.advance(2s);
  EXPECT_EQ(service_->retryRemovals(), 0u);
  EXPECT_FALSE(SignedIn("carol"));
}

// A restart while the mesh has no leader: the refused logout was kept only in
// memory, so the restarted core took the mesh's copy of the session again and
// never offered its removal; the session lived on in the whole mesh.
TEST_F(MeshWebUsers, ALogoutTheMeshRefusedStaysEndedAcrossARestart) {
  Start();
  audio_worker::MeshState state;
  *state.mutable_web_users() = Local();
  for (const auto& entry : mesh_.Proposed(audio_worker::MeshEntry::kSetPanelSessions))
    for (const auto& [key, session] : entry.set_panel_sessions().upserts()) (*state.mutable_panel_sessions())[key] = session;
  service_->applyMeshSessions(state);
  mesh_.accepts = false;
  // Copied because the next Start puts a new session's token for carol into tokens_.
  const std::string carol = tokens_["carol"];
  service_->removeSession(carol);
  ASSERT_EQ(service_->pendingRemovals(), 1u);

  service_.reset();
  Start();
  tokens_["carol"] = carol;
  // Start has rewritten the users file and built a new service, so the removal can be known here
  // only if it was stored apart from both.
  EXPECT_EQ(service_->pendingRemovals(), 1u);
  service_->applyMeshSessions(state);
  EXPECT_FALSE(SignedIn("carol"));
  // Start cleared the recorded proposals, so a match was offered after the restart and is not the
  // refused one from before it.
  const auto offered = [&] {
    for (const auto& entry : mesh_.Proposed(audio_worker::MeshEntry::kSetPanelSessions))
      for (const std::string& key : entry.set_panel_sessions().removed())
        if (key == Key(carol)) return true;
    return false;
  };
  mesh_.accepts = true;
  ASSERT_TRUE(WaitUntil([&] { return service_->retryRemovals() > 0 && offered(); }, 30s));

  // Once the mesh holds the tombstone, nothing waits, also after the next restart.
  state.mutable_panel_sessions()->erase(Key(carol));
  (*state.mutable_panel_session_tombstones())[Key(carol)] = Now() + 604800;
  service_->applyMeshSessions(state);
  EXPECT_EQ(service_->pendingRemovals(), 0u);
  service_.reset();
  Start();
  // Settling a removal must clear its stored copy too, otherwise each restart would offer it
  // again.
  EXPECT_EQ(service_->pendingRemovals(), 0u);
}

TEST_F(MeshWebUsers, ASessionMadeOnAnotherCoreIsTakenAndEndsWhenTheMeshDropsIt) {
  Start();
  // The token is generated without createSession, so this core can know the session from the
  // mesh's state alone.
  const std::string token = *WebUserSessions::generateToken();
  audio_worker::MeshState state;
  *state.mutable_web_users() = Local();
  audio_worker::PanelSession& session = (*state.mutable_panel_sessions())[Key(token)];
  session.set_user_id("alice");
  session.set_created_at(Now());
  session.set_last_active_at(Now());
  session.set_hard_seconds(86400);
  session.set_idle_seconds(3600);
  // Another core than the 3 served here; a session is valid on every core, wherever it was made.
  session.set_core_id(4);
  service_->applyMeshSessions(state);
  const auto taken = service_->validateSession(token);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->userId, "alice");
  // This invalidates the session reference above, which must not be used from here on.
  state.mutable_panel_sessions()->clear();
  (*state.mutable_panel_session_tombstones())[Key(token)] = Now() + 604800;
  service_->applyMeshSessions(state);
  EXPECT_FALSE(service_->validateSession(token).has_value());
}

// A state is compared with the local tables only in the records its changes
// name (everything at first, after a snapshot and the like) and those this
// core changed since the last state.
TEST_F(MeshWebUsers, OnlyTheRecordsAStateNamesOrThisCoreChangedAreCompared) {
  Start();
  audio_worker::MeshWebUsers mesh = Local();
  // Settles what counts as changed on this core since the last state, so the rows below depend on
  // their named records alone.
  service_->applyMeshDirectory(mesh, 1);
  const auto named = [](std::set<std::string> users) {
    MeshStateChanges changes;
    changes.everything = false;
    changes.web_users = std::move(users);
    return changes;
  };
  const auto bobRole = [this] {
    const audio_worker::MeshWebUsers local = Local();
    const audio_worker::WebUser* bob = web_user_directory::Find(local, "bob");
    return bob == nullptr ? 0u : bob->default_role_id();
  };
  struct Row {
    const char* name;
    MeshStateChanges changes;
    std::uint32_t bobRole;  // bob's default role in the state
    std::uint32_t expected;
  };
  // The rows build on each other. The first stores 5 for bob. The next two bring 0 without naming
  // him, so 5 has to stay, which shows that he was not compared. The last compares everything and
  // takes the 0.
  const std::vector<Row> rows = {
      {"bob named", named({"bob"}), 5, 5},
      {"others named", named({"carol"}), 0, 5},
      {"nothing named", named({}), 0, 5},
      {"everything", MeshStateChanges{}, 0, 0},
  };
  std::uint64_t index = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mesh.mutable_users(1)->set_default_role_id(row.bobRole);
    ASSERT_EQ(mesh.users(1).user_id(), "bob");
    service_->applyMeshDirectory(mesh, ++index, row.changes);
    EXPECT_EQ(bobRole(), row.expected);
  }

}

// The administration application renames alice to bob and removes the bob
// there was, in one configuration: the renamed user keeps her sessions under
// the name, also once the mesh's state holds what this core published; the
// removed user's end, and only his.
TEST_F(MeshWebUsers, AUserRenamedToTheNameOfOneRemovedKeepsHerSessions) {
  Start(3, /*managed=*/true);
  const auto user = [](const char* id, const char* uuid) {
    audio_worker::WebUser message;
    message.set_user_id(id);
    message.set_user_uuid(uuid);
    message.add_role_ids(5);
    return message;
  };
  google::protobuf::RepeatedPtrField<audio_worker::WebUser> users;
  google::protobuf::RepeatedPtrField<audio_worker::WebRole> roles;
  audio_worker::WebRole* crew = roles.Add();
  crew->set_role_id(5);
  crew->set_name("Crew");
  for (const auto& [id, uuid] : {std::pair{"alice", "u-a"}, {"bob", "u-b"}, {"carol", "u-c"}}) *users.Add() = user(id, uuid);
  // The first configuration gives the users their uuids. The second can then be read as a rename,
  // since u-a, known as alice, comes back as bob while u-b is gone.
  service_->applyPanelUsers(users, roles);
  ASSERT_TRUE(SignedIn("alice") && SignedIn("bob") && SignedIn("carol"));
  users.Clear();
  for (const auto& [id, uuid] : {std::pair{"bob", "u-a"}, {"carol", "u-c"}}) *users.Add() = user(id, uuid);
  service_->applyPanelUsers(users, roles);

  // The mesh's state as its state machine folds what this core proposed.
  audio_worker::MeshState state;
  *state.mutable_web_users() = Local();
  // Goes through the entries in the order they were proposed, so a session published and later
  // removed ends up as a tombstone. A session published again under its new user name replaces the
  // older copy.
  for (const auto& entry : mesh_.Proposed(audio_worker::MeshEntry::kSetPanelSessions)) {
    const auto& sessions = entry.set_panel_sessions();
    for (const auto& [key, session] : sessions.upserts()) (*state.mutable_panel_sessions())[key] = session;
    for (const std::string& key : sessions.removed()) {
      state.mutable_panel_sessions()->erase(key);
      (*state.mutable_panel_session_tombstones())[key] = sessions.now() + 604800;
    }
    for (const std::string& name : sessions.removed_users()) {
      // Scope 0 goes to the revocations of the whole mesh, any other to a key such as "3:bob". The
      // clock never moves in this test, so a revocation of bob would carry the same second as the
      // renamed user's session, and time alone could not keep the two apart.
      if (sessions.core_id() != 0)
        (*state.mutable_panel_user_core_revocations())[std::to_string(sessions.core_id()) + ":" + name] = sessions.now();
      else
        (*state.mutable_panel_user_revocations())[name] = sessions.now();
    }
  }
  service_->applyMeshSessions(state);
  // tokens_ is still keyed by the names at sign-in: "alice" is the renamed user's token and "bob"
  // that of the removed one.
  const auto renamed = service_->validateSession(tokens_["alice"]);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->userId, "bob");
  EXPECT_FALSE(SignedIn("bob"));
  EXPECT_TRUE(SignedIn("carol"));
}

}  // namespace mesh_web_users_test
