#pragma once

// Writers of one compressed video track into a file: MP4 (ISO base media file
// format, index written last) and Matroska or WebM (EBML, with seek head and
// cues). Pictures are handed in decode order, each with its presentation time
// in 90 kHz ticks, so an encoder's pictures stored out of presentation order
// (H.264 and H.265 B-frames) come with times that step back; H.264 and H.265
// samples come length-prefixed (4-byte lengths) with their parameter sets in
// the track description; VP8, VP9 and AV1 samples as received.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "video/containers/ParameterSets.h"
#include "video/core/VideoFormat.h"

namespace orvex::video {

enum class Container : std::uint32_t { kMkv = 0, kMp4 = 1, kWebm = 2 };

// The longest a sample lasts (10 s), and how far before the latest time a
// picture's time may lie and still be one stored out of presentation order:
// a time further back is a jump of the time line, not a reordering.
constexpr std::int64_t kLongestSampleTicks = 900000;

// ".mkv", ".mp4" or ".webm"; any other value as MKV.
const char* ContainerExtension(Container container);
// "MKV", "MP4" or "WebM".
const char* ContainerName(Container container);
// Empty when the container holds the codec, else why not.
std::string ContainerCodecProblem(Container container, Codec codec);

struct MuxerTrack {
  Codec codec = Codec::kUnknown;
  H26xParameterSets sets;  // H.264 and H.265
  SpsInfo info;            // for VP8, VP9 and AV1 only valid, width and height
  Bytes av1_config;        // AV1 only: the av1C record
  std::uint32_t frame_ticks = 3600;
};

class IVideoMuxer {
 public:
  virtual ~IVideoMuxer() = default;
  virtual bool Write(const Bytes& bytes, std::int64_t pts, bool keyframe, std::string& error) = 0;
  virtual bool Close(std::string& error) = 0;
  // The furthest byte written so far.
  virtual std::uint64_t bytes() const = 0;
};

// Null with the reason in error when the file can't be started; the file may
// then exist, empty or partly written, for the caller to remove.
std::unique_ptr<IVideoMuxer> CreateVideoMuxer(Container container, const std::filesystem::path& path,
                                              const MuxerTrack& track, std::string& error);

}  // namespace orvex::video
