// Export of the data folder and staging of an uploaded archive.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/CapturingLogSink.h"
#include "support/TarArchives.h"
#include "support/TempFolder.h"
#include "system/DataFolder.h"
#include "system/DataFolderTree.h"
#include "system/TarBlocks.h"
#include "system/TarGz.h"

namespace orvex::datafolder {
namespace {

namespace fs = std::filesystem;
using orvex::testing::Mode;
using orvex::testing::PutFile;
using orvex::testing::PutFolder;
using orvex::testing::ReadWholeFile;
using orvex::testing::Snapshot;
using orvex::testing::TempFolder;
using orvex::testing::ArchiveOf;
using orvex::testing::File;
using orvex::testing::Tree;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string Gzip(const std::string& tar) {
  std::string gz, error;
  EXPECT_TRUE(targz::Compress(tar, gz, error)) << error;
  return gz;
}

targz::Entry Dir(std::string name, std::uint32_t mode = 0755) { return targz::Entry{std::move(name), true, {}, 0, mode}; }

std::vector<targz::Entry> Unpack(const std::string& archive) {
  std::string tar, error;
  EXPECT_TRUE(targz::Decompress(archive, 300 * kMiB, tar, error)) << error;
  std::vector<targz::Entry> entries;
  EXPECT_TRUE(targz::Read(tar, {0, 300 * kMiB, 300 * kMiB, 100000}, entries, error)) << error;
  return entries;
}

class DataFolderArchive : public ::testing::Test {
 protected:
  fs::path root() const { return folder_.path() / "data"; }
  void SetUp() override { fs::create_directories(root()); }
  TempFolder folder_;
};

// A data folder as an engine leaves it, with secrets, reserved names and odd items.
void FillDataFolder(const fs::path& root) {
  PutFile(root / "audio_mixing_engine.ini", "[system_config]\n", Mode(0644));
  PutFile(root / "web_panel.ini", "[turn]\npassword = s3cret\n", Mode(0600));
  PutFile(root / "web_users.json", "{\"users\":[]}", Mode(0600));
  PutFolder(root / "certs", Mode(0700));
  PutFile(root / "certs/server.key", "-----BEGIN PRIVATE KEY-----\n", Mode(0600));
  PutFile(root / "certs/server.crt", "-----BEGIN CERTIFICATE-----\n", Mode(0644));
  PutFile(root / "auth/api_keys.json", "[]", Mode(0600));
  PutFile(root / "recordings/take1.wav", std::string(1000, '\x01'), Mode(0644));
  PutFile(root / ".hidden", "h", Mode(0644));
  PutFolder(root / "events", Mode(0755));
  PutFile(root / "speech-models/tiny/model.json", "{\"name\":\"tiny\"}");
  PutFile(root / "speech-models/tiny/weights.bin", "w");
  PutFile(root / "audio-files/jingle.wav", "j");
  // A staged update package is larger than an archive member may be.
  PutFile(root / "updates/last_result.json", "{}");
  {
    std::ofstream package(root / "updates/orvex-core_0.6.8_amd64.deb", std::ios::binary);
  }
  fs::resize_file(root / "updates/orvex-core_0.6.8_amd64.deb", 200 * 1024 * 1024);
  PutFile(root / ".orvex-reset-pending-not", "x");
  PutFile(root / "Speech-Models-Manifest.json", "{\"stale\":true}");
  orvex::testing::PutSocket(root / "grpc.sock");
  fs::create_symlink("/etc/passwd", root / "passwd-link");
  fs::create_directory_symlink("/etc", root / "etc-link");
}

TEST_F(DataFolderArchive, ExportStageAndApplyGiveBackTheDataFolderWithItsModes) {
  FillDataFolder(root());
  std::string archive;
  Summary exported;
  ASSERT_EQ(BuildArchive(root(), archive, exported), "");
  EXPECT_EQ(exported.files, 8u);
  EXPECT_EQ(exported.directories, 4u);  // certs, auth, recordings, events
  EXPECT_EQ(exported.file_bytes, 16u + 25u + 12u + 28u + 28u + 2u + 1000u + 1u);
  // speech-models, audio-files, updates, .orvex-*, the stale manifest, the socket, two links
  EXPECT_EQ(exported.skipped, 8u);

  const auto entries = Unpack(archive);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "audio_mixing_engine.ini", "auth/", "auth/api_keys.json",
                                             "certs/", "certs/server.crt", "certs/server.key", "events/",
                                             "recordings/", "recordings/take1.wav", "speech-models-manifest.json",
                                             "web_panel.ini", "web_users.json"}));
  EXPECT_EQ(nlohmann::json::parse(exported.speech_models_manifest),
            nlohmann::json::parse(R"({"models":[{"name":"tiny","model_id":"tiny"}]})"));

  // Restore on another engine whose own reserved items must survive.
  const fs::path other = folder_.path() / "other";
  PutFile(other / "audio_mixing_engine.ini", "[other]\n");
  PutFile(other / "old-only.json", "gone after restore");
  PutFile(other / "speech-models/big/model.json", "{}");
  PutFile(other / "audio-files/mine.wav", "m");
  PutFile(other / "updates/pending_install.json", "{\"version\":\"0.6.8\"}");
  Summary staged;
  ASSERT_EQ(StageRestore(other, archive, staged, false), "");
  EXPECT_EQ(staged.files, 8u);
  EXPECT_EQ(staged.directories, 4u);
  EXPECT_EQ(staged.file_bytes, exported.file_bytes);
  EXPECT_EQ(staged.speech_models_manifest, exported.speech_models_manifest);
  EXPECT_TRUE(RestoreStaged(other));
  EXPECT_EQ(ReadWholeFile((other / "audio_mixing_engine.ini").string()), "[other]\n") << "nothing live changes";

  ApplyPending(other);
  const Tree after = Snapshot(other);
  const Tree source = Snapshot(root());
  for (const char* path : {".hidden", "audio_mixing_engine.ini", "web_panel.ini", "web_users.json",
                           "certs/server.key", "certs/server.crt", "auth/api_keys.json", "recordings/take1.wav"}) {
    ASSERT_TRUE(after.contains(path)) << path;
    EXPECT_EQ(after.at(path).content, source.at(path).content) << path;
  }
  // Modes come from the path, never looser than the exported file's own.
  auto mode = [&](const char* path) { return static_cast<unsigned>(after.at(path).perms); };
  EXPECT_EQ(mode("certs"), 0700u);
  EXPECT_EQ(mode("certs/server.key"), 0600u);
  EXPECT_EQ(mode("certs/server.crt"), 0600u);
  EXPECT_EQ(mode("auth/api_keys.json"), 0600u);
  EXPECT_EQ(mode("web_panel.ini"), 0600u) << "settings file with a secret stays owner-only";
  EXPECT_EQ(mode("web_users.json"), 0600u);
  EXPECT_EQ(mode("recordings"), 0750u);
  EXPECT_EQ(mode("recordings/take1.wav"), 0640u);
  EXPECT_EQ(mode("audio_mixing_engine.ini"), 0600u) << "only the recordings are shared with the group";
  EXPECT_FALSE(after.contains("old-only.json"));
  EXPECT_TRUE(after.contains("speech-models/big/model.json"));
  EXPECT_TRUE(after.contains("audio-files/mine.wav"));
  EXPECT_TRUE(after.contains("updates/pending_install.json")) << "an install in progress outlives a restore";
  EXPECT_FALSE(after.contains("speech-models-manifest.json"));
  EXPECT_FALSE(RestoreStaged(other));
}

