#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateMounts.h"
#include "support/TempFolder.h"
#include "system/OrvexCoreUtilities.h"

namespace {

using orvex::testing::FileMode;
using orvex::testing::ReadWholeFile;
using orvex::testing::ScopedEnv;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;
namespace fs = std::filesystem;

class StorageFolderTest : public ::testing::Test {
 protected:
  void TearDown() override { OrvexCoreUtilities::setStorageFolderOverride(""); }
};

TEST_F(StorageFolderTest, OverrideGetsOneSeparator) {
  OrvexCoreUtilities::setStorageFolderOverride("/srv/engine-data");
  EXPECT_EQ(OrvexCoreUtilities::storageFolderOverride(), "/srv/engine-data/");
  OrvexCoreUtilities::setStorageFolderOverride("/srv/engine-data/");
  EXPECT_EQ(OrvexCoreUtilities::storageFolderOverride(), "/srv/engine-data/");
  // A backslash is a character of a name here: "data\\" is a folder of that name.
  OrvexCoreUtilities::setStorageFolderOverride("/srv/data\\");
  EXPECT_EQ(OrvexCoreUtilities::storageFolderOverride(), "/srv/data\\/");

  TempFolder tmp;
  const std::string folder = tmp.file("nested/data");
  OrvexCoreUtilities::setStorageFolderOverride(folder);
  EXPECT_EQ(OrvexCoreUtilities::getOrvexFilePath("grpc.sock"), folder + "/grpc.sock");
  EXPECT_TRUE(fs::is_directory(folder));
}

// Every file of a folder named with a trailing backslash lies inside it: the
// settings files (found beside the engine file), the sub-folders and the lock.
TEST_F(StorageFolderTest, FolderEndingInABackslashHoldsEveryFile) {
  TempFolder tmp;
  const std::string folder = tmp.file("x\\");
  OrvexCoreUtilities::setStorageFolderOverride(folder);
  const fs::path engineFile = OrvexCoreUtilities::getOrvexFilePath("audio_mixing_engine.ini");
  EXPECT_EQ(engineFile.parent_path(), fs::path(folder));
  EXPECT_EQ(fs::path(OrvexCoreUtilities::getOrvexFilePath("raft/log.bin")).parent_path().parent_path(),
            fs::path(folder));
  EXPECT_EQ(OrvexCoreUtilities::pathInFolder(OrvexCoreUtilities::orvexStorageFolder(), "grpc.sock"),
            folder + "/grpc.sock");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(tmp.path()), fs::directory_iterator()),
            std::vector<fs::path>{fs::path(folder)});
}

TEST_F(StorageFolderTest, DefaultFollowsXdgDataHomeThenHome) {
  TempFolder tmp;
  {
    ScopedEnv xdg("XDG_DATA_HOME", tmp.path().c_str());
    EXPECT_EQ(OrvexCoreUtilities::orvexStorageFolder(), tmp.path().string() + "/OrvexCore/");
    EXPECT_FALSE(fs::exists(tmp.path() / "OrvexCore"));  // never created by the query
    EXPECT_EQ(OrvexCoreUtilities::getOrvexFilePath("events"),
              tmp.path().string() + "/OrvexCore/events");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "OrvexCore"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", tmp.path().c_str());
    EXPECT_EQ(OrvexCoreUtilities::orvexStorageFolder(),
              tmp.path().string() + "/.local/share/OrvexCore/");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", (tmp.path().string() + "/").c_str());
    EXPECT_EQ(OrvexCoreUtilities::orvexStorageFolder(),
              tmp.path().string() + "/.local/share/OrvexCore/");
  }
}

