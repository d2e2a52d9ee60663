// The staged update installer with packages built here by dpkg-deb (their
// "md5sums" by md5sum): the record read from "pending.json", every refusal
// (with the unpacked package removed again), and the update script run for
// real: it waits for the launcher to end, replaces the application folder
// (a path with a quote and blanks) and starts the new launcher, or restores
// the old folder and starts that when the copy fails.

#include "StagedUpdate.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "launcher/LauncherTestSupport.h"
#include "support/ChildProcess.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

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
  bool application = true;     // holds opt/orvexcore with its launcher
  bool md5sums = true;
  bool tampered = false;       // a file changed after its sum was taken
  bool unlisted = false;       // a file of the application without a sum
};

using testing::WaitFor;

class StagedUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunShellCommand("command -v dpkg-deb && command -v md5sum").code != 0) GTEST_SKIP() << "dpkg-deb is missing";
    fs::create_directories(temporary());
    application_ = scratch_.path() / "It's a folder" / "orvexcore";
    MakeApplication(application_, "old");
    setup_.temporaryFolder = temporary();
    setup_.application = application_;
    setup_.identity = {kPackage, kMaintainer};
  }

  fs::path temporary() const { return scratch_.path() / "tmp"; }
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
                                                               "\nVersion: 9.9.9\nArchitecture: all\nMaintainer: " +
                                                               shape.maintainer + "\nDescription: test package\n");
    if (shape.md5sums) {
      const auto sums = RunShellCommand("cd " + ShellQuoted(root.string()) +
                                        " && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^./||' | sort | "
                                        "xargs -r md5sum > DEBIAN/md5sums");
      EXPECT_EQ(sums.code, 0) << sums.err;
    }
    if (shape.tampered) WriteWholeFile((root / "opt/orvexcore/share/version").string(), "changed\n");
    if (shape.unlisted) WriteWholeFile((root / "opt/orvexcore/share/extra").string(), "extra\n");
    const std::string package = scratch_.file("package-" + std::to_string(built_++) + ".deb");
    const auto made = RunShellCommand("dpkg-deb -Znone --root-owner-group --build " + ShellQuoted(root.string()) + " " +
                                      ShellQuoted(package));
    EXPECT_EQ(made.code, 0) << made.err;
    return package;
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
};

TEST(StagedUpdateRecordTest, PendingJsonNeedsThePackageKindAndVersionAsTexts) {
  struct Case {
    const char* text;
    bool decodes;
  };
  const Case cases[] = {
      {R"({"kind":"deb","log":"/l","package":"/p.deb","version":"1.0"})", true},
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
    }
  }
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

  struct Case {
    const char* what;
    StagedUpdate::Pending pending;
    std::string reason;  // a prefix of the reason
    std::function<void(StagedUpdate::Setup&)> change;
  };
  const Case cases[] = {
      {"a zip", {good, "zip", "9.9.9"}, "the app cannot install a zip package", {}},
      {"a disk image", {good, "dmg", "9.9.9"}, "the app cannot install a dmg package", {}},
      {"not a package", {scratch_.file("not-a-package.deb"), "deb", "9.9.9"}, "could not open the package: dpkg-deb", {}},
      {"a missing package", {scratch_.file("missing.deb"), "deb", "9.9.9"}, "could not open the package: ", {}},
      {"no application in it", {Build(no_application), "deb", "9.9.9"}, "the package has no opt/orvexcore", {}},
      {"no md5sums", {Build(no_sums), "deb", "9.9.9"}, md5_refusal, {}},
      {"a file changed after its sum", {Build(tampered), "deb", "9.9.9"}, md5_refusal, {}},
      {"a file without a sum", {Build(unlisted), "deb", "9.9.9"}, md5_refusal, {}},
      {"another package", {Build(other_package), "deb", "9.9.9"}, identity_refusal, {}},
      {"another maintainer", {Build(other_maintainer), "deb", "9.9.9"}, identity_refusal, {}},
      {"a launcher without an identity", {good, "deb", "9.9.9"}, identity_refusal,
       [](StagedUpdate::Setup& setup) { setup.identity = {}; }},
      {"the mount point cannot be made", {good, "deb", "9.9.9"}, "could not create a mount point: ",
       [this](StagedUpdate::Setup& setup) { setup.temporaryFolder = scratch_.path() / "tmp" / "file"; }},
      {"the script cannot be started", {good, "deb", "9.9.9"},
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
    const auto left = LeftInTemporary();
    const bool only_script = left.size() == 2 && (left[0].ends_with(".sh") || left[1].ends_with(".sh"));
    EXPECT_TRUE(left == std::vector<std::string>{"file"} || only_script) << left.size() << " left";
    if (only_script)
      for (const auto& name : left)
        if (name.ends_with(".sh")) fs::remove(temporary() / name);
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
  const auto reason = StagedUpdate::prepareInstall({Build({}), "deb", "9.9.9"}, setup_);
  ::umount2(locked.c_str(), MNT_DETACH);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, "there is no permission to replace " + (locked / "orvexcore").string());
  EXPECT_TRUE(LeftInTemporary().empty());
}