// A settings file the engine reads and saves through a link (kept elsewhere by
// the host's configuration tooling) is exported as the file it names, so the
// backup holds the settings; any other link, and a settings file's link that
// names nothing, stay out.
TEST_F(DataFolderArchive, ASettingsFileKeptThroughALinkIsExportedAsItsFile) {
  const fs::path elsewhere = folder_.path() / "etc";
  PutFile(elsewhere / "engine.ini", "[grpc_auth]\nmode = required\n", Mode(0600));
  PutFile(elsewhere / "notes.txt", "n");
  fs::create_symlink(elsewhere / "engine.ini", root() / "audio_mixing_engine.ini");
  fs::create_symlink(elsewhere / "missing.ini", root() / "web_panel.ini");
  fs::create_symlink(elsewhere / "notes.txt", root() / "notes.txt");
  PutFolder(root() / "sub");
  fs::create_symlink(elsewhere / "engine.ini", root() / "sub/intramesh.ini");
  PutFile(root() / "intramesh.ini", "[intramesh]\n");
  std::string archive;
  Summary exported;
  ASSERT_EQ(BuildArchive(root(), archive, exported), "");
  EXPECT_EQ(exported.files, 2u);
  EXPECT_EQ(exported.skipped, 3u);
  std::map<std::string, targz::Entry> members;
  for (auto& e : Unpack(archive)) members.emplace(e.name, e);
  std::vector<std::string> names;
  for (const auto& [name, entry] : members) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"audio_mixing_engine.ini", "intramesh.ini",
                                             "speech-models-manifest.json", "sub/"}));
  EXPECT_EQ(members["audio_mixing_engine.ini"].data, "[grpc_auth]\nmode = required\n");
  EXPECT_EQ(members["audio_mixing_engine.ini"].mode, 0600u) << "the linked file's own mode travels";
}

