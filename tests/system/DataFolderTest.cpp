// Reset, pending changes at start, crash repair and the serialisation of
// restore staging against reset scheduling.

#include "system/DataFolder.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "support/CapturingLogSink.h"
#include "support/PrivateMounts.h"
#include "support/TarArchives.h"
#include "support/TempFolder.h"
#include "system/DataFolderTree.h"
#include "system/TarGz.h"

namespace orvex::datafolder {
namespace {

namespace fs = std::filesystem;
using orvex::testing::CapturingLogSink;
using orvex::testing::Mode;
using orvex::testing::PutFile;
using orvex::testing::PutFolder;
using orvex::testing::ReadWholeFile;
using orvex::testing::Snapshot;
using orvex::testing::TempFolder;
using orvex::testing::ArchiveOf;
using orvex::testing::File;
using orvex::testing::Tree;

class DataFolderPending : public ::testing::Test {
 protected:
  fs::path root(const char* name = "data") const { return folder_.path() / name; }
  void SetUp() override { fs::create_directories(root()); }
  TempFolder folder_;
  CapturingLogSink log_;
};

// The live data folder of a running engine.
void FillLive(const fs::path& root) {
  PutFile(root / "audio_mixing_engine.ini", "[system_config]\nold = 1\n");
  PutFile(root / "default.config.json", "{\"old\":true}");
  PutFile(root / "certs/server.key", "old key", Mode(0600));
  PutFolder(root / "recordings");
  PutFile(root / "recordings/r1.wav", "r1");
  PutFile(root / "speech-models/tiny/model.json", "{}");
  PutFile(root / "audio-files/jingle.wav", "j");
  PutFile(root / ".orvex-keepme", "reserved");
}

// A restore staged through the upload, asking for the models' removal.
void StageUpload(const fs::path& root) {
  Summary summary;
  ASSERT_EQ(StageRestore(root,
                         ArchiveOf({File("audio_mixing_engine.ini", "[system_config]\nnew = 1\n"),
                                    File("certs/server.key", "new key", 0600), File("events/e1.json", "{}"),
                                    File("notes/a.txt", "a"), File("notes/b.txt", "b")}),
                         summary, true),
            "");
  // An upload that was cut off before it finished.
  PutFile(root / ".orvex-restore-staging/half.json", "half");
}

TEST_F(DataFolderPending, StagedRestoreReplacesAllButReservedNames) {
  FillLive(root());
  StageUpload(root());
  ApplyPending(root());
  const Tree after = Snapshot(root());
  std::vector<std::string> files;
  for (const auto& [path, item] : after) {
    if (item.type == fs::file_type::regular) files.push_back(path);
  }
  EXPECT_EQ(files, (std::vector<std::string>{".orvex-keepme", "audio-files/jingle.wav", "audio_mixing_engine.ini",
                                             "certs/server.key", "events/e1.json", "notes/a.txt", "notes/b.txt"}));
  EXPECT_EQ(after.at("audio_mixing_engine.ini").content, "[system_config]\nnew = 1\n");
  EXPECT_EQ(static_cast<unsigned>(after.at("certs/server.key").perms), 0600u);
  EXPECT_FALSE(RestoreStaged(root()));
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning,
                       "DataFolder: restored 5 files from the uploaded archive; removed the speech models"));

  // Nothing is pending any more: a second start changes nothing.
  ApplyPending(root());
  EXPECT_EQ(Snapshot(root()), after);
}

TEST_F(DataFolderPending, RestoreWithoutTheFlagKeepsTheModels) {
  FillLive(root());
  Summary summary;
  ASSERT_EQ(StageRestore(root(), ArchiveOf({File("a.json", "1")}), summary, false), "");
  ApplyPending(root());
  EXPECT_TRUE(fs::exists(root() / "speech-models/tiny/model.json"));
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning, "DataFolder: restored 1 files from the uploaded archive"));
  EXPECT_FALSE(log_.any("removed the speech models"));
}

