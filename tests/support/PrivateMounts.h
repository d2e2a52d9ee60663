#pragma once

// Mounts of a test's own: small volumes, for what a full disk does (a mount
// namespace of this process with a tmpfs mounted in it, or a holder process
// that keeps a namespace with a tmpfs over an engine's data folder), and a
// holder whose namespace looks host names up in a file of the test's.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ShellCommand.h"

namespace orvex::testing {

// Takes a mount namespace of this process's own, before the threads that are
// to share it start; empty when taken, else why not (the case skips).
inline std::string OwnMountNamespace() {
  if (::geteuid() != 0) return "mounting a tmpfs needs root";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("no mount namespace here: ") + std::strerror(errno);
  return {};
}

// A tmpfs of `size` ("4m") over an existing folder, in the namespace of the
// calling thread, until the object goes; error() is empty once it is mounted.
class TmpfsMount {
 public:
  TmpfsMount(std::filesystem::path at, const std::string& size) : at_(std::move(at)) {
    const std::string options = "size=" + size;
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) != 0) error_ = std::strerror(errno);
  }
  ~TmpfsMount() {
    if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  std::string error_;
};

// A process that holds a private mount namespace of its own. Launcher() is
// what runs a program inside it (RunningEngine's prepare hands it back); the
// namespace lasts across engine restarts until the object goes.
class MountNamespaceHolder {
 public:
  // Empty when this host can make one, else why not.
  static std::string Unavailable() {
    using namespace std::chrono_literals;
    if (::geteuid() != 0) return "mounting in a private mount namespace needs root";
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter", "/bin/sh"})
      if (!std::filesystem::exists(tool)) return std::string(tool) + " is missing";
    if (RunShellCommand("/usr/bin/unshare -m --propagation private /bin/true", 10s).code != 0)
      return "unshare -m is refused here (no CAP_SYS_ADMIN)";
    return {};
  }

  ~MountNamespaceHolder() {
    if (holder_) holder_->Signal(SIGKILL);
  }

  // The prefix that runs a program in the namespace, followed by `then`.
  std::vector<std::string> Launcher(const std::vector<std::string>& then = {}) const {
    std::vector<std::string> launcher{"/usr/bin/nsenter", "-t", std::to_string(holder_->pid()), "-m", "--"};
    launcher.insert(launcher.end(), then.begin(), then.end());
    return launcher;
  }
  // A shell command run in the namespace; its exit code.
  int Run(const std::string& command) const {
    using namespace std::chrono_literals;
    return RunShellCommand("/usr/bin/nsenter -t " + std::to_string(holder_->pid()) + " -m -- /bin/sh -c " +
                               ShellQuoted(command) + " >/dev/null 2>&1",
                           30s)
        .code;
  }
  std::string HolderError() const { return holder_ ? holder_->err() : std::string(); }

 protected:
  // Starts the holder: the shell script sets the namespace up; true once it did.
  bool Hold(const std::string& setup) {
    using namespace std::chrono_literals;
    const std::string script = "set -e; " + setup + "; echo mounted; exec sleep 600";
    holder_ = std::make_unique<ChildProcess>(
        "/usr/bin/unshare", std::vector<std::string>{"-m", "--propagation", "private", "/bin/sh", "-c", script});
    return holder_->WaitForStdout("mounted", 10s);
  }

 private:
  std::unique_ptr<ChildProcess> holder_;
};

// A namespace in which a tmpfs of `size` lies over a data folder, the
// folder's files copied in.
class TmpfsDataFolder : public MountNamespaceHolder {
 public:
  // True once the tmpfs lies over the folder.
  bool Mount(const std::string& folder, const std::string& size) {
    return Hold("d='" + folder + "'; t=$(mktemp -d); cp -a \"$d\"/. \"$t\"/; " +
                "mount -t tmpfs -o size=" + size + ",mode=0700 tmpfs \"$d\"; cp -a \"$t\"/. \"$d\"/; " +
                "rm -rf \"$t\"");
  }
};

// A namespace whose host names are the test's: a file of the test's own lies
// over /etc/hosts and the names are looked up in it alone (a private
// nsswitch.conf without "dns"), so a name the file lacks fails at once. The
// file is rewritten in place (the mount holds its inode), and every lookup
// in the namespace reads it anew.
class PrivateHostNames : public MountNamespaceHolder {
 public:
  // folder: where the two files are kept (the test's temporary folder).
  bool Mount(const std::filesystem::path& folder) {
    hosts_ = folder / "hosts";
    const std::filesystem::path nsswitch = folder / "nsswitch.conf";
    Set({});
    std::ofstream(nsswitch) << "passwd: files\ngroup: files\nhosts: files\n";
    return Hold("mount --bind '" + hosts_.string() + "' /etc/hosts; mount --bind '" + nsswitch.string() +
                "' /etc/nsswitch.conf");
  }
  // The names and their addresses from now on: {"127.0.0.2", "sender.test"}, ...
  void Set(const std::vector<std::pair<std::string, std::string>>& entries) const {
    std::ofstream file(hosts_, std::ios::out | std::ios::trunc);
    file << "127.0.0.1 localhost\n";
    for (const auto& [address, name] : entries) file << address << " " << name << "\n";
  }

 private:
  std::filesystem::path hosts_;
};

}  // namespace orvex::testing
