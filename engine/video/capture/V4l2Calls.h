#pragma once

// The device calls the V4L2 back end makes, behind one seam so that tests can
// stand a fake camera in for /dev/video*. The system's calls are the default;
// each returns what the system call returns and leaves errno set on failure.
// A descriptor that Open gives must be pollable for input: the back end
// waits on it with poll(2) for the next filled buffer.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace orvex::video::capture {

class V4l2Calls {
 public:
  virtual ~V4l2Calls() = default;
  // The capture nodes to look at, in order: /dev/video0, /dev/video1, ...
  virtual std::vector<std::string> Nodes();
  virtual int Open(const std::string& path, int flags);
  virtual int Close(int fd);
  virtual int Ioctl(int fd, unsigned long request, void* argument);
  virtual void* Mmap(std::size_t length, int fd, off_t offset);
  virtual int Munmap(void* address, std::size_t length);
};

}  // namespace orvex::video::capture
