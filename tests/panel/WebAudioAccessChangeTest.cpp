// What a change of the panel's users and roles reaches: the bound panels of
// the users it changed and of the users holding the roles it changed, each
// told its new list on the next tick, and every panel when a line joined or
// left the lines some role claims; a change of a line sends a list only to
// the panels whose list it changed; of two media profile applications at
// once the newer kept. Judged by what each fake websocket gets.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "config/PartyLineConfig.h"
#include "panel/PanelKeysFixture.h"
#include "support/WaitUntil.h"
#include "web_user.pb.h"
#include "web_users/WebUserServiceFactory.h"

namespace web_audio_access_change_test {

using Json = nlohmann::json;
using Frames = std::vector<std::string>;

// Lines 1-4; roles 1 "Crew" on line 1, 2 "Guest" on line 2, 3 "Staff" on
// line 3 (line 4 is claimed by none: every role's panels list it). Panels:
// ann and bob on role 1, cat on role 2, dan on role 2 also holding role 3;
// eve has no panel.
class WebAudioAccessChangeTest : public orvex::testing::PanelKeysFixture {
 protected:
  void SetUp() override {
    MakeCore();
    for (std::uint32_t line = 1; line <= 4; ++line)
      ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(line, "Line " + std::to_string(line), "", {}), {}));
    std::ofstream(folder_.file("web_users.json")) << R"({"users": [
      {"userId": "ann", "roleIds": [1], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "bob", "roleIds": [1], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "cat", "roleIds": [2], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "dan", "roleIds": [2, 3], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "eve", "roleIds": [3], "hasCompletedSetup": true, "passwordHash": "x"}],
      "roles": [{"roleId": 1, "name": "Crew", "partyLineIds": [1]},
                {"roleId": 2, "name": "Guest", "partyLineIds": [2]},
                {"roleId": 3, "name": "Staff", "partyLineIds": [3]}]})";
    StartService();
    SetWebUserAudio(*users_, WebAudioService::HooksFor(service_));
    for (const auto& [user, role] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"ann", 1}, {"bob", 1}, {"cat", 2}, {"dan", 2}})
      panels_.emplace(user, Open(user, role, false, {}, users_->getAllowedPartyLineIds(user, role,
                                                                                      service_->getPanelPartyLines())));
    Told();
  }

  void SetRole(const std::string& role) {
    audio_worker::SetWebRolesRequest request;
    audio_worker::SetWebRolesResponse response;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(R"({"roles": [)" + role + "]}", &request).ok());
    ASSERT_TRUE(users_->SetRoles(nullptr, &request, &response).ok());
    ASSERT_EQ(response.error(), "");
  }
  void UpdateUser(const std::string& update) {
    audio_worker::UpdateWebUserRequest request;
    audio_worker::UpdateWebUserResponse response;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(update, &request).ok());
    ASSERT_TRUE(users_->UpdateUser(nullptr, &request, &response).ok());
    ASSERT_EQ(response.error(), "");
  }
  // After a tick: the panels that got anything, with the ids of the lines of
  // the last list each got.
  std::map<std::string, std::vector<std::uint32_t>> Told() {
    service_->levelsTick();
    std::map<std::string, std::vector<std::uint32_t>> told;
    for (auto& [user, panel] : panels_) {
      const Frames frames = panel.wire->take();
      if (frames.empty()) continue;
      std::vector<std::uint32_t>& lines = told[user];
      for (const std::string& text : frames)
        if (const Json frame = Json::parse(text); frame.at("type") == "orvex.get_party_lines") {
          lines.clear();
          for (const Json& line : frame.at("party_lines")) lines.push_back(line.at("id"));
        }
    }
    return told;
  }

  std::map<std::string, Panel> panels_;
};

