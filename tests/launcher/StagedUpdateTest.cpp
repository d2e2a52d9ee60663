// The staged update installer with packages built here by dpkg-deb (their
// "md5sums" by md5sum) and manifests signed by openssl with the build's
// throw-away release key: the record read from "pending.json", every refusal
// (with the private folder removed again), among them a package changed
// after it was signed, a manifest signed by another key and a package that
// is not the manifest's file in the updates folder, and the update script run
// for real from the private folder: it waits for the launcher to end,
// replaces the application folder (a path with a quote and blanks) and starts
// the new launcher, or restores the old folder and starts that when the copy
// fails, or leaves it as it is when an older copy beside it cannot be removed.

#include "StagedUpdate.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "launcher/LauncherTestSupport.h"
#include "support/ChildProcess.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/UpdateSigning.h"

namespace orvex::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;

constexpr const char* kPackage = "orvex-core";
constexpr const char* kMaintainer = "Orvex <core@orvex.invalid>";

// How a test package departs from a good one.
struct PackageShape {
  std::string package = kPackage;
  std::string maintainer = kMaintainer;
  std::string version = "9.9.9";
  bool application = true;     // holds opt/orvexcore with its launcher
  bool md5sums = true;
  bool tampered = false;       // a file changed after its sum was taken
  bool unlisted = false;       // a file of the application without a sum
};

using testing::WaitFor;

// A stand-in program in the folder that appends its arguments, one a line, to
// its path + ".args", then runs the shell text given (success without).
std::string Recorder(const TempFolder& folder, const std::string& name, const std::string& then = "") {
  const std::string program = folder.file(name);
  WriteWholeFile(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + ShellQuoted(program + ".args") + "\n" + then);
  ::chmod(program.c_str(), 0755);
  return program;
}

class StagedUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunShellCommand("command -v dpkg-deb && command -v md5sum").code != 0) GTEST_SKIP() << "dpkg-deb is missing";
    if (orvex::testing::ReleaseSigningKey().empty()) GTEST_SKIP() << "the build has a real release key";
    fs::create_directories(temporary());
    fs::create_directories(updates());
    setup_.updates = updates();
    application_ = scratch_.path() / "It's a folder" / "orvexcore";
    MakeApplication(application_, "old");
    setup_.temporaryFolder = temporary();
    setup_.application = application_;
    setup_.identity = {kPackage, kMaintainer};
  }

  fs::path temporary() const { return scratch_.path() / "tmp"; }
  fs::path updates() const { return scratch_.path() / "data" / "updates"; }
  std::string marker() const { return scratch_.file("started"); }

  // An application folder whose launcher notes its tag in the marker file.
  void MakeApplication(const fs::path& folder, const std::string& tag) {
    fs::create_directories(folder / "share");
    const fs::path launcher = folder / StagedUpdate::kLauncherProgram;
    WriteWholeFile(launcher.string(), "#!/bin/sh\necho " + tag + " >> " + ShellQuoted(marker()) + "\n");
    ::chmod(launcher.c_str(), 0755);
    WriteWholeFile((folder / "share" / "version").string(), tag + "\n");
  }

  std::string Build(const PackageShape& shape) {
    const fs::path root = scratch_.path() / ("root-" + std::to_string(built_));
    fs::create_directories(root / "DEBIAN");
    if (shape.application) MakeApplication(root / "opt" / "orvexcore", "new");
    else fs::create_directories(root / "usr" / "share" / "doc");
    WriteWholeFile((root / "DEBIAN" / "control").string(), "Package: " + shape.package +
                                                               "\nVersion: " + shape.version + "\nArchitecture: all\nMaintainer: " +
                                                               shape.maintainer + "\nDescription: test package\n");
    if (shape.md5sums) {
      const auto sums = RunShellCommand("cd " + ShellQuoted(root.string()) +
                                        " && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^./||' | sort | "
                                        "xargs -r md5sum > DEBIAN/md5sums");
      EXPECT_EQ(sums.code, 0) << sums.err;
    }
    if (shape.tampered) WriteWholeFile((root / "opt/orvexcore/share/version").string(), "changed\n");
    if (shape.unlisted) WriteWholeFile((root / "opt/orvexcore/share/extra").string(), "extra\n");
    const std::string package = (updates() / ("package-" + std::to_string(built_++) + ".deb")).string();
    const auto made = RunShellCommand("dpkg-deb -Znone --root-owner-group --build " + ShellQuoted(root.string()) + " " +
                                      ShellQuoted(package));
    EXPECT_EQ(made.code, 0) << made.err;
    return package;
  }

  // The hand-off the engine writes for a package of the updates folder: the
  // manifest signed by the given signer over the file as it is now.
  StagedUpdate::Pending Staged(const std::string& package, const orvex::testing::UpdateSigner& signer,
                               const std::string& version = "9.9.9") const {
    const std::string file = fs::path(package).filename().string();
    const std::string manifest =
        orvex::testing::ManifestOf(version, file, orvex::testing::Sha256Of(package), fs::file_size(package), "deb",
                                   std::string(orvex::update::ThisArch()))
            .dump();
    return {package, "deb", version, file, {manifest, signer.Sign(manifest)}};
  }
  StagedUpdate::Pending Staged(const std::string& package) const { return Staged(package, release_); }

  // The hand-off the engine writes for the service's install.
  void HandOff(const StagedUpdate::Pending& pending) const {
    WriteWholeFile((updates() / "pending.json").string(),
                   nlohmann::json{{"allow_downgrade", pending.allowDowngrade},
                                  {"file", pending.file},
                                  {"kind", pending.kind},
                                  {"manifest", pending.signedManifest.manifest},
                                  {"manifest_signature", pending.signedManifest.signature},
                                  {"package", pending.package},
                                  {"version", pending.version}}
                       .dump());
  }

  // What prepareInstall left in the temporary folder.
  std::vector<std::string> LeftInTemporary() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temporary())) names.push_back(entry.path().filename().string());
    return names;
  }

  TempFolder scratch_;
  fs::path application_;
  StagedUpdate::Setup setup_;
  int built_ = 0;
  const orvex::testing::UpdateSigner release_{orvex::testing::ReleaseSigningKey()};
};

