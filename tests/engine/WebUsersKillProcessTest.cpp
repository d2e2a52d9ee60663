// What a kill -9 takes from the panel's users and roles: nothing answered. An
// engine starts on a users file of 5,000 users and 5,000 roles (written as an
// engine of today writes it, the file alone), four clients change users and
// roles (CreateUser, UpdateUser, SetRoles, RemoveRoles, each its own ids) as
// fast as they are answered, and the engine is killed with SIGKILL in the
// middle of it; the restarted engine must hold every change answered before
// the kill. Three rounds on one data folder, with the mesh node off and with
// it running alone (the changes then go through the mesh's log).

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/FreePort.h"
#include "support/RunningEngine.h"
#include "support/WaitUntil.h"
#include "web_user.grpc.pb.h"

namespace web_users_kill_process_test {

using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr int kUsers = 5000;
constexpr int kClients = 4;
constexpr int kRounds = 3;
// How long the clients change things after their first answers before the
// kill (longer each round, so the kill falls at another point of the engine's work).
constexpr auto kBurst = 700ms;

std::string UsersFile() {
  nlohmann::json users = nlohmann::json::array();
  nlohmann::json roles = nlohmann::json::array();
  for (int i = 1; i <= kUsers; ++i) {
    users.push_back({{"userId", "user" + std::to_string(i)}, {"hasCompletedSetup", false},
                     {"resetToken", "ABC123"}, {"createdAt", 1767225600}, {"roleIds", {i}}});
    roles.push_back({{"roleId", i}, {"name", "role " + std::to_string(i)}, {"partyLineIds", {i % 50 + 1}}});
  }
  return nlohmann::json{{"users", users}, {"roles", roles}}.dump(2);
}

// What the answered changes of a round leave, by id.
struct Expected {
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::set<std::string> created;
  std::map<std::string, std::uint32_t> roleOf;  // UpdateUser: the one role given
  std::map<std::uint32_t, std::string> setRoles;
  std::set<std::uint32_t> removedRoles;
};

template <typename Call>
bool Answered(const Call& call) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  return call(context);
}

// One client's changes until the engine goes: client c owns the ids n with n % kClients == c.
void Client(RunningEngine& engine, int round, int c, Expected& expected) {
  const auto stub = audio_worker::WebUserService::NewStub(engine.Channel());
  constexpr auto kOk = audio_worker::WEB_USER_ACTION_STATUS_SUCCESS;
  for (int step = 0;; ++step) {
    const int n = step * kClients + c + 1;  // 1.. in this client's share
    const int user = (round * 1000 + n) % kUsers + 1;
    bool ok = false;
    grpc::Status status;
    switch (step % 4) {
      case 0: {
        audio_worker::CreateWebUserRequest request;
        request.set_user_id("round" + std::to_string(round) + "-" + std::to_string(n));
        audio_worker::CreateWebUserResponse answer;
        status = [&] {
          grpc::ClientContext context;
          context.set_deadline(std::chrono::system_clock::now() + 30s);
          return stub->CreateUser(&context, request, &answer);
        }();
        if ((ok = status.ok() && answer.status() == kOk)) {
          std::lock_guard hold(expected.mutex);
          expected.created.insert(request.user_id());
        }
        break;
      }
      case 1: {
        // Each user of the file is updated once a round at most.
        if (n > kUsers) continue;
        audio_worker::UpdateWebUserRequest request;
        request.set_user_id("user" + std::to_string(user));
        // A role of the file's lower half, which no RemoveRoles takes away.
        const auto role = static_cast<std::uint32_t>((user + round + 1) % (kUsers / 2) + 1);
        request.add_role_ids(role);
        request.set_default_role_id(role);
        audio_worker::UpdateWebUserResponse answer;
        status = [&] {
          grpc::ClientContext context;
          context.set_deadline(std::chrono::system_clock::now() + 30s);
          return stub->UpdateUser(&context, request, &answer);
        }();
        if ((ok = status.ok() && answer.status() == kOk)) {
          std::lock_guard hold(expected.mutex);
          expected.roleOf[request.user_id()] = role;
        }
        if (status.ok() && !ok) ADD_FAILURE() << request.user_id() << ": " << answer.error();
        break;
      }
      case 2: {
        audio_worker::SetWebRolesRequest request;
        auto* role = request.add_roles();
        role->set_role_id(static_cast<std::uint32_t>(10000 + round * 1000 + n));
        role->set_name("set in round " + std::to_string(round));
        audio_worker::SetWebRolesResponse answer;
        status = [&] {
          grpc::ClientContext context;
          context.set_deadline(std::chrono::system_clock::now() + 30s);
          return stub->SetRoles(&context, request, &answer);
        }();
        if ((ok = status.ok() && answer.status() == kOk)) {
          std::lock_guard hold(expected.mutex);
          expected.setRoles[role->role_id()] = role->name();
        }
        break;
      }
      default: {
        audio_worker::RemoveWebRolesRequest request;
        // Roles of the file no UpdateUser of any round gives (those above kUsers / 2).
        const auto id = static_cast<std::uint32_t>(kUsers / 2 + (round * 700 + n) % (kUsers / 2));
        request.add_role_ids(id);
        audio_worker::RemoveWebRolesResponse answer;
        status = [&] {
          grpc::ClientContext context;
          context.set_deadline(std::chrono::system_clock::now() + 30s);
          return stub->RemoveRoles(&context, request, &answer);
        }();
        if ((ok = status.ok() && answer.status() == kOk)) {
          std::lock_guard hold(expected.mutex);
          expected.removedRoles.insert(id);
        }
        break;
      }
    }
    if (!status.ok()) return;  // the engine is gone
    if (ok) ++expected.answered;
    EXPECT_TRUE(ok) << "step " << step << " of client " << c << " was answered as failed";
  }
}

