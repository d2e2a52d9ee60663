// An update installed through the launcher program end to end: an
// administration client (python3-grpcio) uploads a dpkg-deb package of the
// application folder with its manifest signed by openssl; the engine ends
// with 76, the launcher checks the package and quits, its script puts the new
// application folder in place and starts the new launcher, whose engine then
// reports "Updated to ...". A package of another maintainer is refused, and so
// is a package changed in the updates folder after the engine checked it (the
// launcher checks the release signature again on its own copy): the engine
// comes back and reports that the update did not complete.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "launcher/LauncherTestSupport.h"
#include "launcher/VirtualDisplay.h"
#include "support/ChildProcess.h"
#include "support/EngineListeners.h"
#include "support/FreePort.h"
#include "support/PythonClient.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/UpdateSigning.h"

namespace orvex::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::testing::PythonClient;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;

using testing::VirtualDisplay;
using testing::WaitFor;

// Processes (of any parent) running the program.
std::vector<pid_t> Running(const fs::path& program) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && exe == program) found.push_back(std::stoi(name));
  }
  return found;
}

// The engines working in the folder: the ones a launcher of this test started.
std::vector<pid_t> EnginesIn(const fs::path& folder) {
  std::vector<pid_t> found;
  for (pid_t pid : Running(ORVEX_ENGINE_PATH)) {
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error) == folder) found.push_back(pid);
  }
  return found;
}

class UpdateRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (orvex::testing::ReleaseSigningKey().empty()) GTEST_SKIP() << "the build has a real release key";
    if (!display_.Available()) GTEST_SKIP() << display_.WhyNot();
    ASSERT_EQ(PythonClient::Prepare(), "");
    const auto arch = RunShellCommand("dpkg --print-architecture");
    ASSERT_EQ(arch.code, 0);
    arch_ = arch.out.substr(0, arch.out.find('\n'));
    storage_ = root_.path() / "data" / "OrvexCore";
    fs::create_directories(storage_);
    WriteWholeFile((storage_ / "audio_mixing_engine.ini").string(),
                   "[system_config]\nrpc_port = " + std::to_string(orvex::testing::FreePort()) +
                       "\nignore_master_clock = true\n" + orvex::testing::ListenerPorts(storage_));
    application_ = root_.path() / "Orvex apps" / "orvexcore";
    MakeApplication(application_, "installed");
  }
  void TearDown() override {
    // Whatever the outcome, no launcher or engine of this test stays behind.
    for (pid_t pid : Running(application_ / "OrvexCoreLauncher")) ::kill(pid, SIGTERM);
    WaitFor([&] { return Running(application_ / "OrvexCoreLauncher").empty(); }, 20s);
    for (pid_t pid : EnginesIn(storage_)) ::kill(pid, SIGKILL);
  }

  // The application folder: the launcher program, the engine beside it (a
  // link to the built engine, which keeps the packages small) and a file
  // that tells the editions apart.
  void MakeApplication(const fs::path& folder, const std::string& edition) {
    fs::create_directories(folder / "share");
    fs::copy_file(ORVEX_LAUNCHER_PATH, folder / "OrvexCoreLauncher", fs::copy_options::overwrite_existing);
    fs::create_symlink(ORVEX_ENGINE_PATH, folder / "OrvexCoreEngine");
    WriteWholeFile((folder / "share" / "edition").string(), edition + "\n");
  }

  struct Release {
    std::string package, manifest, signature;
  };
  Release Make(const std::string& version, const std::string& maintainer) {
    const fs::path root = root_.path() / ("package-" + version);
    fs::create_directories(root / "DEBIAN");
    MakeApplication(root / "opt" / "orvexcore", "updated to " + version);
    WriteWholeFile((root / "DEBIAN/control").string(), "Package: orvex-core\nVersion: " + version +
                                                           "\nArchitecture: " + arch_ + "\nMaintainer: " + maintainer +
                                                           "\nDescription: Orvex Core\n");
    EXPECT_EQ(RunShellCommand("cd " + ShellQuoted(root.string()) +
                              " && find opt -type f | sort | xargs md5sum > DEBIAN/md5sums")
                  .code,
              0);
    Release release;
    release.package = root_.file("orvex-core_" + version + "_" + arch_ + ".deb");
    const auto built = RunShellCommand("dpkg-deb -Zgzip --root-owner-group --build " + ShellQuoted(root.string()) + " " +
                                       ShellQuoted(release.package));
    EXPECT_EQ(built.code, 0) << built.err;
    const std::string manifest =
        orvex::testing::ManifestOf(version, fs::path(release.package).filename().string(),
                                   orvex::testing::Sha256Of(release.package), fs::file_size(release.package), "deb",
                                   arch_)
            .dump(2);
    release.manifest = root_.file("manifest-" + version + ".json");
    release.signature = root_.file("manifest-" + version + ".sig");
    WriteWholeFile(release.manifest, manifest);
    WriteWholeFile(release.signature, signer_.Sign(manifest));
    return release;
  }

  std::unique_ptr<orvex::testing::ChildProcess> StartLauncher() {
    return std::make_unique<orvex::testing::ChildProcess>(
        (application_ / "OrvexCoreLauncher").string(), (application_ / "OrvexCoreLauncher").string(),
        std::vector<std::string>{},
        std::vector<std::string>{"DISPLAY=" + display_.display(), "XDG_DATA_HOME=" + (root_.path() / "data").string(),
                                 "XDG_STATE_HOME=" + (root_.path() / "state").string(),
                                 "XDG_CONFIG_HOME=" + (root_.path() / "config").string(),
                                 "XDG_CACHE_HOME=" + (root_.path() / "cache").string(), "ORVEX_ENGINE_PATH",
                                 "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"});
  }

  // The update status once the engine answers.
  nlohmann::json Status() {
    nlohmann::json status;
    WaitFor(
        [&] {
          const auto run = PythonClient::Run("engine/update_client.py", {"status", Socket()});
          status = nlohmann::json::parse(run.out, nullptr, false);
          return run.code == 0 && status.is_object();
        },
        60s);
    return status;
  }
  // With other, the staged file gets other's bytes before the apply.
  nlohmann::json Upload(const Release& release, const std::string& version, bool allow_downgrade,
                        const Release* other = nullptr) {
    std::vector<std::string> arguments{"upload",          Socket(), release.package, release.manifest,
                                       release.signature, version,  allow_downgrade ? "1" : "0"};
    if (other != nullptr) {
      arguments.push_back((storage_ / "updates" / fs::path(release.package).filename()).string());
      arguments.push_back(other->package);
    }
    const auto run = PythonClient::Run("engine/update_client.py", arguments, 120s);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return nlohmann::json::parse(out.substr(out.rfind('\n') + 1), nullptr, false);
  }
  std::string Socket() const { return (storage_ / "grpc.sock").string(); }
  std::string Log() { return ReadWholeFile((root_.path() / "state/OrvexCore/engine.log").string()); }

  VirtualDisplay display_;
  TempFolder root_;
  fs::path storage_;
  fs::path application_;
  std::string arch_;
  const orvex::testing::UpdateSigner signer_{orvex::testing::ReleaseSigningKey()};
};

