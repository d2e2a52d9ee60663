#include "mesh/raft/WriteFileAtomically.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "system/OrvexCoreUtilities.h"

namespace raft_store {

namespace {

// Zeros allocated after the bytes, synced: the room a file appended in place
// writes into.
bool AddRoom(const std::string& path, std::size_t length, std::size_t reserve, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  bool added = fd >= 0;
  if (added && ::fallocate(fd, 0, static_cast<off_t>(length), static_cast<off_t>(reserve)) != 0) {
    // Without allocation the zeros are still what a reader finds there.
    added = ::ftruncate(fd, static_cast<off_t>(length + reserve)) == 0;
  }
  added = added && ::fsync(fd) == 0;
  if (!added && error != nullptr) *error = "Could not make room after " + path + ": " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return added;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const char* bytes, std::size_t length, std::size_t reserve,
                         std::string* error) {
  if (!OrvexCoreUtilities::writeFileAtomically(path, std::string_view(bytes, length), false,
                                               OrvexCoreUtilities::FileAccess::OwnerOnly, error)) {
    return false;
  }
  return reserve == 0 || AddRoom(path, length, reserve, error);
}

bool ReadFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return ok;
}

void MakeRaftFolder(const std::string& folder) {
  std::filesystem::path path(folder);
  if (!path.has_filename()) path = path.parent_path();  // "raft/" is "raft"
  std::error_code error;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  // Made with the owner's mode, never wider for a moment, so no other user
  // can put an entry into it; then the mode whatever the umask took from it,
  // also of one made earlier.
  (void)::mkdir(path.c_str(), kRaftFolderMode);
  (void)::chmod(path.c_str(), kRaftFolderMode);
}

}  // namespace raft_store
