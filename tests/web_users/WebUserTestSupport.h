#pragma once

// A WebUserService on a users file in a test folder, with clocks the test
// moves by hand, the users and roles its store holds on disk, and the ids of
// the users it lists.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "web_users/WebUserService.h"
#include "config/EngineConfigs.h"
#include "support/TempFolder.h"

namespace orvex::testing {

class ManualClock {
 public:
  WebUserService::Clock clock() const {
    return {[wall = wall_] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall->load())); },
            [steady = steady_] {
              return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady->load()));
            }};
  }
  void advance(std::chrono::milliseconds by) {
    *wall_ += by.count();
    *steady_ += by.count();
  }
  // The wall clock alone moves, as when it is set by hand or by time sync.
  void stepWall(std::chrono::milliseconds by) { *wall_ += by.count(); }
  std::int64_t epochSeconds() const { return wall_->load() / 1000; }

 private:
  // A fixed wall time (2026-01-01) and steady origin, so tables can name seconds.
  std::shared_ptr<std::atomic<std::int64_t>> wall_ = std::make_shared<std::atomic<std::int64_t>>(1767225600000);
  std::shared_ptr<std::atomic<std::int64_t>> steady_ = std::make_shared<std::atomic<std::int64_t>>(1000000);
};

inline EngineConfigs TestConfigs() {
  return EngineConfigs::inMemory(SystemConfigData::defaults(), WebPanelConfigData::defaults(),
                                 IntrameshConfigData::defaults())
      .value();
}

inline std::unique_ptr<WebUserService> MakeTestWebUsers(const std::string& usersFile, const ManualClock& clock = {}) {
  return std::make_unique<WebUserService>(usersFile, TestConfigs(), clock.clock());
}

// The document the store holds now, in the form of the users file: the
// snapshot with the changes of its journal put over it in order (the service
// folds the journal into the snapshot a moment after a burst of changes).
inline nlohmann::json StoredUsers(const std::string& usersFile) {
  const std::string journalPath = std::filesystem::path(usersFile).replace_extension(".journal").string();
  const auto read = [](const std::string& path) {
    return std::filesystem::exists(path) ? ReadWholeFile(path) : std::string();
  };
  std::string journal = read(journalPath);
  std::string snapshot = read(usersFile);
  // A snapshot written between the two reads: read both again.
  for (int tries = 0; tries < 100 && read(journalPath) != journal; ++tries) {
    journal = read(journalPath);
    snapshot = read(usersFile);
  }
  nlohmann::json document = snapshot.empty() ? nlohmann::json{{"users", nlohmann::json::array()}}
                                             : nlohmann::json::parse(snapshot);
  std::map<std::string, nlohmann::json> users;
  std::map<std::uint32_t, nlohmann::json> roles;
  for (const auto& user : document["users"]) users[user["userId"]] = user;
  if (document.contains("roles"))
    for (const auto& role : document["roles"]) roles[role["roleId"]] = role;
  constexpr std::string_view kHeader = "orvex-journal 1\n";
  for (std::size_t at = kHeader.size(); journal.starts_with(kHeader) && at < journal.size();) {
    const std::size_t newline = journal.find('\n', at);
    if (newline == std::string::npos) break;
    const std::size_t length = std::stoul(journal.substr(at, journal.find(' ', at) - at));
    if (newline + 1 + length + 1 > journal.size()) break;
    const nlohmann::json record = nlohmann::json::parse(journal.substr(newline + 1, length));
    for (const auto& id : record.value("removedUsers", nlohmann::json::array())) users.erase(id.get<std::string>());
    for (const auto& id : record.value("removedRoles", nlohmann::json::array())) roles.erase(id.get<std::uint32_t>());
    for (const auto& user : record.value("users", nlohmann::json::array())) users[user["userId"]] = user;
    for (const auto& role : record.value("roles", nlohmann::json::array())) roles[role["roleId"]] = role;
    at = newline + 1 + length + 1;
  }
  document["users"] = nlohmann::json::array();
  for (auto& [id, user] : users) document["users"].push_back(std::move(user));
  document["roles"] = nlohmann::json::array();
  for (auto& [id, role] : roles) document["roles"].push_back(std::move(role));
  return document;
}

// A users file in a folder of its own, which a test takes away (then no
// write of the store can succeed) and puts back.
struct UsersFileInAFolder {
  UsersFileInAFolder() { std::filesystem::create_directory(inner); }
  TempFolder folder;
  const std::filesystem::path inner = folder.path() / "inner";
  const std::string path = (inner / "web_users.json").string();
};

// The ids of the users the service lists.
inline std::set<std::string> WebUserIds(WebUserService& service) {
  audio_worker::GetWebUsersResponse users;
  service.GetUsers(nullptr, nullptr, &users);
  std::set<std::string> ids;
  for (const auto& user : users.users()) ids.insert(user.user_id());
  return ids;
}

}  // namespace orvex::testing
