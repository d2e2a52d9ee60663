// Archives of the data folder downloaded from the running engine while its
// stores change: the stored configuration, large enough to be kept as a
// snapshot and a journal of changes, and the panel users (a snapshot and a
// journal too). Each archive, unpacked with tar and read with the engine's
// own loaders, holds one whole state of each store, no older than the last
// change the folder held before the download was asked; one holding a
// journal, uploaded to a fresh engine and restored by its restart, is the
// state that engine starts with.
//
// A download reads the folder file by file; a compaction (a new snapshot and
// an empty journal) between the read of a snapshot and that of its journal
// is what such an archive must never show. The directory's own order decides
// which files are read between the two: the folder is given empty files that
// it lists between each store's snapshot and journal, so that a download
// spends its time there, and the changes go on while downloads follow one
// another.
//
// The engine runs without the mesh: with it, the mesh's own copy of the
// users (its log in the folder's "raft") wins at the restored engine's start,
// and that copy is read beside the rest of the folder a moment after the
// users file's, so a change between the two came back on the engine and not
// in the users file the loaders read.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "config/ConfigurationManager.h"
#include "events/SystemEventManager.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "system.grpc.pb.h"
#include "system/JournaledFile.h"
#include "system/OrvexCoreUtilities.h"
#include "web_user.grpc.pb.h"
#include "web_users/WebUserTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::testing::RunningEngine;
using orvex::testing::TempFolder;

constexpr char kConfig[] = "default.config.json";
constexpr char kConfigJournal[] = "default.config.json.journal";
constexpr char kUsers[] = "web_users.json";
constexpr char kUsersJournal[] = "web_users.journal";

// Change c names the configuration after itself and renames the lines of
// block c % kBlocks; the others keep the names earlier changes gave them.
// A change's record is a fifth of the snapshot, so every few changes the
// journal passes half the snapshot and is compacted.
constexpr int kLines = 3000;
constexpr int kBlocks = 5;
constexpr int kBlockLines = kLines / kBlocks;

std::string LineName(int line, int change) {
  const int block = (line - 1) / kBlockLines;
  const int by = change - ((change - block) % kBlocks + kBlocks) % kBlocks;
  return by >= 0 ? "line " + std::to_string(line) + " of change " + std::to_string(by)
                 : "Production line " + std::to_string(line);
}

audio_worker::FullConfigurationRequest Change(int change) {
  audio_worker::FullConfigurationRequest request;
  request.set_configuration_name("change " + std::to_string(change));
  request.set_configuration_version(change);
  for (int line = 1; line <= kLines; ++line) {
    auto* party_line = request.add_party_lines();
    party_line->set_party_line_id(static_cast<std::uint32_t>(line));
    party_line->set_party_line_name(LineName(line, change));
    party_line->set_page("Main");
  }
  return request;
}

// Users change u creates "user-u" and deletes "user-(u-2)": at every moment
// the users are a run of consecutive numbers.
std::string UserId(int u) { return "user-" + std::to_string(u); }

// The positions the folder lists its entries in.
std::map<std::string, std::size_t> ListedOrder(const fs::path& folder) {
  std::map<std::string, std::size_t> order;
  std::size_t at = 0;
  for (const auto& entry : fs::directory_iterator(folder)) order[entry.path().filename().string()] = at++;
  return order;
}

// Empty files the folder lists between each pair of files, at least `wanted` for each pair.
void FillBetween(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& pairs,
                 std::size_t wanted) {
  std::set<std::string> kept;
  int next = 0;
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<std::string> made;
    for (int i = 0; i < 4000; ++i) {
      const std::string name = "filler-" + std::to_string(next++);
      orvex::testing::WriteWholeFile((folder / name).string(), "");
      made.push_back(name);
    }
    const auto order = ListedOrder(folder);
    std::vector<std::size_t> counts(pairs.size(), 0);
    for (const std::string& name : kept) {
      for (std::size_t p = 0; p < pairs.size(); ++p) {
        const std::size_t a = order.at(pairs[p].first);
        const std::size_t b = order.at(pairs[p].second);
        if (order.at(name) > std::min(a, b) && order.at(name) < std::max(a, b)) ++counts[p];
      }
    }
    // A new filler is kept where a pair still wants some.
    for (const std::string& name : made) {
      const std::size_t at = order.at(name);
      bool wantedHere = false;
      for (std::size_t p = 0; p < pairs.size(); ++p) {
        const std::size_t a = order.at(pairs[p].first);
        const std::size_t b = order.at(pairs[p].second);
        if (at > std::min(a, b) && at < std::max(a, b) && counts[p] < wanted) {
          wantedHere = true;
          ++counts[p];
        }
      }
      if (wantedHere) kept.insert(name);
      else fs::remove(folder / name);
    }
    if (std::all_of(counts.begin(), counts.end(), [&](std::size_t n) { return n >= wanted; })) return;
  }
}