TEST_F(WebAudioAccessChangeTest, AChangeTellsThePanelsOfItsUsersAndRolesOnly) {
  using Lists = std::map<std::string, std::vector<std::uint32_t>>;
  const struct Row {
    const char* name;
    std::function<void()> change;
    Lists told;
  } rows[] = {
      {"a user with no panel", [this] { UpdateUser(R"({"userId": "eve", "roleIds": [3, 1]})"); }, {}},
      {"cat given role 1 beside her role 2",
       [this] { UpdateUser(R"({"userId": "cat", "roleIds": [2, 1], "defaultRoleId": 2})"); },
       {{"cat", {2, 4}}}},
      // cat is re-checked (role 2 claims line 2 too); her list is as it was,
      // so she is sent no list, only the frames of what else changed for her.
      {"role 1 given line 2, which role 2 claims too",
       [this] { SetRole(R"({"roleId": 1, "name": "Crew", "partyLineIds": [1, 2]})"); },
       {{"ann", {1, 2, 4}}, {"bob", {1, 2, 4}}, {"cat", {}}}},
      {"role 3, which dan holds but does not use, renamed",
       [this] { SetRole(R"({"roleId": 3, "name": "Stage", "partyLineIds": [3]})"); }, {{"dan", {2, 4}}}},
      {"role 3 given line 4, which no role claimed: every panel loses it",
       [this] { SetRole(R"({"roleId": 3, "name": "Stage", "partyLineIds": [3, 4]})"); },
       {{"ann", {1, 2}}, {"bob", {1, 2}}, {"cat", {2}}, {"dan", {2}}}},
      {"a role with no panel and no holder", [this] { SetRole(R"({"roleId": 9, "name": "Spare"})"); }, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    EXPECT_EQ(Told(), row.told);
  }
}

// A change of a line is told to the panels whose list shows it; a panel whose
// list is as it was gets nothing (each panel was sent its whole list at every
// change of any line, 50 panels beside a plant's 5,000 lines at every rename).
TEST_F(WebAudioAccessChangeTest, ALineChangeTellsThePanelsThatShowTheLineOnly) {
  using Lists = std::map<std::string, std::vector<std::uint32_t>>;
  const auto rename = [this](std::uint32_t line, const std::string& name) {
    ASSERT_TRUE(lines_->UpdatePartyLine(line, name, "", {}));
  };
  const struct Row {
    const char* name;
    std::function<void()> change;
    Lists told;
  } rows[] = {
      // The first push after the panels were bound sends each its list: the
      // lists the binding sent are not taken as known.
      {"line 4, which every role's panels list, renamed",
       [&] { rename(4, "Open line"); },
       {{"ann", {1, 4}}, {"bob", {1, 4}}, {"cat", {2, 4}}, {"dan", {2, 4}}}},
      // dan holds role 3 beside the role 2 he is on: his role choices list
      // line 3 by name, so he is told his roles changed, but no list.
      {"line 3, which only role 3 lists and no panel is on, renamed", [&] { rename(3, "Stage line"); },
       {{"dan", {}}}},
      {"line 1, role 1's, renamed", [&] { rename(1, "Crew line"); }, {{"ann", {1, 4}}, {"bob", {1, 4}}}},
      {"line 2, role 2's, renamed", [&] { rename(2, "Guest line"); }, {{"cat", {2, 4}}, {"dan", {2, 4}}}},
      {"line 4 renamed again", [&] { rename(4, "Open"); },
       {{"ann", {1, 4}}, {"bob", {1, 4}}, {"cat", {2, 4}}, {"dan", {2, 4}}}},
      {"nothing changed", [] {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    EXPECT_EQ(Told(), row.told);
  }
}

TEST_F(WebAudioAccessChangeTest, APanelThatLosesALineLeavesItAtTheChange) {
  // Line 1 is claimed by role 3 too, so that role 1 can give it up.
  SetRole(R"({"roleId": 3, "name": "Staff", "partyLineIds": [3, 1]})");
  Told();
  Panel& ann = panels_.at("ann");
  GiveAudio(ann);
  Say(ann, R"({"type":"orvex.join_party_line_listen","id":1})");
  ASSERT_EQ(service_->connection(ann.id)->listenLines, std::unordered_set<std::uint32_t>{1});
  ann.wire->take();
  // Role 1 moves to line 4, which no role claimed: ann leaves line 1 at
  // once, and on the tick every panel's list loses line 4 (ann's has it).
  SetRole(R"({"roleId": 1, "name": "Crew", "partyLineIds": [4]})");
  EXPECT_TRUE(service_->connection(ann.id)->listenLines.empty());
  EXPECT_TRUE(Members(1).listeners.empty());
  EXPECT_EQ(Told(), (std::map<std::string, std::vector<std::uint32_t>>{
                        {"ann", {4}}, {"bob", {4}}, {"cat", {2}}, {"dan", {2}}}));
}

// Two applications of ann's media profile at once (a change of the panel
// settings and one of her role, each applying it): the second resolves the
// newer settings while the first still holds the older ones. The page and
// the connection end with the newer profile, never the one resolved first.
TEST_F(WebAudioAccessChangeTest, OfTwoMediaProfileApplicationsAtOnceTheNewerIsKeptAndSentLast) {
  Panel& ann = panels_.at("ann");
  ann.wire->take();
  configs_->webPanel.write()->data.audio_profile.dtx = true;
  std::atomic<bool> started{false}, finished{false};
  std::thread second;
  WebAudioServiceAccess::OnMediaProfileResolved(*service_, [&](std::uint32_t id) {
    if (id != ann.id || started.exchange(true)) return;
    configs_->webPanel.write()->data.audio_profile.packet_time_ms = 20;
    second = std::thread([&] {
      service_->applyMediaProfile(ann.id);
      finished = true;
    });
    // The second runs to its end here unless it waits for this one.
    orvex::testing::WaitUntil([&] { return finished.load(); }, std::chrono::milliseconds(200));
  });
  service_->applyMediaProfile(ann.id);
  ASSERT_TRUE(started);
  second.join();
  WebAudioServiceAccess::OnMediaProfileResolved(*service_, nullptr);
  Json last;
  for (const std::string& text : ann.wire->take())
    if (const Json frame = Json::parse(text); frame.at("type") == "orvex.media_profile") last = frame;
  ASSERT_TRUE(last.is_object());
  EXPECT_EQ(last.at("audio").at("dtx"), true);
  EXPECT_EQ(last.at("audio").at("packetTimeMs"), 20);
  Edit(ann, [](AudioConnection& connection) {
    ASSERT_TRUE(connection.mediaProfile);
    EXPECT_EQ(connection.mediaProfile->audio.packet_time_ms, 20u);
  });
}

// A session that ends, or takes another role, after a panel's "/connect" was
// checked against it and before the panel is bound: the change reached the
// session's panels while this one was not bound yet, so the connection takes
// it at its binding, closed as the session's panels are, or on the new role.
TEST_F(WebAudioAccessChangeTest, ASessionEndingOrSwitchingRoleWhileItsPanelConnectsReachesThatPanel) {
  struct Case {
    const char* name;
    const char* user;
    std::uint32_t role;
    std::function<void(const std::string& session)> meanwhile;
    WebUserService::PanelConnect answer;
    const char* bound_user;
    std::uint32_t bound_role;
    int close_code;
  };
  const Case cases[] = {
      {"signed out", "eve", 3, [this](const std::string& session) { users_->removeSession(session); },
       WebUserService::PanelConnect::kSignedOut, "", 0, 1008},
      {"another role chosen", "dan", 2,
       [this](const std::string& session) { users_->sessions().setActiveRole(session, 3); },
       WebUserService::PanelConnect::kBound, "dan", 3, 0},
      {"nothing meanwhile", "eve", 3, [](const std::string&) {}, WebUserService::PanelConnect::kBound, "eve", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Panel panel = Open("", 0);
    const auto token = service_->connection(panel.id)->token;
    const auto session_token = users_->createSession(c.user, false, 0);
    ASSERT_TRUE(session_token);
    users_->sessions().setActiveRole(*session_token, c.role);
    const auto checked = users_->validateSession(*session_token);
    ASSERT_TRUE(checked);
    c.meanwhile(*session_token);
    EXPECT_EQ(users_->connectPanel(*session_token, *checked, token, "browser", {}), c.answer);
    const auto connection = service_->connection(panel.id);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->userName, c.bound_user);
    EXPECT_EQ(connection->roleId, c.bound_role);
    EXPECT_EQ(panel.wire->closeCode(), c.close_code);
  }
}

}  // namespace web_audio_access_change_test
