#pragma once

// One video track into an MP4 file: ftyp, the samples in one mdat, and the
// moov index written at the end when the file is closed. A sample's duration
// is known only when the next picture comes, so one sample is always held back.

#include <cstdint>
#include <string>
#include <vector>

#include "video/containers/MuxerFile.h"
#include "video/containers/VideoMuxer.h"

namespace orvex::video {

class Mp4Muxer final : public IVideoMuxer {
 public:
  ~Mp4Muxer() override;

  bool Open(const std::filesystem::path& path, const MuxerTrack& track, std::string& error);
  bool Write(const Bytes& bytes, std::int64_t pts, bool keyframe, std::string& error) override;
  bool Close(std::string& error) override;
  std::uint64_t bytes() const override { return file_.furthest(); }

 private:
  struct Sample {
    std::uint32_t size = 0;
    std::uint32_t duration = 0;
    bool sync = false;
  };

  bool WritePending(std::uint32_t duration);
  // The track's avcC, hvcC or av1C record; empty when it cannot be built.
  Bytes DecoderConfiguration() const;
  Bytes SampleEntry() const;
  Bytes Index() const;

  MuxerFile file_;
  MuxerTrack track_;
  bool open_ = false;
  std::uint64_t mdat_start_ = 0;  // offset of the mdat box
  std::vector<Sample> samples_;
  Bytes pending_;
  std::int64_t pending_pts_ = 0;
  bool pending_keyframe_ = false;
  bool has_pending_ = false;
  std::uint32_t last_duration_ = 0;
  std::uint32_t default_duration_ = 3600;
};

}  // namespace orvex::video