TEST_F(StorageFolderTest, WebUsersFileMovesFromWorkingFolder) {
  TempFolder work;
  TempFolder data;
  const fs::path oldCwd = fs::current_path();
  fs::current_path(work.path());
  OrvexCoreUtilities::setStorageFolderOverride(data.path().string());

  WriteWholeFile(work.file("web_users.json"), "legacy");
  EXPECT_EQ(OrvexCoreUtilities::getWebUsersFilePath("web_users.json"), data.file("web_users.json"));
  EXPECT_EQ(ReadWholeFile(data.file("web_users.json")), "legacy");
  EXPECT_FALSE(fs::exists(work.file("web_users.json")));

  WriteWholeFile(work.file("web_users.json"), "stale");
  EXPECT_EQ(OrvexCoreUtilities::getWebUsersFilePath("web_users.json"), data.file("web_users.json"));
  EXPECT_EQ(ReadWholeFile(data.file("web_users.json")), "legacy");
  EXPECT_FALSE(fs::exists(work.file("web_users.json")));
  fs::current_path(oldCwd);
}

// The system service, the container and the launcher start the engine in its
// data folder: the users file found at both paths is one file, and stays.
TEST_F(StorageFolderTest, WebUsersFileInTheWorkingFolderThatIsTheDataFolderStays) {
  TempFolder data;
  TempFolder links;
  // The data folder named as given, through a link to it, and with a dot in it.
  const std::string linked = links.file("data");
  fs::create_directory_symlink(data.path(), linked);
  const std::vector<std::string> names{data.path().string(), linked, data.path().string() + "/."};
  const fs::path oldCwd = fs::current_path();
  for (const std::string& named : names) {
    SCOPED_TRACE(named);
    fs::current_path(data.path());
    OrvexCoreUtilities::setStorageFolderOverride(named);
    WriteWholeFile(data.file("web_users.json"), "the users");
    EXPECT_EQ(OrvexCoreUtilities::getWebUsersFilePath("web_users.json"),
              OrvexCoreUtilities::pathInFolder(OrvexCoreUtilities::orvexStorageFolder(), "web_users.json"));
    EXPECT_EQ(ReadWholeFile(data.file("web_users.json")), "the users");
    // Before the first save there is no file at either path: nothing moves, nothing goes.
    fs::remove(data.file("web_users.json"));
    EXPECT_EQ(OrvexCoreUtilities::getWebUsersFilePath("web_users.json"),
              OrvexCoreUtilities::pathInFolder(OrvexCoreUtilities::orvexStorageFolder(), "web_users.json"));
    EXPECT_FALSE(fs::exists(data.file("web_users.json")));
    fs::current_path(oldCwd);
  }
}

TEST(AtomicWriteTest, NewFileGetsDefaultModeAndRewriteKeepsMode) {
  TempFolder tmp;
  const std::string path = tmp.file("state.json");
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(OrvexCoreUtilities::writeFileAtomically(path, "one", false));
  EXPECT_EQ(FileMode(path), 0644u);
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(OrvexCoreUtilities::writeFileAtomically(path, "two", false));
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(ReadWholeFile(path), "two");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  ::umask(mask);
}

TEST(AtomicWriteTest, OwnerOnlyFileIsNeverWiderThan0600) {
  TempFolder tmp;
  const std::string path = tmp.file("secret.ini");
  // A stale temporary file with a wide mode must not lend it to the new one.
  WriteWholeFile(path + ".tmp", "old");
  ::chmod((path + ".tmp").c_str(), 0666);
  WriteWholeFile(path, "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(OrvexCoreUtilities::writeFileAtomically(
      path, "password=x", true, OrvexCoreUtilities::FileAccess::OwnerOnly));
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(ReadWholeFile(path), "password=x");
}

TEST(AtomicWriteTest, OwnerOnlyNeverWritesThroughAPlantedTemporary) {
  TempFolder tmp;
  const std::string target = tmp.file("secret.json");
  const std::string elsewhere = tmp.file("elsewhere");
  WriteWholeFile(elsewhere, "untouched");
  fs::create_symlink(elsewhere, target + ".tmp");
  ASSERT_TRUE(OrvexCoreUtilities::writeFileAtomically(target, "data", false,
                                                      OrvexCoreUtilities::FileAccess::OwnerOnly));
  EXPECT_EQ(ReadWholeFile(target), "data");
  EXPECT_EQ(ReadWholeFile(elsewhere), "untouched");
  EXPECT_EQ(FileMode(target), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target + ".tmp")));
}