// Folders the engine removes while a download runs (a certificate version
// pruned, a recording or the Raft folder cleared) are left out of the
// archive, and the export goes on: a folder gone between its listing and its
// own listing failed every such export ("could not read ...: No such file or
// directory").
TEST_F(DataFolderArchive, AFolderRemovedWhileTheExportRunsIsLeftOut) {
  for (int i = 0; i < 50; ++i) PutFile(root() / "keep" / ("f" + std::to_string(i)), "k");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (unsigned n = 0; !stop.load(); ++n) {
      const fs::path folder = root() / "churn" / ("d" + std::to_string(n % 8));
      std::error_code ec;
      fs::create_directories(folder / "sub", ec);
      fs::remove_all(folder, ec);
    }
  });
  int failed = 0;
  std::string firstError;
  for (int round = 0; round < 200; ++round) {
    std::string archive;
    Summary exported;
    const std::string error = BuildArchive(root(), archive, exported);
    if (!error.empty()) {
      if (failed++ == 0) firstError = error;
      continue;
    }
    std::size_t kept = 0;
    for (const auto& e : Unpack(archive)) kept += e.name.starts_with("keep/f") ? 1 : 0;
    EXPECT_EQ(kept, 50u);
  }
  stop.store(true);
  churn.join();
  EXPECT_EQ(failed, 0) << firstError;
}

TEST_F(DataFolderArchive, EmptyDataFolderExportsOnlyTheManifest) {
  std::string archive;
  Summary summary;
  ASSERT_EQ(BuildArchive(root(), archive, summary), "");
  const auto entries = Unpack(archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "speech-models-manifest.json");
  EXPECT_EQ(nlohmann::json::parse(entries[0].data), nlohmann::json::parse(R"({"models":[]})"));
  EXPECT_EQ(summary.files, 0u);
  EXPECT_EQ(BuildArchive(fs::path(), archive, summary), "the data folder could not be found");
}

TEST_F(DataFolderArchive, ManifestListsReadableModelObjectsSortedById) {
  PutFile(root() / "speech-models/zeta/model.json", R"({"model_id":"a-first","size":1})");
  PutFile(root() / "speech-models/beta/model.json", R"({"kind":"whisper"})");
  PutFile(root() / "speech-models/broken/model.json", "{not json");
  PutFile(root() / "speech-models/array/model.json", "[1,2]");
  PutFolder(root() / "speech-models/empty");
  PutFile(root() / "speech-models/loose-file.json", "{}");
  // A named pipe nobody writes and an endless device are no model: the
  // download neither waits on the one nor reads the other for ever.
  PutFolder(root() / "speech-models/pipe");
  ASSERT_EQ(::mkfifo((root() / "speech-models/pipe/model.json").c_str(), 0600), 0);
  PutFolder(root() / "speech-models/endless");
  fs::create_symlink("/dev/zero", root() / "speech-models/endless/model.json");
  std::string archive;
  Summary summary;
  auto built = std::async(std::launch::async, [&] { return BuildArchive(root(), archive, summary); });
  if (built.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the export waits on a model's pipe";
    std::quick_exit(1);  // the reader can never end
  }
  ASSERT_EQ(built.get(), "");
  EXPECT_EQ(nlohmann::json::parse(summary.speech_models_manifest),
            nlohmann::json::parse(
                R"({"models":[{"model_id":"a-first","size":1},{"kind":"whisper","model_id":"beta"}]})"));
  EXPECT_NE(summary.speech_models_manifest.find("\n  \"models\""), std::string::npos) << "indented by two";
}

