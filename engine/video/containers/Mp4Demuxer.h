#pragma once

// The first video track of an MP4 or QuickTime file, read from the moov
// index and, for a fragmented file, its movie fragments: sample offsets,
// sizes, decode and composition times and sync samples.

#include <cstdint>
#include <string>
#include <vector>

#include "video/containers/StreamReader.h"
#include "video/containers/VideoDemuxer.h"

namespace orvex::video {

class Mp4Demuxer final : public IVideoDemuxer {
 public:
  struct Sample {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint64_t dts = 0;     // track ticks
    std::int64_t cts = 0;      // composition offset, track ticks
  };

  // Reads the index; false with the reason when there is none to read.
  bool Open(const std::filesystem::path& path, std::string& error);

  const VideoFileInfo& info() const override { return info_; }
  bool Next(DemuxedPicture& picture, std::string& error) override;
  void Rewind() override { cursor_ = 0; }
  std::int64_t Seek(std::int64_t target_us) override;

 private:
  // The header of the box at the position of the file's top level (its type,
  // its whole size and the header's bytes); false when it can't be read or
  // runs past the file.
  bool ReadTopBox(std::int64_t position, std::int64_t length, std::uint32_t& type, std::uint64_t& size,
                  std::int64_t& header_size);
  // Defaults of a track's fragments (trex).
  struct TrackDefaults {
    std::uint32_t duration = 0;
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
  };
  bool ReadTrack(const std::uint8_t* trak, std::size_t size);
  void ReadTrackDefaults(const std::uint8_t* mvex, std::size_t size);
  // The samples of the movie fragments after the index, in file order.
  void ReadFragments();
  void ReadFragment(std::uint64_t moof_start, const std::uint8_t* moof, std::size_t size);
  // Duration, picture count and format once every sample is known.
  void FinishTrack();
  std::int64_t ToMicroseconds(std::int64_t ticks) const;
  bool IsSync(std::size_t index) const;
  // The sample's stored bytes in buffer_; false when they can't be read.
  bool ReadSample(std::size_t index);
  // The channel form of the sample in buffer_: data and keyframe.
  bool ToPicture(std::size_t index, Bytes& data, bool& keyframe);

  StreamReader file_;
  VideoFileInfo info_;
  bool found_video_ = false;
  // The track's duration or a decode time does not fit 64 bits of
  // microseconds (a damaged index).
  bool times_out_of_range_ = false;
  bool too_many_samples_ = false;
  std::vector<Sample> samples_;
  std::size_t decode_times_ = 0;  // samples with a time of their own in stts
  std::uint64_t index_end_ = 0;    // end of the last sample stts times, track ticks
  bool has_sync_table_ = false;
  std::vector<std::uint32_t> sync_samples_;  // from 0, ascending
  std::size_t cursor_ = 0;
  std::uint32_t time_scale_ = 90000;
  std::uint32_t track_id_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint64_t media_scale_ = 0;
  std::uint64_t media_duration_ = 0;
  TrackDefaults defaults_;
  std::uint64_t next_dts_ = 0;      // decode time of the next fragment sample, track ticks
  std::uint64_t fragment_end_ = 0;  // end of the last fragment sample, track ticks
  Bytes hvcc_;
  int length_size_ = 4;
  std::vector<Bytes> parameter_sets_;
  Bytes sequence_header_;  // AV1
  Bytes buffer_;
};

}  // namespace orvex::video
