#pragma once

// Readers of the first video track of an MP4, MOV, Matroska or WebM file,
// handing its pictures out in the form the video channels carry: H.264 and
// H.265 as Annex B access units with the parameter sets in front of every
// keyframe, VP8 and VP9 as stored, AV1 as temporal units without temporal
// delimiters and with the sequence header in front of a keyframe lacking one.
// Times are microseconds from the start of the file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "video/containers/ParameterSets.h"
#include "video/core/VideoDepacketizer.h"
#include "video/core/VideoFormat.h"

namespace orvex::video {

struct DemuxedPicture {
  Bytes data;
  std::int64_t dts_us = 0;
  std::int64_t pts_us = 0;
  bool keyframe = false;
};

struct VideoFileInfo {
  std::string error;       // empty when the video can be played
  std::string container;   // "MP4", "MKV" or "WebM"
  std::string codec_name;  // our name, or the file's own codec tag
  Codec codec = Codec::kUnknown;
  Format format;
  std::int64_t duration_ms = 0;
  std::uint64_t frames = 0;
  bool has_audio = false;
};

class IVideoDemuxer {
 public:
  virtual ~IVideoDemuxer() = default;
  virtual const VideoFileInfo& info() const = 0;
  // False with an empty error at the end of the track.
  virtual bool Next(DemuxedPicture& picture, std::string& error) = 0;
  virtual void Rewind() = 0;
  // To the keyframe at or before target_us; gives the dts_us the next picture carries.
  virtual std::int64_t Seek(std::int64_t target_us) = 0;
};

// The most pictures a reader lists of a track (77 hours at 60 a second).
// A reader keeps tens of bytes for each picture a file lists in a few bytes
// (an index entry, an empty frame of a laced block), so a file listing more
// would have every probe of it hold gigabytes: it is refused, with the text
// TooManyPictures() gives.
inline constexpr std::uint64_t kLargestPictureCount = std::uint64_t{1} << 24;
std::string TooManyPictures();
// The largest picture a reader reads, as large as a received stream's
// picture may be; a larger one is refused with the text TooLargeAPicture()
// gives, before a buffer is sized for it.
inline constexpr std::uint64_t kLargestPictureBytes = VideoDepacketizer::kMaxPictureBytes;
std::string TooLargeAPicture();

// Every path that plays or describes a video file opens it here: a folder or
// another thing that is not a regular file is refused for what it is.
std::unique_ptr<IVideoDemuxer> OpenVideoFile(const std::filesystem::path& path, std::string& error);
VideoFileInfo ProbeVideoFile(const std::filesystem::path& path);
// The size, 4:2:0 8-bit BT709, and the nominal frame rate nearest to frames
// over the duration.
Format FormatFromDuration(std::uint32_t width, std::uint32_t height, std::uint64_t frames, std::int64_t duration_us);
// The sampling and bit depth an hvcC record gives (chromaFormat 2 or 3,
// bitDepthLumaMinus8 2 or 4) put into format; other values leave it as it
// is. An H.265 track's record says the same in an MP4 and a Matroska file.
void TakeHvcCSampling(const std::uint8_t* record, std::size_t size, Format& format);
std::unique_ptr<IVideoDemuxer> OpenMp4(const std::filesystem::path& path, std::string& error);
std::unique_ptr<IVideoDemuxer> OpenMkv(const std::filesystem::path& path, std::string& error);

}  // namespace orvex::video