TEST_F(DataFolderArchive, OversizedFileFailsTheExportWithoutReadingItAll) {
  // A sparse file far past the cap; the export gives up right after the cap.
  {
    std::ofstream out(root() / "huge.wav", std::ios::binary);
  }
  // Named, whatever the rest of the folder holds: just past the cap, the
  // folder is far from the total's.
  std::string archive;
  Summary summary;
  for (const std::uintmax_t size : {std::uintmax_t{4096} * kMiB, std::uintmax_t{128} * kMiB + 1}) {
    fs::resize_file(root() / "huge.wav", size);
    EXPECT_EQ(BuildArchive(root(), archive, summary),
              "the data folder's file huge.wav is larger than an archive may hold (128 MiB)")
        << size;
  }
}

// The export holds no more than a restore takes back: at most 10000 members
// (the manifest among them), at most 256 MiB of member data (the manifest's
// with the files'), and a tar stream of at most 257 MiB with the members'
// headers and padding. Each passed the export before and made a
// backup that every restore refused.
TEST_F(DataFolderArchive, AnExportHoldsNoMoreMembersOrTarStreamThanARestoreTakes) {
  for (int i = 0; i < 9998; ++i) PutFile(root() / "events" / ("e" + std::to_string(i)), "");
  std::string archive;
  Summary summary;
  ASSERT_EQ(BuildArchive(root(), archive, summary), "");  // 9998 files, their folder and the manifest
  Summary staged;
  EXPECT_EQ(StageRestore(root(), archive, staged, false), "");
  PutFile(root() / "events/e9998", "");
  EXPECT_EQ(BuildArchive(root(), archive, summary),
            "the data folder holds more than 10000 files and folders, more than an archive may hold");

  // File data at its 256 MiB cap.
  fs::remove_all(root());
  fs::create_directories(root());
  for (int i = 0; i < 2; ++i) {
    { std::ofstream out(root() / ("take" + std::to_string(i) + ".wav"), std::ios::binary); }
    fs::resize_file(root() / ("take" + std::to_string(i) + ".wav"), 128 * kMiB);
  }
  // The restore counts the manifest's data with the files': files of 256 MiB
  // leave it no room, and an archive of them would be refused.
  EXPECT_EQ(BuildArchive(root(), archive, summary), "the data folder is larger than an archive may be (256 MiB)");
  fs::resize_file(root() / "take1.wav", 128 * kMiB - summary.speech_models_manifest.size());
  ASSERT_EQ(BuildArchive(root(), archive, summary), "");
  EXPECT_EQ(StageRestore(root(), archive, staged, false), "");
  // With the manifest at the cap, 2,100 empty neighbours' headers take the
  // stream past the restore's 257 MiB.
  for (int i = 0; i < 2100; ++i) PutFile(root() / "notes" / ("n" + std::to_string(i)), "");
  EXPECT_EQ(BuildArchive(root(), archive, summary),
            "the data folder's files with their archive headers are larger than an archive may be (257 MiB)");
}

