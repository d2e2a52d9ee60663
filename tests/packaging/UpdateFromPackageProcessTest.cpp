// An update installed end to end from the package that scripts/package built
// (the packaging.build fixture): the package is installed into a throw-away
// root (dpkg --root), and the engine installed there runs as its service
// runs it (INVOCATION_ID set) on a data folder of its own. An administration
// client (python3-grpcio) uploads the same package with a manifest signed by
// the build's release key and applies it. The engine runs in a mount
// namespace of its own with a view of this host's folders without
// /.dockerenv (else it takes itself for a container) and with a stand-in for
// /usr/bin/systemctl that records its arguments: the engine asks it to start
// orvex-core-update.service. The test then runs what that unit runs, the
// installed launcher's --install-service-update on the data folder, with dpkg
// (through an apt-get stand-in) pointed at the throw-away root and a systemctl
// that records its arguments,
// never on this host itself, and starts the engine again as the service
// restart would. A package swapped in the updates folder after the engine
// took it is refused there, and nothing is installed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "packaging/BuiltPackage.h"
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
using orvex::testing::WriteWholeFile;

constexpr const char* kApplication = "/opt/orvexcore/OrvexCoreEngine";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteProgram(const fs::path& path, const std::string& text) {
  WriteWholeFile(path.string(), text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The folders of a root that sees this host's files but not /.dockerenv: the
// host's top-level folders are bound into it inside the engine's mount
// namespace only (private propagation, so nothing reaches this host). It
// lies outside every folder a test removes recursively, and its own folders
// are empty mount points removed one by one with rmdir, so a mount that
// outlived the namespace would only make the removal refuse.
class HostView {
 public:
  HostView() {
    std::string pattern = (fs::temp_directory_path() / "orvex-view-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    at_ = pattern;
    for (const auto& entry : fs::directory_iterator("/")) {
      const std::string name = entry.path().filename().string();
      if (name == ".dockerenv" || name == "lost+found") continue;
      if (entry.is_symlink()) {
        fs::create_symlink(fs::read_symlink(entry.path()), at_ / name);
        links_.push_back(at_ / name);
      } else if (entry.is_directory()) {
        fs::create_directory(at_ / name);
        folders_.push_back(name);
      }
    }
  }
  ~HostView() {
    std::error_code ignored;
    for (const auto& link : links_) fs::remove(link, ignored);
    for (const auto& folder : folders_) ::rmdir((at_ / folder).c_str());
    ::rmdir(at_.c_str());
  }
  // A shell script that binds the host's folders and the stand-in into the
  // view, then runs its arguments chrooted there: $1 the stand-in, $2 the
  // program the test harness passes (replaced by the installed engine).
  std::string EnterScript(const fs::path& engine) const {
    std::string script = "set -e; view=" + ShellQuoted(at_.string()) + "; for d in";
    for (const auto& folder : folders_) script += " " + ShellQuoted(folder);
    script += "; do mount --rbind \"/$d\" \"$view/$d\"; done; mount --bind \"$1\" \"$view/usr/bin/systemctl\";"
              " shift 2; exec chroot \"$view\" /usr/bin/env INVOCATION_ID=orvex-package-test " +
              ShellQuoted(engine.string()) + " \"$@\"";
    return script;
  }

 private:
  fs::path at_;
  std::vector<std::string> folders_;
  std::vector<fs::path> links_;
};

class UpdateFromPackageProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (orvex::testing::ReleaseSigningKey().empty())
      GTEST_SKIP() << "the build has a real release key, so nothing can be signed here";
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace and dpkg --root need root";
    if (RunShellCommand("/usr/bin/unshare --mount --propagation private /bin/true").code != 0)
      GTEST_SKIP() << "no mount namespace can be made here";
    const auto built = orvex::testing::BuiltPackage::Find();
    version_ = built.version;
    arch_ = built.arch;
    package_ = built.path;
    ASSERT_TRUE(fs::exists(package_)) << package_ << " is missing: the packaging.build fixture makes it";
    root_ = scratch_.path() / "root";
    for (const char* folder : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "etc"})
      fs::create_directories(root_ / folder);
    WriteWholeFile((root_ / "var/lib/dpkg/status").string(), "");
    WriteWholeFile((root_ / "var/lib/dpkg/available").string(), "");
    const auto installed = RunShellCommand(Dpkg() + " -i " + ShellQuoted(package_.string()));
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  }

  // dpkg on the throw-away root; its maintainer scripts honour DPKG_ROOT.
  std::string Dpkg() const {
    return "/usr/bin/dpkg --root=" + ShellQuoted(root_.string()) +
           " --force-script-chrootless --force-depends --log=/dev/null";
  }

  // The last line the client printed, as JSON.
  static nlohmann::json Client(const std::vector<std::string>& args) {
    const auto result = PythonClient::Run("engine/update_client.py", args, std::chrono::seconds(180));
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return nlohmann::json::parse(out.substr(out.rfind('\n') + 1), nullptr, false);
  }

  TempFolder scratch_;
  std::string version_;
  std::string arch_;
  fs::path package_;
  fs::path root_;
};

