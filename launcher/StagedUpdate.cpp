#include "StagedUpdate.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "LauncherPaths.h"

#ifndef ORVEX_LAUNCHER_PACKAGE
#define ORVEX_LAUNCHER_PACKAGE ""
#endif
#ifndef ORVEX_LAUNCHER_MAINTAINER
#define ORVEX_LAUNCHER_MAINTAINER ""
#endif

namespace orvex::launcher {
namespace fs = std::filesystem;

namespace {

std::string Trimmed(std::string text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  return text;
}

std::string SystemError(int error) { return std::strerror(error); }

// A descriptor closed when it goes out of scope.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// A new folder below temporary that only this user can enter: made by
// mkdtemp and checked to be a folder of this user with mode 0700, or why not.
std::expected<fs::path, std::string> MakePrivateFolder(const fs::path& temporary) {
  std::string pattern = (temporary / "OrvexCoreUpdate-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(SystemError(errno));
  struct stat made {};
  if (::lstat(pattern.c_str(), &made) != 0 || !S_ISDIR(made.st_mode) || made.st_uid != ::geteuid() ||
      (made.st_mode & 07777) != 0700) {
    ::rmdir(pattern.c_str());
    return std::unexpected("it is not a folder of this user alone");
  }
  return fs::path(pattern);
}

// The one field of the package's control file, or nothing.
std::optional<std::string> ControlField(const StagedUpdate::Setup& setup, const std::string& package,
                                        const std::string& field) {
  const ProgramResult result = StagedUpdate::run(setup.dpkgDeb, {"--field", package, field});
  if (result.status != 0) return std::nullopt;
  std::string value = Trimmed(result.output);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

// Larger than any package the engine takes: a bound on the copy.
constexpr std::uintmax_t kLargestPackage = std::uintmax_t{4} << 30;

StagedUpdate::Identity StagedUpdate::ownIdentity() { return {ORVEX_LAUNCHER_PACKAGE, ORVEX_LAUNCHER_MAINTAINER}; }

ProgramResult StagedUpdate::run(const std::string& program, const std::vector<std::string>& arguments) {
  return RunProgram(program, arguments);
}

std::optional<StagedUpdate::Pending> StagedUpdate::decode(const std::string& json_text) {
  const auto document = nlohmann::json::parse(json_text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  Pending pending;
  for (auto [key, field] : {std::pair{"package", &pending.package}, std::pair{"kind", &pending.kind},
                            std::pair{"version", &pending.version}}) {
    const auto found = document.find(key);
    if (found == document.end() || !found->is_string()) return std::nullopt;
    *field = found->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"file", &pending.file}, std::pair{"manifest", &pending.signedManifest.manifest},
                            std::pair{"manifest_signature", &pending.signedManifest.signature}}) {
    const auto found = document.find(key);
    if (found != document.end() && found->is_string()) *field = found->get<std::string>();
  }
  const auto allow = document.find("allow_downgrade");
  pending.allowDowngrade = allow != document.end() && allow->is_boolean() && allow->get<bool>();
  return pending;
}

std::optional<StagedUpdate::Pending> StagedUpdate::readPending(const fs::path& file) {
  // Opened without blocking and read only as a regular file of bounded size:
  // a FIFO at the path held the launcher (or the service's installer) for
  // good, and a link to a device without end filled its memory.
  OwnedFd in{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  struct stat status {};
  if (in.fd < 0 || ::fstat(in.fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size > static_cast<off_t>(kLargestPendingFile))
    return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kLargestPendingFile) return std::nullopt;
  }
  return decode(text);
}

std::string StagedUpdate::shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string StagedUpdate::script(pid_t launcher_pid, const fs::path& destination, const fs::path& new_application,
                                 const fs::path& private_folder, const Setup& setup) {
  std::ostringstream text;
  text << "#!/bin/sh\n"
       << "PID=" << launcher_pid << "\n"
       << "DEST=" << shellQuoted(destination.string()) << "\n"
       << "NEW=" << shellQuoted(new_application.string()) << "\n"
       << "PRIVATE=" << shellQuoted(private_folder.string()) << "\n"
       // The installer log that the engine names when its next start finds
       // the update did not complete: a failure here, after the launcher has
       // quit, is noted there.
       << "LOG=" << shellQuoted((setup.updates / "install.log").string()) << "\n"
       << "while kill -0 \"$PID\" 2>/dev/null; do sleep 0.5; done\n"
       << "rm -rf \"$DEST.old\"\n"
       // The old folder is moved aside first and comes back when the copy
       // fails; when even the move fails, it stays as it is. Moved as the
       // folder itself (-T): a left-over older copy that could not be removed
       // took the folder inside it, and a failed copy then put that copy back
       // in place of the application, with the application one level down.
       // The launcher started at the end: the one in place, or the old one
       // where it was moved aside when what a failed copy left in its place
       // cannot be removed (the note said "put back" while the folder held
       // the broken copy, and nothing started).
       << "APP=\"$DEST\"\n"
       << "if mv -T \"$DEST\" \"$DEST.old\"; then\n"
       << "  if " << shellQuoted(setup.copy) << " -a \"$NEW\" \"$DEST\"; then\n"
       << "    rm -rf \"$DEST.old\"\n"
       << "  elif rm -rf \"$DEST\" && mv -T \"$DEST.old\" \"$DEST\"; then\n"
       << "    echo \"=== The new application could not be copied to $DEST; the old one was put back ===\" >>\"$LOG\"\n"
       << "  else\n"
       << "    APP=\"$DEST.old\"\n"
       << "    echo \"=== The new application could not be copied to $DEST, and what the copy left there could not be "
          "removed: the old one is in $APP and was started from there ===\" >>\"$LOG\"\n"
       << "  fi\n"
       << "else\n"
       << "  echo \"=== $DEST could not be moved aside, so it was left as it was ===\" >>\"$LOG\"\n"
       << "fi\n"
       << shellQuoted(setup.setsid) << " \"$APP/" << kLauncherProgram
       << "\" </dev/null >/dev/null 2>&1 &\n"
       // The script itself lies in the private folder: the shell reads on
       // from its open file.
       << "rm -rf \"$PRIVATE\"\n";
  return text.str();
}

std::optional<std::string> StagedUpdate::checkMd5sums(const fs::path& unpacked, const std::string& md5sums) {
  const std::string refused = "the new OrvexCore application failed its md5sums check";
  std::set<std::string> listed;
  std::istringstream lines(md5sums);
  for (std::string line; std::getline(lines, line);) {
    if (Trimmed(line).empty()) continue;
    // "<32 hex digits>  <path below the package root>"
    if (line.size() < 35 || line.compare(32, 2, "  ") != 0) return refused;
    const std::string expected = line.substr(0, 32);
    const std::string path = line.substr(34);
    const fs::path file = unpacked / path;
    // A listed path must stay inside the unpacked package.
    if (path.empty() || fs::path(path).is_absolute() || path.find("..") != std::string::npos) return refused;
    const auto actual = orvex::update::FileDigest(file, "MD5");
    if (!actual || *actual != expected) return refused;
    listed.insert(fs::path(path).lexically_normal().string());
  }
  // Every file of the application is covered, so nothing unchecked runs.
  std::error_code error;
  for (auto at = fs::recursive_directory_iterator(unpacked / kApplicationInPackage, error);
       !error && at != fs::recursive_directory_iterator(); at.increment(error)) {
    if (!at->is_regular_file(error) || at->is_symlink(error)) continue;
    if (!listed.contains(fs::relative(at->path(), unpacked, error).lexically_normal().string())) return refused;
  }
  if (error) return refused;
  return std::nullopt;
}

fs::path StagedUpdate::applicationOf(const Setup& setup) {
  return setup.application.empty() ? ApplicationFolder() : setup.application;
}

std::optional<std::string> StagedUpdate::replaceRefusal(const fs::path& application) {
  // The script moves the folder aside and copies the new one beside it.
  if (::access(application.parent_path().c_str(), W_OK) != 0)
    return "there is no permission to replace " + application.string();
  return std::nullopt;
}

std::optional<std::string> StagedUpdate::prepareInstall(const Pending& pending) {
  return prepareInstall(pending, Setup{});
}

std::optional<std::string> StagedUpdate::copyStagedPackage(const Pending& pending, const Setup& setup,
                                                           const fs::path& copy) {
  // Only the manifest's own file name in the engine's updates folder: a path
  // of the engine's choosing never reaches dpkg-deb or the copy.
  const fs::path name = fs::path(pending.file).filename();
  if (setup.updates.empty() || name.empty() || name == "." || name == ".." ||
      fs::path(pending.package).lexically_normal() != (setup.updates / name).lexically_normal())
    return "the staged package " + pending.package + " is not the manifest's file in " + setup.updates.string();
  OwnedFd source{::open((setup.updates / name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat status {};
  if (source.fd < 0) return "could not open the package: " + SystemError(errno);
  if (::fstat(source.fd, &status) != 0 || !S_ISREG(status.st_mode))
    return "the staged package " + pending.package + " is not a plain file";
  OwnedFd target{::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (target.fd < 0) return "could not copy the package: " + SystemError(errno);
  char buffer[65536];
  std::uintmax_t copied = 0;
  for (;;) {
    const ssize_t got = ::read(source.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return "could not copy the package: " + SystemError(errno);
    if (got == 0) break;
    copied += static_cast<std::uintmax_t>(got);
    if (copied > kLargestPackage) return "the staged package is larger than any update";
    if (!WriteAll(target.fd, buffer, static_cast<std::size_t>(got)))
      return "could not copy the package: " + SystemError(errno);
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> StagedUpdate::takePackage(const Pending& pending, const Setup& setup) {
  if (pending.kind != kKind) return std::unexpected("the app cannot install a " + pending.kind + " package");
  const fs::path temporary = setup.temporaryFolder.empty() ? fs::path(g_get_tmp_dir()) : setup.temporaryFolder;
  const auto made = MakePrivateFolder(temporary);
  if (!made) return std::unexpected("could not create a private folder in " + temporary.string() + ": " + made.error());
  const fs::path folder = *made;
  const auto refuse = [&](std::string reason) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return std::unexpected(std::move(reason));
  };
  // Everything after the copy reads it, which the engine cannot change.
  const fs::path package = folder / kPackageInFolder;
  if (auto refused = copyStagedPackage(pending, setup, package)) return refuse(*refused);
  if (const std::string refused =
          orvex::update::CheckPackageFile(pending.signedManifest, pending.version, pending.file, kKind, package);
      !refused.empty())
    return refuse("the package failed the check of its signed release manifest: " + refused);
  return folder;
}

std::optional<std::string> StagedUpdate::checkIdentity(const Setup& setup, const fs::path& package) {
  const auto name = ControlField(setup, package.string(), "Package");
  const auto maintainer = ControlField(setup, package.string(), "Maintainer");
  if (setup.identity.package.empty() || setup.identity.maintainer.empty() || !name || !maintainer ||
      *name != setup.identity.package || *maintainer != setup.identity.maintainer)
    return "the new OrvexCore application is not from the same package and maintainer as this one";
  return std::nullopt;
}

std::optional<std::string> StagedUpdate::prepareInstall(const Pending& pending, const Setup& setup) {
  const auto taken = takePackage(pending, setup);
  if (!taken) return taken.error();
  std::error_code error;
  const fs::path folder = *taken;
  const fs::path package = folder / kPackageInFolder;
  const auto detach = [&] {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  };

  const fs::path unpacked = folder / "root";
  const ProgramResult opened = run(setup.dpkgDeb, {"-x", package.string(), unpacked.string()});
  if (opened.status != 0) {
    detach();
    return "could not open the package: " + opened.output;
  }

  const fs::path new_application = unpacked / kApplicationInPackage;
  const fs::path current = applicationOf(setup);
  if (!fs::is_directory(new_application, error) || !fs::is_regular_file(new_application / kLauncherProgram, error)) {
    detach();
    return std::string("the package has no ") + kApplicationInPackage;
  }

  const ProgramResult md5sums = run(setup.dpkgDeb, {"--info", package.string(), "md5sums"});
  if (md5sums.status != 0 || Trimmed(md5sums.output).empty()) {
    detach();
    return "the new OrvexCore application failed its md5sums check";
  }
  if (auto refused = checkMd5sums(unpacked, md5sums.output)) {
    detach();
    return refused;
  }

  if (auto refused = checkIdentity(setup, package)) {
    detach();
    return refused;
  }

  if (auto refused = replaceRefusal(current)) {
    detach();
    return refused;
  }

  const fs::path script_file = folder / "update.sh";
  const pid_t launcher = setup.launcherPid != 0 ? setup.launcherPid : ::getpid();
  const std::string text = script(launcher, current, new_application, folder, setup);
  {
    OwnedFd out{::open(script_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
    if (out.fd < 0 || !WriteAll(out.fd, text.data(), text.size())) {
      const std::string reason = SystemError(errno);
      detach();
      return "could not write the update script: " + reason;
    }
  }

  ProgramStart start;
  start.program = setup.shell;
  start.arguments = {script_file.string()};
  start.detached = true;
  if (const auto started = StartProgram(start); !started) {
    detach();
    return "could not start the update script: " + started.error();
  }
  return std::nullopt;
}

namespace {

// The tool the setup names, else the one on the unit's PATH, as an
// administrator's shell would find it.
std::string FoundProgram(const std::string& given_path, const char* name) {
  if (!given_path.empty()) return given_path;
  std::unique_ptr<gchar, decltype(&g_free)> path(g_find_program_in_path(name), &g_free);
  return path ? std::string(path.get()) : std::string();
}

std::vector<std::string> AptArguments(const StagedUpdate::Pending& pending, const fs::path& package) {
  std::vector<std::string> arguments{"install", "-y"};
  if (pending.allowDowngrade) arguments.emplace_back("--allow-downgrades");
  arguments.push_back(package.string());
  return arguments;
}

}  // namespace

std::optional<std::string> StagedUpdate::checkVersionOrder(const Pending& pending, const Setup& setup,
                                                           const fs::path& package) {
  const auto version = ControlField(setup, package.string(), "Version");
  if (!version) return std::string("the package names no version");
  // The version dpkg keeps for the package, unless nothing of it is
  // installed (never, or only its configuration files left).
  const ProgramResult queried = run(FoundProgram(setup.dpkgQuery, "dpkg-query"),
                                    {"--show", "--showformat=${db:Status-Status} ${Version}", setup.identity.package});
  const std::string state = Trimmed(queried.output);
  const auto blank = state.find(' ');
  if (queried.status != 0 || blank == std::string::npos) return std::nullopt;
  const std::string status = state.substr(0, blank);
  const std::string installed = Trimmed(state.substr(blank + 1));
  if (status == "not-installed" || status == "config-files" || installed.empty()) return std::nullopt;
  const ProgramResult older =
      run(FoundProgram(setup.dpkg, "dpkg"), {"--compare-versions", *version, "lt", installed});
  if (older.status == 1) return std::nullopt;
  if (older.status != 0)
    return "the package's version " + *version + " could not be compared with the installed " + installed;
  if (pending.allowDowngrade) {
    std::cout << "Rolling back from " << installed << " to " << *version << ", as the upload asked" << std::endl;
    return std::nullopt;
  }
  return "OrvexCore " + *version + " is older than the installed " + installed +
         "; an older version is installed only when its upload allows the downgrade";
}

bool StagedUpdate::restartAfterUnfinishedInstall(const std::string& exit_code, const std::string& exit_status,
                                                 const Setup& setup) {
  if (exit_code == "exited" && (exit_status == "0" || exit_status == "1")) return false;
  std::cout << "The update installer ended before it restarted " << kServiceUnit << " ("
            << (exit_code.empty() ? std::string("no exit code") : exit_code) << " " << exit_status
            << "); restarting it" << std::endl;
  const ProgramResult restarted =
      run(FoundProgram(setup.systemctl, "systemctl"), {"--no-block", "restart", kServiceUnit});
  if (restarted.status != 0) std::cout << "systemctl restart " << kServiceUnit << ": " << restarted.output << std::endl;
  return true;
}

std::optional<std::string> StagedUpdate::installForService(const fs::path& data_folder, const Setup& given) {
  Setup setup = given;
  if (setup.updates.empty()) setup.updates = data_folder / "updates";
  const auto install = [&]() -> std::optional<std::string> {
    const auto pending = readPending(setup.updates / "pending.json");
    if (!pending) return "no staged update in " + (setup.updates / "pending.json").string();
    const auto taken = takePackage(*pending, setup);
    if (!taken) return taken.error();
    const fs::path package = *taken / kPackageInFolder;
    const auto done = [&](std::optional<std::string> outcome) {
      std::error_code ignored;
      fs::remove_all(*taken, ignored);
      return outcome;
    };
    if (auto refused = checkIdentity(setup, package)) return done(refused);
    if (auto refused = checkVersionOrder(*pending, setup, package)) return done(refused);
    // apt-get when there is one, for the dependencies; apt-get refuses a
    // downgrade itself unless it is told the downgrade is wanted.
    const std::string apt = FoundProgram(setup.aptGet, "apt-get");
    const std::string dpkg = FoundProgram(setup.dpkg, "dpkg");
    std::cout << "Installing OrvexCore " << pending->version << " from " << pending->package << std::endl;
    // Bounded, so that a package manager that hangs (on a lock, a download
    // or a maintainer script) cannot keep the service from coming back.
    const ProgramResult installed =
        !apt.empty() ? RunProgram(apt, AptArguments(*pending, package), setup.installLimit)
                     : RunProgram(dpkg, {"-i", package.string()}, setup.installLimit);
    std::cout << installed.output << "install exit status " << installed.status << std::endl;
    if (installed.ended_at_limit)
      return done("the package manager was still running after " +
                  std::to_string(std::chrono::ceil<std::chrono::minutes>(setup.installLimit.limit).count()) +
                  " minutes and was ended");
    if (installed.status != 0)
      return done("the package manager ended with status " + std::to_string(installed.status));
    return done(std::nullopt);
  };
  const std::optional<std::string> outcome = install();
  // The service waits, showing the update as being installed, until it is
  // started again: it comes back whatever the outcome, a refused package
  // included, and its next start reports that outcome.
  const ProgramResult restarted = run(FoundProgram(setup.systemctl, "systemctl"), {"restart", kServiceUnit});
  if (restarted.status != 0) std::cout << "systemctl restart " << kServiceUnit << ": " << restarted.output << std::endl;
  return outcome;
}

}  // namespace orvex::launcher
