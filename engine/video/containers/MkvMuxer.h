#pragma once

// One video track into a Matroska or WebM file: EBML header (DocType "webm"
// for VP8, VP9 and AV1, "matroska" otherwise), a segment with seek head, info
// at a 1 ms timecode scale, the track, clusters of simple blocks and the cues,
// sizes and duration filled in when the segment is finished. Each block is in
// the file when Write returns; when the disk refuses one, Close cuts the file
// back to the last whole block and finishes the segment there (without cues
// when even they find no room: the rest of the end is written in place).

#include <cstdint>
#include <string>
#include <vector>

#include "video/containers/MuxerFile.h"
#include "video/containers/VideoMuxer.h"

namespace orvex::video {

class MkvMuxer final : public IVideoMuxer {
 public:
  ~MkvMuxer() override;

  bool Open(const std::filesystem::path& path, const MuxerTrack& track, std::string& error);
  bool Write(const Bytes& bytes, std::int64_t pts, bool keyframe, std::string& error) override;
  bool Close(std::string& error) override;
  std::uint64_t bytes() const override { return file_.furthest(); }

 private:
  struct Cue {
    std::uint64_t time_ms = 0;
    std::uint64_t cluster_position = 0;  // from the segment's data
  };

  // Where the file was whole: after the track, then after each block.
  struct Mark {
    std::uint64_t position = 0;
    bool in_cluster = false;
    std::uint64_t cluster_start = 0;
    std::uint64_t cluster_time_ms = 0;
    std::uint64_t latest_ns = 0;
    bool wrote_block = false;
    std::size_t cues = 0;
  };
  void TakeMark();
  // Back to the mark, the file cut there; false when it can't be cut.
  bool BackToMark();

  bool StartCluster(std::uint64_t time_ms);
  bool EndCluster();
  bool Finalize();

  MuxerFile file_;
  bool open_ = false;
  std::uint64_t segment_data_ = 0;  // file offset of the segment's first child
  std::uint64_t seek_head_ = 0;     // file offset of the reserved seek head
  std::uint64_t duration_ = 0;      // file offset of the duration's float
  std::uint64_t info_ = 0, tracks_ = 0;
  std::uint64_t default_duration_ns_ = 0;
  bool in_cluster_ = false;
  std::uint64_t cluster_start_ = 0;  // file offset of the open cluster
  std::uint64_t cluster_time_ms_ = 0;
  std::uint64_t latest_ns_ = 0;  // the latest block time written
  bool wrote_block_ = false;
  std::vector<Cue> cues_;
  Mark whole_;
};

}  // namespace orvex::video