TEST(StagedUpdateRecordTest, PendingJsonNeedsThePackageKindAndVersionAsTexts) {
  struct Case {
    const char* text;
    bool decodes;
  };
  const Case cases[] = {
      {R"({"file":"p.deb","kind":"deb","log":"/l","manifest":"{}","manifest_signature":"c2ln","package":"/p.deb",)"
       R"("version":"1.0"})", true},
      {R"({"kind":"deb","package":"/p.deb","version":"1.0"})", true},
      {R"({"kind":"deb","package":"/p.deb"})", false},
      {R"({"kind":"deb","version":"1.0"})", false},
      {R"({"package":"/p.deb","version":"1.0"})", false},
      {R"({"kind":"deb","package":"/p.deb","version":1})", false},
      {R"(["deb"])", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    const auto pending = StagedUpdate::decode(c.text);
    EXPECT_EQ(pending.has_value(), c.decodes) << c.text;
    if (pending && c.decodes) {
      EXPECT_EQ(pending->package, "/p.deb");
      EXPECT_EQ(pending->kind, "deb");
      EXPECT_EQ(pending->version, "1.0");
      // The signed manifest is read when it is there; without it the
      // install is refused at its check.
      const bool full = std::string(c.text).find("manifest") != std::string::npos;
      EXPECT_EQ(pending->file, full ? "p.deb" : "");
      EXPECT_EQ(pending->signedManifest.manifest, full ? "{}" : "");
      EXPECT_EQ(pending->signedManifest.signature, full ? "c2ln" : "");
    }
  }
  // A downgrade is allowed only by the value true.
  for (const auto& [value, allowed] : {std::pair{"true", true}, std::pair{"false", false}, std::pair{"1", false},
                                       std::pair{"\"true\"", false}, std::pair{"null", false}}) {
    const auto pending = StagedUpdate::decode(std::string(R"({"kind":"deb","package":"/p.deb","version":"1.0",)") +
                                              R"("allow_downgrade":)" + value + "}");
    ASSERT_TRUE(pending.has_value()) << value;
    EXPECT_EQ(pending->allowDowngrade, allowed) << value;
  }
  EXPECT_FALSE(StagedUpdate::decode(R"({"kind":"deb","package":"/p.deb","version":"1.0"})")->allowDowngrade);
}

// The record is read only from a regular file of bounded size: what else lies
// at the path (a FIFO no one writes, a file without end) gives no record at
// once, for the service's installer as for the launcher.
TEST(StagedUpdateRecordTest, PendingJsonIsReadOnlyFromABoundedRegularFile) {
  orvex::testing::TempFolder scratch;
  const fs::path file = scratch.path() / "pending.json";
  const std::string record = R"({"kind":"deb","package":"/p.deb","version":"1.0"})";
  WriteWholeFile(file.string(), record);
  ASSERT_TRUE(StagedUpdate::readPending(file).has_value());
  EXPECT_FALSE(StagedUpdate::readPending(scratch.path() / "missing.json").has_value());
  WriteWholeFile(file.string(), record + std::string(StagedUpdate::kLargestPendingFile, ' '));
  EXPECT_FALSE(StagedUpdate::readPending(file).has_value());
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(StagedUpdate::readPending(file).has_value());
}

TEST_F(StagedUpdateTest, RefusalsRemoveTheUnpackedPackage) {
  WriteWholeFile(scratch_.file("not-a-package.deb"), "just text\n");
  auto other_package = PackageShape{};
  other_package.package = "orvex-other";
  auto other_maintainer = PackageShape{};
  other_maintainer.maintainer = "Someone Else <x@example.invalid>";
  auto no_application = PackageShape{};
  no_application.application = false;
  auto no_sums = PackageShape{};
  no_sums.md5sums = false;
  auto tampered = PackageShape{};
  tampered.tampered = true;
  auto unlisted = PackageShape{};
  unlisted.unlisted = true;
  const std::string good = Build({});
  const std::string md5_refusal = "the new OrvexCore application failed its md5sums check";
  const std::string identity_refusal =
      "the new OrvexCore application is not from the same package and maintainer as this one";
  const std::string signature_refusal = "the package failed the check of its signed release manifest: ";
  const auto with = [](StagedUpdate::Pending pending, const std::function<void(StagedUpdate::Pending&)>& change) {
    change(pending);
    return pending;
  };

  // Changed after the engine checked it: one byte more, and one byte other.
  const std::string longer = Build({});
  const StagedUpdate::Pending longer_pending = Staged(longer);
  WriteWholeFile(longer, ReadWholeFile(longer) + "x");
  const std::string flipped = Build({});
  const StagedUpdate::Pending flipped_pending = Staged(flipped);
  std::string bytes = ReadWholeFile(flipped);
  bytes[bytes.size() / 2] ^= 1;
  WriteWholeFile(flipped, bytes);
  // Outside the updates folder, a link in it and a pipe in it under the manifest's name.
  const std::string outside = scratch_.file("outside.deb");
  fs::copy_file(good, outside);
  const std::string linked = (updates() / "linked.deb").string();
  fs::create_symlink(good, linked);
  const std::string pipe = (updates() / "pipe.deb").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  WriteWholeFile(scratch_.file("not-a-package.deb"), "just text\n");
  const std::string junk = (updates() / "not-a-package.deb").string();
  fs::copy_file(scratch_.file("not-a-package.deb"), junk);
  const orvex::testing::UpdateSigner other_key;

  struct Case {
    const char* what;
    StagedUpdate::Pending pending;
    std::string reason;  // a prefix of the reason
    std::function<void(StagedUpdate::Setup&)> change;
  };
  const Case cases[] = {
      {"a zip", with(Staged(good), [](auto& p) { p.kind = "zip"; }), "the app cannot install a zip package", {}},
      {"a disk image", with(Staged(good), [](auto& p) { p.kind = "dmg"; }), "the app cannot install a dmg package", {}},
      {"a package longer than it was signed", longer_pending,
       signature_refusal + "the package is not the size its manifest gives", {}},
      {"a package changed after it was signed", flipped_pending,
       signature_refusal + "the package does not match the SHA-256 of its manifest", {}},
      {"a manifest signed by another key", Staged(good, other_key),
       signature_refusal + "the manifest signature does not match the Orvex release key", {}},
      {"a hand-off without a manifest", with(Staged(good), [](auto& p) { p.signedManifest = {}; }),
       signature_refusal + "the manifest signature is not a base64 Ed25519 signature", {}},
      {"another release of the manifest", with(Staged(good), [](auto& p) { p.version = "9.9.10"; }),
       signature_refusal + "the manifest has no release 9.9.10", {}},
      {"a package outside the updates folder", with(Staged(good), [&](auto& p) { p.package = outside; }),
       "the staged package " + outside + " is not the manifest's file in " + updates().string(), {}},
      {"a path climbing out of the updates folder",
       with(Staged(good), [&](auto& p) { p.package = (updates() / ".." / ".." / "outside.deb").string(); }),
       "the staged package ", {}},
      {"a link in the updates folder", with(Staged(good), [&](auto& p) { p.package = linked; p.file = "linked.deb"; }),
       "could not open the package: ", {}},
      {"a pipe in the updates folder", with(Staged(good), [&](auto& p) { p.package = pipe; p.file = "pipe.deb"; }),
       "the staged package " + pipe + " is not a plain file", {}},
      {"the updates folder is not known", Staged(good), "the staged package ",
       [](StagedUpdate::Setup& setup) { setup.updates.clear(); }},
      {"not a package", Staged(junk), "could not open the package: dpkg-deb", {}},
      {"no application in it", Staged(Build(no_application)), "the package has no opt/orvexcore", {}},
      {"no md5sums", Staged(Build(no_sums)), md5_refusal, {}},
      {"a file changed after its sum", Staged(Build(tampered)), md5_refusal, {}},
      {"a file without a sum", Staged(Build(unlisted)), md5_refusal, {}},
      {"another package", Staged(Build(other_package)), identity_refusal, {}},
      {"another maintainer", Staged(Build(other_maintainer)), identity_refusal, {}},
      {"a launcher without an identity", Staged(good), identity_refusal,
       [](StagedUpdate::Setup& setup) { setup.identity = {}; }},
      {"the private folder cannot be made", Staged(good), "could not create a private folder in ",
       [this](StagedUpdate::Setup& setup) { setup.temporaryFolder = scratch_.path() / "tmp" / "file"; }},
      {"the script cannot be started", Staged(good),
       "could not start the update script: " + scratch_.file("no-shell"),
       [this](StagedUpdate::Setup& setup) { setup.shell = scratch_.file("no-shell"); }},
  };
  WriteWholeFile((temporary() / "file").string(), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StagedUpdate::Setup setup = setup_;
    if (c.change) c.change(setup);
    const auto reason = StagedUpdate::prepareInstall(c.pending, setup);
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->substr(0, c.reason.size()), c.reason) << *reason;
    EXPECT_EQ(LeftInTemporary(), std::vector<std::string>{"file"}) << "the private folder is removed";
    EXPECT_EQ(ReadWholeFile((application_ / "share/version").string()), "old\n");
  }
}

