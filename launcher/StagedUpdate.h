#pragma once

// Installing an update that the engine staged: the engine has checked the
// package's signed manifest, written "updates/pending.json" and ended with
// exit code 76. The engine can write that file, so nothing in it is taken on
// trust: the package must be a plain file of the engine's updates folder
// under the manifest's own name; it is copied into a private folder (made by
// mkdtemp, 0700, owned by this user), and the copy is checked against the
// release signature of the manifest handed over with it, with the same code
// and key as the engine (orvex::update::CheckPackageFile). The copy (a .deb)
// is unpacked there, its application folder "opt/orvexcore" is checked
// against the package's "md5sums" and its "Package" and "Maintainer" against
// this launcher's own, and a shell script written in the private folder is
// started that waits for the launcher to quit, puts the new application
// folder in place of the running one (restoring the old one when the copy
// fails), starts the launcher found there and removes the private folder.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "update/UpdateManifest.h"

namespace orvex::launcher {

class StagedUpdate {
 public:
  // "updates/pending.json"; other keys (the engine's "log") are ignored.
  struct Pending {
    std::string package;
    std::string kind;
    std::string version;
    // The manifest's name of the package and the signed manifest; empty
    // when the engine gave none (the install is then refused).
    std::string file;
    orvex::update::SignedManifest signedManifest;
    // The upload asked for a version not newer than the running one (a
    // rollback): only then does the service's install put a package older
    // than the installed one in its place. Missing: false.
    bool allowDowngrade = false;
  };
  // Who makes the packages this launcher accepts.
  struct Identity {
    std::string package;
    std::string maintainer;
  };
  struct Setup {
    std::string dpkgDeb = "/usr/bin/dpkg-deb";
    std::string shell = "/bin/sh";
    std::string copy = "/bin/cp";
    std::string setsid = "/usr/bin/setsid";
    // For the service's install; empty: found on PATH.
    std::string aptGet;
    std::string dpkg;
    std::string dpkgQuery;
    std::string systemctl;
    // How long the package manager may take before it is ended, so that the
    // service is restarted well within the update unit's own time limit.
    RunLimit installLimit{.limit = kInstallLimit};
    std::filesystem::path temporaryFolder;  // holds the private folder; empty: the platform's
    std::filesystem::path updates;          // the engine's updates folder, the only source of a package
    std::filesystem::path application;      // the folder replaced; empty: the launcher's own
    Identity identity = ownIdentity();
    pid_t launcherPid = 0;  // 0: this process
  };

  // The only kind this launcher installs, and the application folder in it.
  static constexpr const char* kKind = "deb";
  static constexpr const char* kApplicationInPackage = "opt/orvexcore";
  static constexpr const char* kLauncherProgram = "OrvexCoreLauncher";
  static constexpr const char* kPackageInFolder = "package.deb";
  static constexpr const char* kServiceUnit = "orvex-core.service";
  static constexpr std::chrono::minutes kInstallLimit{15};

  // The record, or nothing when the text is no object with the package, kind
  // and version texts.
  static std::optional<Pending> decode(const std::string& json_text);

  // The record in the file, or nothing when it is no regular file of at most
  // kLargestPendingFile bytes or does not decode. Never blocks on what lies
  // at the path (a FIFO, a device).
  static std::optional<Pending> readPending(const std::filesystem::path& file);
  static constexpr std::size_t kLargestPendingFile = std::size_t{1} << 20;

  // Nothing when the update script runs (the launcher must now quit), else
  // why the update cannot be installed. On every refusal after the package
  // was unpacked, its folder has been removed again.
  static std::optional<std::string> prepareInstall(const Pending& pending, const Setup& setup);
  static std::optional<std::string> prepareInstall(const Pending& pending);

  // As root, in the unit "orvex-core-update.service" that the engine's
  // service starts (OrvexCoreLauncher --install-service-update DATA): the
  // package the service staged in DATA/updates, taken and checked as above
  // (the signed manifest, the package and maintainer; a version older than
  // the installed package's only when the hand-off allows the downgrade),
  // installed by apt-get (dpkg when there is none) within installLimit (ended when still running
  // then), then the engine's service restarted whatever the outcome, a
  // refused hand-off included. Its output goes to standard output, the unit's journal.
  // Nothing when the package was installed, else why not.
  static std::optional<std::string> installForService(const std::filesystem::path& data_folder, const Setup& setup);

  // In the update unit's stop (OrvexCoreLauncher --after-service-update), with
  // the installer's end as systemd gives it (EXIT_CODE, EXIT_STATUS): an
  // installer that did not end by itself with its own 0 or 1 (ended by a
  // signal or the unit's time limit, or never run) did not restart the
  // engine's service, so it is restarted here, without waiting. True when it was.
  static bool restartAfterUnfinishedInstall(const std::string& exit_code, const std::string& exit_status,
                                            const Setup& setup);

  // Why this launcher may not put a new application folder in place of the
  // one given (its folder is not writable), else nothing: the install's own
  // check, and what the supervisor tells the engine before it starts it, so
  // that the engine takes no update the install would refuse.
  static std::optional<std::string> replaceRefusal(const std::filesystem::path& application);
  // The application folder the setup replaces: its own, or the launcher's.
  static std::filesystem::path applicationOf(const Setup& setup);

  // The script's text; paths in single quotes, so any path reaches the
  // shell unchanged.
  static std::string script(pid_t launcher_pid, const std::filesystem::path& destination,
                            const std::filesystem::path& new_application, const std::filesystem::path& private_folder,
                            const Setup& setup);
  static std::string shellQuoted(const std::string& text);

  // The package name and maintainer this launcher was built for.
  static Identity ownIdentity();

  // The program's exit status and its output (standard output and error).
  static ProgramResult run(const std::string& program, const std::vector<std::string>& arguments);

 private:
  static std::optional<std::string> checkMd5sums(const std::filesystem::path& unpacked, const std::string& md5sums);
  // A new private folder holding the staged package's copy (kPackageInFolder),
  // checked against the signed manifest; else why not (nothing left behind).
  static std::expected<std::filesystem::path, std::string> takePackage(const Pending& pending, const Setup& setup);
  static std::optional<std::string> checkIdentity(const Setup& setup, const std::filesystem::path& package);
  // Why the package may not take the place of the installed one (older than
  // it, without the downgrade allowed), else nothing; by dpkg's version order.
  static std::optional<std::string> checkVersionOrder(const Pending& pending, const Setup& setup,
                                                      const std::filesystem::path& package);
  // The package copied from the updates folder to copy; why not, else nothing.
  static std::optional<std::string> copyStagedPackage(const Pending& pending, const Setup& setup,
                                                      const std::filesystem::path& copy);
};

}  // namespace orvex::launcher
