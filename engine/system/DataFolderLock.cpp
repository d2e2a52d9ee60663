#include "system/DataFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "system/OrvexCoreUtilities.h"

namespace orvex {

std::expected<DataFolderLock, std::string> DataFolderLock::Acquire(const std::string& folder) {
  // Joined as every other file of the folder is, so the lock lies beside them.
  const std::string path = OrvexCoreUtilities::pathInFolder(folder, kFileName);
  // O_NOFOLLOW: a link planted at the name cannot make us create a file elsewhere.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected("cannot open " + path + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return std::unexpected("another Orvex Core engine is already running on the data folder " + folder +
                             " (it holds " + path + ")");
    }
    return std::unexpected("cannot lock " + path + ": " + std::strerror(error));
  }
  return DataFolderLock(fd);
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvex
