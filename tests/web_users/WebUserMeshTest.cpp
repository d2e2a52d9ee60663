// The service's side of the mesh with hooks of the test's own: whether the
// mesh counts as running, changes that go to the commit hook instead of the
// local tables and carry its refusal back, and the upgrade of an older hash
// proposed instead of saved (the sign-in going on where the host refuses the
// proposing thread), and a mesh state that cannot be saved kept in memory
// with a condition until the users file is written.

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "events/SystemEventManager.h"
#include "web_users/WebUserService.h"
#include "web_users/WebUserTestSupport.h"
#include "mesh_state.pb.h"
#include "support/PidsCgroup.h"
#include "support/TempFolder.h"

namespace web_user_mesh_test {

using orvex::testing::MakeTestWebUsers;
using orvex::testing::WebUserIds;
using orvex::testing::TempFolder;

// What the hooks were handed.
struct Mesh {
  std::mutex mutex;
  std::condition_variable proposed_changed;
  std::vector<audio_worker::MeshEntry> committed;
  std::vector<audio_worker::MeshEntry> proposed;

  WebUserService::MeshHooks Hooks(bool with_commit) {
    WebUserService::MeshHooks hooks;
    hooks.running = [] { return true; };
    if (with_commit)
      hooks.commit = [this](const audio_worker::MeshEntry& entry, std::string* error) -> std::optional<std::uint64_t> {
        std::lock_guard hold(mutex);
        committed.push_back(entry);
        *error = "not the leader";
        return std::nullopt;
      };
    hooks.propose = [this](const audio_worker::MeshEntry& entry) {
      std::lock_guard hold(mutex);
      proposed.push_back(entry);
      proposed_changed.notify_all();
      return true;
    };
    hooks.coreId = [] { return 7; };
    return hooks;
  }
};

TEST(WebUserMeshTest, WithTheMeshRunningChangesGoToItsCommitAndCarryItsRefusalBack) {
  TempFolder folder;
  const std::string path = folder.file("web_users.json");
  std::ofstream(path) << R"({"users": [{"userId": "alice", "resetToken": "ABCD23"}]})";
  auto service = MakeTestWebUsers(path);
  EXPECT_FALSE(service->meshActive());
  EXPECT_EQ(service->selfCoreId(), 0);
  Mesh mesh;
  service->setMesh(mesh.Hooks(false));
  EXPECT_TRUE(service->meshActive());
  EXPECT_EQ(service->selfCoreId(), 7);
  EXPECT_EQ(service->createUser("bob").error, "the intramesh is not running");

  service->setMesh(mesh.Hooks(true));
  // Before the mesh's users were seen, this core's go first, as its seed.
  EXPECT_EQ(service->createUser("bob").error, "not the leader");
  ASSERT_EQ(mesh.committed.size(), 1u);
  ASSERT_EQ(mesh.committed[0].web_users_seed().users_size(), 1);
  EXPECT_EQ(mesh.committed[0].web_users_seed().users(0).user_id(), "alice");
  // Once the mesh's users are seen (alice, as here), only the change goes.
  audio_worker::MeshWebUsers seen;
  seen.set_initialized(true);
  *seen.add_users() = mesh.committed[0].web_users_seed().users(0);
  mesh.committed.clear();
  service->applyMeshDirectory(seen, 1);
  EXPECT_EQ(service->createUser("bob").error, "not the leader");
  audio_worker::DeleteWebUserRequest remove;
  remove.set_user_id("alice");
  audio_worker::DeleteWebUserResponse removed;
  service->DeleteUser(nullptr, &remove, &removed);
  EXPECT_EQ(removed.error(), "not the leader");
  audio_worker::SetWebRolesRequest roles;
  roles.add_roles()->set_role_id(4);
  audio_worker::SetWebRolesResponse roles_answer;
  service->SetRoles(nullptr, &roles, &roles_answer);
  EXPECT_EQ(roles_answer.error(), "not the leader");
  EXPECT_EQ(service->resetPassword("alice", "abcd-23", "new password").error,
            "Could not save the password: not the leader");
  ASSERT_EQ(mesh.committed.size(), 4u);
  EXPECT_EQ(mesh.committed[0].web_user_create().user().user_id(), "bob");
  EXPECT_TRUE(mesh.committed[0].web_user_create().user().password_is_reset());
  EXPECT_EQ(mesh.committed[1].web_user_delete().user_id(), "alice");
  EXPECT_EQ(mesh.committed[2].web_roles_set().roles(0).role_id(), 4u);
  EXPECT_EQ(mesh.committed[3].web_user_set_password().expected_reset_token(), "ABCD23");
  // Nothing changed here: the change would have come back through the mesh.
  audio_worker::GetWebUsersResponse users;
  service->GetUsers(nullptr, nullptr, &users);
  ASSERT_EQ(users.users_size(), 1);
  EXPECT_TRUE(users.users(0).password_is_reset());
}

// The mesh's users are the mesh's once committed: a core that cannot write
// them keeps them in memory, says so, and writes the file once it can.
TEST(WebUserMeshTest, AMeshStateThatCannotBeSavedIsKeptWithAConditionAndWrittenOnceItCan) {
  constexpr char kSaveFailed[] = "web_users/save_failed";
  SystemEventManager::Instance().Clear(kSaveFailed);
  const orvex::testing::UsersFileInAFolder store;
  const std::filesystem::path& inner = store.inner;
  const std::string& path = store.path;
  auto service = MakeTestWebUsers(path);
  ASSERT_TRUE(service->createUser("alice").ok);
  // The folder goes: no write can succeed.
  std::filesystem::remove_all(inner);
  audio_worker::MeshWebUsers state;
  state.set_initialized(true);
  for (const char* id : {"alice", "bob"}) {
    audio_worker::WebUser& user = *state.add_users();
    user.set_user_id(id);
    user.set_password_is_reset(true);
    user.set_reset_token("ABCD23");
  }
  service->applyMeshDirectory(state, 1);
  EXPECT_EQ(WebUserIds(*service), (std::set<std::string>{"alice", "bob"}));
  EXPECT_TRUE(SystemEventManager::Instance().IsActive(kSaveFailed));

  // Once the folder is back the file gets them (here at the stop, else within a second).
  std::filesystem::create_directory(inner);
  service.reset();
  EXPECT_FALSE(SystemEventManager::Instance().IsActive(kSaveFailed));
  EXPECT_EQ(WebUserIds(*MakeTestWebUsers(path)), (std::set<std::string>{"alice", "bob"}));
}

TEST(WebUserMeshTest, AnOlderHashIsProposedForUpgradeWhileTheSignInGoesOn) {
  TempFolder folder;
  const std::string path = folder.file("web_users.json");
  const std::string legacy = WebUserService::legacyHashPassword("legacy pass");
  std::ofstream(path) << R"({"users": [{"userId": "old", "hasCompletedSetup": true, "authGeneration": 3,)"
                      << R"( "passwordHash": ")" << legacy << R"("}]})";
  auto service = MakeTestWebUsers(path);
  Mesh mesh;
  service->setMesh(mesh.Hooks(true));
  ASSERT_TRUE(service->login("old", "legacy pass").ok);
  std::unique_lock lock(mesh.mutex);
  ASSERT_TRUE(mesh.proposed_changed.wait_for(lock, std::chrono::seconds(10), [&] { return !mesh.proposed.empty(); }));
  const auto& change = mesh.proposed[0].web_user_set_password();
  EXPECT_EQ(change.user_id(), "old");
  EXPECT_EQ(change.expected_generation(), 3u);
  EXPECT_EQ(change.expected_password_hash(), legacy);
  bool rehash = true;
  EXPECT_TRUE(WebUserService::verifyPassword("legacy pass", change.password_hash(), &rehash));
  EXPECT_FALSE(rehash);
  lock.unlock();

  // Where the host refuses the proposing thread (this test's process in a
  // pids cgroup with no task to spare) the sign-in goes on all the same.
  orvex::testing::PidsCgroup tasks("rehash");
  if (!tasks.Available()) GTEST_SKIP() << tasks.WhyNot();
  ASSERT_TRUE(tasks.Join(getpid()));
  ASSERT_TRUE(tasks.SetLimitAbove(0));
  bool signed_in = false;
  EXPECT_NO_THROW(signed_in = service->login("old", "legacy pass").ok);
  ASSERT_TRUE(tasks.SetLimit(100000));
  ASSERT_TRUE(tasks.Leave(getpid()));
  EXPECT_TRUE(signed_in);
}

TEST(WebUserMeshTest, ManagedUsersStayLocalEvenWithTheMeshRunning) {
  TempFolder folder;
  const std::string path = folder.file("web_users.json");
  std::ofstream(path) << R"({"users": [], "managedByAdmin": true})";
  auto service = MakeTestWebUsers(path);
  Mesh mesh;
  service->setMesh(mesh.Hooks(true));
  EXPECT_FALSE(service->meshActive());
  ASSERT_TRUE(service->createUser("local").ok);
  EXPECT_TRUE(mesh.committed.empty());
  EXPECT_NE(orvex::testing::ReadWholeFile(path).find("\"managedByAdmin\": true"), std::string::npos);
}

}  // namespace web_user_mesh_test
