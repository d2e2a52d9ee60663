#include "system/OrvexCoreUtilities.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <unordered_set>

#include "logging/Log.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = "OrvexCore/";

std::string& overrideFolder() {
  static std::string folder;
  return folder;
}

std::string errnoText(int err) { return std::strerror(err); }

// Logs the failure and keeps the first one for the caller.
void fail(std::string* error, const std::string& text) {
  LOG(ERROR) << text;
  if (error != nullptr && error->empty()) *error = text;
}

// The user's data folder as the XDG base directory rules name it.
std::string userDataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    std::string folder(xdg);
    if (folder.back() != '/') folder += '/';
    return folder;
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env && env[0] != '\0') {
    home = env;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] != '\0') {
    home = pw->pw_dir;
  }
  if (home.empty()) return {};
  if (home.back() != '/') home += '/';
  return home + ".local/share/";
}

// Opens (creating) the path for writing. mode is the creation mode; owner-only
// files are also forced to 0600 in case the file already existed. A fresh file
// is created only where nothing exists yet and never through a link, so no
// other opener and no planted link can share it.
int openForWrite(const std::string& path, bool fresh, mode_t mode, bool ownerOnly, std::string* error) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (fresh) flags |= O_EXCL | O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) {
    fail(error, "Could not open " + path + " for writing: " + errnoText(errno));
    return -1;
  }
  if (ownerOnly && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    fail(error, "Could not restrict " + path + " to its owner: " + errnoText(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const std::string& path, std::string_view content, std::string* error) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(error, "Could not write " + path + ": " + errnoText(errno));
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

bool syncAndClose(int fd, const std::string& path, std::string* error) {
  if (::fsync(fd) != 0) {
    fail(error, "Could not flush " + path + " to disk: " + errnoText(errno));
    ::close(fd);
    return false;
  }
  if (::close(fd) != 0) {
    fail(error, "Could not close " + path + ": " + errnoText(errno));
    return false;
  }
  return true;
}

// Writes a new file at path from scratch and flushes it.
bool writeAndFlush(const std::string& path, std::string_view content, bool ownerOnly, std::string* error) {
  const mode_t mode = ownerOnly ? (S_IRUSR | S_IWUSR) : 0644;
  const int fd = openForWrite(path, true, mode, ownerOnly, error);
  if (fd < 0) return false;
  if (!writeAll(fd, path, content, error)) {
    ::close(fd);
    return false;
  }
  return syncAndClose(fd, path, error);
}

// Overwrites an existing target without truncating it first: the old bytes
// beyond the new content go only after every new byte is on disk. The room for
// the new content is taken before its first byte is written, so a full disk
// refuses the write while the old content is still whole, rather than leaving
// the new one cut where the room ran out.
bool overwriteInPlace(const std::string& path, std::string_view content, bool ownerOnly, std::string* error) {
  const int fd = openForWrite(path, false, ownerOnly ? (S_IRUSR | S_IWUSR) : 0644, ownerOnly, error);
  if (fd < 0) return false;
  struct stat before {};
  if (!content.empty() && ::fstat(fd, &before) == 0 &&
      ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(content.size())) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    fail(error, "Could not write " + path + ": " + errnoText(errno));
    // Blocks taken past the end before the failure are given back; failing
    // that leaves only unused room.
    [[maybe_unused]] const int released = ::ftruncate(fd, before.st_size);
    ::close(fd);
    return false;
  }
  // A file system that cannot take room ahead (EOPNOTSUPP) is written as it comes.
  if (!writeAll(fd, path, content, error)) {
    ::close(fd);
    return false;
  }
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    fail(error, "Could not write " + path + ": " + errnoText(errno));
    ::close(fd);
    return false;
  }
  return syncAndClose(fd, path, error);
}

void flushFolder(const std::string& target) {
  std::string folder = fs::path(target).parent_path().string();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG(WARNING) << "Could not open " << folder << " to flush it: " << errnoText(errno);
    return;
  }
  if (::fsync(fd) != 0)
    LOG(WARNING) << "Could not flush " << folder << " to disk: " << errnoText(errno);
  ::close(fd);
}

}  // namespace

void OrvexCoreUtilities::setStorageFolderOverride(const std::string& folder) {
  // Only the system's separator ends a folder: on Linux a backslash is a
  // character of the name ("data\" is a folder of that name), and a folder
  // taken as ended by one would have its files formed beside it.
  std::string value = folder;
  if (!value.empty() && value.back() != fs::path::preferred_separator) value += fs::path::preferred_separator;
  overrideFolder() = value;
}

