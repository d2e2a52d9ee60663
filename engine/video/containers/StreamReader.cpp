/*
 * Serves byte ranges of one file by absolute position, so there is no file offset to keep between
 * calls. Open fixes the length that Read checks ranges against, and until it succeeds Read answers
 * -1. Read copies from the window, refilling it through ReadFile on a miss.
 */
#include "video/containers/StreamReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvex::video {

StreamReader::~StreamReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool StreamReader::Open(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat status {};
  if (::fstat(fd_, &status) != 0) return false;
  length_ = status.st_size > 0 ? static_cast<std::int64_t>(status.st_size) : 0;
  return true;
}

std::int64_t StreamReader::ReadFile(std::int64_t position, std::int64_t length, std::uint8_t* buffer) {
  std::int64_t arrived = 0;
  while (arrived < length) {
    ++file_reads_;
    const ssize_t got = ::pread(fd_, buffer + arrived, static_cast<std::size_t>(length - arrived),
                                static_cast<off_t>(position + arrived));
    if (got < 0 && errno == EINTR) continue;
    // An error and the end of the file both stop the loop; callers notice by comparing the count
    // with what they asked for.
    if (got <= 0) break;
    arrived += got;
  }
  return arrived;
}

int StreamReader::Read(std::int64_t position, std::int64_t length, std::uint8_t* buffer) {
  // Subtracting rather than adding keeps a huge length from overflowing: with 100 bytes in the
  // file, 11 bytes at 90 are refused because 11 > 10.
  if (fd_ < 0 || position < 0 || length < 0 || position > length_ || length > length_ - position) return -1;
  if (length == 0) return 0;
  if (length > kWindowBytes) return ReadFile(position, length, buffer) == length ? 0 : -1;
  // A range that only partly lies in the window is a miss too: with bytes 0 to 65535 held, 4 bytes
  // at 65534 reload the window from 65534.
  if (position < window_start_ || position + length > window_start_ + static_cast<std::int64_t>(window_.size())) {
    // A file cut shorter since it was opened keeps what still arrives.
    window_.resize(static_cast<std::size_t>(std::min(kWindowBytes, length_ - position)));
    window_start_ = position;
    const std::int64_t arrived = ReadFile(position, static_cast<std::int64_t>(window_.size()), window_.data());
    window_.resize(static_cast<std::size_t>(arrived));
    if (arrived < length) return -1;
  }
  std::memcpy(buffer, window_.data() + (position - window_start_), static_cast<std::size_t>(length));
  return 0;
}

}  // namespace orvex::video