// A full disk while the temporary file is written: simulated by a file-size
// limit below the new content's length.
TEST(AtomicWriteTest, FailedTemporaryWriteLeavesOldFileWhole) {
  TempFolder tmp;
  const std::string path = tmp.file("audio_mixing_engine.ini");
  const std::string old = "[turn]\npassword=kept\n";
  WriteWholeFile(path, old);

  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool ok = OrvexCoreUtilities::writeFileAtomically(path, std::string(4096, 'x'), true);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(ok);
  EXPECT_EQ(ReadWholeFile(path), old);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(AtomicWriteTest, UnopenableTemporaryFileLeavesOldFileWhole) {
  TempFolder tmp;
  const std::string path = tmp.file("config.json");
  WriteWholeFile(path, "old");
  fs::create_directories(path + ".tmp/blocker");
  EXPECT_FALSE(OrvexCoreUtilities::writeFileAtomically(path, "new", true));
  EXPECT_EQ(ReadWholeFile(path), "old");
}

TEST(AtomicWriteTest, RenameFailureLeavesTargetAndRemovesTemporary) {
  TempFolder tmp;
  const std::string path = tmp.file("target");
  fs::create_directories(path + "/inside");  // a folder that rename cannot replace
  EXPECT_FALSE(OrvexCoreUtilities::writeFileAtomically(path, "new", false));
  EXPECT_TRUE(fs::is_directory(path + "/inside"));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // With the fallback the in-place write is tried and fails on the folder.
  EXPECT_FALSE(OrvexCoreUtilities::writeFileAtomically(path, "new", true));
  EXPECT_TRUE(fs::is_directory(path + "/inside"));
}

// A file the rename cannot replace (one mounted over its name, as a container
// mounts a single settings file) is written in place; on a full disk that
// write leaves the old content whole instead of the new one cut at the old
// length.
TEST(AtomicWriteTest, AnInPlaceWriteOnAFullDiskLeavesTheOldContentWhole) {
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  TempFolder tmp;
  const fs::path small = tmp.path() / "small";
  fs::create_directories(small);
  const orvex::testing::TmpfsMount mounted(small, "16k");
  if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.error();
  const std::string old = "[system_config]\nlog_level=INFO\n";
  WriteWholeFile((small / "engine.ini").string(), old);
  const std::string path = tmp.file("audio_mixing_engine.ini");
  WriteWholeFile(path, "");
  ASSERT_EQ(::mount((small / "engine.ini").c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{path};

  struct Row {
    const char* what;
    std::string content;
    bool written;
  };
  // The small volume holds four pages: the old file's and three more.
  const std::vector<Row> rows = {
      {"longer, with room", old + std::string(4000, 'a') + "\n", true},
      {"shorter", "[system_config]\n", true},
      {"longer than the room left", "[system_config]\n" + std::string(64 * 1024, 'b') + "\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string before = ReadWholeFile(path);
    EXPECT_EQ(OrvexCoreUtilities::writeFileAtomically(path, row.content, true), row.written);
    EXPECT_EQ(ReadWholeFile(path), row.written ? row.content : before);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

TEST(AtomicWriteTest, BareFileNameIsWrittenInTheWorkingFolder) {
  // A bare file name: the folder flushed is ".".
  TempFolder tmp;
  const fs::path oldCwd = fs::current_path();
  fs::current_path(tmp.path());
  EXPECT_TRUE(OrvexCoreUtilities::writeFileAtomically("bare.txt", "x", false));
  EXPECT_EQ(ReadWholeFile(tmp.file("bare.txt")), "x");
  fs::current_path(oldCwd);
}

// Two uploads of one new name finishing at once: one takes the name, the other
// is told it is taken, and the winner's bytes are what the name holds.
TEST(AtomicWriteTest, ARenameToAFreeNameHasOneWinnerAndNeverReplaces) {
  TempFolder tmp;
  const std::string taken = tmp.file("taken");
  WriteWholeFile(taken, "old");
  const std::string dangling = tmp.file("dangling");
  fs::create_symlink(tmp.file("nowhere"), dangling);
  for (const std::string& target : {taken, dangling}) {
    WriteWholeFile(tmp.file("new"), "new");
    EXPECT_EQ(OrvexCoreUtilities::renameToFreeName(tmp.file("new"), target), EEXIST) << target;
    EXPECT_EQ(ReadWholeFile(tmp.file("new")), "new");
  }
  EXPECT_EQ(ReadWholeFile(taken), "old");
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(OrvexCoreUtilities::renameToFreeName(tmp.file("missing"), tmp.file("free")), ENOENT);

  for (int round = 0; round < 200; ++round) {
    const std::string target = tmp.file("race-" + std::to_string(round));
    std::vector<int> results(4, -1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      WriteWholeFile(tmp.file("part-" + std::to_string(i)), std::to_string(i));
      threads.emplace_back([&, i] {
        results[i] = OrvexCoreUtilities::renameToFreeName(tmp.file("part-" + std::to_string(i)), target);
      });
    }
    for (auto& t : threads) t.join();
    int winners = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i] == 0) {
        ++winners;
        EXPECT_EQ(ReadWholeFile(target), std::to_string(i));
      } else {
        EXPECT_EQ(results[i], EEXIST);
      }
    }
    ASSERT_EQ(winners, 1) << "round " << round;
  }
}

TEST(SessionIdTest, IdsAreUniqueAndSkipTakenOnes) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t id = GenerateUniqueSessionId();
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(seen.insert(id).second) << "duplicate id " << id;
  }
  // Every id the caller's check reports as live is skipped.
  int asked = 0;
  const std::uint32_t id = GenerateUniqueSessionId([&](std::uint32_t) { return ++asked < 5; });
  EXPECT_EQ(asked, 5);
  EXPECT_NE(id, 0u);
}

// Ids made at clock readings that would give the mesh's or the scheduled
// events' numbers (the whole reading of 2^32 ids repeats every ~4.3 s, so one
// reading in fourteen lay in a band) fall outside them, and the readings in
// between still give distinct ids.
TEST(SessionIdTest, MadeIdsStayOutOfTheMeshAndEventBands) {
  constexpr std::uint64_t kCycle = 4294967;  // microseconds in which micros x 1000 passes 2^32
  const auto outside = [](std::uint32_t id) {
    return id != 0 && id < 0xF0000000u && (id >> 24) != 0x70 && (id >> 24) != 0x71;
  };
  struct Row {
    std::uint64_t micros;
    std::uint32_t r;
  };
  const Row rows[] = {
      {0x70000000u / 1000, 1},   {0x70000000u / 1000 + 1, 999}, {0x71FFFFFFu / 1000, 999},
      {0xF0000000u / 1000, 1},   {0xF0000000u / 1000 + 5, 500}, {0xFFFFFFFFu / 1000, 999},
      {kCycle * 1000 + 0xF0000000u / 1000, 7},                  {0x6FFFFFFFu / 1000, 1},
      {std::uint64_t{1} << 62, 999}, {0, 1},
  };
  for (const Row& row : rows)
    EXPECT_TRUE(outside(SessionIdAt(row.micros, row.r))) << row.micros << " " << row.r << " -> "
                                                          << SessionIdAt(row.micros, row.r);
  // A whole cycle's readings: all outside the bands, and consecutive readings
  // with the same r never give one id.
  std::uint32_t previous = 0;
  for (std::uint64_t micros = 0; micros < 2 * kCycle; micros += 97) {
    const std::uint32_t id = SessionIdAt(micros, 500);
    ASSERT_TRUE(outside(id) || id == 0) << micros << " -> " << id;
    ASSERT_NE(id, previous) << micros;
    previous = id;
  }
}

TEST(SessionIdTest, ConcurrentCallersNeverShareAnId) {
  std::vector<std::vector<std::uint32_t>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&r] {
      for (int i = 0; i < 500; ++i) r.push_back(GenerateUniqueSessionId());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> all;
  for (auto& r : results)
    for (auto id : r) EXPECT_TRUE(all.insert(id).second);
}

}  // namespace
