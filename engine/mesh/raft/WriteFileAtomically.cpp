#include "mesh/raft/WriteFileAtomically.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace raft_store {

namespace {

bool WriteAll(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t wrote = ::write(fd, bytes, length);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += wrote;
    length -= static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const char* bytes, std::size_t length, std::size_t reserve) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kRaftFileMode);
  if (fd < 0) return false;
  (void)::fchmod(fd, kRaftFileMode);
  bool written = WriteAll(fd, bytes, length);
  if (written && reserve > 0 && ::fallocate(fd, 0, static_cast<off_t>(length), static_cast<off_t>(reserve)) != 0) {
    // Without allocation the zeros are still what a reader finds there.
    written = ::ftruncate(fd, static_cast<off_t>(length + reserve)) == 0;
  }
  written = written && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) return false;
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return false;
  SyncFolder(std::filesystem::path(path).parent_path().string());
  return true;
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
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  (void)::chmod(folder.c_str(), kRaftFolderMode);
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace raft_store