std::string OrvexCoreUtilities::storageFolderOverride() { return overrideFolder(); }

std::string OrvexCoreUtilities::orvexStorageFolder() {
  if (!overrideFolder().empty()) return overrideFolder();
  const std::string base = userDataFolder();
  if (base.empty()) {
    LOG(ERROR) << "Failed to get the user's data folder (neither XDG_DATA_HOME nor a home "
                  "folder is known)";
    return {};
  }
  return base + kFolderName;
}

std::string OrvexCoreUtilities::getOrCreateOrvexStorageFolder() {
  const std::string folder = orvexStorageFolder();
  if (!overrideFolder().empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) LOG(ERROR) << "Failed to create Orvex storage folder " << folder << ": " << ec.message();
    return folder;
  }
  if (folder.empty()) return folder;
  // Errors here reach the caller as std::filesystem::filesystem_error.
  if (!fs::exists(fs::status(folder))) {
    fs::create_directories(folder);
    LOG(INFO) << "Orvex storage folder created: " << folder;
  }
  VLOG(1) << "Orvex storage folder: " << folder;
  return folder;
}

std::string OrvexCoreUtilities::pathInFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return (fs::path(folder) / name).string();
}

std::string OrvexCoreUtilities::getOrvexFilePath(const std::string& name) {
  std::string path = pathInFolder(getOrCreateOrvexStorageFolder(), name);
  if (!path.empty()) VLOG(1) << "Orvex file path: " << path;
  return path;
}

bool OrvexCoreUtilities::sameFile(const std::string& first, const std::string& second) {
  if (first == second) return true;
  std::error_code ec;
  if (fs::equivalent(first, second, ec) && !ec) return true;
  // Neither there yet (or not both): the same path once links and dots are resolved.
  const fs::path a = fs::weakly_canonical(fs::absolute(first, ec), ec);
  if (ec) return false;
  const fs::path b = fs::weakly_canonical(fs::absolute(second, ec), ec);
  return !ec && a == b;
}

std::string OrvexCoreUtilities::getWebUsersFilePath(std::string name) {
  const std::string legacy = name;
  const std::string target = getOrvexFilePath(name);
  // An engine started in its own data folder (the system service, the
  // container, the launcher), or without one (the bare name), finds its own
  // file at both paths: there is nothing to move, and removing the "legacy"
  // copy would remove the users file itself. The engine makes its data folder
  // its working folder before it gets here (main.cpp), so a users file in
  // the folder it was started from, another engine's data folder perhaps, is
  // left to that folder; only an engine that could not change folder moves one.
  if (sameFile(legacy, target)) return target;
  std::error_code ec;
  const bool legacyIsFile = fs::is_regular_file(fs::status(legacy, ec));
  const bool targetIsFile = fs::is_regular_file(fs::status(target, ec));
  if (legacyIsFile && !targetIsFile) {
    fs::rename(legacy, target, ec);
    if (ec) {
      LOG(ERROR) << "Failed to migrate " << legacy << " to " << target << ": " << ec.message();
      return legacy;
    }
  } else if (legacyIsFile && targetIsFile) {
    fs::remove(legacy, ec);
    if (ec)
      LOG(WARNING) << "Duplicate files detected at " << legacy << " and " << target
                   << " Failed to delete duplicate files: " << ec.message();
  }
  return target;
}

bool OrvexCoreUtilities::writeFileAtomically(const std::string& path, std::string_view content,
                                             bool inPlaceFallback, FileAccess access, std::string* error) {
  if (error != nullptr) error->clear();
  const bool ownerOnly = access == FileAccess::OwnerOnly;
  const std::string temp = path + ".tmp";
  std::error_code ignored;
  // A leftover temporary file (from a crash, or planted) goes first, so the
  // exclusive create makes a new file with our mode.
  fs::remove(temp, ignored);
  if (!writeAndFlush(temp, content, ownerOnly, error)) {
    fs::remove(temp, ignored);
    // The old target is left as it was: writing it in place when even the
    // temporary file failed (a full disk) could destroy it.
    return false;
  }
  std::error_code ec;
  const fs::file_status targetStatus = fs::status(path, ec);
  if (!ec && fs::exists(targetStatus) && !ownerOnly) {
    std::error_code permError;
    fs::permissions(temp, targetStatus.permissions(), fs::perm_options::replace, permError);
    if (permError)
      LOG(WARNING) << "Could not copy the permissions of " << path << " to " << temp << ": "
                   << permError.message();
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    fail(error, "Could not rename " + temp + " over " + path + ": " + errnoText(errno));
    fs::remove(temp, ignored);
    if (!inPlaceFallback) return false;
    LOG(WARNING) << "Writing " << path
                 << " in place, so a crash while writing could leave it incomplete";
    if (error != nullptr) error->clear();
    return overwriteInPlace(path, content, ownerOnly, error);
  }
  flushFolder(path);
  return true;
}

