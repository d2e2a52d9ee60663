// The web-user service of the running engine, driven by python3-grpcio as an
// administrator on "grpc.sock": the edge cases of its user, role and panel
// methods, an operator's API key over TCP, users and roles that outlive a
// restart, a damaged users file that loses nothing, a users file removed
// beside its checksums that comes back from its last good generation, users, passwords and
// roles that outlive restarts of an engine started in its data folder (as the
// system service, the container and the launcher start it), a users file
// that cannot be written, one that cannot be read, the users and roles of the configuration while
// the administration application manages them, and changes made while the mesh node was off
// that outlive its return.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <grpcpp/grpcpp.h>

#include "support/ActiveConditions.h"
#include "support/FreePort.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/SelfSignedCertificate.h"
#include "support/UnreadableFile.h"
#include "support/WaitUntil.h"
#include "web_users/WebUserTestSupport.h"
#include "intermesh_configuration.grpc.pb.h"
#include "system.grpc.pb.h"
#include "web_user.grpc.pb.h"

namespace web_users_process_test {

using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

std::vector<std::string> Args(RunningEngine& engine, const std::string& phase) {
  return {engine.data().file("grpc.sock"), engine.data().path().string(), phase};
}

// A user made by the administrator on the local socket.
audio_worker::CreateWebUserResponse CreateUser(RunningEngine& engine, const std::string& id) {
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context, 20s);
  audio_worker::CreateWebUserRequest request;
  request.set_user_id(id);
  audio_worker::CreateWebUserResponse answer;
  EXPECT_TRUE(audio_worker::WebUserService::NewStub(engine.Channel())->CreateUser(&context, request, &answer).ok());
  return answer;
}

// The ids of the users the engine answers with.
std::set<std::string> UserIds(RunningEngine& engine) {
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context);
  audio_worker::GetWebUsersResponse answer;
  EXPECT_TRUE(audio_worker::WebUserService::NewStub(engine.Channel())->GetUsers(&context, {}, &answer).ok());
  std::set<std::string> ids;
  for (const auto& user : answer.users()) ids.insert(user.user_id());
  return ids;
}

TEST(WebUsersProcessTest, AdministratorManagesUsersAndRolesThatOutliveARestart) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  // Credentials are required on the TCP port, the local socket is the administrator.
  RunningEngine engine("\n[grpc_auth]\nmode = required\n");
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] No users file found at", 1s)) << engine.Log();
  auto args = Args(engine, "edges");
  args.push_back("127.0.0.1:" + std::to_string(engine.port()));
  const auto edges = PythonClient::Run("engine/web_users_client.py", args);
  ASSERT_EQ(edges.code, 0) << edges.out << edges.err << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] Created account 'alice' (reset state)"));

  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] Loaded 2 user(s) and 3 role(s)", 1s)) << engine.Log();
  const auto restarted = PythonClient::Run("engine/web_users_client.py", Args(engine, "restarted"));
  EXPECT_EQ(restarted.code, 0) << restarted.out << restarted.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// Started in its data folder, the engine found the users file at both the
// "legacy" path of the working folder and its own, and removed it at every
// start. Two restarts in each layout, with the mesh node running alone (whose
// state held a copy) and off: the users, the password set at the panel, the
// reset code and the roles are read back from the file.
TEST(WebUsersProcessTest, UsersPasswordsAndRolesOutliveRestartsOfAnEngineStartedInItsDataFolder) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  const struct {
    const char* name;
    RunningEngine::Layout layout;
  } layouts[] = {{"the system service's layout", RunningEngine::Layout::kDataDir},
                 {"the launcher's layout", RunningEngine::Layout::kUserDataFolder}};
  for (const auto& layout : layouts) {
    for (const bool mesh : {true, false}) {
      SCOPED_TRACE(std::string(layout.name) + (mesh ? ", the mesh node alone" : ", no mesh node"));
      const int web_port = orvex::testing::FreePort();
      const auto panel = [web_port, mesh](const orvex::testing::TempFolder& data) {
        const auto files = orvex::testing::MakeSelfSignedCertificate(data.path().string(), "panel", "panel.test");
        std::ofstream(data.file("web_panel.ini")) << "[web_panel]\nweb_port = " << web_port
                                                  << "\n[certificates]\ncertificate_file = " << files.certificate
                                                  << "\nprivate_key_file = " << files.key << "\n";
        if (!mesh) std::ofstream(data.file("intramesh.ini")) << "[intramesh]\nenabled = false\n";
        return std::vector<std::string>{};
      };
      RunningEngine engine("", "", {}, 0, panel, layout.layout);
      const std::string serving = "[WebUserService] Browser panel: https://<this core>:" + std::to_string(web_port);
      ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
      ASSERT_TRUE(engine.WaitForLog(serving)) << engine.Log();
      const orvex::testing::TempFolder notes;
      auto args = Args(engine, "made");
      args.push_back(std::to_string(web_port));
      args.push_back(notes.file("answers.json"));
      const auto made = PythonClient::Run("engine/web_users_client.py", args);
      ASSERT_EQ(made.code, 0) << made.out << made.err << engine.Log();
      args[2] = "kept";
      for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        engine.Restart();
        ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
        ASSERT_TRUE(engine.WaitForLog(serving)) << engine.Log();
        EXPECT_TRUE(engine.WaitForLog("[WebUserService] Loaded 2 user(s) and 2 role(s) from ", 1s)) << engine.Log();
        const auto kept = PythonClient::Run("engine/web_users_client.py", args);
        EXPECT_EQ(kept.code, 0) << kept.out << kept.err << engine.Log();
      }
      EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
    }
  }
}

