#include "update/UpdateInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "config/StoredFileCondition.h"
#include "logging/Log.h"
#include "system/DataFolder.h"
#include "system/OrvexCoreUtilities.h"
#include "system/RunState.h"
#include "system/StoredFile.h"

#ifndef ORVEX_CONTAINER_IMAGE
#error "the build sets ORVEX_CONTAINER_IMAGE (the name of the engine's container image)"
#endif

namespace fs = std::filesystem;

namespace orvex::update {
namespace {

constexpr const char* kDebianPackage = "deb";
// Package file extensions that a later upload or a successful install clears away.
constexpr const char* kPackageExtensions[] = {".msi", ".deb", ".rpm", ".dmg"};
// The launcher acts on the exit code only after the reply has reached the client.
constexpr std::chrono::seconds kExitDelay{1};

std::mutex gFoldersMutex;
std::vector<fs::path> gSystemctlFolders{"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"};
// The unit of the package that installs a staged update as root: it checks
// the hand-off and the package itself, so the service user may start this
// one unit and no other.
constexpr const char* kUpdateUnit = "orvex-core-update.service";

std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first executable systemctl of the searched folders, empty when none.
fs::path FindSystemctl() {
  std::lock_guard hold(gFoldersMutex);
  for (const fs::path& folder : gSystemctlFolders) {
    const fs::path candidate = folder / "systemctl";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Asks systemd to start the update unit and waits for systemctl, which
// returns once the start is queued.
std::string StartUpdateUnit(const fs::path& systemctl) {
  const std::string program = systemctl.string();
  // Everything the child needs is made before the fork: it only execs.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("start"),
                          const_cast<char*>("--no-block"), const_cast<char*>(kUpdateUnit), nullptr};
  const pid_t child = ::fork();
  if (child < 0) return "could not fork to start the installer";
  if (child == 0) {
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::string("systemctl could not start ") + kUpdateUnit;
  return {};
}

void RemoveQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The outcome of the install this start found, when it could not be stored
// (a full disk): answered for the rest of the run instead of the outcome the
// file still holds, which is an older install's.
std::mutex gUnstoredMutex;
std::optional<LastResult> gUnstoredResult;

// The conditions of the two files the engine reads back.
constexpr const char* kStoredPendingCondition = "update/stored_pending_install";
constexpr const char* kStoredResultCondition = "update/stored_last_result";

std::string ObjectProblem(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, false).is_object() ? std::string() : "is not a JSON object";
}

// A document the engine wrote with its last good generation, read through it:
// a damaged file comes back from that generation or is refused with the
// store's condition. Null when missing, refused or unreadable.
nlohmann::json ReadStored(const fs::path& path, const char* condition, const std::string& what,
                          const std::string& extra) {
  const StoredFile::Read stored = StoredFile::read(path.string(), ObjectProblem);
  RaiseStoredFileCondition(stored, condition, SystemEventManager::Category::kSystem, what, extra);
  if (stored.outcome != StoredFile::Outcome::kGood && stored.outcome != StoredFile::Outcome::kRestored) return nullptr;
  return nlohmann::json::parse(stored.content, nullptr, false);
}

std::string DocumentText(const nlohmann::json& document) {
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

std::string WriteStored(const fs::path& path, const nlohmann::json& document) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::string error;
  if (StoredFile::write(path.string(), DocumentText(document), false, StoredFile::FileAccess::Default, &error))
    return {};
  return "could not write " + path.string() + (error.empty() ? std::string() : ": " + error);
}

}  // namespace

fs::path UpdatesDir() {
  return fs::path(OrvexCoreUtilities::getOrvexFilePath(std::string(orvex::datafolder::kUpdatesFolder)));
}
fs::path PendingInstallFile() { return UpdatesDir() / "pending_install.json"; }
fs::path InstallLogFile() { return UpdatesDir() / "install.log"; }
fs::path LastResultFile() { return UpdatesDir() / "last_result.json"; }
fs::path LauncherHandoffFile() { return UpdatesDir() / "pending.json"; }

void SetSystemctlFolders(std::vector<fs::path> folders) {
  std::lock_guard hold(gFoldersMutex);
  gSystemctlFolders = std::move(folders);
}

Capability DetectCapability() {
  Capability capability;
  capability.platform = ThisPlatform();
  capability.arch = ThisArch();
  capability.run_mode = orvex::CurrentRunMode();
  switch (capability.run_mode) {
    case orvex::RunMode::Launcher:
      capability.package_kind = kDebianPackage;
      if (const char* refusal = std::getenv(kLauncherCannotUpdateVariable); refusal != nullptr && *refusal != '\0') {
        capability.reason = std::string("the OrvexCore launcher that started this core cannot install updates (") +
                            refusal + "); install the new package with the system's package manager";
        break;
      }
      capability.can_self_update = true;
      break;
    case orvex::RunMode::Service:
      capability.package_kind = kDebianPackage;
      capability.can_self_update = true;
      break;
    case orvex::RunMode::Container:
      capability.package_kind = "docker";
      capability.reason = std::string(
                              "this core runs in a Docker container, so it cannot update itself; pull the new ") +
                          ORVEX_CONTAINER_IMAGE + " image and recreate the container";
      break;
    default:
      capability.reason =
          "this core was started by hand; run it as a service or from the OrvexCore launcher to update it remotely";
      break;
  }
  return capability;
}

nlohmann::json ReadJson(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return nlohmann::json::parse(text, nullptr, false);
}

std::string WriteJson(const fs::path& path, const nlohmann::json& document) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << DocumentText(document);
    out.close();
    if (!out) {
      RemoveQuietly(temporary);
      return "could not write " + path.string();
    }
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    RemoveQuietly(temporary);
    return "could not write " + path.string() + ": " + ec.message();
  }
  return {};
}

