// The update installer on a data folder of its own: the capability by run
// mode, the hand-off for the launcher and for the service's update unit,
// which a stand-in systemctl is asked to start, and the reconciliation at the
// next start.

#include "support/FileDamages.h"
#include "update/UpdateInstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "events/SystemEventManager.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "system/OrvexCoreUtilities.h"
#include "system/RunState.h"

namespace {

namespace fs = std::filesystem;
using namespace orvex::update;
using orvex::RunMode;
using orvex::testing::ReadWholeFile;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;

// Both Capability::reason and the text Install returns in Console mode are compared with this
// whole string, so a change of its wording must be made here as well.
constexpr const char* kByHand =
    "this core was started by hand; run it as a service or from the OrvexCore launcher to update it remotely";

// An executable stand-in that appends its arguments, one a line, to a file and
// exits with the given status.
// Changes the file's bytes as a fault of the disk would: its modification
// time stays as it was.
void DamageInPlace(const fs::path& path, const std::string& bytes) {
  // The time has to be read before the write, which sets a new one, and put back after it.
  // Reversing either step would leave the file looking freshly modified.
  const auto modified = fs::last_write_time(path);
  WriteWholeFile(path.string(), bytes);
  fs::last_write_time(path, modified);
}

// The copies of the file kept aside with the mark (".damaged-", ".refused-").
std::vector<fs::path> KeptAside(const fs::path& path, const std::string& mark) {
  // Matches by file name prefix, so whatever follows the mark may vary. The directory order is
  // unspecified, and callers assert a size of one before they use the first element. The throwing
  // iterator is used, so the parent folder must exist.
  std::vector<fs::path> kept;
  const std::string prefix = path.filename().string() + mark;
  for (const auto& entry : fs::directory_iterator(path.parent_path()))
    if (entry.path().filename().string().starts_with(prefix)) kept.push_back(entry.path());
  return kept;
}

// Returns a copy of the first active event with this condition id, or nullopt when there is none.
// Tests must therefore assert on the result before they read its severity or detail.
std::optional<SystemEventManager::Event> Condition(const std::string& id) {
  for (const auto& event : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified))
    if (event.condition_id == id) return event;
  return std::nullopt;
}

// The script appends, so a second start would add its lines to those of the first and show up in
// the record. Each argument gets a line of its own even if it holds spaces. The record path stands
// in single quotes within the script, so it must not contain one itself.
void StandIn(const fs::path& path, const fs::path& record, int status) {
  WriteWholeFile(path.string(), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + record.string() +
                                    "'\nexit " + std::to_string(status) + "\n");
  // Replaces the mode with read, write and execute for the owner. Without the execute bit the
  // installer would treat this systemctl as missing.
  fs::permissions(path, fs::perms::owner_all);
}

// Points process-wide state at temporary folders for the length of one test: the storage folder,
// the folders searched for systemctl, the run mode and the active events. What SetUp changes,
// TearDown must put back, because later tests in the same process share it. Each test gets a new
// fixture object and so starts with empty folders.
class UpdateInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemEventManager::Instance().ResetForTesting();
    // Saved before the override is replaced on the next line, since TearDown restores from this
    // value.
    saved_ = OrvexCoreUtilities::storageFolderOverride();
    OrvexCoreUtilities::setStorageFolderOverride(data_.path().string());
    fs::create_directories(tools_);
    SetSystemctlFolders({tools_});
  }
  void TearDown() override {
    OrvexCoreUtilities::setStorageFolderOverride(saved_);
    SetSystemctlFolders({"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"});
    // Tests set the mode they need and leave it set, even when an assertion ends them early, so it
    // goes back to Console here.
    orvex::SetRunMode(RunMode::Console);
    SystemEventManager::Instance().ResetForTesting();
  }
  // Takes the architecture from the running core, so the package suits whichever machine runs the
  // tests and an install can only be refused for another reason.
  PackageInfo Deb(const std::string& file) const { return {"linux", DetectCapability().arch, "deb", file, "", 1}; }
  // Creates the updates folder on demand and puts a placeholder in it. The content is just a word:
  // the installs that succeed in these tests do so without a real package.
  fs::path Package(const std::string& file) const {
    fs::create_directories(UpdatesDir());
    const fs::path path = UpdatesDir() / file;
    WriteWholeFile(path.string(), "package");
    return path;
  }

  TempFolder data_;
  TempFolder scratch_;
  fs::path tools_ = scratch_.path() / "tools";
  std::string saved_;
};