// While neither the users file nor its journal can be written (a folder in
// the place of each), the condition names the file. Without a mesh node a
// new user is taken back and answered FAIL, and the condition goes at the
// next write that succeeds; with the mesh node alone the user is the mesh's
// once committed, kept in memory, and written to the file by itself once it
// can be. A restart then reads what was answered from the file.
TEST(WebUsersProcessTest, AUsersFileThatCannotBeWrittenRaisesAConditionAndLosesNothingAnswered) {
  constexpr char kSaveFailed[] = "web_users/save_failed";
  constexpr auto kOk = audio_worker::WEB_USER_ACTION_STATUS_SUCCESS;
  for (const bool mesh : {false, true}) {
    SCOPED_TRACE(mesh ? "the mesh node alone" : "no mesh node");
    RunningEngine engine("", "", {}, 0, [mesh](const orvex::testing::TempFolder& data) {
      if (!mesh) std::ofstream(data.file("intramesh.ini")) << "[intramesh]\nenabled = false\n";
      return std::vector<std::string>{};
    });
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    ASSERT_EQ(CreateUser(engine, "alice").status(), kOk) << engine.Log();

    const std::vector<std::string> blocked{engine.data().file("web_users.json"), engine.data().file("web_users.journal")};
    for (const std::string& path : blocked) {
      std::filesystem::remove(path);
      std::filesystem::create_directories(std::filesystem::path(path) / "in the way");
    }
    const auto bob = CreateUser(engine, "bob");
    if (mesh) {
      EXPECT_EQ(bob.status(), kOk) << engine.Log();
    } else {
      EXPECT_EQ(bob.status(), audio_worker::WEB_USER_ACTION_STATUS_FAIL);
      EXPECT_EQ(bob.error(), "The core couldn't save the users file");
    }
    const auto raised = orvex::testing::ActiveCondition(engine, kSaveFailed);
    ASSERT_TRUE(raised.has_value()) << engine.Log();
    EXPECT_EQ(raised->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM);
    EXPECT_NE(raised->detail().find(engine.data().file("web_users.json")), std::string::npos) << raised->detail();
    const std::set<std::string> answered = mesh ? std::set<std::string>{"alice", "bob"} : std::set<std::string>{"alice"};
    EXPECT_EQ(UserIds(engine), answered);

    for (const std::string& path : blocked) std::filesystem::remove_all(path);
    std::set<std::string> expected = answered;
    if (!mesh) {
      // The next change is written, and the condition goes with it.
      EXPECT_EQ(CreateUser(engine, "carol").status(), kOk) << engine.Log();
      expected.insert("carol");
    }
    // Without a mesh node at the change's write; with one by itself (tried every second).
    EXPECT_TRUE(engine.WaitForLog("[WebUserService] " + engine.data().file("web_users.json") + " is saved again"))
        << engine.Log();
    EXPECT_FALSE(orvex::testing::ActiveCondition(engine, kSaveFailed).has_value());
    engine.Kill();
    engine.Restart();
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    EXPECT_TRUE(engine.WaitForLog("[WebUserService] Loaded " + std::to_string(expected.size()) + " user(s)", 1s))
        << engine.Log();
    EXPECT_EQ(UserIds(engine), expected);
    EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  }
}

