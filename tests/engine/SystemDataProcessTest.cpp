// The engine's host readings, reset to defaults and data-folder transfer, as
// an administration tool uses them: python3-grpcio on the local socket (and
// TCP where credentials matter), with sha256sum, tar, ip and ping as the
// independent judges.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/SystemDataClient.h"
#include "support/LoopbackOnlyNamespace.h"
#include "support/PrivateMounts.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TarArchives.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace data_folder_process {

using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using orvex::testing::TempFolder;
using namespace std::chrono_literals;

constexpr char kStaged[] = ".orvex-restore-staged";

using orvex::testing::CheckedShell;

nlohmann::json DataClient(const std::vector<std::string>& args) { return orvex::testing::SystemDataClient(args); }

std::string Socket(const RunningEngine& engine) { return engine.data().file("grpc.sock"); }
std::string Tcp(const RunningEngine& engine) { return "127.0.0.1:" + std::to_string(engine.port()); }

void WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string RandomBytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

TEST(SystemDataProcessTest, DownloadedArchiveMatchesItsDigestAndListsTheDataFolder) {
  RunningEngine engine;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(Socket(engine)); }, 30s));
  // Incompressible, so the archive takes three chunks.
  WriteFile(engine.data().path() / "notes" / "random.bin", RandomBytes(600000));
  TempFolder out;
  const std::string archive = out.file("data.tar.gz");
  const nlohmann::json answer = DataClient({"download", Socket(engine), archive});

  const auto size = std::filesystem::file_size(archive);
  ASSERT_EQ(answer["first"]["total_size"].get<std::uint64_t>(), size);
  const auto& sizes = answer["sizes"];
  ASSERT_GE(sizes.size(), 3u);
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i].get<std::size_t>(), 262144u) << i;
  EXPECT_LE(sizes.back().get<std::size_t>(), 262144u);
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(answer["with_totals"][i].get<bool>(), i == 0) << i;

  const std::string digest = CheckedShell("sha256sum " + ShellQuoted(archive)).substr(0, 64);
  EXPECT_EQ(answer["first"]["sha256"].get<std::string>(), digest);
  const std::string listing = CheckedShell("tar -tzf " + ShellQuoted(archive));
  EXPECT_NE(listing.find("notes/random.bin"), std::string::npos) << listing;
  EXPECT_NE(listing.find("audio_mixing_engine.ini"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("grpc.sock"), std::string::npos) << listing;
  EXPECT_GE(answer["first"]["files"].get<int>(), 2);
  EXPECT_GE(answer["first"]["file_bytes"].get<std::int64_t>(), 600000);
}

// A download's archive is built in memory: one is built or sent at a time,
// and one asked meanwhile is refused at once, not built beside it, while the
// engine's other calls are answered. The first holds its call open by leaving
// chunks unread (the archive is larger than the windows gRPC buffers).
TEST(SystemDataProcessTest, ASecondDownloadAskedWhileOneIsOpenIsRefusedAndTheNextAfterItIsWhole) {
  RunningEngine engine;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(Socket(engine)); }, 30s));
  WriteFile(engine.data().path() / "notes" / "random.bin", RandomBytes(24u << 20));
  const nlohmann::json answer = DataClient({"downloads", Socket(engine)});

  EXPECT_GT(answer["first_total"].get<std::int64_t>(), 24 << 20) << answer.dump();
  EXPECT_EQ(answer["second"].value("code", ""), "RESOURCE_EXHAUSTED") << answer.dump();
  EXPECT_EQ(answer["second"].value("details", ""),
            "another download of the data folder is being prepared or sent; try again when it ends");
  EXPECT_LT(answer["version_seconds"].get<double>(), 5.0) << answer.dump();
  ASSERT_TRUE(answer["third"].is_object()) << answer.dump();
  EXPECT_GT(answer["third"]["size"].get<std::int64_t>(), 24 << 20) << answer.dump();
  EXPECT_TRUE(answer["third"]["sha256_matches"].get<bool>()) << answer.dump();
}