TEST_F(StagedUpdateTest, NoPermissionToReplaceTheApplicationIsRefusedBeforeAnyScript) {
  const fs::path locked = scratch_.path() / "locked";
  fs::create_directories(locked);
  if (::mount("tmpfs", locked.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  MakeApplication(locked / "orvexcore", "old");
  ::mount(nullptr, locked.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
  setup_.application = locked / "orvexcore";
  const auto reason = StagedUpdate::prepareInstall(Staged(Build({})), setup_);
  ::umount2(locked.c_str(), MNT_DETACH);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, "there is no permission to replace " + (locked / "orvexcore").string());
  EXPECT_TRUE(LeftInTemporary().empty());
}

TEST_F(StagedUpdateTest, TheScriptWaitsForTheLauncherThenReplacesTheFolderOrRestoresIt) {
  const std::string failing_copy = scratch_.file("failing-cp");
  WriteWholeFile(failing_copy, "#!/bin/sh\nmkdir -p \"$3\" && echo partial > \"$3/junk\"\nexit 1\n");
  ::chmod(failing_copy.c_str(), 0755);
  // Fails leaving a read-only file system inside what it copied, which rm -rf
  // cannot empty.
  const std::string stuck_copy = scratch_.file("stuck-cp");
  WriteWholeFile(stuck_copy,
                 "#!/bin/sh\nmkdir -p \"$3/stuck\" && mount -t tmpfs tmpfs \"$3/stuck\" && echo held > \"$3/stuck/held\" "
                 "&& mount -o remount,ro \"$3/stuck\"\nexit 1\n");
  ::chmod(stuck_copy.c_str(), 0755);
  struct Case {
    const char* what;
    std::string copy;
    const char* started;  // the launcher that ran afterwards
    const char* version;  // the application folder's content afterwards
    std::string noted;    // what the script adds to the installer log
    bool stuck = false;   // a left-over older copy that cannot be removed
    bool stuck_in_copy = false;  // what the failed copy left cannot be removed
  };
  const Case cases[] = {
      {"the copy succeeds", "/bin/cp", "new\n", "new\n", ""},
      {"the copy fails", failing_copy, "old\n", "old\n",
       "=== The new application could not be copied to " + application_.string() +
           "; the old one was put back ===\n"},
      {"a left-over older copy that cannot be removed", failing_copy, "old\n", "old\n",
       "=== " + application_.string() + " could not be moved aside, so it was left as it was ===\n", true},
      {"the copy fails leaving what cannot be removed", stuck_copy, "old\n", "",
       "=== The new application could not be copied to " + application_.string() +
           ", and what the copy left there could not be removed: the old one is in " + application_.string() +
           ".old and was started from there ===\n",
       false, true},
  };
  const fs::path install_log = updates() / "install.log";
  const fs::path left_over = application_.string() + ".old";
  const fs::path stuck = left_over / "stuck";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(application_);
    MakeApplication(application_, "old");
    if (c.stuck) {
      // A read-only file system inside it: rm -rf cannot empty it.
      fs::create_directories(stuck);
      if (::mount("tmpfs", stuck.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
      WriteWholeFile((stuck / "held").string(), "held\n");
      ASSERT_EQ(::mount(nullptr, stuck.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
    const struct Unmount {
      bool stuck;
      fs::path at, left_over;
      ~Unmount() {
        if (!stuck) return;
        ::umount2(at.c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(left_over, ignored);
      }
    } unmount{c.stuck, stuck, left_over}, unmount_copy{c.stuck_in_copy, application_ / "stuck", left_over};
    fs::remove(marker());
    WriteWholeFile(install_log.string(), "=== Installing ===\n");
    // The launcher's part is played by a process the test ends.
    orvex::testing::ChildProcess launcher("/bin/sleep", {"30"});
    setup_.launcherPid = launcher.pid();
    setup_.copy = c.copy;
    ASSERT_EQ(StagedUpdate::prepareInstall(Staged(Build({})), setup_), std::nullopt);
    // One private folder of this user, 0700, with the script, the copy of
    // the package and what was unpacked from the copy.
    const auto left = LeftInTemporary();
    ASSERT_EQ(left.size(), 1U);
    const fs::path folder = temporary() / left[0];
    EXPECT_EQ(folder.filename().string().rfind("OrvexCoreUpdate-", 0), 0U);
    struct stat made {};
    ASSERT_EQ(::lstat(folder.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0700U);
    EXPECT_EQ(made.st_uid, ::geteuid());
    const fs::path script = folder / "update.sh";
    EXPECT_TRUE(fs::is_regular_file(folder / "package.deb"));
    EXPECT_TRUE(fs::is_directory(folder / "root" / "opt" / "orvexcore"));
    EXPECT_NE(ReadWholeFile(script.string()).find("DEST='" + scratch_.path().string() + "/It'\\''s a folder/orvexcore'\n"),
              std::string::npos);

    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(marker())) << "nothing happens while the launcher runs";
    EXPECT_EQ(ReadWholeFile((application_ / "share/version").string()), "old\n");
    launcher.Signal(SIGTERM);
    launcher.Wait(5s);

    // The launcher's shell makes the marker before it writes its line.
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(marker()).ends_with('\n') && !fs::exists(script); })) << c.what;
    EXPECT_EQ(ReadWholeFile(marker()), c.started);
    EXPECT_EQ(ReadWholeFile((application_ / "share/version").string()), c.version);
    EXPECT_FALSE(fs::exists(application_ / "junk"));
    EXPECT_EQ(fs::exists(left_over), c.stuck || c.stuck_in_copy);
    if (c.stuck_in_copy) {
      EXPECT_EQ(ReadWholeFile((left_over / "share/version").string()), "old\n");
    }
    EXPECT_FALSE(fs::exists(folder)) << "the script removes the private folder";
    EXPECT_EQ(ReadWholeFile(install_log.string()), "=== Installing ===\n" + c.noted);
  }
}

// What orvex-core-update.service runs as root: the hand-off in the data
// folder, the package checked as for the launcher, then apt-get (a stand-in
// here) given the private copy, and the service restarted whatever the
// outcome; a package changed after it was signed never reaches apt-get.
TEST_F(StagedUpdateTest, TheServiceInstallGivesTheCheckedCopyToAptGetAndRestartsTheServiceWhateverTheOutcome) {
  const fs::path data = updates().parent_path();
  // The private copy is there while apt-get runs.
  setup_.aptGet = Recorder(scratch_, "apt-get", "for last in \"$@\"; do :; done\ntest -f \"$last\"\n");
  setup_.systemctl = Recorder(scratch_, "systemctl");

  const std::string changed = Build({});
  HandOff(Staged(changed));
  WriteWholeFile(changed, ReadWholeFile(changed) + "x");
  const auto refused = StagedUpdate::installForService(data, setup_);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->rfind("the package failed the check of its signed release manifest: ", 0), 0U) << *refused;
  EXPECT_FALSE(fs::exists(setup_.aptGet + ".args"));
  // The service, waiting with the update shown as being installed, comes
  // back all the same and reports that the update did not complete.
  EXPECT_EQ(ReadWholeFile(setup_.systemctl + ".args"), "restart\norvex-core.service\n");
  fs::remove(setup_.systemctl + ".args");
  fs::remove((updates() / "pending.json"));
  EXPECT_TRUE(StagedUpdate::installForService(data, setup_).has_value());
  EXPECT_EQ(ReadWholeFile(setup_.systemctl + ".args"), "restart\norvex-core.service\n")
      << "a hand-off that cannot be read";
  fs::remove(setup_.systemctl + ".args");

  HandOff(Staged(Build({})));
  EXPECT_EQ(StagedUpdate::installForService(data, setup_), std::nullopt);
  const std::string given = ReadWholeFile(setup_.aptGet + ".args");
  EXPECT_EQ(given.rfind("install\n-y\n" + temporary().string() + "/OrvexCoreUpdate-", 0), 0U)
      << given;
  EXPECT_TRUE(given.ends_with("/package.deb\n")) << given;
  EXPECT_EQ(ReadWholeFile(setup_.systemctl + ".args"), "restart\norvex-core.service\n");
  EXPECT_TRUE(LeftInTemporary().empty()) << "the private folder is removed";
}

// A package manager that hangs (on the package lock, a download, a maintainer
// script) is ended at the installer's limit, on a clock the test moves once it
// hangs, the rest of its process group with it, one that ignores SIGTERM by
// SIGKILL after the grace; the service is restarted and the reason is given.
TEST_F(StagedUpdateTest, AHungPackageManagerIsEndedAtTheLimitAndTheServiceComesBack) {
  struct Case {
    const char* what;
    const char* hang;  // the stand-in's body once it has noted its start
  };
  const Case cases[] = {
      {"ends on SIGTERM", "sleep 20 &\necho $! >> \"$0.pids\"\nwait\n"},
      {"ignores SIGTERM", "trap '' TERM\nsleep 20 &\necho $! >> \"$0.pids\"\nwait\n"},
  };
  const fs::path data = updates().parent_path();
  const std::string systemctl = Recorder(scratch_, "systemctl");
  setup_.systemctl = systemctl;
  // Gone, or ended and waiting only for init to reap it.
  const auto ended = [](const std::string& pid) {
    const std::string stat = ReadWholeFile("/proc/" + pid + "/stat");
    const auto state = stat.rfind(") ");
    return stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z');
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string apt = scratch_.file(std::string("apt-get-") + (c.what[0] == 'e' ? "term" : "kill"));
    WriteWholeFile(apt, std::string("#!/bin/sh\necho $$ >> \"$0.pids\"\n") + c.hang);
    ::chmod(apt.c_str(), 0755);
    setup_.aptGet = apt;
    HandOff(Staged(Build({})));
    // Still while the stand-in has not noted both its processes; then each
    // reading is sixteen minutes on.
    const auto start = RunLimit::Clock::time_point{};
    int readings = 0;
    setup_.installLimit.now = [&] {
      const std::string pids = ReadWholeFile(apt + ".pids");
      if (std::count(pids.begin(), pids.end(), '\n') < 2) return start;
      return start + ++readings * std::chrono::minutes(16);
    };
    fs::remove(systemctl + ".args");

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(StagedUpdate::installForService(data, setup_),
              "the package manager was still running after 15 minutes and was ended");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << "judged by the clock given, not by waiting";
    EXPECT_EQ(ReadWholeFile(systemctl + ".args"), "restart\norvex-core.service\n");
    std::istringstream pids(ReadWholeFile(apt + ".pids"));
    for (std::string pid; std::getline(pids, pid);)
      EXPECT_TRUE(WaitFor([&] { return ended(pid); })) << "process " << pid << " of the package manager's group";
    EXPECT_TRUE(LeftInTemporary().empty()) << "the private folder is removed";
  }
}

// The service's install with the real apt-get and dpkg on a throw-away root
// (never this host's packages): a version older than the installed one is
// refused, with the reason, unless its upload allowed the downgrade, when it
// is rolled back to; the same version again and a newer one go in as ever.
TEST_F(StagedUpdateTest, AnOlderPackageIsInstalledOnlyAsTheRollbackItsUploadAllowed) {
  if (RunShellCommand("test -x /usr/bin/apt-get && test -x /usr/bin/dpkg-query").code != 0)
    GTEST_SKIP() << "apt-get is missing";
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg installs into another root only as root";
  const fs::path root = scratch_.path() / "system";
  for (const char* folder : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log/apt",
                             "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "etc/apt/apt.conf.d",
                             "etc/apt/preferences.d", "etc/apt/sources.list.d"})
    fs::create_directories(root / folder);
  for (const char* file : {"var/lib/dpkg/status", "var/lib/dpkg/available", "etc/apt/sources.list"})
    WriteWholeFile((root / file).string(), "");
  const std::string at = ShellQuoted(root.string());
  const std::string admin = ShellQuoted((root / "var/lib/dpkg").string());
  setup_.aptGet = Recorder(scratch_, "apt-get",
                           "exec /usr/bin/apt-get -o Dir=" + at + " -o Dir::State::status=" + admin +
                               "/status -o Dir::Log=" + at + "/var/log/apt -o Debug::NoLocking=1 "
                               "-o APT::Sandbox::User=root -o DPkg::Options::=--root=" + at +
                               " -o DPkg::Options::=--force-script-chrootless -o DPkg::Options::=--log=/dev/null "
                               "\"$@\"\n");
  setup_.dpkgQuery = Recorder(scratch_, "dpkg-query", "exec /usr/bin/dpkg-query --admindir=" + admin + " \"$@\"\n");
  setup_.systemctl = Recorder(scratch_, "systemctl");
  const auto installed = [&] {
    return RunShellCommand("/usr/bin/dpkg-query --admindir=" + admin + " -W -f='${Version}' " + kPackage).out;
  };

  struct Case {
    const char* what;
    const char* version;
    bool allow_downgrade;
    std::optional<std::string> refused;
    const char* installed;
  };
  const Case cases[] = {
      {"the first install", "2.0", false, std::nullopt, "2.0"},
      {"an older version", "1.0", false,
       "OrvexCore 1.0 is older than the installed 2.0; an older version is installed only when its upload allows "
       "the downgrade",
       "2.0"},
      {"the same version again", "2.0", false, std::nullopt, "2.0"},
      {"a newer version", "2.1", false, std::nullopt, "2.1"},
      {"the rollback the upload allowed", "1.0", true, std::nullopt, "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackageShape shape;
    shape.version = c.version;
    StagedUpdate::Pending pending = Staged(Build(shape), release_, c.version);
    pending.allowDowngrade = c.allow_downgrade;
    HandOff(pending);
    fs::remove(setup_.aptGet + ".args");
    fs::remove(setup_.systemctl + ".args");
    EXPECT_EQ(StagedUpdate::installForService(updates().parent_path(), setup_), c.refused);
    EXPECT_EQ(installed(), c.installed);
    EXPECT_EQ(ReadWholeFile(setup_.systemctl + ".args"), "restart\norvex-core.service\n");
    // apt-get is told a downgrade is wanted only when the upload allowed it.
    const std::string given = ReadWholeFile(setup_.aptGet + ".args");
    EXPECT_EQ(given.find("--allow-downgrades") != std::string::npos, c.allow_downgrade) << given;
    EXPECT_EQ(given.empty(), c.refused.has_value()) << "a refused package never reaches apt-get";
  }
  EXPECT_EQ(ReadWholeFile((root / "opt/orvexcore/share/version").string()), "new\n");
  EXPECT_TRUE(LeftInTemporary().empty()) << "the private folder is removed";
}

// The update unit's stop: the service is restarted unless the installer ended
// by itself, which restarted it already.
TEST(StagedUpdateStopTest, TheServiceIsRestartedWhenTheInstallerDidNotEndByItself) {
  struct Case {
    const char* exit_code;
    const char* exit_status;
    bool restarted;
  };
  const Case cases[] = {
      {"exited", "0", false},  {"exited", "1", false},   {"killed", "TERM", true}, {"killed", "KILL", true},
      {"dumped", "ABRT", true}, {"exited", "203", true}, {"", "", true},
  };
  TempFolder scratch;
  const std::string systemctl = Recorder(scratch, "systemctl");
  StagedUpdate::Setup setup;
  setup.systemctl = systemctl;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exit_code) + "/" + c.exit_status);
    fs::remove(systemctl + ".args");
    EXPECT_EQ(StagedUpdate::restartAfterUnfinishedInstall(c.exit_code, c.exit_status, setup), c.restarted);
    EXPECT_EQ(ReadWholeFile(systemctl + ".args"), c.restarted ? "--no-block\nrestart\norvex-core.service\n" : "");
  }
}

TEST(StagedUpdateScriptTest, PathsReachTheShellUnchanged) {
  for (const std::string path : {"/plain/path", "/with blanks/and 'quotes'", "/a'b\"c$d`e\\f", "/trailing'"}) {
    SCOPED_TRACE(path);
    const auto echoed = RunShellCommand("X=" + StagedUpdate::shellQuoted(path) + "; printf %s \"$X\"");
    EXPECT_EQ(echoed.out, path);
  }
}

}  // namespace
}  // namespace orvex::launcher