// A users file the engine's user may not read (left by a run as another
// user) still holds every user: the engine starts without them, says so, and
// writes nothing over it, nor lets a change start the mesh's users without them.
TEST(WebUsersProcessTest, AUsersFileThatCannotBeReadIsLeftAsItIsAndSaysSo) {
  constexpr char kUsersFile[] = "web_users/users_file";
  for (const bool mesh : {false, true}) {
    SCOPED_TRACE(mesh ? "the mesh node alone" : "no mesh node");
    std::optional<orvex::testing::UnreadableFile> unreadable;
    RunningEngine engine("", "", {}, 0, [mesh, &unreadable](const orvex::testing::TempFolder& data) {
      if (!mesh) std::ofstream(data.file("intramesh.ini")) << "[intramesh]\nenabled = false\n";
      unreadable.emplace(data.file("web_users.json"));
      return std::vector<std::string>{};
    });
    ASSERT_TRUE(unreadable->ok());
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    const auto raised = orvex::testing::ActiveCondition(engine, kUsersFile);
    ASSERT_TRUE(raised.has_value()) << engine.Log();
    EXPECT_EQ(raised->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM);
    EXPECT_NE(raised->detail().find(engine.data().file("web_users.json") + " could not be read"), std::string::npos)
        << raised->detail();

    const auto bob = CreateUser(engine, "bob");
    EXPECT_EQ(bob.status(), audio_worker::WEB_USER_ACTION_STATUS_FAIL);
    EXPECT_EQ(bob.error().rfind(mesh ? "This core couldn't read its users file (" : "The core couldn't save the users file",
                                0),
              0u)
        << bob.error();
    EXPECT_EQ(UserIds(engine), std::set<std::string>{});
    EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
    EXPECT_TRUE(unreadable->Untouched()) << engine.FinalLog();
  }
}