// The slot of the one download at a time is free once a download's status
// is sent: the next download, asked the moment the last has its status, is
// served, never refused as though the ended one were still under way.
TEST(SystemDataProcessTest, DownloadsOneAfterAnotherAreEachServed) {
  RunningEngine engine;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(Socket(engine)); }, 30s));
  const nlohmann::json answer = DataClient({"sequence", Socket(engine), "200"});
  EXPECT_EQ(answer["refused"].get<int>(), 0) << answer.dump();
}

// The speech models travel as a list: a model folder whose model.json has no
// id is listed by its folder's name, and one whose name is not UTF-8 text
// (copied in by hand) is left out of the list, the download served whole.
TEST(SystemDataProcessTest, TheSpeechModelsListNamesEachModelFolderThatCanBeNamed) {
  RunningEngine engine;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(Socket(engine)); }, 30s));
  WriteFile(engine.data().path() / "speech-models" / "plain" / "model.json", R"({"display_name": "Plain"})");
  WriteFile(engine.data().path() / "speech-models" / "m\xff" / "model.json", R"({"display_name": "Odd"})");
  WriteFile(engine.data().path() / "speech-models" / "n\xfe" / "model.json",
            R"({"display_name": "Named", "model_id": "named"})");
  TempFolder out;
  const std::string archive = out.file("data.tar.gz");
  const nlohmann::json answer = DataClient({"download", Socket(engine), archive});
  ASSERT_TRUE(answer.contains("first") && answer["first"].is_object()) << answer.dump() << engine.Log();
  const nlohmann::json manifest =
      nlohmann::json::parse(CheckedShell("tar -xzOf " + ShellQuoted(archive) + " speech-models-manifest.json"));
  EXPECT_EQ(manifest, nlohmann::json::parse(R"({"models": [
      {"display_name": "Named", "model_id": "named"},
      {"display_name": "Plain", "model_id": "plain"}]})"))
      << manifest.dump();
  EXPECT_TRUE(engine.WaitForLog("the speech model folder m\\xff is not named in UTF-8")) << engine.Log();
}

// A model.json nested deeper than any model's record (damaged, or written by
// hand) is left out of the list, and the download is served; written out, it
// ended the engine.
TEST(SystemDataProcessTest, AModelRecordNestedTooDeepIsLeftOutOfTheSpeechModelsList) {
  RunningEngine engine;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(Socket(engine)); }, 30s));
  constexpr std::size_t kDepth = 1'000'000;
  WriteFile(engine.data().path() / "speech-models" / "deep" / "model.json",
            R"({"display_name": "Deep", "extra": )" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}");
  WriteFile(engine.data().path() / "speech-models" / "plain" / "model.json", R"({"display_name": "Plain"})");
  TempFolder out;
  const std::string archive = out.file("data.tar.gz");
  const nlohmann::json answer = DataClient({"download", Socket(engine), archive});
  ASSERT_TRUE(answer.contains("first") && answer["first"].is_object()) << answer.dump() << engine.Log();
  const nlohmann::json manifest =
      nlohmann::json::parse(CheckedShell("tar -xzOf " + ShellQuoted(archive) + " speech-models-manifest.json"));
  EXPECT_EQ(manifest, nlohmann::json::parse(R"({"models": [{"display_name": "Plain", "model_id": "plain"}]})"))
      << manifest.dump();
  EXPECT_TRUE(engine.WaitForLog("the speech model record deep/model.json nests deeper than 64 levels"))
      << engine.Log();
}