TEST_F(UpdateInstaller, CapabilityFollowsTheRunMode) {
  struct Case {
    RunMode mode;
    const char* kind;
    bool can;
    std::string reason;
  };
  const Case cases[] = {
      {RunMode::Launcher, "deb", true, ""},
      {RunMode::Service, "deb", true, ""},
      {RunMode::Container, "docker", false,
       "this core runs in a Docker container, so it cannot update itself; pull the new orvexaudio/orvexcore image and "
       "recreate the container"},
      {RunMode::Console, "", false, kByHand},
  };
  // The mode is set before each detection, because the answer is expected to follow the current
  // mode rather than one remembered from the first call.
  for (const Case& c : cases) {
    orvex::SetRunMode(c.mode);
    const Capability capability = DetectCapability();
    EXPECT_EQ(capability.platform, "linux");
    EXPECT_TRUE(capability.arch == "amd64" || capability.arch == "arm64") << capability.arch;
    EXPECT_EQ(capability.package_kind, c.kind);
    EXPECT_EQ(capability.run_mode, c.mode);
    EXPECT_EQ(capability.can_self_update, c.can);
    EXPECT_EQ(capability.reason, c.reason);
  }
  orvex::SetRunMode(RunMode::Console);
  // A core that cannot update itself returns its capability's reason unchanged as the install
  // error.
  EXPECT_EQ(Install(Package("a.deb"), Deb("a.deb"), "0.6.8", {}), kByHand);
  orvex::SetRunMode(RunMode::Launcher);
  // Launcher mode could install, so this refusal comes from the package kind alone. The check
  // after it covers both refusals: neither may leave a pending record for the next start to report
  // on.
  PackageInfo docker = Deb("a.deb");
  docker.kind = "docker";
  EXPECT_EQ(Install(Package("a.deb"), docker, "0.6.8", {}), "the package is a docker but this core needs a deb");
  EXPECT_FALSE(fs::exists(PendingInstallFile()));
}

