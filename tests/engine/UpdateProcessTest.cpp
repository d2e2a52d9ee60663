// The engine program updated by an administration client (python3-grpcio)
// as its launcher runs it (ORVEX_LAUNCHER set): a package made by dpkg-deb
// with a manifest signed by openssl, uploaded in pieces and applied; the
// engine ends with exit code 76 for the launcher, which here installs nothing
// and starts the engine again, and the next start reports the outcome.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/PrivateMounts.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/UpdateSigning.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::testing::PythonClient;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using orvex::testing::TempFolder;
using orvex::testing::UpdateSigner;
using orvex::testing::WriteWholeFile;

// A package of the version and its signed manifest, as a release ships them.
struct Release {
  std::string package;
  std::string manifest;
  std::string signature;
};

class UpdateProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (orvex::testing::ReleaseSigningKey().empty())
      GTEST_SKIP() << "the build has a real release key, so nothing can be signed here";
    const auto arch = RunShellCommand("dpkg --print-architecture");
    if (arch.code != 0 || RunShellCommand("command -v dpkg-deb").code != 0) GTEST_SKIP() << "dpkg-deb is missing";
    arch_ = arch.out.substr(0, arch.out.find('\n'));
  }

  Release Make(const std::string& version) {
    const fs::path root = scratch_.path() / ("root-" + version);
    fs::create_directories(root / "DEBIAN");
    fs::create_directories(root / "usr/share/orvex-core");
    WriteWholeFile((root / "DEBIAN/control").string(),
                   "Package: orvex-core\nVersion: " + version + "\nArchitecture: " + arch_ +
                       "\nMaintainer: Orvex <core@orvex.invalid>\nDescription: Orvex Core test package\n");
    // Content that does not compress away, so the package travels in several pieces.
    const auto filled = RunShellCommand("head -c 65536 /dev/urandom > " +
                                        ShellQuoted((root / "usr/share/orvex-core/payload").string()));
    EXPECT_EQ(filled.code, 0);
    Release release;
    release.package = (scratch_.path() / ("orvex-core_" + version + "_" + arch_ + ".deb")).string();
    const auto built = RunShellCommand("dpkg-deb --root-owner-group --build " + ShellQuoted(root.string()) + " " +
                                       ShellQuoted(release.package));
    EXPECT_EQ(built.code, 0) << built.err;
    const std::string file = fs::path(release.package).filename().string();
    const std::string manifest = orvex::testing::ManifestOf(version, file, orvex::testing::Sha256Of(release.package),
                                                            fs::file_size(release.package), "deb", arch_)
                                     .dump(2);
    release.manifest = scratch_.file("manifest-" + version + ".json");
    release.signature = scratch_.file("manifest-" + version + ".sig");
    WriteWholeFile(release.manifest, manifest);
    WriteWholeFile(release.signature, signer_.Sign(manifest));
    return release;
  }

  // The last line the client printed, as JSON.
  static nlohmann::json Client(const std::vector<std::string>& args) {
    const auto result = PythonClient::Run("engine/update_client.py", args);
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return nlohmann::json::parse(out.substr(out.rfind('\n') + 1), nullptr, false);
  }

  // Uploads and applies the release; the engine then ends for the launcher.
  void UpdateTo(RunningEngine& engine, const std::string& version, bool allow_downgrade) {
    const Release release = Make(version);
    const nlohmann::json reply = Client({"upload", engine.data().file("grpc.sock"), release.package,
                                         release.manifest, release.signature, version, allow_downgrade ? "1" : "0"});
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["capability"]["run_mode"], "UPDATE_RUN_MODE_LAUNCHER");
    EXPECT_EQ(reply["capability"]["package_kind"], "deb");
    EXPECT_EQ(reply["capability"]["arch"], arch_);
    EXPECT_TRUE(reply["capability"]["can_self_update"]);
    EXPECT_EQ(reply["upload"]["user_data"], 17);
    EXPECT_EQ(reply["upload"]["version"], version);
    EXPECT_GT(reply["pieces"].get<int>(), 1);
    EXPECT_EQ(reply["staged"]["state"], "UPDATE_STATE_STAGED");
    EXPECT_EQ(reply["apply"]["ok"], true) << reply["apply"]["error"];
    EXPECT_EQ(reply["apply"]["core_will_restart"], true);

    const auto exit_code = engine.WaitForExit(15s);
    const double ended = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(exit_code.has_value()) << engine.FinalLog();
    EXPECT_EQ(*exit_code, 76) << engine.FinalLog();
    const double delay = ended - reply["applied_at"].get<double>();
    EXPECT_GT(delay, 0.8);
    EXPECT_LT(delay, 5.0);

    const fs::path updates = engine.data().path() / "updates";
    const std::string package = (updates / fs::path(release.package).filename()).string();
    // The launcher's hand-off: the package with the signed manifest it checks it against again.
    const auto handoff = nlohmann::json::parse(ReadWholeFile((updates / "pending.json").string()), nullptr, false);
    ASSERT_TRUE(handoff.is_object()) << ReadWholeFile((updates / "pending.json").string());
    EXPECT_EQ(handoff.value("file", ""), fs::path(release.package).filename().string());
    EXPECT_EQ(handoff.value("kind", ""), "deb");
    EXPECT_EQ(handoff.value("log", ""), (updates / "install.log").string());
    EXPECT_EQ(handoff.value("package", ""), package);
    EXPECT_EQ(handoff.value("version", ""), version);
    EXPECT_FALSE(handoff.value("manifest", "").empty());
    EXPECT_FALSE(handoff.value("manifest_signature", "").empty());
    // The upload's own request, by which alone the installer puts an older
    // package in place of the installed one.
    EXPECT_EQ(handoff.value("allow_downgrade", !allow_downgrade), allow_downgrade);
    const auto pending = nlohmann::json::parse(ReadWholeFile((updates / "pending_install.json").string()), nullptr,
                                               false);
    EXPECT_EQ(pending["package"], package);
    EXPECT_EQ(pending["version"], version);
    EXPECT_EQ(ReadWholeFile(package), ReadWholeFile(release.package));
    package_ = package;
  }

  TempFolder scratch_;
  const UpdateSigner signer_{orvex::testing::ReleaseSigningKey()};
  std::string arch_;
  std::string package_;
};