// A file the engine may not read is not in the backup, nor what a folder it
// may not open holds (the folder is there, empty), and the download says
// so: its first chunk names the file and the folder, and the event of the
// download warns.
// The engine runs without the capabilities that let root read any file.
TEST(SystemDataProcessTest, AFileTheEngineCannotReadIsNamedAsMissingFromTheDownload) {
  RunningEngine engine("", "", {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                "--inh-caps=-dac_override,-dac_read_search"});
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(Socket(engine)); }, 30s));
  // A file of the folder, and the stored configuration (whose copy a store takes).
  const std::vector<std::string> locked = {"notes/locked.txt", "default.config.json"};
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(engine.data().path() / locked[1]); }, 30s));
  WriteFile(engine.data().path() / locked[0], "kept from the engine");
  // A folder it may not open: archived empty, named as missing its content.
  WriteFile(engine.data().path() / "notes" / "closed" / "inside.txt", "kept from the engine");
  for (const std::string& name : locked)
    std::filesystem::permissions(engine.data().path() / name, std::filesystem::perms::none);
  std::filesystem::permissions(engine.data().path() / "notes" / "closed", std::filesystem::perms::none);
  WriteFile(engine.data().path() / "notes" / "open.txt", "readable");
  TempFolder out;
  const std::string archive = out.file("data.tar.gz");
  const nlohmann::json answer = DataClient({"download", Socket(engine), archive});
  ASSERT_TRUE(answer.contains("first") && answer["first"].is_object()) << answer.dump() << engine.Log();
  auto named = answer["first"]["unreadable_files"].get<std::vector<std::string>>();
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"default.config.json", "notes/closed/", "notes/locked.txt"}))
      << answer.dump();
  EXPECT_EQ(answer["first"]["unreadable_count"], 3) << answer.dump();
  const std::string listing = CheckedShell("tar -tzf " + ShellQuoted(archive));
  EXPECT_NE(listing.find("notes/open.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("notes/closed/\n"), std::string::npos) << listing;
  for (const std::string& name : locked) EXPECT_EQ(listing.find(name + "\n"), std::string::npos) << listing;
  EXPECT_TRUE(engine.WaitForLog("3 files could not be read and are not in the archive: ")) << engine.Log();
  for (const std::string& name : locked)
    std::filesystem::permissions(engine.data().path() / name, std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_write);
  std::filesystem::permissions(engine.data().path() / "notes" / "closed", std::filesystem::perms::owner_all);
}

// A file deep in a recordings folder, its path too long for the ustar name
// fields, is backed up (tar lists it whole) and comes back from the backup.
TEST(SystemDataProcessTest, AFileWhosePathUstarCannotHoldIsExportedAndRestored) {
  RunningEngine engine;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(Socket(engine)); }, 30s));
  const std::string name = "recordings/" + std::string(40, 's') + "/" + std::string(150, 't') + ".wav";
  const std::filesystem::path file = engine.data().path() / name;
  WriteFile(file, "RIFF take");
  TempFolder out;
  const std::string archive = out.file("data.tar.gz");
  const nlohmann::json answer = DataClient({"download", Socket(engine), archive});
  ASSERT_TRUE(answer.contains("first") && answer["first"].is_object()) << answer.dump() << engine.Log();
  const std::string listing = CheckedShell("tar -tvzf " + ShellQuoted(archive));
  EXPECT_NE(listing.find(" " + name + "\n"), std::string::npos) << listing;

  const nlohmann::json staged = DataClient({"upload", Socket(engine), "archive", archive});
  ASSERT_EQ(staged["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << staged.dump();
  std::filesystem::remove(file);
  engine.Restart();
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] { return std::filesystem::exists(file) && orvex::testing::ReadWholeFile(file.string()) == "RIFF take"; },
      30s))
      << engine.Log();
}