bool OrvexCoreUtilities::moveIntoPlaceDurably(const std::string& from, const std::string& to, std::string* error) {
  if (error != nullptr) error->clear();
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    fail(error, "Could not open " + from + " to flush it: " + errnoText(errno));
    return false;
  }
  if (!syncAndClose(fd, from, error)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    fail(error, "Could not rename " + from + " over " + to + ": " + errnoText(errno));
    return false;
  }
  flushFolder(to);
  if (fs::path(from).parent_path() != fs::path(to).parent_path()) flushFolder(from);
  return true;
}

int OrvexCoreUtilities::renameToFreeName(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A filesystem without the flag: a hard link is refused just as atomically
  // when the name is taken, and the old name then goes.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

int OrvexCoreUtilities::moveToFreeNameDurably(const std::string& from, const std::string& to) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  if (::fsync(fd) != 0) {
    const int failed = errno;
    ::close(fd);
    return failed;
  }
  if (::close(fd) != 0) return errno;
  if (const int failed = renameToFreeName(from, to); failed != 0) return failed;
  flushFolder(to);
  if (fs::path(from).parent_path() != fs::path(to).parent_path()) flushFolder(from);
  return 0;
}

std::string OrvexCoreUtilities::readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

struct SessionIds {
  std::mutex mutex;
  std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> draw{1, 999};
  std::unordered_set<std::uint32_t> reserved;
  // Ids handed out recently, so two callers never get the same id before they
  // have registered it anywhere.
  std::unordered_set<std::uint32_t> recent;
  std::deque<std::uint32_t> recentOrder;
  static constexpr std::size_t kRecentLimit = 4096;
};

SessionIds& sessionIds() {
  static SessionIds ids;
  return ids;
}

}  // namespace

std::uint32_t SessionIdAt(std::uint64_t micros, std::uint32_t r) {
  // The ids of the mesh's sends and receives (top byte 0x70 and 0x71) and of
  // the scheduled events (0xF0000000 up) mark a channel as another core's or
  // an event's: party lines, the diagnostics and a configuration apply treat
  // such a channel so. An id made here is of this core's own streams, so it
  // is taken from the numbers outside those bands, evenly over them.
  constexpr std::uint64_t kMeshBandFirst = 0x70000000u;
  constexpr std::uint64_t kMeshBandSize = 0x02000000u;
  constexpr std::uint64_t kOwnIds = 0xF0000000u - kMeshBandSize;
  std::uint64_t id = (micros % kOwnIds * 1000u + r) % kOwnIds;
  if (id >= kMeshBandFirst) id += kMeshBandSize;
  return static_cast<std::uint32_t>(id);
}

std::uint32_t GenerateUniqueSessionId(const std::function<bool(std::uint32_t)>& inUse) {
  SessionIds& ids = sessionIds();
  while (true) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    std::uint32_t id = 0;
    {
      std::lock_guard lock(ids.mutex);
      const std::uint32_t r = ids.draw(ids.generator);
      id = SessionIdAt(static_cast<std::uint64_t>(micros), r);
      if (id == 0 || ids.reserved.contains(id) || ids.recent.contains(id)) continue;
    }
    // The caller's check runs outside our lock: it may take the caller's own.
    if (inUse && inUse(id)) continue;
    std::lock_guard lock(ids.mutex);
    if (!ids.recent.insert(id).second) continue;
    ids.recentOrder.push_back(id);
    if (ids.recentOrder.size() > SessionIds::kRecentLimit) {
      ids.recent.erase(ids.recentOrder.front());
      ids.recentOrder.pop_front();
    }
    return id;
  }
}

void ReserveSessionId(std::uint32_t id) {
  std::lock_guard lock(sessionIds().mutex);
  sessionIds().reserved.insert(id);
}

void ReleaseSessionId(std::uint32_t id) {
  std::lock_guard lock(sessionIds().mutex);
  sessionIds().reserved.erase(id);
}
