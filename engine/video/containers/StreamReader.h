#pragma once

// Random reads from one file of known length, for the container readers.
// Every read is checked against the length first.

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace orvex::video {

class StreamReader {
 public:
  StreamReader() = default;
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader();

  bool Open(const std::filesystem::path& path);
  // 0 when all length bytes at position arrived, -1 otherwise (also for a
  // range that is negative or passes the end of the file).
  int Read(std::int64_t position, std::int64_t length, std::uint8_t* buffer);
  std::int64_t length() const { return length_; }

 private:
  std::FILE* file_ = nullptr;
  std::int64_t length_ = 0;
};

}  // namespace orvex::video