// A settings file the host keeps outside the data folder through a link
// (its configuration tooling), which the engine reads and saves through, comes
// back from a backup through the link: the host's file holds the restored
// settings and the link stays. The restore replaced the link with a file of
// its own, so the host's file kept the settings made after the backup, and no
// later change reached it.
TEST(SystemDataProcessTest, ASettingsFileKeptThroughALinkIsRestoredThroughIt) {
  TempFolder host;
  const std::filesystem::path managed = host.path() / "audio_mixing_engine.ini";
  RunningEngine engine("", "", {}, 0, [&](const TempFolder& data) {
    std::filesystem::copy_file(data.file("audio_mixing_engine.ini"), managed);
    std::filesystem::remove(data.file("audio_mixing_engine.ini"));
    std::filesystem::create_symlink(managed, data.file("audio_mixing_engine.ini"));
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(Socket(engine)); }, 30s));
  const std::filesystem::path link = engine.data().path() / "audio_mixing_engine.ini";
  TempFolder out;
  const std::string archive = out.file("data.tar.gz");
  const nlohmann::json answer = DataClient({"download", Socket(engine), archive});
  ASSERT_TRUE(answer.contains("first") && answer["first"].is_object()) << answer.dump() << engine.Log();

  const nlohmann::json changed = DataClient(
      {"call", Socket(engine), "SetSystemSettings", R"({"system_settings":{"turn_server_address":"turn.example.test"}})"});
  ASSERT_EQ(changed["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << changed.dump();
  ASSERT_NE(orvex::testing::ReadWholeFile(managed.string()).find("turn.example.test"), std::string::npos);

  const nlohmann::json staged = DataClient({"upload", Socket(engine), "archive", archive});
  ASSERT_EQ(staged["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << staged.dump();
  engine.Restart();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(Socket(engine)); }, 30s))
      << engine.Log();
  ASSERT_TRUE(std::filesystem::is_symlink(link)) << engine.Log();
  EXPECT_EQ(std::filesystem::read_symlink(link), managed);
  EXPECT_EQ(orvex::testing::ReadWholeFile(managed.string()).find("turn.example.test"), std::string::npos);
  const nlohmann::json shown = DataClient({"call", Socket(engine), "GetSystemSettings", "{}"});
  EXPECT_EQ(shown["system_settings"].value("turn_server_address", std::string()), "") << shown.dump();
}

