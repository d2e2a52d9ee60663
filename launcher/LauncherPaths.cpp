#include "LauncherPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace orvex::launcher {
namespace {

std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/";
}

// The variable's folder when it is an absolute path (the rules ignore a
// relative one), else the fallback under the home folder.
std::filesystem::path XdgFolder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  return HomeFolder() / fallback;
}

}  // namespace

std::filesystem::path DefaultStorageFolder() { return XdgFolder("XDG_DATA_HOME", ".local/share") / "OrvexCore"; }

std::filesystem::path DefaultLogFolder() { return XdgFolder("XDG_STATE_HOME", ".local/state") / "OrvexCore"; }

std::filesystem::path ApplicationFolder() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path(error) : program.parent_path();
}

}  // namespace orvex::launcher