TEST_F(DataFolderPending, ResetWinsOverAStagedRestoreAndKeepsReservedNames) {
  FillLive(root());
  PutFolder(root() / "SPEECH-MODELS");
  PutFile(root() / ".ORVEX-custom", "kept");
  PutFolder(root() / "events");
  StageUpload(root());
  // The staged restore exists at start together with a reset marker (as a
  // crash of an older engine between the two could leave them).
  PutFile(root() / ".orvex-reset-pending", "{}\n");
  ApplyPending(root());
  Tree after = Snapshot(root());
  std::vector<std::string> top;
  for (const auto& [path, item] : after) {
    if (path.find('/') == std::string::npos) top.push_back(path);
  }
  EXPECT_EQ(top, (std::vector<std::string>{".ORVEX-custom", ".orvex-keepme", "SPEECH-MODELS", "audio-files",
                                           "speech-models"}));
  // audio_mixing_engine.ini, default.config.json, certs, recordings, events
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning, "DataFolder: reset to defaults: removed 5 entries"));
  EXPECT_FALSE(log_.any("could not be removed"));
}

// What the start could not finish is told to the run, which shows it: in the
// log alone it did not reach the client whose reset or upload had been
// answered as accepted. A reset that could not remove an entry (a folder
// mounted there) is not repeated, since a repeat would take what was set up
// after it; a restore that was not applied or not finished is, and one in
// place beside an entry of the old folder it could not remove says so.
TEST_F(DataFolderPending, WhatAStartCouldNotFinishIsToldAndAFinishedChangeTellsNothing) {
  FillLive(root());
  PutFile(root() / ".orvex-reset-pending", "{}\n");
  EXPECT_EQ(ApplyPending(root()), "");
  EXPECT_EQ(ApplyPending(root()), "") << "nothing pending";

  StageUpload(root());
  const fs::path blocked = root() / "notes/a.txt";
  EXPECT_NE(ApplyPending(root(), [&](ApplyStep step) {
              if (step == ApplyStep::kWiped) fs::create_directories(blocked / "in-the-way");
            }).find("the staged restore is incomplete: 1 of the staged items could not be restored"),
            std::string::npos);
  fs::remove_all(blocked);
  EXPECT_EQ(ApplyPending(root()), "");

  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  PutFolder(root() / "recordings");
  const orvex::testing::TmpfsMount mounted(root() / "recordings", "1m");
  if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.error();
  PutFile(root() / ".orvex-reset-pending", "{}\n");
  EXPECT_NE(ApplyPending(root()).find("the reset to defaults could not remove 1 entry of the data folder"),
            std::string::npos);
  EXPECT_FALSE(ResetScheduled(root()));
  PutFile(root() / "recordings/r1.wav", "r1");
  StageUpload(root());
  EXPECT_NE(ApplyPending(root()).find("the staged restore is in place, but 1 entry of the data folder it replaced "
                                      "could not be removed"),
            std::string::npos);
  EXPECT_FALSE(RestoreStaged(root()));
  EXPECT_EQ(ReadWholeFile((root() / "notes/a.txt").string()), "a");

  // An entry the wipe could not remove but the staged copy then replaced
  // whole (a mounted folder that takes the restored files, a settings file
  // mounted in from the host that is written over) leaves nothing of the old
  // folder behind, and the restore is complete.
  const fs::path hostFile = folder_.path() / "host-settings.ini";
  PutFile(hostFile, "[system_config]\nold = 1\n");
  PutFile(root() / "audio_mixing_engine.ini", "");
  ASSERT_EQ(::mount(hostFile.c_str(), (root() / "audio_mixing_engine.ini").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  PutFile(root() / "recordings/r1.wav", "r1");
  Summary summary;
  ASSERT_EQ(StageRestore(root(),
                         ArchiveOf({File("audio_mixing_engine.ini", "[system_config]\nnew = 1\n"),
                                    File("recordings/r2.wav", "r2")}),
                         summary, false),
            "");
  EXPECT_EQ(ApplyPending(root()), "");
  ::umount2((root() / "audio_mixing_engine.ini").c_str(), MNT_DETACH);
  EXPECT_EQ(ReadWholeFile(hostFile.string()), "[system_config]\nnew = 1\n");
  EXPECT_FALSE(fs::exists(root() / "recordings/r1.wav"));
  EXPECT_EQ(ReadWholeFile((root() / "recordings/r2.wav").string()), "r2");
  EXPECT_FALSE(RestoreStaged(root()));

  // One the staged copy may not write either (a settings file mounted
  // read-only from the host) keeps its old content at every start: the
  // restore is in place beside it, says so, and is not repeated, since a
  // repeat would wipe again what the run made since.
  const fs::path ini = root() / "audio_mixing_engine.ini";
  ASSERT_EQ(::mount(hostFile.c_str(), ini.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, ini.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  ASSERT_EQ(StageRestore(root(),
                         ArchiveOf({File("audio_mixing_engine.ini", "[system_config]\nnewer = 1\n"),
                                    File("recordings/r3.wav", "r3")}),
                         summary, false),
            "");
  EXPECT_NE(ApplyPending(root()).find("the staged restore is in place, but 1 entry of the data folder it replaced "
                                      "could not be removed"),
            std::string::npos);
  EXPECT_FALSE(RestoreStaged(root()));
  EXPECT_EQ(ReadWholeFile((root() / "recordings/r3.wav").string()), "r3");
  PutFile(root() / "recordings/made-since.wav", "m");
  EXPECT_EQ(ApplyPending(root()), "");
  EXPECT_EQ(ReadWholeFile((root() / "recordings/made-since.wav").string()), "m");
  ::umount2(ini.c_str(), MNT_DETACH);
  EXPECT_EQ(ReadWholeFile(hostFile.string()), "[system_config]\nnew = 1\n");
}

TEST_F(DataFolderPending, LeftoverStagingAloneIsRemovedAndNothingElse) {
  FillLive(root());
  PutFile(root() / ".orvex-restore-staging/x.json", "x");
  // An upload the last run was receiving when it stopped.
  PutFile(root() / ".orvex-restore-upload", "half an archive");
  const Tree before = Snapshot(root());
  ApplyPending(root());
  Tree expected = before;
  expected.erase(".orvex-restore-staging");
  expected.erase(".orvex-restore-staging/x.json");
  expected.erase(".orvex-restore-upload");
  EXPECT_EQ(Snapshot(root()), expected);
  ApplyPending(fs::path());  // no data folder: nothing at all
}

TEST_F(DataFolderPending, ScheduleResetRecordsTheResetAndCancelsARestore) {
  FillLive(root());
  StageUpload(root());
  EXPECT_FALSE(ResetScheduled(root()));
  ASSERT_EQ(ScheduleReset(root()), "");
  EXPECT_TRUE(ResetScheduled(root()));
  EXPECT_FALSE(RestoreStaged(root()));
  EXPECT_FALSE(fs::exists(root() / ".orvex-remove-speech-models"));
  const std::string marker = orvex::testing::ReadWholeFile((root() / ".orvex-reset-pending").string());
  EXPECT_TRUE(marker.starts_with("{") && marker.ends_with("}\n")) << marker;
  EXPECT_EQ(std::count(marker.begin(), marker.end(), '\n'), 1);
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning, "DataFolder: reset to defaults scheduled for the next start"));

  // A marker of any kind counts; one that cannot be written is an error.
  const fs::path other = root("other");
  PutFolder(other / ".orvex-reset-pending/inside");
  EXPECT_TRUE(ResetScheduled(other));
  EXPECT_EQ(ScheduleReset(other), "could not write " + (other / ".orvex-reset-pending").string());
  EXPECT_EQ(ScheduleReset(fs::path()), "the data folder could not be found");
}

TEST_F(DataFolderPending, DiscardStagedRestoreRemovesFolderAndMarker) {
  StageUpload(root());
  EXPECT_TRUE(RestoreStaged(root()));
  EXPECT_EQ(DiscardStagedRestore(root()), "");
  EXPECT_FALSE(RestoreStaged(root()));
  EXPECT_FALSE(fs::exists(root() / ".orvex-remove-speech-models"));
  EXPECT_EQ(DiscardStagedRestore(root()), "") << "nothing staged is not an error";
}

TEST_F(DataFolderPending, AnUploadThatFailsLeavesTheRestoreStagedBeforeItWhole) {
  Summary summary;
  ASSERT_EQ(StageRestore(root(), ArchiveOf({File("a.json", "first"), File("b.json", "first")}), summary, false), "");
  // The speech models' marker cannot be written: a folder holds its name.
  PutFile(root() / ".orvex-remove-speech-models/x", "x");
  EXPECT_EQ(StageRestore(root(), ArchiveOf({File("a.json", "second")}), summary, true),
            "could not record that speech models are to be removed: " +
                (root() / ".orvex-remove-speech-models").string());
  ASSERT_TRUE(RestoreStaged(root()));
  EXPECT_EQ(ReadWholeFile(root() / ".orvex-restore-staged/a.json"), "first");
  EXPECT_EQ(ReadWholeFile(root() / ".orvex-restore-staged/b.json"), "first");
  EXPECT_FALSE(fs::exists(root() / ".orvex-restore-retired"));
  EXPECT_FALSE(fs::exists(root() / ".orvex-restore-staging"));
}

// Runs StageRestore in a child process that dies right after its n-th step;
// false when the child ran to the end before that step came.
bool CrashStagingAfterStep(const fs::path& root, const std::string& archive, bool removeModels, int n) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int count = 0;
    Summary summary;
    StageRestore(root, archive, summary, removeModels, [&] {
      if (++count == n) ::_exit(42);
    });
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

// An upload killed while it replaces a restore staged before it: the next
// start restores one whole archive, the older or the newer, and removes the
// speech models only when the archive it restores was uploaded asking so.
TEST_F(DataFolderPending, AnUploadKilledWhileReplacingAStagedRestoreLeavesOneWhole) {
  const std::string older = ArchiveOf({File("a.json", "older"), File("older.txt", "o")});
  const std::string newer = ArchiveOf({File("a.json", "newer"), File("newer.txt", "n")});
  struct Case {
    bool older_removes;
    bool newer_removes;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}, Case{false, false}}) {
    int crashes = 0;
    for (int n = 1;; ++n) {
      const std::string label = std::to_string(c.older_removes) + std::to_string(c.newer_removes) + "/" +
                                std::to_string(n);
      const fs::path data = folder_.path() / ("crash" + std::to_string(c.older_removes) +
                                              std::to_string(c.newer_removes) + "-" + std::to_string(n));
      FillLive(data);
      Summary summary;
      ASSERT_EQ(StageRestore(data, older, summary, c.older_removes), "");
      const bool crashed = CrashStagingAfterStep(data, newer, c.newer_removes, n);
      crashes += crashed ? 1 : 0;
      ApplyPending(data);  // the following start
      const std::string restored = fs::exists(data / "a.json") ? ReadWholeFile(data / "a.json") : "";
      ASSERT_TRUE(restored == "older" || restored == "newer") << label << ": restored \"" << restored << "\"";
      EXPECT_EQ(fs::exists(data / "older.txt"), restored == "older") << label;
      EXPECT_EQ(fs::exists(data / "newer.txt"), restored == "newer") << label;
      const bool asked = restored == "older" ? c.older_removes : c.newer_removes;
      if (!asked) EXPECT_TRUE(fs::exists(data / "speech-models/tiny/model.json")) << label;
      if (!crashed) {
        EXPECT_EQ(restored, "newer") << label;
        EXPECT_EQ(fs::exists(data / "speech-models"), !c.newer_removes) << label;
      }
      fs::remove_all(data);
      if (!crashed) break;
    }
    EXPECT_GE(crashes, 3);
  }
}

