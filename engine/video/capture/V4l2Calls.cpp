/*
 * Forwards device calls to the system and lists the numbered video nodes under /dev. Failures come
 * back in the system's own form, with the reason in errno, which V4l2Backend reads right after the
 * call.
 */
#include "video/capture/V4l2Calls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace orvex::video::capture {

std::vector<std::string> V4l2Calls::Nodes() {
  std::vector<std::pair<int, std::string>> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/dev", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("video") || name.size() == 5) continue;
    const std::string number = name.substr(5);
    // Names with anything but digits after "video" are skipped, and the limit of six digits keeps
    // stoi within int.
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }) || number.size() > 6)
      continue;
    found.emplace_back(std::stoi(number), it->path().string());
  }
  // Sorting by number puts video2 before video10; Scan numbers the nodes of a bus in this order.
  std::sort(found.begin(), found.end());
  std::vector<std::string> nodes;
  for (auto& [number, path] : found) nodes.push_back(std::move(path));
  return nodes;
}

int V4l2Calls::Open(const std::string& path, int flags) { return ::open(path.c_str(), flags); }

int V4l2Calls::Close(int fd) { return ::close(fd); }

int V4l2Calls::Ioctl(int fd, unsigned long request, void* argument) {
  int result = 0;
  do {
    // A signal can interrupt the call; repeating it keeps callers from taking that for a camera
    // failure.
    result = ::ioctl(fd, request, argument);
  } while (result == -1 && errno == EINTR);
  return result;
}

void* V4l2Calls::Mmap(std::size_t length, int fd, off_t offset) {
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
}

int V4l2Calls::Munmap(void* address, std::size_t length) { return ::munmap(address, length); }

}  // namespace orvex::video::capture