TEST_F(UpdateInstaller, LauncherInstallWritesTheHandOffAndEndsTheEngineASecondLater) {
  orvex::SetRunMode(RunMode::Launcher);
  const fs::path package = Package("orvex-core_0.6.8.deb");
  // Taken before Install, so the time measured at the end includes the call itself.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Install(package, Deb(package.filename()), "0.6.8", {"{\"schema\":1}", "c2lnbmF0dXJl"}), "");
  const std::string updates = UpdatesDir().string();
  // Compared byte for byte: keys in alphabetical order, two spaces of indent, a final newline, and
  // the manifest carried as an escaped string rather than as nested JSON. The folder path is
  // inserted unescaped, so the temporary folder's name must need no JSON escaping.
  EXPECT_EQ(ReadWholeFile(LauncherHandoffFile().string()),
            "{\n  \"allow_downgrade\": false,\n  \"file\": \"orvex-core_0.6.8.deb\",\n  \"kind\": \"deb\",\n  \"log\": \"" + updates +
                "/install.log\",\n  \"manifest\": \"{\\\"schema\\\":1}\",\n  \"manifest_signature\": "
                "\"c2lnbmF0dXJl\",\n  \"package\": \"" +
                updates + "/orvex-core_0.6.8.deb\",\n  \"version\": \"0.6.8\"\n}\n");
  // The pending record is a second file beside the hand-off. It is what the next start compares
  // with the running version.
  const nlohmann::json pending = ReadJson(PendingInstallFile());
  EXPECT_EQ(pending["package"], package.string());
  EXPECT_EQ(pending["version"], "0.6.8");
  EXPECT_TRUE(pending["unix_ms"].is_number_integer());
  // Polls every 20 ms and gives up 3 s after the start. The loop ends in either case, so the
  // expectation after it decides whether the request came.
  while (!orvex::ExitForUpdateRequested() && std::chrono::steady_clock::now() - started < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(orvex::ExitForUpdateRequested());
  // Polling can only notice the request late, never early, so a lower bound is enough; 950 ms
  // leaves 50 ms of slack below the full second. The flag must still be clear when the test
  // begins, or the loop would end at once and this would fail.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950));
}

TEST_F(UpdateInstaller, AHandOffThatCannotBeWrittenIsAnErrorNamingTheFile) {
  orvex::SetRunMode(RunMode::Launcher);
  const fs::path package = Package("core.deb");
  // A folder where the hand-off file belongs: the rename over it fails.
  fs::create_directories(LauncherHandoffFile() / "in-the-way");
  const std::string error = Install(package, Deb("core.deb"), "0.6.8", {});
  // Searching backwards from position 0 can match only at the start, so this is a prefix check;
  // whatever detail follows the path is left open.
  EXPECT_EQ(error.rfind("could not write " + LauncherHandoffFile().string(), 0), 0u) << error;
  // With no pending record, the next start does not report the outcome of an install that never
  // began. The temporary file of the failed write has to go too.
  EXPECT_FALSE(fs::exists(PendingInstallFile()));
  EXPECT_FALSE(fs::exists(LauncherHandoffFile().string() + ".tmp"));
}

TEST_F(UpdateInstaller, ServiceInstallHandsOffAndStartsOnlyTheUpdateUnit) {
  orvex::SetRunMode(RunMode::Service);
  const fs::path record = scratch_.path() / "systemctl.args";
  StandIn(tools_ / "systemctl", record, 0);
  // The quote and the space would upset a shell command built from the name. The name must reach
  // the hand-off intact while the recorded arguments stay the three fixed ones.
  const fs::path package = Package("it's core.deb");
  ASSERT_EQ(Install(package, Deb(package.filename()), "0.6.8", {"{}", "c2ln"}, true), "");
  // The fixed unit, whose root installer checks what the hand-off names.
  EXPECT_EQ(ReadWholeFile(record.string()), "start\n--no-block\norvex-core-update.service\n");
  const nlohmann::json handoff = ReadJson(LauncherHandoffFile());
  EXPECT_EQ(handoff["package"], package.string());
  EXPECT_EQ(handoff["file"], "it's core.deb");
  EXPECT_EQ(handoff["manifest"], "{}");
  EXPECT_EQ(handoff["manifest_signature"], "c2ln");
  EXPECT_EQ(handoff["allow_downgrade"], true) << "the upload's own request, for the installer's version check";
  EXPECT_TRUE(fs::exists(PendingInstallFile()));
  EXPECT_FALSE(fs::exists(UpdatesDir() / "apply.sh")) << "no script of the service user's making runs as root";
}

TEST_F(UpdateInstaller, ServiceInstallWithoutAWorkingSystemctlLeavesNothingBehind) {
  orvex::SetRunMode(RunMode::Service);
  const fs::path package = Package("core.deb");
  const std::string missing = "systemctl is not available, so the package cannot be installed from the service";
  // The tools folder is still empty here, so the search finds nothing.
  EXPECT_EQ(Install(package, Deb("core.deb"), "0.6.8", {}), missing);
  EXPECT_FALSE(fs::exists(PendingInstallFile()));
  EXPECT_FALSE(fs::exists(LauncherHandoffFile()));

  // Present but not executable counts as missing.
  WriteWholeFile((tools_ / "systemctl").string(), "#!/bin/sh\nexit 0\n");
  fs::permissions(tools_ / "systemctl", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Install(package, Deb("core.deb"), "0.6.8", {}), missing);

  // This one runs but exits with 1, which gives a different message from a missing one. Again
  // neither record may remain, or the next start would report an update that was never started.
  StandIn(tools_ / "systemctl", scratch_.path() / "args", 1);
  EXPECT_EQ(Install(package, Deb("core.deb"), "0.6.8", {}), "systemctl could not start orvex-core-update.service");
  EXPECT_FALSE(fs::exists(PendingInstallFile()));
  EXPECT_FALSE(fs::exists(LauncherHandoffFile()));
}

TEST_F(UpdateInstaller, StartAfterAnInstallReportsItsOutcome) {
  struct Case {
    const char* name;
    std::string pending;
    bool ok;
    std::string message;
  };
  const std::string log = (UpdatesDir() / "install.log").string();
  const Case cases[] = {
      {"the running version", R"({"version":"0.6.7","package":"p","unix_ms":1})", true, "Updated to 0.6.7"},
      {"its release candidate", R"({"version":"0.6.7-rc1"})", true, "Updated to 0.6.7-rc1"},
      {"its number with a zero part", R"({"version":"0.6.7.0"})", true, "Updated to 0.6.7.0"},
      {"its number with a leading zero", R"({"version":"0.6.07"})", true, "Updated to 0.6.07"},
      {"an older version", R"({"version":"0.6.6.9"})", false,
       "The update to 0.6.6.9 did not complete; this core is still 0.6.7. The installer log is " + log},
      {"a newer version", R"({"version":"0.6.8"})", false,
       "The update to 0.6.8 did not complete; this core is still 0.6.7. The installer log is " + log},
      {"no version", R"({"package":"p"})", false,
       "The update to  did not complete; this core is still 0.6.7. The installer log is " + log},
  };
  for (const Case& c : cases) {
    // Each round writes its files anew, because the reconciliation before it removed both records
    // and, after a success, the package.
    fs::create_directories(UpdatesDir());
    WriteWholeFile(PendingInstallFile().string(), c.pending);
    WriteWholeFile(LauncherHandoffFile().string(), "{}");
    WriteWholeFile((UpdatesDir() / "core.deb").string(), "p");
    WriteWholeFile((UpdatesDir() / "core.DEB").string(), "p");
    const auto before = std::chrono::system_clock::now();
    ReconcileOnStartup();
    const LastResult result = ReadLastResult();
    EXPECT_TRUE(result.found) << c.name;
    EXPECT_EQ(result.ok, c.ok) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_GE(result.unix_ms,
              std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count() - 1);
    EXPECT_FALSE(fs::exists(PendingInstallFile())) << c.name;
    EXPECT_FALSE(fs::exists(LauncherHandoffFile())) << c.name;
    // A completed update removes the package; a failed one keeps it. The extension match is case
    // sensitive, so core.DEB stays in both cases.
    EXPECT_EQ(fs::exists(UpdatesDir() / "core.deb"), !c.ok) << c.name;
    EXPECT_TRUE(fs::exists(UpdatesDir() / "core.DEB")) << c.name;
  }

  // A pending install that is not an object is refused and kept aside as
  // found, with its alarm; the last result stays as it was.
  WriteWholeFile(PendingInstallFile().string(), "[\"0.6.7\"]");
  // Holds the result of the table's last case, to show that a refused record does not overwrite
  // it.
  const std::string kept = ReadWholeFile(LastResultFile().string());
  ReconcileOnStartup();
  EXPECT_EQ(ReadWholeFile(LastResultFile().string()), kept);
  EXPECT_FALSE(fs::exists(PendingInstallFile()));
  const auto refused = KeptAside(PendingInstallFile(), ".refused-");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(ReadWholeFile(refused[0].string()), "[\"0.6.7\"]");
  const auto alarm = Condition("update/stored_pending_install");
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->severity, SystemEventManager::Severity::kAlarm);

  // A hand-edited result with keys of the wrong type reads as missing keys.
  WriteWholeFile(LastResultFile().string(), R"({"ok":"yes","version":7,"message":null,"unix_ms":"1"})");
  // The file is a valid object, so it counts as found, but no value is converted: "yes" does not
  // become true, 7 does not become "7", and "1" does not become 1.
  const LastResult odd = ReadLastResult();
  EXPECT_TRUE(odd.found);
  EXPECT_FALSE(odd.ok);
  EXPECT_EQ(odd.version, "");
  EXPECT_EQ(odd.unix_ms, 0);
  // One that is not JSON comes back from its last good generation, the text
  // kept aside as found.
  WriteWholeFile(LastResultFile().string(), "not json");
  // Reading is enough to trigger the recovery: this call both restores the result and sets the
  // damaged text aside.
  EXPECT_TRUE(ReadLastResult().found);
  const auto damaged = KeptAside(LastResultFile(), ".damaged-");
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(ReadWholeFile(damaged[0].string()), "not json");
  const auto warning = Condition("update/stored_last_result");
  ASSERT_TRUE(warning);
  // A record recovered from an earlier generation raises a warning; one that had to be refused
  // raises an alarm.
  EXPECT_EQ(warning->severity, SystemEventManager::Severity::kWarning);
}