TEST_F(UpdateFromPackageProcessTest, TheBuiltPackageIsStagedInstalledByTheUpdateUnitAndReportedAfterTheRestart) {
  const std::string built_sha = orvex::testing::Sha256Of(package_.string());
  const std::string file = package_.filename().string();

  // The release as it ships: the package and its manifest, signed.
  const std::string manifest =
      orvex::testing::ManifestOf(version_, file, built_sha, fs::file_size(package_), "deb", arch_).dump(2);
  const std::string manifest_file = scratch_.file("manifest.json");
  const std::string signature_file = scratch_.file("manifest.sig");
  WriteWholeFile(manifest_file, manifest);
  WriteWholeFile(signature_file, orvex::testing::UpdateSigner(orvex::testing::ReleaseSigningKey()).Sign(manifest));

  const fs::path tools = scratch_.path() / "tools";
  fs::create_directories(tools);
  const fs::path unit_args = scratch_.path() / "systemctl-unit.args";
  WriteProgram(tools / "systemctl",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + ShellQuoted(unit_args.string()) +
                   "\nexit 0\n");

  const HostView view;
  const fs::path engine_program = root_ / fs::path(kApplication).relative_path();
  ASSERT_TRUE(fs::exists(engine_program));
  const std::vector<std::string> launcher{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                          view.EnterScript(engine_program), "sh", (tools / "systemctl").string()};
  RunningEngine engine("", "", launcher);
  const std::string socket = engine.data().file("grpc.sock");
  const fs::path updates = engine.data().path() / "updates";

  const nlohmann::json reply =
      Client({"upload", socket, package_.string(), manifest_file, signature_file, version_, "1"});
  ASSERT_TRUE(reply.is_object()) << engine.Log();
  EXPECT_EQ(reply["capability"]["run_mode"], "UPDATE_RUN_MODE_SERVICE");
  EXPECT_EQ(reply["capability"]["package_kind"], "deb");
  EXPECT_EQ(reply["capability"]["can_self_update"], true) << reply["capability"]["reason"];
  EXPECT_EQ(reply["staged"]["state"], "UPDATE_STATE_STAGED");
  ASSERT_EQ(reply["apply"]["ok"], true) << reply["apply"]["error"] << engine.Log();

  // Staged byte for byte, and the update unit, no other, asked to start.
  const fs::path staged = updates / file;
  EXPECT_EQ(orvex::testing::Sha256Of(staged.string()), built_sha);
  EXPECT_EQ(Lines(ReadWholeFile(unit_args.string())),
            (std::vector<std::string>{"start", "--no-block", "orvex-core-update.service"}));
  EXPECT_FALSE(fs::exists(updates / "apply.sh"));

  // What the unit runs, as root on the throw-away root: the stand-ins come
  // first on its PATH, an apt-get that records the package it was given and
  // installs it there with dpkg, and a systemctl that records its arguments.
  const fs::path bin = scratch_.path() / "apply-bin";
  fs::create_directories(bin);
  const fs::path dpkg_args = scratch_.path() / "apt-get.args";
  const fs::path systemctl_args = scratch_.path() / "systemctl.args";
  WriteProgram(bin / "apt-get", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + ShellQuoted(dpkg_args.string()) +
                                    "\nfor last in \"$@\"; do :; done\nexec " + Dpkg() + " -i \"$last\"\n");
  WriteProgram(bin / "systemctl",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + ShellQuoted(systemctl_args.string()) + "\n");
  const std::string unit_command = "env -i PATH=" + ShellQuoted(bin.string()) + ":/usr/sbin:/usr/bin:/sbin:/bin " +
                                   ShellQuoted((root_ / "opt/orvexcore/OrvexCoreLauncher").string()) +
                                   " --install-service-update " + ShellQuoted(engine.data().path().string());

  // Swapped after the engine took it: refused and nothing installed; the
  // service, which shows the update as being installed until it starts
  // again, is restarted all the same.
  const std::string signed_bytes = ReadWholeFile(staged.string());
  WriteWholeFile(staged.string(), signed_bytes.substr(0, signed_bytes.size() / 2));
  const auto refused = RunShellCommand(unit_command, std::chrono::seconds(120));
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("The update was not installed: the package failed the check of its signed release "
                             "manifest: the package is not the size its manifest gives"),
            std::string::npos)
      << refused.out << refused.err;
  EXPECT_FALSE(fs::exists(dpkg_args));
  EXPECT_EQ(Lines(ReadWholeFile(systemctl_args.string())),
            (std::vector<std::string>{"restart", "orvex-core.service"}));
  fs::remove(systemctl_args);
  WriteWholeFile(staged.string(), signed_bytes);

  const auto applied = RunShellCommand(unit_command, std::chrono::seconds(120));
  EXPECT_EQ(applied.code, 0) << applied.out << applied.err;
  const std::vector<std::string> apt_given = Lines(ReadWholeFile(dpkg_args.string()));
  ASSERT_EQ(apt_given.size(), 4U) << ReadWholeFile(dpkg_args.string());
  EXPECT_EQ(std::vector<std::string>(apt_given.begin(), apt_given.begin() + 3),
            (std::vector<std::string>{"install", "-y", "--allow-downgrades"}));
  EXPECT_EQ(apt_given[3].rfind("/tmp/OrvexCoreUpdate-", 0), 0U) << "its own checked copy: " << apt_given[3];
  EXPECT_FALSE(fs::exists(apt_given[3])) << "the private folder is removed";
  EXPECT_NE(applied.out.find("install exit status 0"), std::string::npos) << applied.out;
  EXPECT_EQ(Lines(ReadWholeFile(systemctl_args.string())),
            (std::vector<std::string>{"restart", "orvex-core.service"}));
  const auto listed = RunShellCommand("dpkg-query --admindir=" + ShellQuoted((root_ / "var/lib/dpkg").string()) +
                                      " -W -f='${Status} ${Version}' orvex-core");
  EXPECT_EQ(listed.out, "install ok installed " + version_);

  // The restart: the engine installed from the package reports the update.
  engine.Restart();
  const nlohmann::json after = Client({"status", socket});
  EXPECT_EQ(after["last_result_ok"], true) << engine.Log();
  EXPECT_EQ(after["last_result_version"], version_);
  EXPECT_EQ(after["last_result_message"], "Updated to " + version_);
  EXPECT_FALSE(fs::exists(staged)) << "the installed package is cleared away";
  EXPECT_FALSE(fs::exists(updates / "pending_install.json"));
}

}  // namespace