// A restore reads the speech models list up to 4 MiB: a longer one fails the
// export, as it gave out a backup whose restore told of no models at all.
TEST_F(DataFolderArchive, AModelsListLongerThanARestoreReadsFailsTheExport) {
  const std::string padding(3 * kMiB, 'a');
  PutFile(root() / "audio_mixing_engine.ini", "[system_config]\n");
  PutFile(root() / "speech-models/first/model.json", R"({"display_name":"First","notes":")" + padding + "\"}");
  std::string archive;
  Summary exported;
  ASSERT_EQ(BuildArchive(root(), archive, exported), "");
  Summary staged;
  ASSERT_EQ(StageRestore(root(), archive, staged, false), "");
  EXPECT_EQ(staged.speech_models_manifest, exported.speech_models_manifest);

  PutFile(root() / "speech-models/second/model.json", R"({"display_name":"Second","notes":")" + padding + "\"}");
  EXPECT_EQ(BuildArchive(root(), archive, exported),
            "the speech models' list is larger than an archive's list may be (4 MiB)");
  EXPECT_TRUE(exported.speech_models_manifest.empty());
}

// An item the restore would refuse fails the export, naming it: an archive
// the core gives out is one it takes back (a recording named by a client with
// a ':' made a backup that no restore accepted).
TEST_F(DataFolderArchive, ItemsTheRestoreWouldRefuseFailTheExport) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string reason;
  };
  const Case cases[] = {
      {{{"recordings/Show: A.wav", "RIFF"}},
       "':' in path (drive letters and alternate data streams are refused): recordings/Show: A.wav"},
      {{{"recordings/con.wav", "RIFF"}}, "reserved device name in path: recordings/con.wav"},
      {{{"recordings/take. /a.wav", "RIFF"}}, "component ends with '.' or ' ': recordings/take. ;"},
      {{{"notes/tidy.sh", "echo"}}, "executable file type refused: notes/tidy.sh"},
      {{{"notes/tidy", "#!/bin/sh\n"}}, "script content refused: notes/tidy"},
      {{{"Notes.txt", "a"}, {"notes.txt", "b"}}, "the data folder names "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::remove_all(root());
    fs::create_directories(root());
    PutFile(root() / "audio_mixing_engine.ini", "[system_config]\n");
    for (const auto& [path, data] : c.files) PutFile(root() / path, data);
    std::string archive;
    Summary summary;
    const std::string error = BuildArchive(root(), archive, summary);
    EXPECT_TRUE(error.starts_with("an archive of the data folder could not be restored: " + c.reason)) << error;
    EXPECT_TRUE(error.ends_with("; rename the item or move it out of the data folder")) << error;
  }
  // The same folder in two letter cases, as a restore takes it, exports.
  fs::remove_all(root());
  PutFile(root() / "Takes/a.wav", "RIFF");
  PutFile(root() / "takes/b.wav", "RIFF");
  std::string archive;
  Summary summary;
  ASSERT_EQ(BuildArchive(root(), archive, summary), "");
  EXPECT_EQ(StageRestore(root(), archive, summary, false), "");
}

// A named pipe nobody writes, which would hold a reader for ever, is left
// out as unreadable without waiting on it.
TEST_F(DataFolderArchive, APipeIsLeftOutWithoutWaitingOnIt) {
  ASSERT_EQ(::mkfifo((root() / "pipe.json").c_str(), 0600), 0);
  PutFile(root() / "open.json", "y");
  std::string archive;
  Summary summary;
  auto built = std::async(std::launch::async, [&] { return BuildArchive(root(), archive, summary); });
  if (built.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the export waits on the pipe";
    std::quick_exit(1);  // the reader can never end
  }
  ASSERT_EQ(built.get(), "");
  EXPECT_EQ(summary.files, 1u);
  EXPECT_EQ(summary.skipped, 1u);
}

TEST_F(DataFolderArchive, UnreadableFileIsLeftOutWithAWarning) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file; permissions cannot make one unreadable";
  PutFile(root() / "locked.json", "x", Mode(0000));
  PutFile(root() / "open.json", "y");
  orvex::testing::CapturingLogSink log;
  std::string archive;
  Summary summary;
  ASSERT_EQ(BuildArchive(root(), archive, summary), "");
  EXPECT_EQ(summary.files, 1u);
  EXPECT_EQ(summary.skipped, 1u);
  EXPECT_TRUE(log.has(log::LogSeverity::kWarning, "; left out of the archive"));
}

struct Hostile {
  const char* label;
  std::string archive;
  std::string error;
};