TEST_F(DataFolderPending, StagingIsRefusedOnceAResetIsScheduled) {
  FillLive(root());
  ASSERT_EQ(ScheduleReset(root()), "");
  Summary summary;
  EXPECT_EQ(StageRestore(root(), ArchiveOf({File("a.json", "1")}), summary, false),
            "a reset to defaults is scheduled for the next start, so the archive was not staged");
  EXPECT_FALSE(RestoreStaged(root()));
  EXPECT_FALSE(fs::exists(root() / ".orvex-restore-staging"));
}

TEST_F(DataFolderPending, ConcurrentUploadsAndAResetNeverLeaveBothPending) {
  FillLive(root());
  std::vector<std::string> archives;
  for (int i = 0; i < 4; ++i) {
    std::vector<targz::Entry> entries;
    for (int f = 0; f < 30; ++f) entries.push_back(File("u" + std::to_string(i) + "/f" + std::to_string(f), "x"));
    archives.push_back(ArchiveOf(entries));
  }
  for (int round = 0; round < 3; ++round) {
    std::filesystem::remove_all(root() / ".orvex-reset-pending");
    std::vector<std::thread> threads;
    std::atomic<int> staged{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < 3; ++k) {
          Summary summary;
          if (StageRestore(root(), archives[i], summary, (i + k) % 2 == 0).empty()) ++staged;
        }
      });
    }
    threads.emplace_back([&] {
      std::this_thread::yield();
      EXPECT_EQ(ScheduleReset(root()), "");
    });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(ResetScheduled(root()));
    EXPECT_FALSE(RestoreStaged(root())) << "a staging finished after the reset";
    EXPECT_FALSE(fs::exists(root() / ".orvex-remove-speech-models"));
    EXPECT_FALSE(fs::exists(root() / ".orvex-restore-staging"));
  }
}