TEST_F(UpdateRoundTripTest, TheLauncherInstallsTheStagedPackageAndRefusesAnotherMaintainers) {
  auto launcher = StartLauncher();
  ASSERT_TRUE(Status().is_object()) << launcher->err() << Log();

  // The running version itself, so that the new engine counts as updated.
  const nlohmann::json applied = Upload(Make("0.6.7", "Orvex <core@orvex.invalid>"), "0.6.7", true);
  ASSERT_TRUE(applied.is_object());
  EXPECT_EQ(applied["capability"]["package_kind"], "deb");
  EXPECT_EQ(applied["apply"]["ok"], true) << applied["apply"]["error"];
  const auto code = launcher->Wait(60s);
  ASSERT_TRUE(code.has_value()) << "the launcher quits for the script: " << Log();
  EXPECT_EQ(*code, 0);
  EXPECT_NE(Log().find("=== Installing OrvexCore 0.6.7 from " + (storage_ / "updates").string()), std::string::npos)
      << Log();

  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile((application_ / "share/edition").string()) == "updated to 0.6.7\n"; },
                      30s))
      << Log();
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(application_.string() + ".old"); }, 10s))
      << "the old folder is removed once the copy is in place";
  ASSERT_TRUE(WaitFor([&] { return Running(application_ / "OrvexCoreLauncher").size() == 1; }, 20s))
      << "the new launcher runs";
  nlohmann::json status = Status();
  EXPECT_EQ(status["last_result_ok"], true) << status.dump() << Log();
  EXPECT_EQ(status["last_result_message"], "Updated to 0.6.7");

  // Refused by the launcher, each with its reason, and the engine comes back
  // and reports that the update did not complete: another maintainer's
  // package; a signed package whose staged file is swapped for another after
  // the engine checked it (the same maintainer and good md5sums, so only the
  // launcher's signature check refuses it).
  const Release swapped_in = Make("0.6.10", "Orvex <core@orvex.invalid>");
  struct Refusal {
    const char* version;
    Release release;
    const Release* swapped;
    std::string reason;  // the start of the launcher's reason
  };
  const Refusal refusals[] = {
      {"0.6.8", Make("0.6.8", "Someone Else <x@example.invalid>"), nullptr,
       "the new OrvexCore application is not from the same package and maintainer as this one ===\n"},
      {"0.6.9", Make("0.6.9", "Orvex <core@orvex.invalid>"), &swapped_in,
       "the package failed the check of its signed release manifest: the package "},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.version);
    const nlohmann::json refused = Upload(refusal.release, refusal.version, false, refusal.swapped);
    ASSERT_TRUE(refused.is_object());
    EXPECT_EQ(refused["apply"]["ok"], true) << refused["apply"]["error"];
    const std::string line = "=== The update to " + std::string(refusal.version) + " was not installed: " + refusal.reason;
    ASSERT_TRUE(WaitFor([&] { return Log().find(line) != std::string::npos; }, 60s)) << Log();
    // The installer log the engine's message names holds this install's notes.
    const std::string install_log = ReadWholeFile((storage_ / "updates" / "install.log").string());
    EXPECT_EQ(install_log.find("=== Installing OrvexCore " + std::string(refusal.version) + " from "), 0U)
        << install_log;
    EXPECT_NE(install_log.find(line), std::string::npos) << install_log;
    status = Status();
    EXPECT_EQ(status["last_result_ok"], false) << status.dump();
    EXPECT_EQ(status["last_result_message"], "The update to " + std::string(refusal.version) +
                                                 " did not complete; this core is still 0.6.7. The installer log is " +
                                                 (storage_ / "updates" / "install.log").string());
    EXPECT_EQ(ReadWholeFile((application_ / "share/edition").string()), "updated to 0.6.7\n");
  }
  const auto launchers = Running(application_ / "OrvexCoreLauncher");
  ASSERT_EQ(launchers.size(), 1U) << "the same launcher carries on";

  // SIGTERM quits the launcher, which stops its engine first.
  ::kill(launchers[0], SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return Running(application_ / "OrvexCoreLauncher").empty(); }, 20s));
  EXPECT_TRUE(EnginesIn(storage_).empty()) << "no engine of this launcher is left";
}

}  // namespace
}  // namespace orvex::launcher
