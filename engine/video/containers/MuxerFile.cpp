/*
 * Wraps a stdio stream and tracks by hand where it stands, so callers get the current position and
 * the furthest byte written without asking the system. Write, Seek and Flush refuse to run once
 * failed_ is set, which lets callers chain them and test the result at the end; CutBack alone
 * clears that state.
 */
#include "video/containers/MuxerFile.h"

#include <stdio_ext.h>
#include <unistd.h>

namespace orvex::video {

MuxerFile::~MuxerFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool MuxerFile::Open(const std::filesystem::path& path) {
  file_ = std::fopen(path.c_str(), "wb");
  return file_ != nullptr;
}

bool MuxerFile::OpenExisting(const std::filesystem::path& path) {
  file_ = std::fopen(path.c_str(), "r+b");
  if (file_ == nullptr) return false;
  if (fseeko(file_, 0, SEEK_END) != 0) {
    failed_ = true;
    return false;
  }
  const off_t end = ftello(file_);
  if (end < 0) {
    failed_ = true;
    return false;
  }
  // Both counters start at the old length, so furthest() counts the bytes already there.
  position_ = furthest_ = static_cast<std::uint64_t>(end);
  return true;
}

bool MuxerFile::Write(const std::uint8_t* data, std::size_t size) {
  if (file_ == nullptr || failed_) return false;
  if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
    failed_ = true;
    return false;
  }
  position_ += size;
  if (position_ > furthest_) furthest_ = position_;
  return true;
}

bool MuxerFile::Seek(std::uint64_t position) {
  if (file_ == nullptr || failed_) return false;
  if (position == position_) return true;
  if (fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0) {
    failed_ = true;
    return false;
  }
  position_ = position;
  return true;
}

bool MuxerFile::Patch(std::uint64_t position, const Bytes& bytes) {
  // Taken before Seek moves position_, since Write advances it as well.
  const std::uint64_t back = position_;
  return Seek(position) && Write(bytes) && Seek(back);
}

bool MuxerFile::Flush() {
  if (file_ == nullptr || failed_) return false;
  if (std::fflush(file_) != 0) failed_ = true;
  return !failed_;
}

bool MuxerFile::CutBack(std::uint64_t size) {
  if (file_ == nullptr) return false;
  // The buffered bytes must go before the seek, because fseeko would flush them into the file
  // behind the new end.
  __fpurge(file_);
  std::clearerr(file_);
  if (::ftruncate(fileno(file_), static_cast<off_t>(size)) != 0 ||
      fseeko(file_, static_cast<off_t>(size), SEEK_SET) != 0) {
    failed_ = true;
    return false;
  }
  failed_ = false;
  position_ = size;
  furthest_ = size;
  return true;
}

bool MuxerFile::Close() {
  if (file_ == nullptr) return !failed_;
  const bool flushed = std::fflush(file_) == 0;
  // fclose runs even when the flush failed, as it releases the stream either way.
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) failed_ = true;
  return !failed_;
}

}  // namespace orvex::video
