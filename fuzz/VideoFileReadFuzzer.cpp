// The MP4/MOV and Matroska/WebM readers over any bytes: opening, every
// picture in turn, seeking and rewinding. None may crash, hang or read
// outside the file; the input is served from memory as a file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "video/containers/VideoDemuxer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("video-file", 0);
  if (fd < 0) return 0;
  if (size != 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::string error;
  if (auto reader = orvex::video::OpenVideoFile(path, error)) {
    orvex::video::DemuxedPicture picture;
    for (int i = 0; i < 2; ++i) {
      for (int n = 0; n < 64; ++n) {
        if (!reader->Next(picture, error) && error.empty()) break;
      }
      reader->Seek(static_cast<std::int64_t>(size) * 1000);
      reader->Next(picture, error);
      reader->Rewind();
    }
  }
  orvex::video::ProbeVideoFile(path);
  ::close(fd);
  return 0;
}
