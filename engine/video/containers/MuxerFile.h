#pragma once

// The output file of a container writer: sequential writes with the odd seek
// back to fill in a size, the furthest byte written and a failure that sticks
// until the writer cuts the file back to a point it knows is whole.

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "video/containers/ParameterSets.h"

namespace orvex::video {

class MuxerFile {
 public:
  MuxerFile() = default;
  MuxerFile(const MuxerFile&) = delete;
  MuxerFile& operator=(const MuxerFile&) = delete;
  ~MuxerFile();

  // Creates or truncates the file.
  bool Open(const std::filesystem::path& path);
  // Opens a file that is there for writing in place, at its end.
  bool OpenExisting(const std::filesystem::path& path);
  bool Write(const std::uint8_t* data, std::size_t size);
  bool Write(const Bytes& bytes) { return Write(bytes.data(), bytes.size()); }
  bool Seek(std::uint64_t position);
  // Writes at position and comes back to where the file was.
  bool Patch(std::uint64_t position, const Bytes& bytes);
  // Hands what is buffered to the system: once it returns true, the bytes
  // written so far are in the file (a full disk refuses them here).
  bool Flush();
  // Drops everything past size, the buffered bytes and what a failed write
  // left half done with them, and writes on from there with the failure
  // cleared; false when the file can't be cut.
  bool CutBack(std::uint64_t size);
  // Flushes and closes; false when anything failed on the way.
  bool Close();

  bool is_open() const { return file_ != nullptr; }
  bool failed() const { return failed_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t furthest() const { return furthest_; }

 private:
  std::FILE* file_ = nullptr;
  std::uint64_t position_ = 0;
  std::uint64_t furthest_ = 0;
  bool failed_ = false;
};

}  // namespace orvex::video