// The same of the file of session ends the mesh has not taken yet: a user's
// deletion ends the user's sessions, and that end is not written over it.
TEST(WebUsersProcessTest, ASessionRemovalsFileThatCannotBeReadIsLeftAsItIsAndSaysSo) {
  std::optional<orvex::testing::UnreadableFile> unreadable;
  RunningEngine engine("", "", {}, 0, [&unreadable](const orvex::testing::TempFolder& data) {
    unreadable.emplace(data.file("panel_session_removals.json"));
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(unreadable->ok());
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const auto raised = orvex::testing::ActiveCondition(engine, "web_users/session_removals_file");
  ASSERT_TRUE(raised.has_value()) << engine.Log();
  EXPECT_EQ(raised->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM);
  ASSERT_EQ(CreateUser(engine, "alice").status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << engine.Log();
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 20s);
    audio_worker::DeleteWebUserRequest request;
    request.set_user_id("alice");
    audio_worker::DeleteWebUserResponse answer;
    ASSERT_TRUE(audio_worker::WebUserService::NewStub(engine.Channel())->DeleteUser(&context, request, &answer).ok());
    EXPECT_EQ(answer.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << answer.error();
  }
  EXPECT_EQ(UserIds(engine), std::set<std::string>{});
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  EXPECT_TRUE(unreadable->Untouched()) << engine.FinalLog();
}

// The users file removed from the data folder while its checksums and its
// last good generation stay (a slip of a hand, a tool that tidied the folder)
// was read as no users at all, or as the changes of its journal alone, and
// the next saves wrote that over the good generation. It is put back from
// that generation with the condition, the journal's changes over it, after a
// clean stop and after a kill with a change perhaps still in the journal.
TEST(WebUsersProcessTest, AUsersFileRemovedBesideItsChecksumsComesBackFromItsLastGoodGeneration) {
  constexpr auto kOk = audio_worker::WEB_USER_ACTION_STATUS_SUCCESS;
  const struct {
    const char* name;
    bool killed;
  } cases[] = {{"after a clean stop", false}, {"killed after a change", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningEngine engine("", "", {}, 0, [](const orvex::testing::TempFolder& data) {
      std::ofstream(data.file("intramesh.ini")) << "[intramesh]\nenabled = false\n";
      return std::vector<std::string>{};
    });
    const auto started = [&engine] { return engine.WaitForLog("gRPC Server listening on", 30s); };
    // Two clean stops: the file holds ann, bob, cat and dan, its last good
    // generation ann, bob and cat.
    ASSERT_TRUE(started()) << engine.Log();
    for (const char* id : {"ann", "bob", "cat"}) ASSERT_EQ(CreateUser(engine, id).status(), kOk) << engine.Log();
    ASSERT_EQ(engine.Stop(), 0) << engine.FinalLog();
    engine.Restart();
    ASSERT_TRUE(started()) << engine.Log();
    ASSERT_EQ(CreateUser(engine, "dan").status(), kOk) << engine.Log();
    ASSERT_EQ(engine.Stop(), 0) << engine.FinalLog();
    if (c.killed) {
      engine.Restart();
      ASSERT_TRUE(started()) << engine.Log();
      ASSERT_EQ(CreateUser(engine, "eve").status(), kOk) << engine.Log();
      engine.Kill();
    }
    const std::string file = engine.data().file("web_users.json");
    // What the last good generation holds with the journal's changes over it
    // (a quiet spell may have folded the last change into the file already).
    const orvex::testing::TempFolder scratch;
    std::filesystem::copy_file(file + ".prev", scratch.file("web_users.json"));
    if (std::filesystem::exists(engine.data().file("web_users.journal")))
      std::filesystem::copy_file(engine.data().file("web_users.journal"), scratch.file("web_users.journal"));
    const nlohmann::json held = orvex::testing::StoredUsers(scratch.file("web_users.json"));
    std::set<std::string> expected;
    for (const auto& user : held["users"]) expected.insert(user["userId"].get<std::string>());
    for (const char* id : {"ann", "bob", "cat"}) ASSERT_TRUE(expected.contains(id)) << id << " in " << held.dump();
    ASSERT_TRUE(std::filesystem::remove(file));
    engine.Restart();
    ASSERT_TRUE(started()) << engine.Log();
    EXPECT_TRUE(engine.WaitForLog("[WebUserService] Loaded " + std::to_string(expected.size()) +
                                  " user(s) and 0 role(s) from " + file + ".prev"))
        << engine.Log();
    EXPECT_EQ(UserIds(engine), expected);
    const auto raised = orvex::testing::ActiveCondition(engine, "web_users/users_file");
    ASSERT_TRUE(raised.has_value()) << engine.Log();
    EXPECT_NE(raised->detail().find(file + " is missing"), std::string::npos) << raised->detail();
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  }
}

TEST(WebUsersProcessTest, DamagedUsersFileServesWhatWasReadAndIsKeptAsFound) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine("", "", {}, 0, [](const orvex::testing::TempFolder& data) {
    std::ofstream(data.file("web_users.json"))
        << R"({"users": [{"userId": "first"}, {"userId": "second", "hasCompletedSetup": true, "resetToken": "ABCDEF"},)"
           R"( {"userId": "third", "createdAt": "not a number"}, {"userId": "fourth"}],)"
           R"( "roles": [{"roleId": 1, "name": "kept in the copy"}]})";
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] Error loading users file: \"createdAt\" is not an integer"))
      << engine.Log();
  const auto damaged = PythonClient::Run("engine/web_users_client.py", Args(engine, "damaged"));
  EXPECT_EQ(damaged.code, 0) << damaged.out << damaged.err << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("web_users.json.refused-"));
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// A users file written by hand or restored may hold profile settings no
// change could set (a user codec of 9, a role bit rate of 100000) or role
// rights this engine does not know (a remote mic kill permission 99): they were
// listed, seeded the mesh and made the listing impossible to write back. Each
// is left out as it is read and named, the other settings of the profile
// stay, the files as found are kept beside them, and a restart reads the
// saved file clean.
TEST(WebUsersProcessTest, StoredProfileSettingsNoChangeCouldSetAreLeftOutAndNamed) {
  RunningEngine engine("", "", {}, 0, [](const orvex::testing::TempFolder& data) {
    std::ofstream(data.file("web_users.json"))
        << R"({"users": [{"userId": "a", "hasCompletedSetup": true, "passwordHash": "",)"
           R"( "audioProfile": {"codec": 9, "complexity": 5}}],)"
           R"( "roles": [{"roleId": 1, "name": "one", "audioProfile": {"bitrate_kbps": 100000, "fec": true},)"
           R"( "videoProfile": {"max_kbps": 100000, "max_fps": 30}, "rmk": {"permission": 99, "party_line_ids": [4]},)"
           R"( "keys": [{"key_id": 1, "label": "K", "text_messaging": 77}]}]})";
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] The users file's user 'a': audio_profile.codec 9 isn't a codec "
                                "panels can use; left out, as no change could set it",
                                1s))
      << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] The users file's role 1: video_profile.max_kbps 100000 must be "
                                "100-20000; left out",
                                1s))
      << engine.Log();
  auto stub = audio_worker::WebUserService::NewStub(engine.Channel());
  const auto deadline = [](grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + 20s);
  };
  const auto listed = [&] {
    grpc::ClientContext users_context, roles_context;
    deadline(users_context);
    deadline(roles_context);
    audio_worker::GetWebUsersResponse users;
    audio_worker::GetWebRolesResponse roles;
    EXPECT_TRUE(stub->GetUsers(&users_context, {}, &users).ok());
    EXPECT_TRUE(stub->GetRoles(&roles_context, {}, &roles).ok());
    return std::pair{users, roles};
  };
  const auto check = [](const audio_worker::GetWebUsersResponse& users, const audio_worker::GetWebRolesResponse& roles) {
    ASSERT_EQ(users.users_size(), 1);
    const auto& user = users.users(0).audio_profile();
    EXPECT_FALSE(user.has_codec());
    EXPECT_EQ(user.complexity(), 5u);
    ASSERT_EQ(roles.roles_size(), 1);
    const auto& role = roles.roles(0);
    EXPECT_FALSE(role.audio_profile().has_bitrate_kbps());
    EXPECT_TRUE(role.audio_profile().fec());
    EXPECT_FALSE(role.video_profile().has_max_kbps());
    EXPECT_EQ(role.video_profile().max_fps(), 30u);
    // A rights setting this engine does not know grants nothing.
    EXPECT_EQ(role.rmk().permission(), audio_worker::ROLE_RMK_PERMISSION_OFF);
    EXPECT_EQ(role.rmk().party_line_ids_size(), 1);
    ASSERT_EQ(role.keys_size(), 1);
    EXPECT_EQ(role.keys(0).text_messaging(), audio_worker::KEY_TEXT_MESSAGING_OFF);
    EXPECT_EQ(role.keys(0).label(), "K");
  };
  auto [users, roles] = listed();
  check(users, roles);
  const auto condition = orvex::testing::ActiveCondition(engine, "web_users/left_out_settings");
  ASSERT_TRUE(condition.has_value()) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] The users file's role 1: keys[0].text_messaging 77 is not a "
                                "known KeyTextMessaging value; left out",
                                1s))
      << engine.Log();
  EXPECT_NE(condition->detail().find("5 setting(s) of "), std::string::npos) << condition->detail();
  const std::string kept_mark = "kept as " + engine.data().file("web_users.json") + ".left-out-settings-";
  EXPECT_NE(condition->detail().find(kept_mark), std::string::npos) << condition->detail();
  // The file as found is kept, with every value it held.
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(engine.data().path())) {
    if (!entry.path().filename().string().starts_with("web_users.json.left-out-settings-")) continue;
    std::ifstream in(entry.path());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    found = text.find("\"codec\": 9") != std::string::npos && text.find("\"max_kbps\": 100000") != std::string::npos;
  }
  EXPECT_TRUE(found);
  // The listing is written back as it stands.
  {
    grpc::ClientContext context;
    deadline(context);
    audio_worker::SetWebRolesRequest request;
    *request.mutable_roles() = roles.roles();
    audio_worker::SetWebRolesResponse answer;
    ASSERT_TRUE(stub->SetRoles(&context, request, &answer).ok());
    EXPECT_EQ(answer.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << answer.error();
  }
  {
    grpc::ClientContext context;
    deadline(context);
    audio_worker::UpdateWebUserRequest request;
    request.set_user_id("a");
    *request.mutable_audio_profile() = users.users(0).audio_profile();
    audio_worker::UpdateWebUserResponse answer;
    ASSERT_TRUE(stub->UpdateUser(&context, request, &answer).ok());
    EXPECT_EQ(answer.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << answer.error();
  }
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] Loaded 1 user(s) and 1 role(s)", 1s)) << engine.Log();
  // The stopped engine's connection is gone: a call on it may still be
  // written into its closed socket ("Broken pipe") before the channel hears
  // of the close, so the engine started again gets a channel of its own.
  stub = audio_worker::WebUserService::NewStub(engine.Channel());
  std::tie(users, roles) = listed();
  check(users, roles);
  EXPECT_FALSE(orvex::testing::ActiveCondition(engine, "web_users/left_out_settings").has_value()) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// A users file an engine wrote when user and role texts had no bound holds a
// 300,000-byte display name and role name: it is read whole, every record
// after them too, and outlives a change and a restart; only a change that
// would write such a text anew is refused, with its finding. A role id no
// role has is read as it stands too, and reported.
TEST(WebUsersProcessTest, AUsersFileHoldingTextsLongerThanAChangeMayCarryIsReadWhole) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine("", "", {}, 0, [](const orvex::testing::TempFolder& data) {
    const std::string long_name(300000, 'n');
    const std::string long_display(300000, 'd');
    std::ofstream(data.file("web_users.json"))
        << R"({"users": [{"userId": "a"}, {"userId": "b", "displayName": ")" << long_display
        << R"("}, {"userId": "c", "roleIds": [1, 99]}], "roles": [{"roleId": 1, "name": "one"}, {"roleId": 2, "name": ")" << long_name
        << R"("}, {"roleId": 3, "name": "three"}]})";
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] Loaded 3 user(s) and 3 role(s)", 1s)) << engine.Log();
  // A role id no role has, as an older engine stored it: kept, and reported.
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] The users file's user 'c': role_ids names role 99, and no role "
                                "has that id; kept as read, it grants nothing",
                                1s))
      << engine.Log();
  const auto read = PythonClient::Run("engine/web_users_client.py", Args(engine, "long texts"));
  ASSERT_EQ(read.code, 0) << read.out << read.err << engine.Log();
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserService] Loaded 3 user(s) and 4 role(s)", 1s)) << engine.Log();
  const auto kept = PythonClient::Run("engine/web_users_client.py", Args(engine, "long texts kept"));
  EXPECT_EQ(kept.code, 0) << kept.out << kept.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// A directory settings file is read whole and as the API would take it, or