TEST_F(StagedUpdateTest, TheScriptWaitsForTheLauncherThenReplacesTheFolderOrRestoresIt) {
  const std::string failing_copy = scratch_.file("failing-cp");
  WriteWholeFile(failing_copy, "#!/bin/sh\nmkdir -p \"$3\" && echo partial > \"$3/junk\"\nexit 1\n");
  ::chmod(failing_copy.c_str(), 0755);
  struct Case {
    const char* what;
    std::string copy;
    const char* started;  // the launcher that ran afterwards
    const char* version;  // the application folder's content afterwards
  };
  const Case cases[] = {
      {"the copy succeeds", "/bin/cp", "new\n", "new\n"},
      {"the copy fails", failing_copy, "old\n", "old\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(application_);
    MakeApplication(application_, "old");
    fs::remove(marker());
    // The launcher's part is played by a process the test ends.
    orvex::testing::ChildProcess launcher("/bin/sleep", {"30"});
    setup_.launcherPid = launcher.pid();
    setup_.copy = c.copy;
    ASSERT_EQ(StagedUpdate::prepareInstall({Build({}), "deb", "9.9.9"}, setup_), std::nullopt);
    auto left = LeftInTemporary();
    ASSERT_EQ(left.size(), 2U);
    std::sort(left.begin(), left.end(), [](const std::string& a, const std::string&) { return a.ends_with(".sh"); });
    const fs::path script = temporary() / left[0];
    const fs::path unpacked = temporary() / left[1];
    EXPECT_TRUE(script.string().ends_with(".sh"));
    EXPECT_EQ(script.filename().string().rfind("OrvexCoreUpdate-", 0), 0U);
    EXPECT_EQ(unpacked.filename().string().size(), std::string("OrvexCoreUpdate-").size() + 36);
    EXPECT_NE(ReadWholeFile(script.string()).find("DEST='" + scratch_.path().string() + "/It'\\''s a folder/orvexcore'\n"),
              std::string::npos);

    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(marker())) << "nothing happens while the launcher runs";
    EXPECT_EQ(ReadWholeFile((application_ / "share/version").string()), "old\n");
    launcher.Signal(SIGTERM);
    launcher.Wait(5s);

    ASSERT_TRUE(WaitFor([&] { return fs::exists(marker()) && !fs::exists(script); })) << c.what;
    EXPECT_EQ(ReadWholeFile(marker()), c.started);
    EXPECT_EQ(ReadWholeFile((application_ / "share/version").string()), c.version);
    EXPECT_FALSE(fs::exists(application_ / "junk"));
    EXPECT_FALSE(fs::exists(application_.string() + ".old"));
    EXPECT_FALSE(fs::exists(unpacked));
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