// Runs ApplyPending in a child process that dies right after its n-th step;
// false when the child ran to the end before that step came.
bool CrashAfterStep(const fs::path& root, int n) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int count = 0;
    ApplyPending(root, [&](ApplyStep) {
      if (++count == n) ::_exit(42);
    });
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

void CheckEveryCrashIsRepaired(const fs::path& base, const std::function<void(const fs::path&)>& prepare) {
  const fs::path prepared = base / "prepared";
  const fs::path reference = base / "reference";
  fs::create_directories(prepared);
  prepare(prepared);
  fs::copy(prepared, reference, fs::copy_options::recursive);
  ApplyPending(reference);
  const Tree expected = Snapshot(reference);
  int steps = 0;
  for (int n = 1;; ++n) {
    const fs::path crashed = base / ("crash" + std::to_string(n));
    fs::copy(prepared, crashed, fs::copy_options::recursive);
    ASSERT_EQ(Snapshot(crashed), Snapshot(prepared));
    if (!CrashAfterStep(crashed, n)) break;
    ++steps;
    ApplyPending(crashed);  // the following start
    EXPECT_EQ(Snapshot(crashed), expected) << "crash after step " << n;
    fs::remove_all(crashed);
  }
  EXPECT_GT(steps, 5);
}

TEST_F(DataFolderPending, CrashDuringARestoreIsRepairedByTheNextStart) {
  CheckEveryCrashIsRepaired(folder_.path(), [](const fs::path& root) {
    FillLive(root);
    StageUpload(root);
  });
}