// refused as damaged (directory sign-in stays off, the file is kept aside):
// a server entry it could not read was left out, so every later server used
// the CA file of the one before it, and a port or session length the API
// refuses was taken as it stood. Once settings are set again, its alarm no
// longer says that sign-in stays off.
TEST(WebUsersProcessTest, ADirectorySettingsFileIsReadWholeAndAsTheApiWouldTakeIt) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  const std::string server = R"({"id": "s", "kind": "DIRECTORY_KIND_LDAP", "host": "h.example", "baseDn": "dc=x"})";
  const struct {
    const char* name;
    std::string file;
    const char* logged;  // empty: read, 3 servers
    bool unreadable = false;  // the file there, but the engine may not read it
  } rows[] = {
      {"three servers", R"({"servers": [)" + server + "," + server + "," + server + "]}", ""},
      {"a server entry with a key it does not know",
       R"({"servers": [)" + server + R"(, {"id": "t", "hostname": "h"}, )" + server + "]}",
       "web_directory.json cannot be read: an entry of \"servers\" cannot be read (hostname: Cannot find field.)"},
      {"a port over 65535", R"({"enabled": true, "host": "h", "baseDn": "dc=x", "port": 70000})",
       "web_directory.json holds settings that are refused: port must be 65535 or less"},
      {"65 servers",
       [&server] {
         std::string file = R"({"servers": [)" + server;
         for (int i = 1; i < 65; ++i) file += "," + server;
         return file + "]}";
       }(),
       "web_directory.json holds settings that are refused: at most 64 directory servers"},
      {"a file that cannot be read", "", "web_directory.json could not be read: ", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<orvex::testing::UnreadableFile> unreadable;
    RunningEngine engine("", "", {}, 0, [&row, &unreadable](const orvex::testing::TempFolder& data) {
      if (row.unreadable)
        unreadable.emplace(data.file("web_directory.json"));
      else
        std::ofstream(data.file("web_directory.json")) << row.file;
      return std::vector<std::string>{};
    });
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    if (*row.logged == '\0') {
      EXPECT_TRUE(engine.WaitForLog("[WebUserService] Directory sign-in: 3 directory server(s)", 1s)) << engine.Log();
    } else {
      EXPECT_TRUE(engine.WaitForLog("[WebUserService] Error loading the directory settings: ", 1s)) << engine.Log();
      EXPECT_TRUE(engine.WaitForLog(row.logged, 1s)) << engine.Log();
      const auto alarm = orvex::testing::ActiveCondition(engine, "web_users/directory_file");
      ASSERT_TRUE(alarm.has_value()) << engine.Log();
      EXPECT_NE(alarm->detail().find("sign-in stay off until they are set again"), std::string::npos) << alarm->detail();
      // Settings set again: the alarm stays while the refused file is kept
      // aside, but no longer says that sign-in stays off.
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 20s);
      audio_worker::SetDirectoryConfigRequest request;
      audio_worker::SetDirectoryConfigResponse answer;
      ASSERT_TRUE(audio_worker::WebUserService::NewStub(engine.Channel())->SetDirectoryConfig(&context, request, &answer).ok());
      EXPECT_EQ(answer.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << answer.error();
      const auto after = orvex::testing::ActiveCondition(engine, "web_users/directory_file");
      // Nothing is kept aside of a file that could not be read: the settings set replace it.
      if (row.unreadable) {
        EXPECT_FALSE(after.has_value()) << after->detail();
      } else {
        ASSERT_TRUE(after.has_value()) << engine.Log();
        EXPECT_EQ(after->detail().find("stay off"), std::string::npos) << after->detail();
        EXPECT_EQ(after->detail(), alarm->detail().substr(0, after->detail().size()));
      }
    }
    EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  }
}