TEST(SystemDataProcessTest, UploadsAreCheckedAndAStagedArchiveIsTheDataFolderAfterARestart) {
  RunningEngine engine;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(Socket(engine)); }, 30s));

  // The backup a tool made with tar: the engine's settings, a file of its
  // own and a speech-model manifest.
  TempFolder source;
  std::filesystem::copy_file(engine.data().file("audio_mixing_engine.ini"), source.file("audio_mixing_engine.ini"));
  WriteFile(source.path() / "restored" / "hello.txt", "back again\n");
  WriteFile(source.path() / "speech-models-manifest.json",
            R"({"models":[{"model_id":"whisper-tiny","display_name":"Tiny","languages":["en",3],"streaming":true,)"
            R"("size_bytes":75000000,"engine":2,"kind":"x","files":[{"name":"model.bin","size_bytes":12,"sha256":"ab"}]}]})");
  TempFolder out;
  const std::string archive = out.file("backup.tar.gz");
  CheckedShell("tar -czf " + ShellQuoted(archive) + " -C " + ShellQuoted(source.path().string()) +
        " audio_mixing_engine.ini restored speech-models-manifest.json");

  struct Case {
    std::string name;
    std::string status;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"nothing", "SYSTEM_ACTION_STATUS_INVALID", "no archive was sent"},
      {"empty_data", "SYSTEM_ACTION_STATUS_INVALID", "no archive was sent"},
      {"wrong_digest", "SYSTEM_ACTION_STATUS_INVALID",
       "the archive does not match its sha256; it was corrupted on the way"},
      // Exactly 64 MiB passes the size check and meets the digest check.
      {"exactly_limit", "SYSTEM_ACTION_STATUS_INVALID",
       "the archive does not match its sha256; it was corrupted on the way"},
      {"over_limit", "SYSTEM_ACTION_STATUS_INVALID", "the archive is larger than 64 MiB"},
  };
  const std::filesystem::path received = engine.data().path() / ".orvex-restore-upload";
  for (const Case& c : refused) {
    const nlohmann::json reply = DataClient({"upload", Socket(engine), c.name, archive});
    EXPECT_EQ(reply["status"], c.status) << c.name << reply.dump();
    EXPECT_EQ(reply["error"], c.error) << c.name;
    EXPECT_FALSE(reply["restart_required"].get<bool>()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(engine.data().path() / kStaged)) << c.name;
    // The file the upload was received into is gone before the answer leaves.
    EXPECT_FALSE(std::filesystem::exists(received)) << c.name;
  }

  // An archive's names come in any encoding; a refusal naming one is still an
  // answer the client can read (UTF-8 text, the foreign byte as U+FFFD).
  const std::vector<std::pair<std::string, std::string>> named = {
      {"a\xFF*b", "reserved character in path: a\xEF\xBF\xBD*b"},
      {"tools/x\xFF.exe", "executable file type refused: tools/x\xEF\xBF\xBD.exe"},
  };
  for (const auto& [name, error] : named) {
    const std::string hostile = out.file("named.tar.gz");
    WriteFile(hostile, orvex::testing::ArchiveOf({orvex::testing::File(name, "x")}));
    const nlohmann::json reply = DataClient({"upload", Socket(engine), "no_digest", hostile});
    EXPECT_EQ(reply["status"], "SYSTEM_ACTION_STATUS_INVALID") << reply.dump();
    EXPECT_EQ(reply["error"], error);
    EXPECT_FALSE(std::filesystem::exists(engine.data().path() / kStaged));
  }

  // A backup of the audio library alone brings nothing of the data folder a
  // restore would replace: staging it would leave the next start with defaults.
  WriteFile(source.path() / "audio-files" / "take.wav", "RIFF");
  const std::string library = out.file("library.tar.gz");
  CheckedShell("tar -czf " + ShellQuoted(library) + " -C " + ShellQuoted(source.path().string()) + " ./audio-files");
  const nlohmann::json nothing_staged = DataClient({"upload", Socket(engine), "no_digest", library});
  EXPECT_EQ(nothing_staged["status"], "SYSTEM_ACTION_STATUS_INVALID") << nothing_staged.dump();
  EXPECT_EQ(nothing_staged["error"], "the archive holds no file of a data folder, so nothing was staged");
  EXPECT_FALSE(std::filesystem::exists(engine.data().path() / kStaged));
  // Nor does a backup made from the folder above the data folder, which holds
  // it one folder down.
  const std::string above = out.file("above.tar.gz");
  CheckedShell("tar -czf " + ShellQuoted(above) + " -C " + ShellQuoted(source.path().parent_path().string()) + " " +
               ShellQuoted(source.path().filename().string()));
  const nlohmann::json one_down = DataClient({"upload", Socket(engine), "no_digest", above});
  EXPECT_EQ(one_down["status"], "SYSTEM_ACTION_STATUS_INVALID") << one_down.dump();
  EXPECT_EQ(one_down["error"], "the archive holds a data folder inside " + source.path().filename().string() +
                                   "/, not at its top: make it from inside the data folder, so nothing was staged");
  EXPECT_FALSE(std::filesystem::exists(engine.data().path() / kStaged));

  const nlohmann::json both = DataClient({"upload", Socket(engine), "second_while_first", archive});
  EXPECT_EQ(both["second"]["status"], "SYSTEM_ACTION_STATUS_FAIL") << both.dump();
  EXPECT_EQ(both["second"]["error"], "another upload is being received");
  EXPECT_EQ(both["second"]["user_data"], 0);
  EXPECT_EQ(both["first"]["user_data"], 1) << both.dump();
  EXPECT_EQ(both["first"]["status"], "SYSTEM_ACTION_STATUS_INVALID");
  // The slot is free again once the first call ended.
  EXPECT_EQ(both["after"]["user_data"], 3);
  EXPECT_EQ(both["after"]["error"], "the archive does not match its sha256; it was corrupted on the way");
  EXPECT_FALSE(std::filesystem::exists(received));

  // A client that sent the whole archive but broke off instead of closing its side stages nothing.
  const nlohmann::json broken = DataClient({"upload", Socket(engine), "broken_off", archive});
  EXPECT_FALSE(broken.contains("reply") && broken["reply"]["status"] == "SYSTEM_ACTION_STATUS_SUCCESS")
      << broken.dump();
  EXPECT_TRUE(engine.WaitForLog("ended before the client finished sending; nothing was staged", 5s)) << engine.Log();
  EXPECT_FALSE(std::filesystem::exists(engine.data().path() / kStaged));
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return !std::filesystem::exists(received); }, 5s));

  // The upper-case digest of the real archive; later pieces' fields are ignored.
  const nlohmann::json staged = DataClient({"upload", Socket(engine), "archive", archive});
  ASSERT_EQ(staged["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << staged.dump();
  EXPECT_EQ(staged["error"], "");
  EXPECT_EQ(staged["user_data"], 5);
  EXPECT_TRUE(staged["restart_required"].get<bool>());
  EXPECT_EQ(staged["files"], 2);
  ASSERT_EQ(staged["backup_speech_models"].size(), 1u);
  const auto& model = staged["backup_speech_models"][0];
  EXPECT_EQ(model["model_id"], "whisper-tiny");
  EXPECT_EQ(model["display_name"], "Tiny");
  EXPECT_EQ(model["languages"], nlohmann::json::array({"en"}));
  EXPECT_TRUE(model["streaming"].get<bool>());
  EXPECT_EQ(model["size_bytes"], "75000000");
  EXPECT_EQ(model["engine"], "SPEECH_ENGINE_WHISPER");
  // A member of another type gives the field's default.
  EXPECT_EQ(model["kind"], "SPEECH_MODEL_KIND_UNKNOWN") << model.dump();
  EXPECT_EQ(model["files"][0]["name"], "model.bin");
  EXPECT_TRUE(engine.WaitForLog("Data folder restore staged", 5s));
  EXPECT_TRUE(engine.WaitForLog("; speech models are kept", 5s));
  EXPECT_FALSE(std::filesystem::exists(received));

  engine.Restart();
  // The restore may have made the file and not yet written it when first seen.
  const auto restored = (engine.data().path() / "restored" / "hello.txt").string();
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] { return std::filesystem::exists(restored) && orvex::testing::ReadWholeFile(restored) == "back again\n"; },
      30s))
      << engine.Log();
  EXPECT_FALSE(std::filesystem::exists(engine.data().path() / "speech-models-manifest.json"));

  // A backup made with tar from inside the data folder of the running engine,
  // as the refusal of one made from above tells the user to: its lock file
  // is left out as the local socket is, and the rest is staged.
  // The staged copy is gone once the restore says it is done.
  ASSERT_TRUE(engine.WaitForLog("DataFolder: restored ", 30s)) << engine.Log();
  const std::string inside = out.file("inside.tar.gz");
  RunShellCommand("tar -czf " + ShellQuoted(inside) + " -C " + ShellQuoted(engine.data().path().string()) +
                  " --warning=none --ignore-failed-read .");
  ASSERT_TRUE(std::filesystem::exists(inside));
  const nlohmann::json from_inside = DataClient({"upload", Socket(engine), "no_digest", inside});
  EXPECT_EQ(from_inside["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << from_inside.dump();
  EXPECT_EQ(from_inside["error"], "");
  EXPECT_TRUE(std::filesystem::exists(engine.data().path() / kStaged / "restored" / "hello.txt"));
  EXPECT_FALSE(std::filesystem::exists(engine.data().path() / kStaged / ".orvex-engine.lock"));
}

// A restore removes the data folder's files before it copies the staged ones
// in: an archive the disk could hold beside the data folder, but not twice,
// was staged, and the next start wiped the folder and stopped part way
// through the copy, the disk full. Such an archive is refused as it arrives,
// the data folder and a restore staged before it left as they are.
TEST(SystemDataProcessTest, AnArchiveTheDiskCouldNotRestoreIsRefusedAndTheDataFolderKept) {
  if (const auto missing = orvex::testing::TmpfsDataFolder::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
  orvex::testing::TmpfsDataFolder volume;
  std::string settings;
  std::string data;
  RunningEngine engine("", "", {}, 0, [&](const TempFolder& folder) {
    data = folder.path().string();
    settings = orvex::testing::ReadWholeFile(folder.file("audio_mixing_engine.ini"));
    EXPECT_TRUE(volume.Mount(data, "6m")) << volume.HolderError();
    return volume.Launcher();
  });
  // The local socket lies on the tmpfs, seen through the holder's root.
  const std::string socket = "/proc/" + volume.Launcher()[2] + "/root" + data + "/grpc.sock";
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(socket); }, 30s)) << engine.Log();

  TempFolder out;
  const auto backup = [&](const std::string& name, std::size_t bytes) {
    const std::filesystem::path source = out.path() / name;
    WriteFile(source / "audio_mixing_engine.ini", settings);
    WriteFile(source / "recordings" / "take.wav", std::string(bytes, '\0'));
    const std::string archive = out.file(name + ".tar.gz");
    CheckedShell("tar -czf " + ShellQuoted(archive) + " -C " + ShellQuoted(source.string()) + " .");
    return archive;
  };
  const nlohmann::json staged = DataClient({"upload", socket, "no_digest", backup("small", 500000)});
  ASSERT_EQ(staged["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << staged.dump();
  const nlohmann::json refused = DataClient({"upload", socket, "no_digest", backup("large", 3500000)});
  EXPECT_NE(refused["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("the archive was not staged: the restore needs "),
            std::string::npos)
      << refused.dump();
  // The restore staged before it is still the one the next start applies.
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("DataFolder: restored 2 files", 30s)) << engine.Log();
  EXPECT_EQ(volume.Run("test \"$(stat -c %s " + ShellQuoted(data + "/recordings/take.wav") + ")\" = 500000"), 0);
}

// An upload answered as staged, whose restore the next start could not
// apply (the audio library, which a restore keeps, grew until the staged
// files no longer fit), was told in the log alone: the client that asked saw
// the engine come back on its old folder with nothing to say so. The start
// shows it as a condition until a start applies the restore.
TEST(SystemDataProcessTest, ARestoreTheStartCouldNotApplyIsShownUntilOneDoes) {
  if (const auto missing = orvex::testing::TmpfsDataFolder::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
  orvex::testing::TmpfsDataFolder volume;
  // The settings files go into the backup, so the restored engine keeps the
  // ports the case leased.
  const std::vector<std::string> kept{"audio_mixing_engine.ini", "intramesh.ini", "web_panel.ini"};
  std::map<std::string, std::string> settings;
  std::string data;
  RunningEngine engine("", "", {}, 0, [&](const TempFolder& folder) {
    data = folder.path().string();
    for (const std::string& name : kept) settings[name] = orvex::testing::ReadWholeFile(folder.file(name));
    EXPECT_TRUE(volume.Mount(data, "6m")) << volume.HolderError();
    return volume.Launcher();
  });
  const std::string socket = "/proc/" + volume.Launcher()[2] + "/root" + data + "/grpc.sock";
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(socket); }, 30s)) << engine.Log();
  const auto pending_condition = [&] {
    for (const nlohmann::json& condition : DataClient({"conditions", socket}))
      if (condition["id"] == "data_folder/pending_change") return condition;
    return nlohmann::json();
  };
  EXPECT_TRUE(pending_condition().is_null());

  TempFolder out;
  const std::filesystem::path source = out.path() / "backup";
  for (const auto& [name, text] : settings) WriteFile(source / name, text);
  WriteFile(source / "recordings" / "take.wav", std::string(500000, '\0'));
  const std::string archive = out.file("backup.tar.gz");
  CheckedShell("tar -czf " + ShellQuoted(archive) + " -C " + ShellQuoted(source.string()) + " .");
  const nlohmann::json staged = DataClient({"upload", socket, "no_digest", archive});
  ASSERT_EQ(staged["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << staged.dump();
  const std::string library_file = data + "/audio-files/long-take.wav";
  ASSERT_EQ(volume.Run("mkdir -p " + ShellQuoted(data + "/audio-files") + " && head -c 3500000 /dev/zero > " +
                       ShellQuoted(library_file)),
            0);

  engine.Restart();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(socket); }, 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("the staged restore was not applied", 30s)) << engine.Log();
  const nlohmann::json shown = pending_condition();
  ASSERT_FALSE(shown.is_null()) << engine.Log();
  EXPECT_NE(shown["detail"].get<std::string>().find("the staged restore was not applied: the restore needs "),
            std::string::npos)
      << shown.dump();

  // Room made, the next start applies it and shows nothing.
  ASSERT_EQ(volume.Run("rm " + ShellQuoted(library_file)), 0);
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("DataFolder: restored 4 files", 30s)) << engine.Log();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(socket); }, 30s)) << engine.Log();
  EXPECT_TRUE(pending_condition().is_null()) << engine.Log();
}