// What the engine's loaders read from an unpacked archive.
struct Loaded {
  std::string config_name;
  bool config_whole = true;  // every line named as the change named by the configuration left it
  bool config_alarm = false;
  std::set<std::string> users;
};

orvex::ArcRwLock<orvex::SystemConfig> Settings() {
  orvex::SystemConfigData data;
  data.base.persist_configuration = true;
  return *orvex::SystemConfig::inMemory(data);
}

Loaded Load(const fs::path& folder) {
  Loaded loaded;
  SystemEventManager::Instance().Clear(ConfigurationManager::kJournalCondition);
  SystemEventManager::Instance().Clear(ConfigurationManager::kSetAsideCondition);
  OrvexCoreUtilities::setStorageFolderOverride(folder.string());
  {
    ConfigurationManager manager(Settings());
    loaded.config_name = manager.GetNameAndVersion().first;
    loaded.config_alarm = SystemEventManager::Instance().IsActive(ConfigurationManager::kJournalCondition) ||
                          SystemEventManager::Instance().IsActive(ConfigurationManager::kSetAsideCondition);
    const auto lines = manager.GetPartyLines();
    if (loaded.config_name.starts_with("change ")) {
      const int change = std::stoi(loaded.config_name.substr(7));
      loaded.config_whole = lines.size() == static_cast<std::size_t>(kLines);
      for (const auto& line : lines)
        if (line.party_line_name != LineName(static_cast<int>(line.party_line_id), change)) loaded.config_whole = false;
    }
  }
  {
    auto users = orvex::testing::MakeTestWebUsers((folder / kUsers).string());
    loaded.users = orvex::testing::WebUserIds(*users);
  }
  OrvexCoreUtilities::setStorageFolderOverride("");
  return loaded;
}

// The archive unpacked with tar into a folder "data" of the temporary folder.
fs::path Unpack(const std::string& archive, const TempFolder& into) {
  orvex::testing::WriteWholeFile(into.file("archive.tar.gz"), archive);
  const fs::path folder = into.path() / "data";
  fs::create_directories(folder);
  const auto untar = orvex::testing::RunShellCommand("tar -xzf " + orvex::testing::ShellQuoted(into.file("archive.tar.gz")) +
                                                     " -C " + orvex::testing::ShellQuoted(folder.string()));
  EXPECT_EQ(untar.code, 0) << untar.err;
  return folder;
}

int Number(const std::string& text, std::string_view prefix) {
  return text.starts_with(prefix) ? std::stoi(text.substr(prefix.size())) : -1;
}