// The users and roles are part of the configuration while the administration
// application manages them: every change made through the web-user service
// then comes out as a revision of the configuration stream, as a
// configuration call's does.
TEST(WebUsersProcessTest, ManagedUsersChangedThroughTheApiComeOutAsRevisions) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const auto system = audio_worker::SystemService::NewStub(engine.Channel());
  const auto users = audio_worker::WebUserService::NewStub(engine.Channel());
  const auto deadline = [](grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + 20s);
  };

  audio_worker::FullConfigurationRequest managed;
  managed.set_configuration_name("Managed");
  managed.set_manages_panel_users(true);
  managed.add_panel_users()->set_user_id("dave");
  auto* desk = managed.add_panel_roles();
  desk->set_role_id(3);
  desk->set_name("Desk");
  {
    grpc::ClientContext context;
    deadline(context);
    audio_worker::FullConfigurationResponse answer;
    ASSERT_TRUE(system->FullConfiguration(&context, managed, &answer).ok());
    ASSERT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  }

  grpc::ClientContext stream_context;
  deadline(stream_context);
  auto stream = system->GetConfigStream(&stream_context, google::protobuf::Empty());
  audio_worker::GetConfigStreamResponse revision;
  // Reads revisions until one satisfies the test (the stream's deadline bounds the wait).
  const auto until = [&](const std::function<bool(const audio_worker::GetFullConfigurationResponse&)>& test) {
    while (stream->Read(&revision))
      if (test(revision.configuration())) return true;
    return false;
  };
  const auto user = [](const audio_worker::GetFullConfigurationResponse& configuration,
                       const std::string& id) -> const audio_worker::WebUser* {
    for (const auto& item : configuration.panel_users())
      if (item.user_id() == id) return &item;
    return nullptr;
  };
  ASSERT_TRUE(until([&](const auto& configuration) {
    return configuration.manages_panel_users() && user(configuration, "dave") != nullptr;
  })) << engine.Log();

  struct Case {
    const char* what;
    std::function<bool()> call;
    std::function<bool(const audio_worker::GetFullConfigurationResponse&)> shows;
  };
  constexpr auto kOk = audio_worker::WEB_USER_ACTION_STATUS_SUCCESS;
  const Case cases[] = {
      {"a created user",
       [&] {
         grpc::ClientContext context;
         deadline(context);
         audio_worker::CreateWebUserRequest request;
         request.set_user_id("erin");
         audio_worker::CreateWebUserResponse answer;
         return users->CreateUser(&context, request, &answer).ok() && answer.status() == kOk;
       },
       [&](const auto& configuration) { return user(configuration, "erin") != nullptr; }},
      {"a set role",
       [&] {
         grpc::ClientContext context;
         deadline(context);
         audio_worker::SetWebRolesRequest request;
         auto* role = request.add_roles();
         role->set_role_id(4);
         role->set_name("Stage");
         audio_worker::SetWebRolesResponse answer;
         return users->SetRoles(&context, request, &answer).ok() && answer.status() == kOk;
       },
       [&](const auto& configuration) {
         for (const auto& role : configuration.panel_roles())
           if (role.role_id() == 4 && role.name() == "Stage") return true;
         return false;
       }},
      {"an updated user",
       [&] {
         grpc::ClientContext context;
         deadline(context);
         audio_worker::UpdateWebUserRequest request;
         request.set_user_id("erin");
         request.add_role_ids(4);
         request.set_default_role_id(4);
         audio_worker::UpdateWebUserResponse answer;
         return users->UpdateUser(&context, request, &answer).ok() && answer.status() == kOk;
       },
       [&](const auto& configuration) {
         const audio_worker::WebUser* erin = user(configuration, "erin");
         return erin != nullptr && erin->role_ids_size() == 1 && erin->role_ids(0) == 4;
       }},
      {"a deleted user",
       [&] {
         grpc::ClientContext context;
         deadline(context);
         audio_worker::DeleteWebUserRequest request;
         request.set_user_id("dave");
         audio_worker::DeleteWebUserResponse answer;
         return users->DeleteUser(&context, request, &answer).ok() && answer.status() == kOk;
       },
       [&](const auto& configuration) { return user(configuration, "dave") == nullptr; }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.call()) << c.what << "\n" << engine.Log();
    EXPECT_TRUE(until(c.shows)) << c.what << " is not in the configuration\n" << engine.Log();
  }
  stream_context.TryCancel();
  while (stream->Read(&revision)) {
  }
  stream->Finish();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}