TEST_F(UpdateProcessTest, LauncherInstallEndsTheEngineForTheUpdateAndTheNextStartReportsIt) {
  RunningEngine engine("", "", {"/usr/bin/env", "ORVEX_LAUNCHER=1"});
  const std::string socket = engine.data().file("grpc.sock");
  const fs::path updates = engine.data().path() / "updates";

  // The running version itself, so the start after it counts as updated.
  UpdateTo(engine, "0.6.7", true);
  engine.Restart();
  nlohmann::json status = Client({"status", socket});
  EXPECT_EQ(status["state"], "UPDATE_STATE_IDLE");
  EXPECT_EQ(status["last_result_ok"], true);
  EXPECT_EQ(status["last_result_version"], "0.6.7");
  EXPECT_EQ(status["last_result_message"], "Updated to 0.6.7");
  EXPECT_FALSE(fs::exists(package_)) << "the installed package is removed";
  EXPECT_FALSE(fs::exists(updates / "pending.json"));
  EXPECT_FALSE(fs::exists(updates / "pending_install.json"));
  EXPECT_TRUE(engine.WaitForLog("UpdateService: last update succeeded: Updated to 0.6.7", 10s));

  // A newer version the launcher did not install: still 0.6.7 afterwards.
  UpdateTo(engine, "0.6.8", false);
  engine.Restart();
  status = Client({"status", socket});
  EXPECT_EQ(status["last_result_ok"], false);
  EXPECT_EQ(status["last_result_version"], "0.6.8");
  EXPECT_EQ(status["last_result_message"],
            "The update to 0.6.8 did not complete; this core is still 0.6.7. The installer log is " +
                (updates / "install.log").string());
  EXPECT_TRUE(fs::exists(package_)) << "the package is kept for another try";

  // With access control on (permissive is enough for installing software), a
  // viewer may read the status but neither upload nor apply.
  const Release release = Make("0.6.9");
  const nlohmann::json viewer = Client({"viewer", socket, "127.0.0.1:" + std::to_string(engine.port()),
                                        release.package, release.manifest, release.signature, "0.6.9"});
  EXPECT_EQ(viewer["upload"], "PERMISSION_DENIED");
  EXPECT_EQ(viewer["apply"], "PERMISSION_DENIED");
  EXPECT_EQ(viewer["status"], "OK");
  EXPECT_EQ(viewer["anonymous_upload"], "UNAUTHENTICATED");
  EXPECT_FALSE(fs::exists(updates / ("orvex-core_0.6.9_" + arch_ + ".deb")));
}

}  // namespace

