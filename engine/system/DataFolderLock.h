#pragma once

// The data folder belongs to one engine at a time: the engine holds an
// exclusive lock (flock) on ".orvex-engine.lock" in the folder for its whole
// life, and a second engine on the same folder fails to take it. The lock is
// the kernel's, so it goes with the process however the process ends.

#include <expected>
#include <string>

namespace orvex {

class DataFolderLock {
 public:
  static constexpr const char* kFileName = ".orvex-engine.lock";

  // Takes the lock of the folder (creating the file) without waiting; the
  // error is a sentence for the operator.
  static std::expected<DataFolderLock, std::string> Acquire(const std::string& folder);

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orvex