// The users and roles as one core holds them: each user's roles and
// whether it waits for a password (with its reset code, which the mesh
// state a client reads leaves out), and the role ids.
std::string TablesText(const google::protobuf::RepeatedPtrField<audio_worker::WebUser>& users,
                       const google::protobuf::RepeatedPtrField<audio_worker::WebRole>& roles, bool codes) {
  std::map<std::string, std::string> byId;
  for (const auto& user : users) {
    std::string text = user.password_is_reset() ? "reset" + (codes ? " " + user.reset_token() : "") : "set";
    text += " roles";
    for (const std::uint32_t role : user.role_ids()) text += " " + std::to_string(role);
    byId[user.user_id()] = text;
  }
  std::set<std::uint32_t> roleIds;
  for (const auto& role : roles) roleIds.insert(role.role_id());
  std::string text;
  for (const auto& [id, user] : byId) text += id + ": " + user + "\n";
  text += "roles:";
  for (const std::uint32_t id : roleIds) text += " " + std::to_string(id);
  return text;
}

// What the engine answers of its users and roles (with and without their
// reset codes), and what its mesh state holds of them.
struct UsersSeen {
  std::string answered;
  std::string answeredWithoutCodes;
  std::string meshHolds;
};

UsersSeen SeeUsers(RunningEngine& engine) {
  UsersSeen seen;
  const auto users = audio_worker::WebUserService::NewStub(engine.Channel());
  audio_worker::GetWebUsersResponse listed;
  audio_worker::GetWebRolesResponse roles;
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    EXPECT_TRUE(users->GetUsers(&context, {}, &listed).ok());
  }
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    EXPECT_TRUE(users->GetRoles(&context, {}, &roles).ok());
  }
  seen.answered = TablesText(listed.users(), roles.roles(), true);
  seen.answeredWithoutCodes = TablesText(listed.users(), roles.roles(), false);
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context);
  audio_worker::GetMeshStateResponse state;
  if (audio_worker::IntermeshConfigurationService::NewStub(engine.Channel())
          ->GetMeshState(&context, audio_worker::GetMeshStateRequest{}, &state)
          .ok())
    seen.meshHolds = TablesText(state.state().web_users().users(), state.state().web_users().roles(), false);
  return seen;
}