TEST(DataFolderDownloadProcessTest, ArchivesTakenWhileStoresChangeHoldOneWholeStateOfEachNoOlderThanAsked) {
  // The users come back from their file alone, not from the mesh's state.
  RunningEngine engine("", "", {}, 0, [](const TempFolder& folder) {
    std::ofstream(folder.file("intramesh.ini"), std::ios::app) << "enabled = false\n";
    return std::vector<std::string>{};
  });
  const fs::path data = engine.data().path();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return fs::exists(data / "grpc.sock"); }, 30s)) << engine.Log();
  auto channel = engine.Channel();
  auto system = audio_worker::SystemService::NewStub(channel);
  auto users = audio_worker::WebUserService::NewStub(channel);

  const auto set = [&](int change) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    audio_worker::FullConfigurationResponse response;
    return system->FullConfiguration(&context, Change(change), &response).ok() &&
           response.status() == audio_worker::SYSTEM_ACTION_STATUS_SUCCESS;
  };
  const auto user_change = [&](int u) {
    grpc::ClientContext create_context;
    create_context.set_deadline(std::chrono::system_clock::now() + 30s);
    audio_worker::CreateWebUserRequest create;
    create.set_user_id(UserId(u));
    audio_worker::CreateWebUserResponse created;
    if (!users->CreateUser(&create_context, create, &created).ok() ||
        created.status() != audio_worker::WEB_USER_ACTION_STATUS_SUCCESS)
      return false;
    if (u < 2) return true;
    grpc::ClientContext remove_context;
    remove_context.set_deadline(std::chrono::system_clock::now() + 30s);
    audio_worker::DeleteWebUserRequest remove;
    remove.set_user_id(UserId(u - 2));
    audio_worker::DeleteWebUserResponse removed;
    return users->DeleteUser(&remove_context, remove, &removed).ok() &&
           removed.status() == audio_worker::WEB_USER_ACTION_STATUS_SUCCESS;
  };
  // Whether the folder holds the change (its name in the snapshot or the journal).
  const auto held = [&](int change) {
    const std::string needle = "\"change " + std::to_string(change) + "\"";
    for (const char* name : {kConfig, kConfigJournal}) {
      std::error_code ec;
      if (fs::exists(data / name, ec) &&
          orvex::testing::ReadWholeFile((data / name).string()).find(needle) != std::string::npos)
        return true;
    }
    return false;
  };

  // Both stores with a snapshot and a journal.
  ASSERT_TRUE(set(0)) << engine.Log();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return held(0) && fs::exists(data / kConfigJournal); }, 60s))
      << engine.Log();
  ASSERT_TRUE(user_change(0));
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return fs::exists(data / kUsers) && fs::exists(data / kUsersJournal); },
                                        30s))
      << engine.Log();
  FillBetween(data, {{kConfig, kConfigJournal}, {kUsers, kUsersJournal}}, 1500);

  // Changes one after another, each counted once the folder holds it; the
  // users change in every other run of changes, so that theirs are compacted
  // after a quiet spell while the configuration goes on changing.
  // At least kChanges changes, and on until kDownloads downloads were taken during them.
  constexpr int kChanges = 60;
  constexpr std::size_t kDownloads = 50;
  constexpr int kMostChanges = 1000;
  std::atomic<std::size_t> downloaded{0};
  std::atomic<int> config_saved{0};
  std::atomic<int> users_saved{0};
  std::atomic<bool> changing{true};
  std::atomic<bool> failed{false};
  std::thread changer([&] {
    int u = 1;
    for (int change = 1; (change <= kChanges || downloaded < kDownloads) && change <= kMostChanges && !failed;
         ++change) {
      if (!set(change) || !orvex::testing::WaitUntil([&] { return held(change); }, 60s)) {
        failed = true;
        break;
      }
      config_saved = change;
      if ((change / 8) % 2 == 0) {
        if (!user_change(u)) {
          failed = true;
          break;
        }
        users_saved = u++;
      }
    }
    changing = false;
  });

  struct Download {
    int config_bound = 0;
    int users_bound = 0;
    std::string archive;
  };
  std::vector<Download> downloads;
  while (changing) {
    Download download;
    download.config_bound = config_saved;
    download.users_bound = users_saved;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    audio_worker::DownloadDataFolderRequest request;
    auto reader = system->DownloadDataFolder(&context, request);
    audio_worker::DataFolderChunk chunk;
    while (reader->Read(&chunk)) download.archive += chunk.data();
    const grpc::Status status = reader->Finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
    downloads.push_back(std::move(download));
    ++downloaded;
  }
  changer.join();
  std::printf("downloads %zu, config changes %d, users changes %d, files %zu\n", downloads.size(), config_saved.load(),
              users_saved.load(), ListedOrder(data).size());
  ASSERT_FALSE(failed) << engine.Log();
  ASSERT_GE(downloads.size(), kDownloads);

  std::optional<std::size_t> with_journal;
  for (std::size_t d = 0; d < downloads.size(); ++d) {
    const Download& download = downloads[d];
    SCOPED_TRACE("download " + std::to_string(d) + " asked after change " + std::to_string(download.config_bound) +
                 " and users change " + std::to_string(download.users_bound));
    TempFolder unpacked;
    const fs::path folder = Unpack(download.archive, unpacked);
    const std::string journal = fs::exists(folder / kConfigJournal)
                                    ? orvex::testing::ReadWholeFile((folder / kConfigJournal).string())
                                    : std::string();
    const Loaded loaded = Load(folder);
    EXPECT_FALSE(loaded.config_alarm) << "the stored configuration of the archive was not read whole";
    const int change = Number(loaded.config_name, "change ");
    EXPECT_GE(change, download.config_bound) << loaded.config_name;
    EXPECT_TRUE(loaded.config_whole) << loaded.config_name;
    // A run of at most three consecutive users, ending no earlier than the last change answered.
    std::set<int> numbers;
    for (const std::string& id : loaded.users) numbers.insert(Number(id, "user-"));
    const bool consecutive = !numbers.empty() && numbers.size() <= 3 &&
                             *numbers.rbegin() - *numbers.begin() + 1 == static_cast<int>(numbers.size());
    EXPECT_TRUE(consecutive) << ::testing::PrintToString(loaded.users);
    if (!numbers.empty()) {
      EXPECT_GE(*numbers.rbegin(), download.users_bound);
    }
    if (::testing::Test::HasFailure()) break;
    if (journal.find("\"change ") != std::string::npos) with_journal = d;
  }
  ASSERT_TRUE(with_journal.has_value()) << "no archive held a journal of changes";

  // The archive with a journal restored into a fresh engine as a client
  // restores one (uploaded, then a restart): it starts with the state the
  // loaders read, and without an alarm.
  engine.Stop();
  const Download& download = downloads[*with_journal];
  TempFolder unpacked;
  const Loaded expected = Load(Unpack(download.archive, unpacked));
  RunningEngine restored;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return fs::exists(restored.data().file("grpc.sock")); }, 30s))
      << restored.Log();
  {
    auto restored_system = audio_worker::SystemService::NewStub(restored.Channel());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    audio_worker::UploadDataFolderResponse answer;
    auto writer = restored_system->UploadDataFolder(&context, &answer);
    const std::string hex = JournaledFile::digest(download.archive);
    constexpr std::size_t kPiece = 256 * 1024;
    for (std::size_t at = 0; at == 0 || at < download.archive.size(); at += kPiece) {
      audio_worker::UploadDataFolderRequest piece;
      if (at == 0) piece.set_sha256(hex);
      piece.set_data(download.archive.substr(at, kPiece));
      ASSERT_TRUE(writer->Write(piece));
    }
    writer->WritesDone();
    const grpc::Status status = writer->Finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
  }
  // The archive's settings name the first engine's ports, free again since it stopped.
  restored.Restart();
  ASSERT_TRUE(restored.WaitForLog("(config apply completed)", 60s)) << restored.Log();
  auto restored_system = audio_worker::SystemService::NewStub(restored.Channel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  context.set_wait_for_ready(true);
  audio_worker::GetFullConfigurationRequest request;
  audio_worker::GetFullConfigurationResponse response;
  ASSERT_TRUE(restored_system->GetFullConfiguration(&context, request, &response).ok());
  EXPECT_EQ(response.configuration_name(), expected.config_name);
  EXPECT_EQ(response.party_lines_size(), kLines);
  auto restored_users = audio_worker::WebUserService::NewStub(restored.Channel());
  grpc::ClientContext users_context;
  users_context.set_deadline(std::chrono::system_clock::now() + 30s);
  audio_worker::GetWebUsersResponse listed;
  ASSERT_TRUE(restored_users->GetUsers(&users_context, google::protobuf::Empty(), &listed).ok());
  std::set<std::string> ids;
  for (const auto& user : listed.users()) ids.insert(user.user_id());
  EXPECT_EQ(ids, expected.users);
  // The journal's only line is its fold into the restored file: no refusal,
  // no fold or restart that failed.
  const std::string log = restored.LogThroughMarker();
  EXPECT_EQ(log.find("Applied the mesh's"), std::string::npos) << "the users came from the mesh's state";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("journal of changes") == std::string::npos) continue;
    EXPECT_NE(line.find("The journal of changes is folded into"), std::string::npos) << line;
  }
}

}  // namespace
