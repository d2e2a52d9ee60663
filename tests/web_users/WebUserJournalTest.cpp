// The users file's journal "web_users.journal": a change appends one record
// of the users and roles it touched (its size that of the change, not of the
// store), the store a stop leaves behind is read back whole, a clean stop
// leaves the users file alone with everything in it, and a journal damaged on
// disk is read as far as it is whole: a last record cut short is cut off with
// a warning, a record damaged before the end is refused with an alarm and
// kept aside, never read as a shorter store without a word.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/SystemEventManager.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"
#include "system/JournaledFile.h"
#include "web_users/WebUserService.h"
#include "web_users/WebUserTestSupport.h"

namespace web_user_journal_test {

using nlohmann::json;
using orvex::testing::MakeTestWebUsers;
using orvex::testing::WebUserIds;
using orvex::testing::ReadWholeFile;
using orvex::testing::StoredUsers;
using orvex::testing::TempFolder;

constexpr char kJournalCondition[] = "web_users/users_journal";

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::set<std::uint32_t> RoleIds(WebUserService& service) {
  audio_worker::GetWebRolesResponse roles;
  service.GetRoles(nullptr, nullptr, &roles);
  std::set<std::uint32_t> ids;
  for (const auto& role : roles.roles()) ids.insert(role.role_id());
  return ids;
}

bool SetRole(WebUserService& service, std::uint32_t id, const std::string& name) {
  audio_worker::SetWebRolesRequest request;
  auto* role = request.add_roles();
  role->set_role_id(id);
  role->set_name(name);
  audio_worker::SetWebRolesResponse answer;
  service.SetRoles(nullptr, &request, &answer);
  return answer.status() == audio_worker::WEB_USER_ACTION_STATUS_SUCCESS;
}

bool RemoveRole(WebUserService& service, std::uint32_t id) {
  audio_worker::RemoveWebRolesRequest request;
  request.add_role_ids(id);
  audio_worker::RemoveWebRolesResponse answer;
  service.RemoveRoles(nullptr, &request, &answer);
  return answer.status() == audio_worker::WEB_USER_ACTION_STATUS_SUCCESS;
}

// A users file of today's form with `count` users and roles.
std::string UsersFile(int count) {
  json users = json::array();
  json roles = json::array();
  for (int i = 1; i <= count; ++i) {
    users.push_back({{"userId", "user" + std::to_string(i)}, {"hasCompletedSetup", false},
                     {"resetToken", "ABC123"}, {"roleIds", {i}}});
    roles.push_back({{"roleId", i}, {"name", "role " + std::to_string(i)}, {"partyLineIds", {1, 2}}});
  }
  return json{{"users", users}, {"roles", roles}}.dump(2);
}

std::uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

std::string JournalOf(const std::string& usersFile) {
  return std::filesystem::path(usersFile).replace_extension(".journal").string();
}

// The store's files as a stop of the process at this moment leaves them:
// every answered change is on disk, so a copy is what a kill -9 leaves.
void CopyStore(const TempFolder& from, const TempFolder& to) {
  for (const auto& entry : std::filesystem::directory_iterator(from.path()))
    std::filesystem::copy_file(entry.path(), to.path() / entry.path().filename(),
                               std::filesystem::copy_options::overwrite_existing);
}

TEST(WebUserJournalTest, AChangeAppendsWhatItTouchedAndACleanStopLeavesTheUsersFileWhole) {
  TempFolder folder;
  const std::string path = folder.file("web_users.json");
  const std::string journal = JournalOf(path);
  Write(path, UsersFile(2000));
  auto service = MakeTestWebUsers(path);
  ASSERT_EQ(WebUserIds(*service).size(), 2000u);
  // The first change of a folder without a journal writes the file and starts one.
  ASSERT_TRUE(service->createUser("first").ok);
  const std::string snapshot = ReadWholeFile(path);
  const std::uintmax_t started = SizeOf(journal);
  ASSERT_GT(started, 0u);

  struct Step {
    const char* name;
    std::function<bool()> change;
  };
  const Step steps[] = {
      {"CreateUser", [&] { return service->createUser("alice").ok; }},
      {"UpdateUser",
       [&] {
         audio_worker::UpdateWebUserRequest request;
         request.set_user_id("user7");
         request.add_role_ids(3);
         request.set_default_role_id(3);
         audio_worker::UpdateWebUserResponse answer;
         service->UpdateUser(nullptr, &request, &answer);
         return answer.status() == audio_worker::WEB_USER_ACTION_STATUS_SUCCESS;
       }},
      {"SetRoles", [&] { return SetRole(*service, 5000, "new role"); }},
      {"RemoveRoles", [&] { return RemoveRole(*service, 12); }},
      {"DeleteUser",
       [&] {
         audio_worker::DeleteWebUserRequest request;
         request.set_user_id("user9");
         audio_worker::DeleteWebUserResponse answer;
         service->DeleteUser(nullptr, &request, &answer);
         return answer.status() == audio_worker::WEB_USER_ACTION_STATUS_SUCCESS;
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::uintmax_t before = SizeOf(journal);
    ASSERT_TRUE(step.change());
    // One record of what changed, whatever the number of users held; the
    // users file is not written (unless folded meanwhile, after a quiet spell).
    const std::uintmax_t after = SizeOf(journal);
    if (after > before) {
      EXPECT_LT(after - before, 1024u);
      EXPECT_EQ(ReadWholeFile(path), snapshot);
    }
  }
  const json stored = StoredUsers(path);
  std::set<std::string> users;
  for (const auto& user : stored["users"]) users.insert(user["userId"].get<std::string>());
  EXPECT_TRUE(users.contains("alice") && users.contains("first") && !users.contains("user9"));
  std::set<std::uint32_t> roles;
  for (const auto& role : stored["roles"]) roles.insert(role["roleId"].get<std::uint32_t>());
  EXPECT_TRUE(roles.contains(5000) && !roles.contains(12));

  const std::set<std::string> ids = WebUserIds(*service);
  service.reset();
  // The clean stop folded the journal into the users file, which holds it all.
  EXPECT_FALSE(std::filesystem::exists(journal));
  const json whole = json::parse(ReadWholeFile(path));
  std::set<std::string> written;
  for (const auto& user : whole["users"]) written.insert(user["userId"].get<std::string>());
  EXPECT_EQ(written, ids);
  auto again = MakeTestWebUsers(path);
  EXPECT_EQ(WebUserIds(*again), ids);
  EXPECT_TRUE(RoleIds(*again).contains(5000));
  EXPECT_FALSE(RoleIds(*again).contains(12));
}

TEST(WebUserJournalTest, WhatAStopLeavesIsReadBackAndADamagedJournalIsReadOnlyAsFarAsItIsWhole) {
  TempFolder live;
  const std::string livePath = live.file("web_users.json");
  auto service = MakeTestWebUsers(livePath);
  // The users file holds "base"; the journal then holds three changes.
  ASSERT_TRUE(service->createUser("base").ok);
  ASSERT_TRUE(service->createUser("one").ok);
  ASSERT_TRUE(SetRole(*service, 2, "two"));
  ASSERT_TRUE(service->createUser("three").ok);
  TempFolder left;
  CopyStore(live, left);
  service.reset();
  const std::string journal = ReadWholeFile(JournalOf(left.file("web_users.json")));
  // Where each record and its bytes begin.
  std::vector<std::size_t> records;
  std::vector<std::size_t> bodies;
  for (std::size_t at = journal.find('\n') + 1; at < journal.size();) {
    const std::size_t newline = journal.find('\n', at);
    records.push_back(at);
    bodies.push_back(newline + 1);
    at = newline + 1 + std::stoul(journal.substr(at, journal.find(' ', at) - at)) + 1;
  }
  ASSERT_EQ(records.size(), 3u);
  std::string flipped = journal;
  flipped[bodies[0] + 2] ^= 0x20;
  const std::string notJson =
      journal.substr(0, records[0]) + JournaledFile::recordText("{\"users\": [") + journal.substr(records[0]);

  struct Case {
    const char* name;
    std::string journal;
    std::set<std::string> users;
    std::set<std::uint32_t> roles;
    // A warning of a record cut off, or an alarm of a refused journal kept aside.
    bool cutOff;
    bool refused;
  };
  const Case cases[] = {
      {"whole", journal, {"base", "one", "three"}, {2}, false, false},
      {"the last record cut inside its bytes", journal.substr(0, bodies[2] + 5), {"base", "one"}, {2}, true, false},
      {"the last record cut inside its head", journal.substr(0, records[2] + 4), {"base", "one"}, {2}, true, false},
      {"zeros after the last record", journal + std::string(64, '\0'), {"base", "one", "three"}, {2}, true, false},
      {"the header cut short", journal.substr(0, 5), {"base"}, {}, true, false},
      {"a byte of the first record flipped", flipped, {"base"}, {}, false, true},
      {"a first record whole but no change", notJson, {"base"}, {}, false, true},
      {"another program's file", "not a journal\n" + journal.substr(records[0]), {"base"}, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    CopyStore(left, folder);
    const std::string path = folder.file("web_users.json");
    Write(JournalOf(path), c.journal);
    SystemEventManager::Instance().Clear(kJournalCondition);
    orvex::testing::CapturingLogSink log;
    auto loaded = MakeTestWebUsers(path);
    EXPECT_EQ(WebUserIds(*loaded), c.users);
    EXPECT_EQ(RoleIds(*loaded), c.roles);
    EXPECT_EQ(log.any("(an append a stop interrupted); it is cut off after"), c.cutOff);
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
      if (entry.path().filename().string().starts_with("web_users.journal.refused-")) kept.push_back(entry.path());
    bool raised = false;
    for (const auto& condition : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified)) {
      if (condition.condition_id != kJournalCondition) continue;
      raised = true;
      EXPECT_EQ(condition.severity, SystemEventManager::Severity::kAlarm);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_NE(condition.detail.find(kept[0]), std::string::npos) << condition.detail;
    }
    EXPECT_EQ(raised, c.refused);
    if (c.refused) {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(ReadWholeFile(kept[0]), c.journal);
    } else {
      EXPECT_TRUE(kept.empty());
    }
    // The store goes on from what was read: a change saves, a restart has it.
    ASSERT_TRUE(loaded->createUser("after").ok);
    std::set<std::string> expected = c.users;
    expected.insert("after");
    loaded.reset();
    EXPECT_EQ(WebUserIds(*MakeTestWebUsers(path)), expected);
    SystemEventManager::Instance().Clear(kJournalCondition);
    if (!c.refused) continue;
    // A later start (the kept copy as an earlier run left it) reads a whole
    // journal: the alarm names the copy and says the journal read.
    const std::string earlier = JournalOf(path) + ".refused-20261224T180000Z";
    std::filesystem::rename(kept[0], earlier);
    EXPECT_EQ(WebUserIds(*MakeTestWebUsers(path)), expected);
    std::string title;
    for (const auto& condition : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified))
      if (condition.condition_id == kJournalCondition) title = condition.title;
    EXPECT_EQ(title, "The panel users file's journal of changes was refused at an earlier start and its damaged "
                     "copy is still kept in its folder");
    std::filesystem::remove(earlier);
    SystemEventManager::Instance().Clear(kJournalCondition);
  }
}

// A journal record holding a profile setting no change could set (one
// written by hand or restored) is read without it, as the users file is: the
// journal as found is kept beside it and the store is written without it.
TEST(WebUserJournalTest, ARecordHoldingASettingNoChangeCouldSetIsReadWithoutItAndKeptAsFound) {
  TempFolder live;
  auto service = MakeTestWebUsers(live.file("web_users.json"));
  ASSERT_TRUE(service->createUser("base").ok);
  ASSERT_TRUE(service->createUser("one").ok);
  TempFolder folder;
  CopyStore(live, folder);
  service.reset();
  const std::string path = folder.file("web_users.json");
  const std::string journal = ReadWholeFile(JournalOf(path));
  const std::string found = journal.substr(0, journal.find('\n') + 1) +
                            JournaledFile::recordText(R"({"users": [{"userId": "j", "hasCompletedSetup": true,)"
                                                      R"( "videoProfile": {"max_fps": 61, "max_height": 720}}]})");
  Write(JournalOf(path), found);
  constexpr char kLeftOut[] = "web_users/left_out_settings";
  SystemEventManager::Instance().Clear(kLeftOut);
  orvex::testing::CapturingLogSink log;
  auto loaded = MakeTestWebUsers(path);
  EXPECT_EQ(WebUserIds(*loaded), (std::set<std::string>{"base", "j"}));
  audio_worker::GetWebUsersResponse users;
  loaded->GetUsers(nullptr, nullptr, &users);
  for (const auto& user : users.users()) {
    if (user.user_id() != "j") continue;
    EXPECT_FALSE(user.video_profile().has_max_fps());
    EXPECT_EQ(user.video_profile().max_height(), 720u);
  }
  EXPECT_TRUE(log.any("The users file's user 'j': video_profile.max_fps 61 must be 0 (the source's) or 1-60; left out"));
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    if (entry.path().filename().string().starts_with("web_users.journal.left-out-settings-")) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadWholeFile(kept[0]), found);
  bool raised = false;
  for (const auto& condition : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified))
    if (condition.condition_id == kLeftOut) raised = condition.detail.find(kept[0]) != std::string::npos;
  EXPECT_TRUE(raised);
  // Written without it at once: a second start finds nothing to leave out.
  EXPECT_EQ(ReadWholeFile(path).find("max_fps"), std::string::npos);
  loaded.reset();
  SystemEventManager::Instance().Clear(kLeftOut);
  orvex::testing::CapturingLogSink again;
  EXPECT_EQ(WebUserIds(*MakeTestWebUsers(path)), (std::set<std::string>{"base", "j"}));
  EXPECT_FALSE(again.any("left out"));
}

TEST(WebUserJournalTest, AnAppendThatFailsIsAnsweredAsFailedAndTakenBack) {
  TempFolder folder;
  const std::string path = folder.file("web_users.json");
  auto service = MakeTestWebUsers(path);
  ASSERT_TRUE(service->createUser("alice").ok);
  ASSERT_TRUE(service->createUser("bob").ok);
  // A folder where the journal was: nothing can be appended to it.
  const std::string journal = JournalOf(path);
  const std::string held = ReadWholeFile(journal);
  std::filesystem::remove(journal);
  std::filesystem::create_directory(journal);
  EXPECT_EQ(service->createUser("carol").error, "The core couldn't save the users file");
  EXPECT_FALSE(SetRole(*service, 4, "four"));
  EXPECT_EQ(WebUserIds(*service), (std::set<std::string>{"alice", "bob"}));
  EXPECT_TRUE(RoleIds(*service).empty());
  std::filesystem::remove(journal);
  Write(journal, held);
  ASSERT_TRUE(service->createUser("dave").ok);
  service.reset();
  EXPECT_EQ(WebUserIds(*MakeTestWebUsers(path)), (std::set<std::string>{"alice", "bob", "dave"}));
}

}  // namespace web_user_journal_test
