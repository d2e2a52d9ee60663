#pragma once

// The first video track of a Matroska or WebM file. Opening walks the EBML
// structure once: the info, the tracks and every block of every cluster, whose
// frames (laced or not) are kept as file ranges with their block's time and
// keyframe flag.

#include <cstdint>
#include <string>
#include <vector>

#include "video/containers/StreamReader.h"
#include "video/containers/VideoDemuxer.h"

namespace orvex::video {

class MkvDemuxer final : public IVideoDemuxer {
 public:
  bool Open(const std::filesystem::path& path, std::string& error);

  const VideoFileInfo& info() const override { return info_; }
  bool Next(DemuxedPicture& picture, std::string& error) override;
  void Rewind() override;
  std::int64_t Seek(std::int64_t target_us) override;

 private:
  struct Frame {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
  };
  // Kept for each block of a file (up to 2^24 of them): 24 bytes.
  struct Block {
    std::uint64_t track = 0;
    std::int64_t time_ns = 0;
    std::uint32_t first_frame = 0;  // frames_ holds at most kLargestPictureCount
    std::uint16_t frames = 0;       // a laced block holds at most 256
    bool keyframe = false;          // flagged in the container
  };

  // The element at position: its id, the offset of its body and its size
  // (unknown sizes run to limit).
  bool ElementAt(std::uint64_t position, std::uint64_t limit, std::uint32_t& id, std::uint64_t& body,
                 std::uint64_t& size, bool& unknown_size);
  bool ReadBody(std::uint64_t body, std::uint64_t size, std::uint64_t most, Bytes& out);
  void ReadInfo(const Bytes& info);
  void ReadTracks(const Bytes& tracks);
  void ReadCluster(std::uint64_t body, std::uint64_t end, bool unknown_size, std::uint64_t& next);
  void AddBlock(std::uint64_t body, std::uint64_t size, std::uint64_t cluster_time, bool simple, bool referenced);

  StreamReader file_;
  VideoFileInfo info_;
  std::uint64_t timecode_scale_ = 1000000;
  double segment_duration_ = 0;  // in timecode-scale units
  bool has_tracks_ = false;
  bool too_many_frames_ = false;
  // Elements read at open: a walk ends past kLargestElementCount of them.
  std::uint64_t elements_ = 0;
  bool too_many_elements_ = false;
  // A segment whose size is known and lies wholly in the file was finished by
  // its writer: an element in it that does not read is damage, not the end of
  // a file cut off while it was written.
  bool finished_segment_ = false;
  bool damaged_ = false;
  std::uint64_t video_track_ = 0;
  std::uint64_t default_duration_ns_ = 0;
  std::vector<Block> all_blocks_;
  std::vector<Frame> frames_;
  std::vector<Block> blocks_;  // the video track's blocks that hold frames
  std::size_t block_ = 0;      // current block; blocks_.size() when none
  std::size_t taken_ = 0;      // frames taken from the current block
  std::uint64_t pictures_ = 0;  // handed out since the last rewind
  std::int64_t first_block_us_ = 0;
  std::int64_t interval_us_ = 40000;
  int length_size_ = 4;
  std::vector<Bytes> parameter_sets_;
  // An H.265 track's hvcC record, for its sampling and bit depth.
  Bytes hvcc_;
  Bytes sequence_header_;  // AV1
  Bytes buffer_;
};

}  // namespace orvex::video
