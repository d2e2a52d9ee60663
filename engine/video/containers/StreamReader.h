#pragma once

// Random reads from one file of known length, for the container readers.
// Every read is checked against the length first. Reads up to a window's
// size are served from a window of the file read ahead of them, so a walk
// over many small elements asks the system once per window rather than once
// per element (a file of two-byte elements made one probe take seconds).

#include <cstdint>
#include <filesystem>
#include <vector>

namespace orvex::video {

class StreamReader {
 public:
  // The bytes read ahead at a time; a longer read goes to the file directly.
  static constexpr std::int64_t kWindowBytes = 64 * 1024;

  StreamReader() = default;
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader();

  bool Open(const std::filesystem::path& path);
  // 0 when all length bytes at position arrived, -1 otherwise (also for a
  // range that is negative or passes the end of the file).
  int Read(std::int64_t position, std::int64_t length, std::uint8_t* buffer);
  std::int64_t length() const { return length_; }
  // How many times the file was asked for bytes since it was opened.
  std::uint64_t file_reads() const { return file_reads_; }

 private:
  // The bytes that arrived of length at position (fewer at the file's end).
  std::int64_t ReadFile(std::int64_t position, std::int64_t length, std::uint8_t* buffer);

  int fd_ = -1;
  std::int64_t length_ = 0;
  std::vector<std::uint8_t> window_;
  std::int64_t window_start_ = 0;
  std::uint64_t file_reads_ = 0;
};

}  // namespace orvex::video
