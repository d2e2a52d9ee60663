#include "video/containers/StreamReader.h"

namespace orvex::video {

StreamReader::~StreamReader() {
  if (file_ != nullptr) std::fclose(file_);
}

bool StreamReader::Open(const std::filesystem::path& path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) return false;
  if (fseeko(file_, 0, SEEK_END) != 0) return false;
  length_ = ftello(file_);
  if (length_ < 0) length_ = 0;
  return fseeko(file_, 0, SEEK_SET) == 0;
}

int StreamReader::Read(std::int64_t position, std::int64_t length, std::uint8_t* buffer) {
  if (file_ == nullptr || position < 0 || length < 0 || position > length_ || length > length_ - position) return -1;
  if (length == 0) return 0;
  std::clearerr(file_);
  if (fseeko(file_, position, SEEK_SET) != 0) return -1;
  return std::fread(buffer, 1, static_cast<std::size_t>(length), file_) == static_cast<std::size_t>(length) ? 0 : -1;
}

}  // namespace orvex::video
