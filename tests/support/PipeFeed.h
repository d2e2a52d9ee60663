#pragma once

// The write end of a named pipe, opened once a reader opens the other end
// (within the limit): a reader waits in its open until then and in its read
// until Give writes the text and closes, so a test decides when a file read
// by the engine may go on.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace orvex::testing {

class PipeFeed {
 public:
  PipeFeed(const std::string& path, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while ((fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (errno != ENXIO || std::chrono::steady_clock::now() > end) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::fcntl(fd_, F_SETFL, 0);
  }
  ~PipeFeed() { Close(); }
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;

  // Whether a reader came within the limit.
  bool opened() const { return fd_ >= 0; }
  // Writes the whole text and closes; false when not opened or cut short.
  bool Give(const std::string& text) {
    if (fd_ < 0) return false;
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    Close();
    return written == text.size();
  }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

}  // namespace orvex::testing