struct Mode {
  const char* name;
  bool mesh;
};

class WebUsersKillTest : public ::testing::TestWithParam<Mode> {};

TEST_P(WebUsersKillTest, AKillNineInABurstOfChangesLosesNothingAnswered) {
  const bool mesh = GetParam().mesh;
  RunningEngine engine("", "", {}, 0, [mesh](const orvex::testing::TempFolder& data) {
    std::ofstream(data.file("web_users.json")) << UsersFile();
    std::ofstream ini(data.file("intramesh.ini"));
    if (mesh)
      ini << "[intramesh]\nenabled = true\nraft_endpoint = 127.0.0.1:" << orvex::testing::FreePort() << "\n";
    else
      ini << "[intramesh]\nenabled = false\n";
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitForLog("[WebUserService] Loaded 5000 user(s) and 5000 role(s)", 60s)) << engine.Log();
  std::set<std::string> createdBefore;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 60s)) << engine.Log();
    if (mesh) {
      ASSERT_TRUE(engine.WaitForLog("RaftWorker: started", 60s)) << engine.Log();
    }
    Expected expected;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) clients.emplace_back([&, c] { Client(engine, round, c, expected); });
    // The burst runs from the first answers on (a slow host, a sanitized engine, answers late).
    EXPECT_TRUE(orvex::testing::WaitUntil([&] { return expected.answered.load() >= kClients; }, 60s));
    std::this_thread::sleep_for(kBurst + round * 150ms);
    engine.Kill();
    for (std::thread& client : clients) client.join();
    std::printf("round %d (mesh %s): %zu created, %zu updated, %zu roles set, %zu removed before the kill\n", round,
                mesh ? "on" : "off", expected.created.size(), expected.roleOf.size(), expected.setRoles.size(),
                expected.removedRoles.size());
    EXPECT_GT(expected.created.size() + expected.roleOf.size(), 0u) << "no change was answered before the kill";
    if (mesh) {
      EXPECT_NE(engine.Log().find("' (reset state) across the mesh"), std::string::npos) << engine.Log();
    }

    engine.Restart();
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 60s)) << engine.Log();
    const auto stub = audio_worker::WebUserService::NewStub(engine.Channel());
    audio_worker::GetWebUsersResponse users;
    ASSERT_TRUE(Answered([&](grpc::ClientContext& context) { return stub->GetUsers(&context, {}, &users).ok(); }));
    audio_worker::GetWebRolesResponse roles;
    ASSERT_TRUE(Answered([&](grpc::ClientContext& context) { return stub->GetRoles(&context, {}, &roles).ok(); }));
    std::map<std::string, const audio_worker::WebUser*> byId;
    for (const auto& user : users.users()) byId[user.user_id()] = &user;
    std::map<std::uint32_t, const audio_worker::WebRole*> roleById;
    for (const auto& role : roles.roles()) roleById[role.role_id()] = &role;
    for (const std::string& id : createdBefore) EXPECT_TRUE(byId.contains(id)) << id << " of an earlier round";
    for (const std::string& id : expected.created) EXPECT_TRUE(byId.contains(id)) << id << " was answered";
    for (const auto& [id, role] : expected.roleOf) {
      const auto found = byId.find(id);
      ASSERT_NE(found, byId.end()) << id;
      ASSERT_EQ(found->second->role_ids_size(), 1) << id;
      EXPECT_EQ(found->second->role_ids(0), role) << id << "'s answered update";
    }
    for (const auto& [id, name] : expected.setRoles) {
      const auto found = roleById.find(id);
      ASSERT_NE(found, roleById.end()) << "role " << id << " was answered";
      EXPECT_EQ(found->second->name(), name);
    }
    for (const std::uint32_t id : expected.removedRoles) EXPECT_FALSE(roleById.contains(id)) << "removed role " << id;
    EXPECT_GE(users.users_size(), kUsers);
    createdBefore.insert(expected.created.begin(), expected.created.end());
  }
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

INSTANTIATE_TEST_SUITE_P(Modes, WebUsersKillTest,
                         ::testing::Values(Mode{"meshOff", false}, Mode{"meshOn", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace web_users_kill_process_test
