#include "system/BoundedFileRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvex {

namespace {

// Read in steps of this size, so a file over the cap is refused after at most
// the cap plus one step has been read.
constexpr std::size_t kReadStep = 1 << 20;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

BoundedRead ReadFileBounded(const std::filesystem::path& path, std::uint64_t cap, std::string& data) {
  data.clear();
  // Without O_NONBLOCK, opening a pipe waits for a writer.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return BoundedRead::kUnreadable;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return BoundedRead::kUnreadable;
  if (static_cast<std::uint64_t>(status.st_size) > cap) return BoundedRead::kTooLarge;
  // A small file is read in one step of its size (and one that finds its end).
  const std::uint64_t wanted = static_cast<std::uint64_t>(status.st_size) + 1;
  std::string chunk(static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, 4096, kReadStep)), '\0');
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      data.clear();
      return BoundedRead::kUnreadable;
    }
    if (got == 0) return BoundedRead::kOk;
    data.append(chunk.data(), static_cast<std::size_t>(got));
    if (data.size() > cap) {
      data.clear();
      return BoundedRead::kTooLarge;
    }
  }
}

}  // namespace orvex