std::string RawTar(const std::string& header, const std::string& data = {}) {
  return header + orvex::testing::Padded(data) + orvex::testing::EndMarker();
}

std::vector<Hostile> HostileArchives() {
  using orvex::testing::Header;
  std::vector<Hostile> cases = {
      {"climbs out", ArchiveOf({File("../escape.txt", "x")}), "'.' or '..' in path: ../escape.txt"},
      {"climbs out deeper", ArchiveOf({Dir("a"), File("a/../../escape.txt", "x")}),
       "'.' or '..' in path: a/../../escape.txt"},
      {"absolute", ArchiveOf({File("/etc/cron.d/evil", "x")}), "absolute path: /etc/cron.d/evil"},
      {"backslash", ArchiveOf({File("..\\..\\evil", "x")}), "backslash in path: ..\\..\\evil"},
      {"drive letter", ArchiveOf({File("C:/evil", "x")}),
       "':' in path (drive letters and alternate data streams are refused): C:/evil"},
      {"symlink", Gzip(RawTar(Header("escape", '2', 0))), "symbolic links are not accepted: escape"},
      {"hard link", Gzip(RawTar(Header("passwd", '1', 0))), "hard links are not accepted: passwd"},
      {"device", Gzip(RawTar(Header("null", '3', 0))), "device and FIFO entries are not accepted: null"},
      {"fifo", Gzip(RawTar(Header("pipe", '6', 0))), "device and FIFO entries are not accepted: pipe"},
      {"pax path climbs out", Gzip(Header("pax", 'x', 25) + orvex::testing::Padded("25 path=../../escape.txt\n") +
                                   RawTar(Header("escape.txt", '0', 0))),
       "'.' or '..' in path: ../../escape.txt"},
      {"oversized member", Gzip(RawTar(Header("big.bin", '0', 200 * kMiB))), "big.bin is larger than 128 MiB"},
      {"truncated member", Gzip(Header("cut.bin", '0', 5000) + std::string(1024, 'z')),
       "the archive is truncated inside cut.bin"},
      {"truncated gzip", ArchiveOf({File("a", std::string(100000, 'a'))}).substr(0, 40), "the archive is truncated"},
      {"not gzip", RawTar(Header("plain", '0', 0)), "the archive is not valid gzip"},
      {"bomb", orvex::testing::GzipBomb(300), "the archive expands past 257 MiB"},
      {"upload too large", std::string(64 * kMiB + 1, '\x1f'), "the archive is larger than 64 MiB"},
      {"executable name", ArchiveOf({File("tools/Setup.EXE", "hello")}),
       "executable file type refused: tools/Setup.EXE"},
      {"script name", ArchiveOf({File("web/app.JS", "x")}), "executable file type refused: web/app.JS"},
      {"bundle", ArchiveOf({File("Thing.app/Contents/Info.plist", "x")}),
       "executable bundle refused: Thing.app/Contents/Info.plist"},
      {"script content", ArchiveOf({File("notes.txt", "#!/bin/sh\nrm -rf /\n")}), "script content refused: notes.txt"},
      {"ELF content", ArchiveOf({File("data.bin", "\x7F" "ELF\x02\x01")}), "ELF executable content refused: data.bin"},
      {"Windows content", ArchiveOf({File("data.bin", "MZ\x90")}), "Windows executable content refused: data.bin"},
      {"Mach-O content", ArchiveOf({File("x.json", "\xCA\xFE\xBA\xBE")}), "Mach-O executable content refused: x.json"},
      {"reserved marker", ArchiveOf({File(".orvex-reset-pending", "{}")}),
       "the archive uses a name reserved for the core: .orvex-reset-pending"},
      {"reserved staged folder", ArchiveOf({File(".ORVEX-restore-staged/x", "{}")}),
       "the archive uses a name reserved for the core: .ORVEX-restore-staged/x"},
      // Only the engine's lock file itself is left out; a folder of its name is no lock.
      {"reserved lock name as a folder", ArchiveOf({File(".orvex-engine.lock/x", "{}")}),
       "the archive uses a name reserved for the core: .orvex-engine.lock/x"},
      {"same name twice", ArchiveOf({File("Config.json", "a"), File("config.JSON", "b")}),
       "the archive names config.JSON twice (names are compared without case)"},
      {"file and folder", ArchiveOf({File("certs", "a"), Dir("certs")}),
       "the archive names certs twice (names are compared without case)"},
      {"file where a folder is needed", ArchiveOf({File("auth", "a"), File("AUTH/keys.json", "b")}),
       "the archive has a file where AUTH/keys.json needs a folder"},
      {"too deep", ArchiveOf({File("a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", "x")}),
       "path nested too deep: a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q"},
      {"no member at all", ArchiveOf({}), "the archive holds no file of a data folder, so nothing was staged"},
      {"folders only", ArchiveOf({Dir("."), Dir("recordings"), Dir("certs/web")}),
       "the archive holds no file of a data folder, so nothing was staged"},
      {"data folder one folder down",
       ArchiveOf({Dir("OrvexCore"), File("OrvexCore/audio_mixing_engine.ini", "[system_config]\n"),
                  File("OrvexCore/default.config.json", "{}")}),
       "the archive holds a data folder inside OrvexCore/, not at its top: make it from inside the data folder, so "
       "nothing was staged"},
      {"only what a restore leaves alone",
       ArchiveOf({Dir("audio-files"), File("audio-files/take.wav", "x"), File("grpc.sock", "s"),
                  File("speech-models-manifest.json", R"({"models":[]})")}),
       "the archive holds no file of a data folder, so nothing was staged"},
  };
  std::vector<targz::Entry> many;
  for (int i = 0; i <= 10000; ++i) many.push_back(Dir("d" + std::to_string(i)));
  cases.push_back({"too many entries", ArchiveOf(many), "the archive holds more than 10000 entries"});
  return cases;
}

TEST_F(DataFolderArchive, HostileArchivesAreRefusedAndChangeNothing) {
  // A data folder with an earlier staged restore, inside a parent folder that
  // an escaping member would reach.
  PutFile(root() / "audio_mixing_engine.ini", "[system_config]\n");
  ASSERT_EQ(StageRestore(root(), ArchiveOf({File("earlier.json", "kept")}), *std::make_unique<Summary>(), true), "");
  const Tree before = Snapshot(folder_.path());
  for (const Hostile& c : HostileArchives()) {
    Summary summary;
    EXPECT_EQ(StageRestore(root(), c.archive, summary, false), c.error) << c.label;
    EXPECT_EQ(Snapshot(folder_.path()), before) << c.label;
  }
  EXPECT_TRUE(fs::exists(root() / ".orvex-restore-staged/earlier.json"));
}

// One folder spelt in two letter cases is one folder: a member inside it
// goes into the spelling the archive gave first (as a folder listed twice
// is accepted once), never into a second folder beside it, which a restored
// data folder could no more be downloaded with.
TEST_F(DataFolderArchive, AFolderSpeltInTwoCasesIsStagedAsOne) {
  const std::string archive = ArchiveOf({
      Dir("recordings"),
      File("Recordings/a.wav", "a"),
      File("Notes/x.txt", "x"),
      File("notes/y.txt", "y"),
      Dir("NOTES"),
      File("audio_mixing_engine.ini", "[system_config]\n"),
  });
  Summary summary;
  ASSERT_EQ(StageRestore(root(), archive, summary, false), "");
  const Tree staged = Snapshot(root() / ".orvex-restore-staged");
  const std::vector<std::string> expected = {"Notes", "Notes/x.txt", "Notes/y.txt", "audio_mixing_engine.ini",
                                             "recordings", "recordings/a.wav"};
  std::vector<std::string> names;
  for (const auto& [name, item] : staged) names.push_back(name);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(summary.directories, 2u);  // NOTES, listed, is Notes
  EXPECT_EQ(summary.files, 4u);
  std::string again;
  Summary exported;
  EXPECT_EQ(BuildArchive(root() / ".orvex-restore-staged", again, exported), "");
}

