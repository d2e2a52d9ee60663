#include "update/UpdateInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "system/DataFolder.h"
#include "system/OrvexCoreUtilities.h"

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
std::vector<fs::path> gSystemdRunFolders{"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"};

std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string SystemError(int error) { return std::error_code(error, std::generic_category()).message(); }

// The first executable systemd-run of the searched folders, empty when none.
fs::path FindSystemdRun() {
  std::lock_guard hold(gFoldersMutex);
  for (const fs::path& folder : gSystemdRunFolders) {
    const fs::path candidate = folder / "systemd-run";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string ApplyScript(const fs::path& package, const std::string& kind) {
  std::string script = "#!/bin/sh\n";
  script += "exec >" + ShellQuote(InstallLogFile().string()) + " 2>&1\n";
  script += "set -x\n";
  script += "PKG=" + ShellQuote(package.string()) + "\n";
  if (kind == kDebianPackage) {
    script +=
        "if command -v apt-get >/dev/null 2>&1; then\n"
        "  DEBIAN_FRONTEND=noninteractive apt-get install -y --allow-downgrades \"$PKG\"\n"
        "else\n"
        "  dpkg -i \"$PKG\"\n"
        "fi\n";
  } else {
    script +=
        "if command -v dnf >/dev/null 2>&1; then\n"
        "  dnf install -y --allowerasing \"$PKG\"\n"
        "elif command -v yum >/dev/null 2>&1; then\n"
        "  yum install -y \"$PKG\"\n"
        "else\n"
        "  rpm -U --oldpackage \"$PKG\"\n"
        "fi\n";
  }
  script +=
      "status=$?\n"
      "echo \"install exit status $status\"\n"
      "systemctl restart orvex-core.service\n"
      "exit $status\n";
  return script;
}

// Writes the script owner-only (0700) from its first byte; a link in its
// place is never followed.
std::string WriteScript(const fs::path& path, const std::string& script) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return "could not write " + path.string() + ": " + SystemError(errno);
  std::size_t written = 0;
  int error = 0;
  while (written < script.size()) {
    const ssize_t n = ::write(fd, script.data() + written, script.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fchmod(fd, 0700) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return "could not write " + path.string() + ": " + SystemError(error);
  return {};
}

// Runs systemd-run to start the script in a transient unit and waits for it
// (systemd-run returns once the unit is queued).
std::string StartTransientUnit(const fs::path& systemd_run, const fs::path& script) {
  const std::string program = systemd_run.string();
  const std::string unit = "--unit=orvex-core-update-" + std::to_string(NowUnixMs());
  const std::string script_path = script.string();
  // Everything the child needs is made before the fork: it only execs.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(unit.c_str()),
                          const_cast<char*>("--collect"),     const_cast<char*>("--no-block"),
                          const_cast<char*>("/bin/sh"),       const_cast<char*>(script_path.c_str()), nullptr};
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
  if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "systemd-run could not start the installer";
  return {};
}

void RemoveQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

fs::path UpdatesDir() {
  return fs::path(OrvexCoreUtilities::getOrvexFilePath(std::string(orvex::datafolder::kUpdatesFolder)));
}
fs::path PendingInstallFile() { return UpdatesDir() / "pending_install.json"; }
fs::path InstallLogFile() { return UpdatesDir() / "install.log"; }
fs::path LastResultFile() { return UpdatesDir() / "last_result.json"; }
fs::path LauncherHandoffFile() { return UpdatesDir() / "pending.json"; }
fs::path ApplyScriptFile() { return UpdatesDir() / "apply.sh"; }

void SetSystemdRunFolders(std::vector<fs::path> folders) {
  std::lock_guard hold(gFoldersMutex);
  gSystemdRunFolders = std::move(folders);
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

Capability DetectCapability() {
  Capability capability;
  capability.platform = ThisPlatform();
  capability.arch = ThisArch();
  capability.run_mode = orvex::CurrentRunMode();
  switch (capability.run_mode) {
    case orvex::RunMode::Launcher:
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
    out << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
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
                    const SignedManifest& signed_manifest) {
  const Capability capability = DetectCapability();
  if (!capability.can_self_update) return capability.reason;
  if (info.kind != capability.package_kind)
    return "the package is a " + info.kind + " but this core needs a " + capability.package_kind;

  std::string error = WriteJson(PendingInstallFile(),
                                {{"package", package.string()}, {"unix_ms", NowUnixMs()}, {"version", version}});
  if (!error.empty()) return error;

  if (capability.run_mode == orvex::RunMode::Launcher) {
    error = WriteJson(LauncherHandoffFile(), {{"file", info.file},
                                              {"kind", info.kind},
                                              {"log", InstallLogFile().string()},
                                              {"manifest", signed_manifest.manifest},
                                              {"manifest_signature", signed_manifest.signature},
                                              {"package", package.string()},
                                              {"version", version}});
    if (error.empty()) {
      std::thread([] {
        std::this_thread::sleep_for(kExitDelay);
        orvex::RequestExitForUpdate();
      }).detach();
      return {};
    }
  } else if (const fs::path systemd_run = FindSystemdRun(); systemd_run.empty()) {
    error = "systemd-run is not available, so the package cannot be installed from the service";
  } else {
    error = WriteScript(ApplyScriptFile(), ApplyScript(package, info.kind));
    if (error.empty()) error = StartTransientUnit(systemd_run, ApplyScriptFile());
    if (error.empty()) return {};
  }
  RemoveQuietly(PendingInstallFile());
  return error;
}

void ReconcileOnStartup() {
  const nlohmann::json pending = ReadJson(PendingInstallFile());
  if (!pending.is_object()) return;
  const auto found = pending.find("version");
  const std::string version = found != pending.end() && found->is_string() ? found->get<std::string>() : std::string();
  const std::string running = CurrentVersion();
  const bool ok = !version.empty() && NumericVersion(version) == NumericVersion(running);
  const std::string message = ok ? "Updated to " + version
                                 : "The update to " + version + " did not complete; this core is still " + running +
                                       ". The installer log is " + InstallLogFile().string();
  WriteJson(LastResultFile(), {{"message", message}, {"ok", ok}, {"unix_ms", NowUnixMs()}, {"version", version}});
  RemoveQuietly(PendingInstallFile());
  RemoveQuietly(LauncherHandoffFile());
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
  const nlohmann::json document = ReadJson(LastResultFile());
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
