// The launcher's staged update with the package that scripts/package built
// (the packaging.build fixture), staged in an updates folder with its
// manifest signed by the build's release key: the launcher, with the package
// name and maintainer this build gave it, accepts the package, and its script puts
// the package's application folder in place of an old one once the launcher
// has quit, then starts the new launcher (here a stand-in for setsid that
// notes what it was asked to start).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "StagedUpdate.h"
#include "packaging/BuiltPackage.h"
#include "support/ChildProcess.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/UpdateSigning.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::launcher::StagedUpdate;
using orvex::testing::FirstLineOf;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using orvex::testing::WriteWholeFile;

TEST(LauncherUpdateFromPackageTest, TheLauncherInstallsTheBuiltPackagesApplicationFolder) {
  const auto built = orvex::testing::BuiltPackage::Find();
  const std::string& version = built.version;
  const fs::path& package = built.path;
  ASSERT_TRUE(fs::exists(package)) << package << " is missing: the packaging.build fixture makes it";
  if (orvex::testing::ReleaseSigningKey().empty()) GTEST_SKIP() << "the build has a real release key";

  orvex::testing::TempFolder scratch;
  const fs::path updates = scratch.path() / "updates";
  fs::create_directories(updates);
  const fs::path staged = updates / package.filename();
  fs::copy_file(package, staged);
  const std::string manifest =
      orvex::testing::ManifestOf(version, staged.filename().string(), orvex::testing::Sha256Of(staged.string()),
                                 fs::file_size(staged), "deb", built.arch)
          .dump();
  const StagedUpdate::Pending pending{
      staged.string(), "deb", version, staged.filename().string(),
      {manifest, orvex::testing::UpdateSigner(orvex::testing::ReleaseSigningKey()).Sign(manifest)}};
  const fs::path application = scratch.path() / "opt" / "orvexcore";
  fs::create_directories(application);
  WriteWholeFile((application / StagedUpdate::kLauncherProgram).string(), "#!/bin/sh\n");
  WriteWholeFile((application / "old-only").string(), "old\n");
  const fs::path started = scratch.path() / "started";
  const std::string setsid = scratch.file("setsid");
  WriteWholeFile(setsid, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + ShellQuoted(started.string()) + "\n");
  fs::permissions(setsid, fs::perms::owner_all);

  StagedUpdate::Setup setup;  // this build's package name and maintainer
  setup.temporaryFolder = scratch.path() / "tmp";
  setup.updates = updates;
  fs::create_directories(setup.temporaryFolder);
  setup.application = application;
  setup.setsid = setsid;
  // The launcher's part is played by a process the test ends.
  orvex::testing::ChildProcess launcher("/bin/sleep", {"30"});
  setup.launcherPid = launcher.pid();
  ASSERT_EQ(StagedUpdate::prepareInstall(pending, setup), std::nullopt);
  launcher.Signal(SIGTERM);
  launcher.Wait(5s);

  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(started) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(started));
  EXPECT_EQ(FirstLineOf(ReadWholeFile(started.string())), (application / StagedUpdate::kLauncherProgram).string());
  EXPECT_FALSE(fs::exists(application / "old-only"));
  // The folder now holds the package's programs, as its md5sums lists them.
  const auto sums = RunShellCommand("dpkg-deb --info " + ShellQuoted(staged.string()) +
                                    " md5sums | grep ' opt/orvexcore/' | sed 's| opt/orvexcore/| |' | (cd " +
                                    ShellQuoted(application.string()) + " && md5sum --check --strict)");
  EXPECT_EQ(sums.code, 0) << sums.out << sums.err;
  EXPECT_NE(sums.out.find("OrvexCoreEngine: OK"), std::string::npos) << sums.out;
  const auto reported = RunShellCommand(ShellQuoted((application / "OrvexCoreEngine").string()) + " --version");
  EXPECT_EQ(reported.out, "OrvexCore " + version + "\n");
}

}  // namespace