TEST_F(DataFolderArchive, ReservedAndTopMembersAreSkippedOrIgnored) {
  const std::string archive = ArchiveOf({
      Dir("."),
      Dir("recordings"),
      Dir("Recordings"),  // the same folder twice is accepted once
      File("recordings/a.wav", "a"),
      File("speech-models/evil/model.json", "{}"),
      File("Audio-Files/x.wav", "x"),
      File("grpc.sock", "s"),
      // In every data folder an engine ran on, so in a backup made of one with tar.
      File(".orvex-engine.lock", ""),
      File("speech-models-manifest.json", R"({"models":[{"model_id":"m"}]})"),
      Dir("Empty.app"),  // folders are not tested for bundle names
  });
  Summary summary;
  ASSERT_EQ(StageRestore(root(), archive, summary, false), "");
  EXPECT_EQ(summary.skipped, 4u);
  EXPECT_EQ(summary.files, 1u);
  EXPECT_EQ(summary.directories, 2u);
  EXPECT_EQ(summary.speech_models_manifest, R"({"models":[{"model_id":"m"}]})");
  const Tree staged = Snapshot(root() / ".orvex-restore-staged");
  EXPECT_EQ(staged.size(), 3u);
  EXPECT_TRUE(staged.contains("recordings/a.wav"));
  EXPECT_TRUE(staged.contains("Empty.app"));
  EXPECT_EQ(static_cast<unsigned>(fs::status(root() / ".orvex-restore-staged").permissions() & fs::perms::mask),
            0700u);
}

TEST_F(DataFolderArchive, ModesFollowThePathAndTheArchive) {
  const std::string archive = ArchiveOf({
      Dir("auth", 0777),
      Dir("events", 0750),  // owner-only all the same: only the recordings are shared with the group
      Dir("recordings/takes", 0740),  // read for the group is enough to open it to the group
      Dir("private", 0700),
      File("audio_mixing_engine.ini", "s", 0644),  // as an engine that wrote every member 0644 exported it
      File("auth/api_keys.json", "k", 0777),
      File("Raft/log.bin", "r", 0644),  // the parent has no member: default bits
      File("recordings/a.wav", "a", 0777),
      File("web_users.json", "u", 0600),
      File("plain.json", "p", 0000),
  });
  Summary summary;
  ASSERT_EQ(StageRestore(root(), archive, summary, false), "");
  const fs::path staged = root() / ".orvex-restore-staged";
  auto mode = [&](const char* path) {
    return static_cast<unsigned>(fs::symlink_status(staged / path).permissions() & fs::perms::mask);
  };
  EXPECT_EQ(mode("auth"), 0700u);
  EXPECT_EQ(mode("events"), 0700u);
  EXPECT_EQ(mode("recordings/takes"), 0750u);
  EXPECT_EQ(mode("audio_mixing_engine.ini"), 0600u);
  EXPECT_EQ(mode("private"), 0700u);
  EXPECT_EQ(mode("auth/api_keys.json"), 0600u);
  EXPECT_EQ(mode("Raft/log.bin"), 0600u);
  EXPECT_EQ(mode("recordings/a.wav"), 0640u);
  EXPECT_EQ(mode("web_users.json"), 0600u);
  EXPECT_EQ(mode("plain.json"), 0600u);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode("recordings"), 0777u & ~mask);
}

TEST_F(DataFolderArchive, SpeechModelsMarkerFollowsTheLatestStaging) {
  Summary summary;
  ASSERT_EQ(StageRestore(root(), ArchiveOf({File("a.json", "1")}), summary, true), "");
  EXPECT_TRUE(fs::exists(root() / ".orvex-remove-speech-models"));
  ASSERT_EQ(StageRestore(root(), ArchiveOf({File("b.json", "2")}), summary, false), "");
  EXPECT_FALSE(fs::exists(root() / ".orvex-remove-speech-models"));
  const Tree staged = Snapshot(root() / ".orvex-restore-staged");
  EXPECT_EQ(staged.size(), 1u) << "a new staging replaces the older one";
  EXPECT_TRUE(staged.contains("b.json"));
  EXPECT_EQ(StageRestore(fs::path(), ArchiveOf({File("c.json", "3")}), summary, false),
            "the data folder could not be found");
}

}  // namespace
}  // namespace orvex::datafolder