namespace {

// An upload begun before an install was applied sends its first piece only
// then: the install keeps its package and the upload is refused.
TEST_F(UpdateProcessTest, AnUploadBegunBeforeAnInstallLeavesThatInstallsPackage) {
  RunningEngine engine("", "", {"/usr/bin/env", "ORVEX_LAUNCHER=1"});
  const fs::path updates = engine.data().path() / "updates";
  const Release installed = Make("0.6.8");
  const Release later = Make("0.6.9");
  const nlohmann::json reply =
      Client({"overlap", engine.data().file("grpc.sock"), installed.package, installed.manifest, installed.signature,
              "0.6.8", later.package, later.manifest, later.signature, "0.6.9"});
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["apply"]["ok"], true) << reply["apply"]["error"];
  EXPECT_EQ(reply["second"]["ok"], false);
  EXPECT_EQ(reply["second"]["error"], "an update is already being installed");
  EXPECT_EQ(reply["status"]["state"], "UPDATE_STATE_INSTALLING");
  EXPECT_EQ(reply["status"]["target_version"], "0.6.8");

  const auto exit_code = engine.WaitForExit(15s);
  ASSERT_TRUE(exit_code.has_value()) << engine.FinalLog();
  EXPECT_EQ(*exit_code, 76) << engine.FinalLog();
  const auto handoff = nlohmann::json::parse(ReadWholeFile((updates / "pending.json").string()), nullptr, false);
  ASSERT_TRUE(handoff.is_object());
  EXPECT_EQ(handoff.value("version", ""), "0.6.8");
  const std::string handed = handoff.value("package", "");
  ASSERT_TRUE(fs::exists(handed)) << "the launcher finds the package it is handed";
  EXPECT_EQ(orvex::testing::Sha256Of(handed), orvex::testing::Sha256Of(installed.package));
  EXPECT_FALSE(fs::exists(updates / fs::path(later.package).filename()));
}

}  // namespace

namespace {

nlohmann::json StatusOf(const RunningEngine& engine) {
  const auto result = PythonClient::Run("engine/update_client.py", {"status", engine.data().file("grpc.sock")});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  return nlohmann::json::parse(result.out, nullptr, false);
}

// The start after an install finds the updates folder's disk full: the
// outcome is shown all the same, not the older one the folder still holds,
// and the start after the disk has room stores it.
TEST(UpdateOnAFullDisk, TheOutcomeOfAnInstallIsShownAndStoredOnceThereIsRoom) {
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  fs::path updates;
  std::unique_ptr<orvex::testing::TmpfsMount> mounted;
  RunningEngine engine("", "", {"/usr/bin/env", "ORVEX_LAUNCHER=1"}, 0, [&](const TempFolder& data) {
    updates = data.path() / "updates";
    fs::create_directories(updates);
    mounted = std::make_unique<orvex::testing::TmpfsMount>(updates, "64k");
    WriteWholeFile((updates / "last_result.json").string(),
                   R"({"message":"Updated to 0.6.6","ok":true,"unix_ms":1,"version":"0.6.6"})");
    WriteWholeFile((updates / "pending_install.json").string(),
                   R"({"package":"p","unix_ms":2,"version":"0.6.8"})");
    // Every block taken: a write of even a few bytes fails.
    std::ofstream filler(updates / "filler.bin", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(mounted->error().empty()) << mounted->error();
  const std::string failed = "The update to 0.6.8 did not complete; this core is still 0.6.7. The installer log is " +
                             (updates / "install.log").string();

  nlohmann::json status = StatusOf(engine);
  EXPECT_EQ(status["last_result_version"], "0.6.8") << status.dump();
  EXPECT_EQ(status["last_result_ok"], false) << status.dump();
  EXPECT_EQ(status["last_result_message"], failed);
  EXPECT_TRUE(fs::exists(updates / "pending_install.json")) << "kept for the next start to store";

  fs::remove(updates / "filler.bin");
  engine.Restart();
  status = StatusOf(engine);
  EXPECT_EQ(status["last_result_version"], "0.6.8") << status.dump();
  EXPECT_EQ(status["last_result_message"], failed);
  const auto stored = nlohmann::json::parse(ReadWholeFile((updates / "last_result.json").string()), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.value("version", ""), "0.6.8");
  EXPECT_FALSE(fs::exists(updates / "pending_install.json"));
}

}  // namespace
