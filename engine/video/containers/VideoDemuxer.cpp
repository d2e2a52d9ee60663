/*
 * Recognizes a video file by its first bytes and opens it with the matching reader, and derives
 * picture formats for them. OpenVideoFile looks at the file through a descriptor of its own and
 * closes it before OpenMp4 or OpenMkv opens the path afresh. A null reader means failure, with the
 * reason passed back through error. ProbeVideoFile takes the same route and keeps just the
 * description.
 */
#include "video/containers/VideoDemuxer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "video/containers/MkvDemuxer.h"
#include "video/containers/Mp4Demuxer.h"

namespace orvex::video {
namespace {

struct NominalRate {
  std::uint32_t num;
  std::uint32_t den;
};
constexpr NominalRate kNominalRates[] = {{24000, 1001}, {24, 1},       {25, 1}, {30000, 1001}, {30, 1},
                                         {48, 1},       {50, 1},       {60000, 1001}, {60, 1}, {120, 1}};

}  // namespace

std::string TooLargeAPicture() { return "larger than " + std::to_string(kLargestPictureBytes >> 20) + " MiB"; }

std::string TooManyPictures() { return "the file lists more than " + std::to_string(kLargestPictureCount) + " pictures"; }

Format FormatFromDuration(std::uint32_t width, std::uint32_t height, std::uint64_t frames, std::int64_t duration_us) {
  Format format;
  format.width = width;
  format.height = height;
  format.sampling = Sampling::kYCbCr420;
  format.bit_depth = 8;
  format.colorimetry = "BT709";
  format.fps_num = 0;
  format.fps_den = 1;
  // One frame or no duration gives no rate to measure, so the format leaves with 0/1.
  if (frames < 2 || duration_us <= 0) return format;
  const double rate = static_cast<double>(frames) * 1000000.0 / static_cast<double>(duration_us);
  const NominalRate* best = nullptr;
  double best_difference = 0;
  for (const NominalRate& nominal : kNominalRates) {
    const double value = static_cast<double>(nominal.num) / nominal.den;
    const double difference = std::fabs(value - rate);
    // A nominal rate counts only when less than 1% away. 300 frames in 10.01 s measure 29.97,
    // which is near both 30000/1001 and 30; the smaller difference then picks 30000/1001.
    if (difference / value >= 0.01) continue;
    if (best == nullptr || difference < best_difference) {
      best = &nominal;
      best_difference = difference;
    }
  }
  if (best != nullptr) {
    format.fps_num = best->num;
    format.fps_den = best->den;
  } else {
    // A rate near no nominal one is kept in thousandths: 150 frames in 10 s become 15000/1000.
    const double thousandths = std::round(rate * 1000);
    // Converting a double too large for 32 bits is undefined in C++, so the value is capped before
    // the cast.
    format.fps_num = thousandths > 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(thousandths);
    format.fps_den = 1000;
  }
  return format;
}

void TakeHvcCSampling(const std::uint8_t* record, std::size_t size, Format& format) {
  // Byte 17 is the last one read, so a record needs at least 18 bytes; a shorter one leaves format
  // untouched.
  if (record == nullptr || size <= 17) return;
  const int chroma = record[16] & 3;
  // The masks drop the bits above each field: a byte of 0xFA gives 2, which means 10 bits.
  const int depth = record[17] & 7;
  if (chroma == 2) format.sampling = Sampling::kYCbCr422;
  if (chroma == 3) format.sampling = Sampling::kYCbCr444;
  if (depth == 2) format.bit_depth = 10;
  if (depth == 4) format.bit_depth = 12;
}

std::unique_ptr<IVideoDemuxer> OpenMp4(const std::filesystem::path& path, std::string& error) {
  auto reader = std::make_unique<Mp4Demuxer>();
  if (!reader->Open(path, error)) return nullptr;
  return reader;
}

std::unique_ptr<IVideoDemuxer> OpenMkv(const std::filesystem::path& path, std::string& error) {
  auto reader = std::make_unique<MkvDemuxer>();
  if (!reader->Open(path, error)) return nullptr;
  return reader;
}

std::unique_ptr<IVideoDemuxer> OpenVideoFile(const std::filesystem::path& path, std::string& error) {
  std::uint8_t head[12] = {};
  std::size_t got = 0;
  {
    // Opened without waiting, so that a pipe or a device under a video name
    // is told for what it is rather than blocking whoever opens it; a folder
    // opens too, and reads as nothing.
    const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
      error = "the file can't be read";
      return nullptr;
    }
    struct stat status {};
    const bool known = ::fstat(file, &status) == 0;
    if (known && !S_ISREG(status.st_mode)) {
      ::close(file);
      error = S_ISDIR(status.st_mode) ? "this is a folder, not a file" : "this is not a regular file";
      return nullptr;
    }
    // A read may bring fewer bytes than asked for, so it repeats until head is full or the file
    // ends.
    while (known && got < sizeof head) {
      const ssize_t n = ::read(file, head + got, sizeof head - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(file);
    if (!known) {
      error = "the file can't be read";
      return nullptr;
    }
  }
  // Eight bytes are the least that hold an MP4 box's 4-byte size and the 4-byte type compared
  // below.
  if (got < 8) {
    error = "the file is too short to be a video";
    return nullptr;
  }
  // Matroska and WebM both begin with this EBML ID, so one reader takes both.
  if (head[0] == 0x1A && head[1] == 0x45 && head[2] == 0xDF && head[3] == 0xA3) return OpenMkv(path, error);
  // Not every MP4 or MOV file starts with ftyp, so other box types that can come first are
  // accepted too.
  for (const char* type : {"ftyp", "moov", "mdat", "wide", "free", "skip"}) {
    if (std::memcmp(head + 4, type, 4) == 0) return OpenMp4(path, error);
  }
  error = "this is not an MP4, MOV, MKV or WebM file";
  return nullptr;
}

VideoFileInfo ProbeVideoFile(const std::filesystem::path& path) {
  std::string error;
  const auto reader = OpenVideoFile(path, error);
  // Copied out, because the reader holding the info is destroyed on return.
  if (reader != nullptr) return reader->info();
  VideoFileInfo info;
  // An empty error would mark the file as playable, so a failure without a text gets a general
  // one.
  info.error = error.empty() ? "the file can't be opened" : error;
  return info;
}

}  // namespace orvex::video