// The mesh node alone, switched off for a while (and the engine restarted
// meanwhile or not): a user made, one deleted, a role added, one removed and
// a user's roles changed then were answered SUCCESS, and the mesh's copy,
// older, put the deleted user back and took the others away as soon as the
// node ran again. They are offered to the mesh then, which holds them from
// then on, and so does the file after a restart.
TEST(WebUsersProcessTest, ChangesMadeWhileTheMeshNodeIsOffOutliveItsReturn) {
  for (const bool restartWhileOff : {false, true}) {
    SCOPED_TRACE(restartWhileOff ? "restarted while off" : "switched back on");
    RunningEngine engine;
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    const auto users = [&engine] { return audio_worker::WebUserService::NewStub(engine.Channel()); };
    const auto setEnabled = [&engine](bool enabled) {
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context, 20s);
      audio_worker::SetIntermeshEnabledRequest request;
      request.set_enabled(enabled);
      audio_worker::IntermeshActionResponse answer;
      ASSERT_TRUE(audio_worker::IntermeshConfigurationService::NewStub(engine.Channel())
                      ->SetIntermeshEnabled(&context, request, &answer)
                      .ok());
      ASSERT_EQ(answer.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << answer.error();
    };
    const auto setRoles = [&](std::initializer_list<std::uint32_t> ids) {
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context, 20s);
      audio_worker::SetWebRolesRequest request;
      for (const std::uint32_t id : ids) {
        auto& role = *request.add_roles();
        role.set_role_id(id);
        role.set_name("role " + std::to_string(id));
      }
      audio_worker::SetWebRolesResponse answer;
      ASSERT_TRUE(users()->SetRoles(&context, request, &answer).ok());
      EXPECT_EQ(answer.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << answer.error();
    };
    const auto giveRoles = [&](const std::string& id, std::initializer_list<std::uint32_t> roles) {
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context, 20s);
      audio_worker::UpdateWebUserRequest request;
      request.set_user_id(id);
      for (const std::uint32_t role : roles) request.add_role_ids(role);
      audio_worker::UpdateWebUserResponse answer;
      ASSERT_TRUE(users()->UpdateUser(&context, request, &answer).ok());
      EXPECT_EQ(answer.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << answer.error();
    };
    setRoles({1, 2});
    for (const char* id : {"ann", "ben", "cy"})
      EXPECT_EQ(CreateUser(engine, id).status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
    giveRoles("cy", {2});
    ASSERT_TRUE(orvex::testing::WaitUntil([&] { return SeeUsers(engine).meshHolds.find("cy: ") != std::string::npos; },
                                          20s));

    setEnabled(false);
    EXPECT_EQ(CreateUser(engine, "eve").status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
    {
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context, 20s);
      audio_worker::DeleteWebUserRequest request;
      request.set_user_id("ann");
      audio_worker::DeleteWebUserResponse answer;
      ASSERT_TRUE(users()->DeleteUser(&context, request, &answer).ok());
      EXPECT_EQ(answer.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << answer.error();
    }
    setRoles({3});
    {
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context, 20s);
      audio_worker::RemoveWebRolesRequest request;
      request.add_role_ids(2);
      audio_worker::RemoveWebRolesResponse answer;
      ASSERT_TRUE(users()->RemoveRoles(&context, request, &answer).ok());
      EXPECT_EQ(answer.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << answer.error();
    }
    giveRoles("ben", {1, 3});
    const UsersSeen whileOff = SeeUsers(engine);
    const std::string& answered = whileOff.answered;
    EXPECT_EQ(answered.find("ann: "), std::string::npos) << answered;
    EXPECT_NE(answered.find("eve: reset "), std::string::npos) << answered;
    EXPECT_NE(answered.find("cy: reset"), std::string::npos) << answered;
    if (restartWhileOff) {
      engine.Restart();
      ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
      EXPECT_EQ(SeeUsers(engine).answered, answered);
    }

    setEnabled(true);
    UsersSeen seen;
    EXPECT_TRUE(orvex::testing::WaitUntil(
        [&] {
          seen = SeeUsers(engine);
          return seen.meshHolds == whileOff.answeredWithoutCodes;
        },
        20s))
        << "the mesh holds\n" << seen.meshHolds << "\nanswered while it was off\n" << answered;
    EXPECT_EQ(seen.answered, answered);
    engine.Restart();
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    EXPECT_EQ(SeeUsers(engine).answered, answered);
    EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  }
}

}  // namespace web_users_process_test