TEST_F(DataFolderPending, CrashDuringAResetIsRepairedByTheNextStart) {
  CheckEveryCrashIsRepaired(folder_.path(), [](const fs::path& root) {
    FillLive(root);
    StageUpload(root);
    PutFile(root / ".orvex-reset-pending", "{}\n");
  });
}

TEST_F(DataFolderPending, RestoreInterruptedByAnUnreadableFolderIsRetried) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every folder; permissions cannot make one unreadable";
  FillLive(root());
  StageUpload(root());
  const fs::path locked = root() / ".orvex-restore-staged/notes";
  fs::permissions(locked, fs::perms::none, fs::perm_options::replace);
  EXPECT_NE(ApplyPending(root()).find("the staged restore stopped: "), std::string::npos);
  EXPECT_TRUE(log_.any("; it is retried at the next start"));
  EXPECT_TRUE(RestoreStaged(root()));
  EXPECT_TRUE(fs::exists(root() / ".orvex-remove-speech-models"));
  fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);
  ApplyPending(root());
  EXPECT_FALSE(RestoreStaged(root()));
  EXPECT_TRUE(fs::exists(root() / "notes/b.txt"));
}

// A staged file that could not be copied (a full disk, say) leaves the staged
// restore in place to be copied again at the next start: removed, it was the
// one copy of the data that the wipe had already taken away.
TEST_F(DataFolderPending, RestoreWithAFileThatCouldNotBeCopiedIsRetried) {
  FillLive(root());
  StageUpload(root());
  const fs::path blocked = root() / "notes/a.txt";
  ApplyPending(root(), [&](ApplyStep step) {
    if (step == ApplyStep::kWiped) fs::create_directories(blocked / "in-the-way");
  });
  EXPECT_TRUE(log_.any("; it is retried at the next start"));
  EXPECT_TRUE(RestoreStaged(root()));
  EXPECT_TRUE(fs::exists(root() / ".orvex-remove-speech-models"));
  EXPECT_TRUE(fs::exists(root() / "speech-models/tiny/model.json")) << "the models went before the restore was in";
  fs::remove_all(blocked);
  ApplyPending(root());
  EXPECT_FALSE(RestoreStaged(root()));
  EXPECT_EQ(ReadWholeFile((root() / "notes/a.txt").string()), "a");
  EXPECT_EQ(ReadWholeFile((root() / "certs/server.key").string()), "new key");
  EXPECT_FALSE(fs::exists(root() / "speech-models"));
}