TEST(SystemDataProcessTest, AConfirmedResetAnswersThenRestartsAndWipesTheFolder) {
  // The reset takes the settings with it, so the engine that starts after it
  // listens on its default ports: in a network namespace of the case's own.
  orvex::testing::LoopbackOnlyNamespace network("reset");
  if (!network.Available()) GTEST_SKIP() << network.WhyNot();
  RunningEngine engine("", network.Name());
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(Socket(engine)); }, 30s));
  WriteFile(engine.data().path() / "keep-me.txt", "until the reset");
  const nlohmann::json answer = DataClient({"reset", Socket(engine)});
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  ASSERT_EQ(answer["requested"]["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << answer.dump();
  EXPECT_EQ(answer["requested"]["user_data"], 3);
  const std::string token = answer["requested"]["token"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto expires = std::stoll(answer["requested"]["expires_unix_ms"].get<std::string>());
  EXPECT_NEAR(static_cast<double>(expires - now_ms), 30000.0, 5000.0);
  EXPECT_EQ(answer["confirmed"]["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << answer.dump();
  EXPECT_EQ(answer["confirmed"]["user_data"], 4);

  // The reply came first; the process ends about a second later.
  const auto exit_code = engine.WaitForExit(10s);
  const double exited = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(exit_code, 75) << engine.FinalLog();
  EXPECT_GE(exited - answer["confirmed_at"].get<double>(), 0.7);
  EXPECT_TRUE(std::filesystem::exists(engine.data().path() / ".orvex-reset-pending"));
  EXPECT_TRUE(std::filesystem::exists(engine.data().path() / "keep-me.txt"));

  engine.Restart();
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        return !std::filesystem::exists(engine.data().path() / "keep-me.txt") &&
               !std::filesystem::exists(engine.data().path() / ".orvex-reset-pending");
      },
      30s))
      << engine.Log();
}

TEST(SystemDataProcessTest, ResetConfirmationsAreRefusedForTheWrongToken) {
  RunningEngine engine("[grpc_auth]\nmode = required\n");
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(Socket(engine)); }, 30s));
  const nlohmann::json answer = DataClient({"refusals", Socket(engine), Tcp(engine)});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"another_key", "the token belongs to another caller"},
      {"reused", "unknown or already used token; call RequestResetToDefault again"},
      {"from_request_restart", "the token was issued by RequestRestart"},
      {"unknown", "unknown or already used token; call RequestResetToDefault again"},
  };
  for (const auto& [name, error] : cases) {
    EXPECT_EQ(answer[name]["status"], "SYSTEM_ACTION_STATUS_FAIL") << name << answer.dump();
    EXPECT_EQ(answer[name]["error"], error) << name;
  }
  // Anyone reads the server information; the version needs a credential.
  const nlohmann::json open = DataClient({"public", Socket(engine), Tcp(engine)});
  EXPECT_EQ(open["GetServerInfo"]["code"], "OK") << open.dump();
  EXPECT_EQ(open["GetSystemVersion"]["code"], "UNAUTHENTICATED");
  const auto& info = open["GetServerInfo"]["reply"];
  EXPECT_EQ(info["semver"], "0.6.7");
  EXPECT_EQ(info["build_id"], "v0.6.7");
  EXPECT_TRUE(info["is_release"].get<bool>());
  EXPECT_EQ(info["hardware_board"], "");
  EXPECT_TRUE(info.contains("media_capabilities"));
  EXPECT_EQ(engine.CountInLog("SystemService: Core resetting to defaults"), 0u);
}

}  // namespace data_folder_process
