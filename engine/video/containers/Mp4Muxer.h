#pragma once

// One video track into an MP4 file: ftyp, the samples in one mdat as they
// come, and the moov index written at the end when the file is closed. The
// index's decode times are the samples' presentation times sorted within a
// window of reordering, and a composition offset (ctts) takes each sample from
// its decode time to its presentation time, so pictures stored out of
// presentation order are shown in order and the file lasts as long as it ran.
// Each sample is in the file when Write returns; when the disk refuses one,
// Close keeps the samples before it and writes the index behind them, giving
// up the latest ones as far as the index needs room, so a full disk leaves a
// whole file of what it took.
//
// Beside the file, while it is written, a journal (".<file name>.samples",
// hidden from the recordings' listing) holds what the index needs: the
// sample entry and, for each sample as it is written, its time, size and
// whether it is a sync sample. Closing removes it. A file that was not closed
// (the engine killed, the power cut) has no index; FinishCut writes it from
// the journal for the samples the file holds whole, so the file reads up to
// where its writing stopped.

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

  // The journal beside an MP4 file.
  static std::filesystem::path JournalOf(const std::filesystem::path& path);
  // Whether the name is that of a journal; the MP4 file it belongs to in file.
  static bool IsJournal(const std::filesystem::path& path, std::filesystem::path& file);
  // Finishes an MP4 file whose writing was cut off, from its journal, and
  // removes the journal: true when the file now has its index. A file that
  // is gone only loses its journal.
  static bool FinishCut(const std::filesystem::path& path, std::string& error);

 private:
  struct Sample {
    std::int64_t pts = 0;  // presentation time, 90 kHz
    std::uint32_t size = 0;
    bool sync = false;
  };
  // Per sample in decode order: its duration (the step to the next decode
  // time, or the previous duration where the time line jumps) and the offset
  // from its decode time to its presentation time.
  struct Timing {
    std::vector<std::uint32_t> durations;
    std::vector<std::int32_t> offsets;
  };

  Timing Timings() const;
  // The track's avcC, hvcC or av1C record; empty when it cannot be built.
  Bytes DecoderConfiguration() const;
  Bytes SampleEntry() const;
  Bytes Index() const;
  // The mdat's size and the index behind the samples, flushed.
  bool Finish();
  // The journal's head: where the mdat is, the default duration, the size
  // and the sample entry; then one record a sample.
  bool StartJournal(const std::filesystem::path& path);
  void JournalSample(const Sample& sample);

  MuxerFile file_;
  MuxerTrack track_;
  bool open_ = false;
  std::uint64_t mdat_start_ = 0;  // offset of the mdat box
  std::uint64_t data_end_ = 0;    // where the last whole sample ends
  std::vector<Sample> samples_;
  std::uint32_t default_duration_ = 3600;
  Bytes sample_entry_;
  MuxerFile journal_;
  std::filesystem::path journal_path_;
};

}  // namespace orvex::video