// A restore whose files the disk cannot hold once the data folder's own are
// gone is not begun: the data folder stays whole, and the staged restore waits
// for room. Begun, the copy stopped part way, with the old files gone.
TEST_F(DataFolderPending, ARestoreTheDiskCannotHoldLeavesTheDataFolderWhole) {
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  const orvex::testing::TmpfsMount mounted(root(), "1m");
  if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.error();
  FillLive(root());
  PutFile(root() / ".orvex-restore-staged/audio_mixing_engine.ini", "[system_config]\nnew = 1\n");
  PutFile(root() / ".orvex-restore-staged/recordings/big.wav", std::string(640 * 1024, 'x'));
  ApplyPending(root());
  EXPECT_TRUE(log_.any("the staged restore was not applied: the restore needs "));
  EXPECT_EQ(ReadWholeFile((root() / "certs/server.key").string()), "old key");
  EXPECT_EQ(ReadWholeFile((root() / "recordings/r1.wav").string()), "r1");
  EXPECT_EQ(ReadWholeFile((root() / "audio_mixing_engine.ini").string()), "[system_config]\nold = 1\n");
  EXPECT_TRUE(RestoreStaged(root()));
  EXPECT_NE(RestoreSpaceProblem(root(), root() / ".orvex-restore-staged"), "");
}

// A settings file the host keeps outside the data folder through a link, which
// the engine reads and saves through, is restored through the link: the host's
// file takes the restored settings and the link stays. Replaced by a file of
// its own, the link was gone and the host's file no longer got the settings.
// One the restored folder does not have goes as any other file would: its
// link, never the host's file. A link into the data folder itself is replaced.
TEST_F(DataFolderPending, ASettingsFileKeptThroughALinkIsRestoredThroughIt) {
  FillLive(root());
  const fs::path host = folder_.path() / "etc";
  PutFile(host / "engine.ini", "[system_config]\nold = 1\n", Mode(0600));
  PutFile(host / "panel.ini", "[web_panel]\nold = 1\n");
  fs::remove(root() / "audio_mixing_engine.ini");
  fs::create_symlink(host / "engine.ini", root() / "audio_mixing_engine.ini");
  fs::create_symlink("../etc/panel.ini", root() / "web_panel.ini");
  PutFile(root() / "settings/mesh.ini", "[intramesh]\nold = 1\n");
  fs::create_symlink("settings/mesh.ini", root() / "intramesh.ini");
  Summary summary;
  ASSERT_EQ(StageRestore(root(),
                         ArchiveOf({File("audio_mixing_engine.ini", "[system_config]\nnew = 1\n", 0600),
                                    File("intramesh.ini", "[intramesh]\nnew = 1\n"), File("notes/a.txt", "a")}),
                         summary, false),
            "");
  ApplyPending(root());
  EXPECT_FALSE(RestoreStaged(root()));
  EXPECT_FALSE(log_.any("could not"));
  ASSERT_TRUE(fs::is_symlink(root() / "audio_mixing_engine.ini"));
  EXPECT_EQ(fs::read_symlink(root() / "audio_mixing_engine.ini"), host / "engine.ini");
  EXPECT_EQ(ReadWholeFile((host / "engine.ini").string()), "[system_config]\nnew = 1\n");
  EXPECT_EQ(fs::status(host / "engine.ini").permissions() & fs::perms::mask, Mode(0600));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "web_panel.ini")));
  EXPECT_EQ(ReadWholeFile((host / "panel.ini").string()), "[web_panel]\nold = 1\n");
  EXPECT_FALSE(fs::is_symlink(root() / "intramesh.ini"));
  EXPECT_EQ(ReadWholeFile((root() / "intramesh.ini").string()), "[intramesh]\nnew = 1\n");
  EXPECT_FALSE(fs::exists(root() / "settings"));
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning, "DataFolder: restored 3 files from the uploaded archive"));

  // A host's file the engine cannot write is left as it was, and the restore
  // completes: repeated at every start, it would wipe the folder each time.
  ASSERT_EQ(StageRestore(root(), ArchiveOf({File("audio_mixing_engine.ini", "[system_config]\nlater = 1\n")}),
                         summary, false),
            "");
  ApplyPending(root(), [&](ApplyStep step) {
    if (step != ApplyStep::kWiped) return;
    fs::remove(host / "engine.ini");
    fs::create_directory(host / "engine.ini");
  });
  EXPECT_FALSE(RestoreStaged(root()));
  EXPECT_TRUE(log_.any("DataFolder: could not restore audio_mixing_engine.ini through its link to "));
  EXPECT_TRUE(fs::is_symlink(root() / "audio_mixing_engine.ini"));
  EXPECT_TRUE(fs::is_directory(host / "engine.ini"));
  EXPECT_FALSE(log_.any("it is retried at the next start"));
}

}  // namespace
}  // namespace orvex::datafolder