TEST_F(UpdateInstaller, ADamagedRecordComesBackFromItsEarlierGenerationOrIsRefused) {
  orvex::SetRunMode(RunMode::Service);
  StandIn(tools_ / "systemctl", scratch_.path() / "args", 0);
  const fs::path package = Package("core.deb");
  // In the version, so the file still parses: only the digest tells.
  const auto damages = orvex::testing::FileDamages("one flipped byte in the version",
                                                   [](const std::string& good) { return good.find("0.6.9") + 4; });
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    std::vector<fs::path> earlier_files;
    // Paths are collected first and removed afterwards, because deleting during a directory
    // iteration leaves it unspecified what the iterator still returns. Clearing everything but the
    // package lets each round expect exactly one file kept aside.
    for (const auto& entry : fs::directory_iterator(UpdatesDir()))
      if (entry.path().filename() != "core.deb") earlier_files.push_back(entry.path());
    for (const fs::path& path : earlier_files) fs::remove(path);

    // The pending install: the one recorded before the last is taken back.
    ASSERT_EQ(Install(package, Deb("core.deb"), "0.7.1", {}), "");
    ASSERT_EQ(Install(package, Deb("core.deb"), "0.6.9", {}), "");
    const std::string damaged_pending = damage(ReadWholeFile(PendingInstallFile().string()));
    DamageInPlace(PendingInstallFile(), damaged_pending);
    // Cleared so that a condition found below was raised by the call that follows, not by an
    // earlier step or round.
    SystemEventManager::Instance().ResetForTesting();
    ReconcileOnStartup();
    LastResult result = ReadLastResult();
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.version, "0.7.1");
    auto kept = KeptAside(PendingInstallFile(), ".damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadWholeFile(kept[0].string()), damaged_pending);
    auto condition = Condition("update/stored_pending_install");
    ASSERT_TRUE(condition);
    EXPECT_EQ(condition->severity, SystemEventManager::Severity::kWarning);
    EXPECT_NE(condition->detail.find(PendingInstallFile().string() + ".prev"), std::string::npos)
        << condition->detail;
    // Both generations must go once the outcome is reported. If the earlier one stayed, a later
    // start could take it back and report the same install again.
    EXPECT_FALSE(fs::exists(PendingInstallFile()));
    EXPECT_FALSE(fs::exists(PendingInstallFile().string() + ".prev"));

    // The last result: a second outcome over the first, then the second damaged.
    ASSERT_EQ(Install(package, Deb("core.deb"), "0.6.9", {}), "");
    ReconcileOnStartup();
    ASSERT_EQ(ReadLastResult().version, "0.6.9");
    // Read before the damage, as the bytes the recovery has to bring back.
    const std::string earlier = ReadWholeFile(LastResultFile().string() + ".prev");
    const std::string damaged_result = damage(ReadWholeFile(LastResultFile().string()));
    DamageInPlace(LastResultFile(), damaged_result);
    SystemEventManager::Instance().ResetForTesting();
    result = ReadLastResult();
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.version, "0.7.1");
    // The recovery is written back to the main file, byte for byte, and not just returned to the
    // caller.
    EXPECT_EQ(ReadWholeFile(LastResultFile().string()), earlier);
    kept = KeptAside(LastResultFile(), ".damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadWholeFile(kept[0].string()), damaged_result);
    condition = Condition("update/stored_last_result");
    ASSERT_TRUE(condition);
    EXPECT_EQ(condition->severity, SystemEventManager::Severity::kWarning);

    // Both generations damaged: refused, never read as an empty result.
    const std::string damaged_again = damage(ReadWholeFile(LastResultFile().string()));
    DamageInPlace(LastResultFile(), damaged_again);
    DamageInPlace(LastResultFile().string() + ".prev", earlier.substr(0, 5));
    SystemEventManager::Instance().ResetForTesting();
    EXPECT_FALSE(ReadLastResult().found);
    // The copy from the recovery above has the other mark, so it is not counted here.
    kept = KeptAside(LastResultFile(), ".refused-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadWholeFile(kept[0].string()), damaged_again);
    condition = Condition("update/stored_last_result");
    ASSERT_TRUE(condition);
    EXPECT_EQ(condition->severity, SystemEventManager::Severity::kAlarm);
  }
}

}  // namespace