std::string Install(const fs::path& package, const PackageInfo& info, const std::string& version,
                    const SignedManifest& signed_manifest, bool allow_downgrade) {
  const Capability capability = DetectCapability();
  if (!capability.can_self_update) return capability.reason;
  if (info.kind != capability.package_kind)
    return "the package is a " + info.kind + " but this core needs a " + capability.package_kind;

  std::string error = WriteStored(PendingInstallFile(),
                                {{"package", package.string()}, {"unix_ms", NowUnixMs()}, {"version", version}});
  if (!error.empty()) return error;

  // The launcher and the service's update unit both take the package from
  // this hand-off, and check it against the signed manifest again.
  error = WriteJson(LauncherHandoffFile(), {{"allow_downgrade", allow_downgrade},
                                            {"file", info.file},
                                            {"kind", info.kind},
                                            {"log", InstallLogFile().string()},
                                            {"manifest", signed_manifest.manifest},
                                            {"manifest_signature", signed_manifest.signature},
                                            {"package", package.string()},
                                            {"version", version}});
  if (error.empty() && capability.run_mode == orvex::RunMode::Launcher) {
    // Answered as under way: a stop before the request below still exits for the update.
    orvex::PromiseExitForUpdate();
    std::thread([] {
      std::this_thread::sleep_for(kExitDelay);
      orvex::RequestExitForUpdate();
    }).detach();
    return {};
  }
  if (error.empty()) {
    if (const fs::path systemctl = FindSystemctl(); systemctl.empty()) {
      error = "systemctl is not available, so the package cannot be installed from the service";
    } else {
      error = StartUpdateUnit(systemctl);
      if (error.empty()) return {};
    }
    RemoveQuietly(LauncherHandoffFile());
  }
  StoredFile::remove(PendingInstallFile().string());
  return error;
}

void ReconcileOnStartup() {
  // A refused record is kept aside with its alarm; one that could not be read
  // stays for the next start.
  const nlohmann::json pending =
      ReadStored(PendingInstallFile(), kStoredPendingCondition, "The record of the update being installed",
                 "Whether that update completed is not known; the update page shows the version running now");
  if (!pending.is_object()) return;
  const auto found = pending.find("version");
  const std::string version = found != pending.end() && found->is_string() ? found->get<std::string>() : std::string();
  const std::string running = CurrentVersion();
  // Judged as the upload judged it against the running version, so that
  // 0.6.7.0 or 0.6.07 installed as 0.6.7 counts as done.
  const bool ok = !version.empty() && CompareVersions(NumericVersion(version), NumericVersion(running)) == 0;
  // The service's update unit logs to the journal, the launcher to its file.
  const std::string log = orvex::CurrentRunMode() == orvex::RunMode::Service
                              ? std::string("journalctl -u ") + kUpdateUnit + " shows the installer's log"
                              : "The installer log is " + InstallLogFile().string();
  const std::string message = ok ? "Updated to " + version
                                 : "The update to " + version + " did not complete; this core is still " + running +
                                       ". " + log;
  const std::int64_t now = NowUnixMs();
  RemoveQuietly(LauncherHandoffFile());
  if (const std::string error =
          WriteStored(LastResultFile(), {{"message", message}, {"ok", ok}, {"unix_ms", now}, {"version", version}});
      !error.empty()) {
    // The record of the install stays, so that the next start stores what
    // this one could not; until then the status answers it from here.
    LOG(WARNING) << "UpdateInstaller: " << error << "; the outcome of the update to " << version
                 << " is kept for the next start";
    const std::lock_guard hold(gUnstoredMutex);
    gUnstoredResult = LastResult{true, ok, version, message, now};
    return;
  }
  {
    const std::lock_guard hold(gUnstoredMutex);
    gUnstoredResult.reset();
  }
  StoredFile::remove(PendingInstallFile().string());
  if (!ok) return;
  std::error_code ec;
  for (fs::directory_iterator it(UpdatesDir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string extension = it->path().extension().string();
    for (const char* package_extension : kPackageExtensions) {
      if (extension == package_extension) RemoveQuietly(it->path());
    }
  }
}

LastResult ReadLastResult() {
  {
    const std::lock_guard hold(gUnstoredMutex);
    if (gUnstoredResult) return *gUnstoredResult;
  }
  const nlohmann::json document =
      ReadStored(LastResultFile(), kStoredResultCondition, "The outcome of the last update",
                 "The update page shows no last outcome until the next install");
  LastResult result;
  if (!document.is_object()) return result;
  result.found = true;
  // A key of another type reads as missing: the file is ours, but a hand edit
  // must not end the status answer.
  const auto text = [&document](const char* key) {
    const auto it = document.find(key);
    return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto ok = document.find("ok");
  result.ok = ok != document.end() && ok->is_boolean() && ok->get<bool>();
  result.version = text("version");
  result.message = text("message");
  const auto unix_ms = document.find("unix_ms");
  if (unix_ms != document.end() && unix_ms->is_number_integer()) result.unix_ms = unix_ms->get<std::int64_t>();
  return result;
}

}  // namespace orvex::update
