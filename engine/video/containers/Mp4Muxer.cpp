#include "video/containers/Mp4Muxer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <queue>
#include <system_error>

namespace orvex::video {
namespace {

constexpr std::uint32_t kTimeScale = 90000;
// H.264 and H.265 store a picture at most 16 pictures ahead of where it is shown.
constexpr std::size_t kReorderWindow = 16;
constexpr char kMp4WriteFailed[] = "could not write to the file (is the disk full?)";
// Beyond the index's own size, what the samples given up on a full disk
// hold at the first attempt, doubled at each further one: the file system
// frees and takes whole blocks.
constexpr std::uint64_t kIndexRoom = 4096;
constexpr int kIndexAttempts = 10;
// The journal: its magic and version, then the head; each sample a record of
// its presentation time (8 bytes), size (4) and sync flag (1).
constexpr char kJournalMagic[8] = {'O', 'R', 'V', 'X', 'M', 'P', '4', 'J'};
constexpr std::uint32_t kJournalVersion = 1;
constexpr std::size_t kJournalRecord = 13;
// A sample entry is a few hundred bytes; parameter sets at most some KiB.
constexpr std::uint32_t kLongestSampleEntry = 1 << 20;
// A day of 60 pictures a second is 67 MiB of records.
constexpr std::uintmax_t kLongestJournal = std::uintmax_t{256} << 20;

void BoxPut8(Bytes& out, std::uint64_t value) { out.push_back(static_cast<std::uint8_t>(value)); }
void BoxPut16(Bytes& out, std::uint64_t value) {
  BoxPut8(out, value >> 8);
  BoxPut8(out, value);
}
void BoxPut32(Bytes& out, std::uint64_t value) {
  BoxPut16(out, value >> 16);
  BoxPut16(out, value);
}
void BoxPut64(Bytes& out, std::uint64_t value) {
  BoxPut32(out, value >> 32);
  BoxPut32(out, value);
}
void BoxPutType(Bytes& out, const char* type) { out.insert(out.end(), type, type + 4); }
void BoxPutZeros(Bytes& out, std::size_t count) { out.insert(out.end(), count, 0); }
void BoxAppend(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

std::uint64_t Get(const std::uint8_t* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | at[i];
  return value;
}

// A box around its contents.
Bytes Box(const char* type, const Bytes& body) {
  Bytes out;
  out.reserve(body.size() + 8);
  BoxPut32(out, body.size() + 8);
  BoxPutType(out, type);
  BoxAppend(out, body);
  return out;
}

// A full box: version and flags in front of the contents.
Bytes FullBox(const char* type, std::uint8_t version, std::uint32_t flags, const Bytes& body) {
  Bytes inner;
  inner.reserve(body.size() + 4);
  BoxPut32(inner, (std::uint32_t{version} << 24) | (flags & 0xFFFFFF));
  BoxAppend(inner, body);
  return Box(type, inner);
}

void BoxPutMatrix(Bytes& out) {
  const std::uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (const std::uint32_t value : matrix) BoxPut32(out, value);
}

const char* SampleEntryType(Codec codec) {
  switch (codec) {
    case Codec::kH265: return "hvc1";
    case Codec::kAv1: return "av01";
    default: return "avc1";
  }
}

}  // namespace

Mp4Muxer::~Mp4Muxer() {
  std::string ignored;
  Close(ignored);
}

bool Mp4Muxer::Open(const std::filesystem::path& path, const MuxerTrack& track, std::string& error) {
  if (!file_.Open(path)) {
    error = "could not create the file";
    return false;
  }
  track_ = track;
  default_duration_ = track.frame_ticks != 0 ? track.frame_ticks : 3600;
  // The index written at the end carries this record: a file without it could
  // not be read back, so a track it cannot describe is refused now, as the
  // Matroska writer refuses it.
  if (DecoderConfiguration().empty()) {
    error = "could not describe the video track";
    return false;
  }
  sample_entry_ = SampleEntry();
  Bytes head;
  Bytes ftyp;
  BoxPutType(ftyp, "isom");
  BoxPut32(ftyp, 0x200);
  for (const char* brand : {"isom", "iso2", "mp41"}) BoxPutType(ftyp, brand);
  BoxPutType(ftyp, track.codec == Codec::kAv1 ? "av01" : track.codec == Codec::kH265 ? "hvc1" : "avc1");
  BoxAppend(head, Box("ftyp", ftyp));
  mdat_start_ = head.size();
  // A 64-bit mdat whose size is filled in when the file is closed.
  BoxPut32(head, 1);
  BoxPutType(head, "mdat");
  BoxPut64(head, 16);
  if (!file_.Write(head) || !file_.Flush()) {
    error = "could not start the MP4 file";
    return false;
  }
  data_end_ = file_.position();
  open_ = true;
  // Without its journal the file is written all the same; only a cut-off
  // file could not be finished.
  StartJournal(path);
  return true;
}

std::filesystem::path Mp4Muxer::JournalOf(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".samples");
}

bool Mp4Muxer::IsJournal(const std::filesystem::path& path, std::filesystem::path& file) {
  const std::string name = path.filename().string();
  const std::string end = ".mp4.samples";
  if (name.size() <= end.size() + 1 || name.front() != '.' || name.compare(name.size() - end.size(), end.size(), end) != 0)
    return false;
  file = path.parent_path() / name.substr(1, name.size() - std::string(".samples").size() - 1);
  return true;
}

bool Mp4Muxer::StartJournal(const std::filesystem::path& path) {
  journal_path_ = JournalOf(path);
  if (!journal_.Open(journal_path_)) {
    journal_path_.clear();
    return false;
  }
  Bytes head(kJournalMagic, kJournalMagic + sizeof kJournalMagic);
  BoxPut32(head, kJournalVersion);
  BoxPut64(head, mdat_start_);
  BoxPut32(head, default_duration_);
  BoxPut32(head, static_cast<std::uint32_t>(track_.info.width));
  BoxPut32(head, static_cast<std::uint32_t>(track_.info.height));
  BoxPut32(head, sample_entry_.size());
  BoxAppend(head, sample_entry_);
  return journal_.Write(head) && journal_.Flush();
}

void Mp4Muxer::JournalSample(const Sample& sample) {
  if (!journal_.is_open()) return;
  Bytes record;
  record.reserve(kJournalRecord);
  BoxPut64(record, static_cast<std::uint64_t>(sample.pts));
  BoxPut32(record, sample.size);
  BoxPut8(record, sample.sync ? 1 : 0);
  // A journal the disk refuses stops there: the samples it holds are still
  // ones the file holds.
  (void)(journal_.Write(record) && journal_.Flush());
}

bool Mp4Muxer::FinishCut(const std::filesystem::path& path, std::string& error) {
  const std::filesystem::path journal_path = JournalOf(path);
  std::error_code ignored;
  const auto forget = [&] { std::filesystem::remove(journal_path, ignored); };
  Bytes journal;
  std::error_code journal_error;
  if (std::filesystem::file_size(journal_path, journal_error) > kLongestJournal || journal_error) {
    error = "the MP4 file's journal can't be read";
    return false;
  }
  if (std::FILE* in = std::fopen(journal_path.c_str(), "rb")) {
    std::uint8_t chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;) journal.insert(journal.end(), chunk, chunk + got);
    std::fclose(in);
  } else {
    error = "the MP4 file's journal can't be read";
    return false;
  }
  constexpr std::size_t kHead = sizeof kJournalMagic + 4 + 8 + 4 + 4 + 4 + 4;
  // A file of another program's under that name is left alone.
  if (journal.size() < sizeof kJournalMagic || std::memcmp(journal.data(), kJournalMagic, sizeof kJournalMagic) != 0) {
    error = "not an MP4 journal";
    return false;
  }
  std::error_code size_error;
  const std::uintmax_t file_size = std::filesystem::file_size(path, size_error);
  if (size_error) {
    forget();
    error = "the MP4 file is gone";
    return false;
  }
  if (journal.size() < kHead || Get(journal.data() + 8, 4) != kJournalVersion) {
    forget();
    error = "the MP4 file's journal is damaged";
    return false;
  }
  Mp4Muxer muxer;
  muxer.mdat_start_ = Get(journal.data() + 12, 8);
  muxer.default_duration_ = static_cast<std::uint32_t>(Get(journal.data() + 20, 4));
  muxer.track_.info.width = static_cast<int>(Get(journal.data() + 24, 4));
  muxer.track_.info.height = static_cast<int>(Get(journal.data() + 28, 4));
  const std::uint64_t entry_size = Get(journal.data() + 32, 4);
  if (entry_size == 0 || entry_size > kLongestSampleEntry || journal.size() < kHead + entry_size ||
      muxer.mdat_start_ > file_size || muxer.mdat_start_ + 16 > file_size || muxer.default_duration_ == 0) {
    forget();
    error = "the MP4 file's journal is damaged";
    return false;
  }
  muxer.sample_entry_.assign(journal.begin() + kHead, journal.begin() + static_cast<std::ptrdiff_t>(kHead + entry_size));
  // The samples the file holds whole; a record cut short, or a sample the
  // file does not hold all of, ends them.
  std::uint64_t end = muxer.mdat_start_ + 16;
  for (std::size_t at = kHead + entry_size; at + kJournalRecord <= journal.size(); at += kJournalRecord) {
    Sample sample;
    sample.pts = static_cast<std::int64_t>(Get(journal.data() + at, 8));
    sample.size = static_cast<std::uint32_t>(Get(journal.data() + at + 8, 4));
    sample.sync = journal[at + 12] != 0;
    if (end + sample.size > file_size) break;
    end += sample.size;
    muxer.samples_.push_back(sample);
  }
  if (!muxer.file_.OpenExisting(path) || !muxer.file_.CutBack(end)) {
    error = "could not open the MP4 file to finish it";
    return false;
  }
  muxer.data_end_ = end;
  muxer.open_ = true;
  if (!muxer.Close(error)) return false;
  forget();
  return true;
}

bool Mp4Muxer::Write(const Bytes& bytes, std::int64_t pts, bool keyframe, std::string& error) {
  if (!open_) {
    error = "the MP4 file is closed";
    return false;
  }
  if (bytes.size() > 0xFFFFFFFFu || !file_.Write(bytes) || !file_.Flush()) {
    error = kMp4WriteFailed;
    return false;
  }
  data_end_ = file_.position();
  samples_.push_back({pts, static_cast<std::uint32_t>(bytes.size()), keyframe});
  JournalSample(samples_.back());
  return true;
}

Mp4Muxer::Timing Mp4Muxer::Timings() const {
  // Decode times: the presentation times sorted as they come, each given out
  // once kReorderWindow later ones are known. A time that lies before one
  // already given out, or further than the longest sample before the latest,
  // is a jump of the time line: what is held is given out and the sorting
  // begins again there.
  std::vector<std::int64_t> decode;
  decode.reserve(samples_.size());
  std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> held;
  std::int64_t latest = 0;
  bool given = false;
  std::int64_t last_given = 0;
  const auto give = [&] {
    last_given = held.top();
    given = true;
    decode.push_back(last_given);
    held.pop();
  };
  for (const Sample& sample : samples_) {
    const bool jumped = !held.empty() && sample.pts < latest &&
                        static_cast<std::uint64_t>(latest) - static_cast<std::uint64_t>(sample.pts) >
                            static_cast<std::uint64_t>(kLongestSampleTicks);
    if (jumped || (given && sample.pts < last_given)) {
      while (!held.empty()) give();
      given = false;
    }
    latest = held.empty() ? sample.pts : std::max(latest, sample.pts);
    held.push(sample.pts);
    if (held.size() > kReorderWindow) give();
  }
  while (!held.empty()) give();

  Timing timing;
  timing.durations.reserve(samples_.size());
  timing.offsets.reserve(samples_.size());
  std::uint32_t last_duration = 0;
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    // A step outside 1 to 10 s (the time line jumped, or the last sample)
    // lasts as long as the one before it.
    std::int64_t duration = 0;
    if (i + 1 >= decode.size() || __builtin_sub_overflow(decode[i + 1], decode[i], &duration)) duration = 0;
    if (duration < 1 || duration > kLongestSampleTicks)
      duration = last_duration != 0 ? last_duration : default_duration_;
    last_duration = static_cast<std::uint32_t>(duration);
    timing.durations.push_back(last_duration);
    std::int64_t offset = 0;
    if (__builtin_sub_overflow(samples_[i].pts, decode[i], &offset))
      offset = samples_[i].pts < decode[i] ? std::numeric_limits<std::int64_t>::min()
                                           : std::numeric_limits<std::int64_t>::max();
    timing.offsets.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(
        offset, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
  }
  return timing;
}

Bytes Mp4Muxer::SampleEntry() const {
  Bytes entry;
  BoxPutZeros(entry, 6);
  BoxPut16(entry, 1);  // data reference index
  BoxPutZeros(entry, 16);
  BoxPut16(entry, static_cast<std::uint32_t>(track_.info.width));
  BoxPut16(entry, static_cast<std::uint32_t>(track_.info.height));
  BoxPut32(entry, 0x00480000);
  BoxPut32(entry, 0x00480000);
  BoxPut32(entry, 0);
  BoxPut16(entry, 1);  // frame count
  BoxPutZeros(entry, 32);  // compressor name
  BoxPut16(entry, 0x0018);
  BoxPut16(entry, 0xFFFF);
  const char* record = track_.codec == Codec::kH265 ? "hvcC" : track_.codec == Codec::kAv1 ? "av1C" : "avcC";
  BoxAppend(entry, Box(record, DecoderConfiguration()));
  return Box(SampleEntryType(track_.codec), entry);
}

Bytes Mp4Muxer::DecoderConfiguration() const {
  switch (track_.codec) {
    case Codec::kH265: return BuildHvcC(track_.sets, track_.info);
    case Codec::kAv1: return track_.av1_config;
    default: return BuildAvcC(track_.sets);
  }
}

Bytes Mp4Muxer::Index() const {
  const Timing timing = Timings();
  std::uint64_t duration = 0;
  for (const std::uint32_t sample : timing.durations) duration += sample;
  const bool long_times = duration > 0xFFFFFFFFu;
  const std::uint8_t version = long_times ? 1 : 0;
  auto put_times = [&](Bytes& out) {
    if (long_times) {
      BoxPut64(out, 0);
      BoxPut64(out, 0);
    } else {
      BoxPut32(out, 0);
      BoxPut32(out, 0);
    }
  };
  auto put_duration = [&](Bytes& out) { long_times ? BoxPut64(out, duration) : BoxPut32(out, duration); };

  Bytes mvhd;
  put_times(mvhd);
  BoxPut32(mvhd, kTimeScale);
  put_duration(mvhd);
  BoxPut32(mvhd, 0x00010000);
  BoxPut16(mvhd, 0x0100);
  BoxPutZeros(mvhd, 10);
  BoxPutMatrix(mvhd);
  BoxPutZeros(mvhd, 24);
  BoxPut32(mvhd, 2);  // next track id

  Bytes tkhd;
  put_times(tkhd);
  BoxPut32(tkhd, 1);  // track id
  BoxPut32(tkhd, 0);
  put_duration(tkhd);
  BoxPutZeros(tkhd, 8);
  BoxPut16(tkhd, 0);  // layer
  BoxPut16(tkhd, 0);  // alternate group
  BoxPut16(tkhd, 0);  // volume
  BoxPut16(tkhd, 0);
  BoxPutMatrix(tkhd);
  BoxPut32(tkhd, static_cast<std::uint32_t>(track_.info.width) << 16);
  BoxPut32(tkhd, static_cast<std::uint32_t>(track_.info.height) << 16);

  Bytes mdhd;
  put_times(mdhd);
  BoxPut32(mdhd, kTimeScale);
  put_duration(mdhd);
  BoxPut16(mdhd, 0x55C4);  // "und"
  BoxPut16(mdhd, 0);

  Bytes hdlr;
  BoxPut32(hdlr, 0);
  BoxPutType(hdlr, "vide");
  BoxPutZeros(hdlr, 12);
  const char name[] = "VideoHandler";
  hdlr.insert(hdlr.end(), name, name + sizeof name);

  Bytes vmhd;
  BoxPutZeros(vmhd, 8);
  Bytes url;
  Bytes dref;
  BoxPut32(dref, 1);
  BoxAppend(dref, FullBox("url ", 0, 1, url));

  Bytes stsd;
  BoxPut32(stsd, 1);
  BoxAppend(stsd, sample_entry_);

  Bytes stts;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (const std::uint32_t delta : timing.durations) {
    if (!runs.empty() && runs.back().second == delta) {
      ++runs.back().first;
    } else {
      runs.emplace_back(1, delta);
    }
  }
  BoxPut32(stts, runs.size());
  for (const auto& [count, delta] : runs) {
    BoxPut32(stts, count);
    BoxPut32(stts, delta);
  }

  // Composition offsets, only when a picture is shown at another time than it
  // is decoded; signed (version 1) when one is shown before its decode time.
  std::vector<std::pair<std::uint32_t, std::int32_t>> offset_runs;
  bool reordered = false;
  bool negative = false;
  for (const std::int32_t offset : timing.offsets) {
    reordered |= offset != 0;
    negative |= offset < 0;
    if (!offset_runs.empty() && offset_runs.back().second == offset) {
      ++offset_runs.back().first;
    } else {
      offset_runs.emplace_back(1, offset);
    }
  }
  Bytes ctts;
  BoxPut32(ctts, offset_runs.size());
  for (const auto& [count, offset] : offset_runs) {
    BoxPut32(ctts, count);
    BoxPut32(ctts, static_cast<std::uint32_t>(offset));
  }

  Bytes stss;
  std::uint32_t syncs = 0;
  for (const Sample& sample : samples_) syncs += sample.sync ? 1 : 0;
  BoxPut32(stss, syncs);
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    if (samples_[i].sync) BoxPut32(stss, i + 1);
  }

  Bytes stsz;
  BoxPut32(stsz, 0);
  BoxPut32(stsz, samples_.size());
  for (const Sample& sample : samples_) BoxPut32(stsz, sample.size);

  // Every sample lies in one chunk right behind the mdat header.
  Bytes stsc;
  BoxPut32(stsc, samples_.empty() ? 0 : 1);
  if (!samples_.empty()) {
    BoxPut32(stsc, 1);
    BoxPut32(stsc, samples_.size());
    BoxPut32(stsc, 1);
  }
  const std::uint64_t chunk = mdat_start_ + 16;
  Bytes stco;
  BoxPut32(stco, samples_.empty() ? 0 : 1);
  if (!samples_.empty()) BoxPut64(stco, chunk);

  Bytes stbl;
  BoxAppend(stbl, FullBox("stsd", 0, 0, stsd));
  BoxAppend(stbl, FullBox("stts", 0, 0, stts));
  if (reordered) BoxAppend(stbl, FullBox("ctts", negative ? 1 : 0, 0, ctts));
  BoxAppend(stbl, FullBox("stss", 0, 0, stss));
  BoxAppend(stbl, FullBox("stsz", 0, 0, stsz));
  BoxAppend(stbl, FullBox("stsc", 0, 0, stsc));
  BoxAppend(stbl, FullBox("co64", 0, 0, stco));

  Bytes minf;
  BoxAppend(minf, FullBox("vmhd", 0, 1, vmhd));
  BoxAppend(minf, Box("dinf", FullBox("dref", 0, 0, dref)));
  BoxAppend(minf, Box("stbl", stbl));

  Bytes mdia;
  BoxAppend(mdia, FullBox("mdhd", version, 0, mdhd));
  BoxAppend(mdia, FullBox("hdlr", 0, 0, hdlr));
  BoxAppend(mdia, Box("minf", minf));

  Bytes trak;
  BoxAppend(trak, FullBox("tkhd", version, 3, tkhd));
  BoxAppend(trak, Box("mdia", mdia));

  Bytes moov;
  BoxAppend(moov, FullBox("mvhd", version, 0, mvhd));
  BoxAppend(moov, Box("trak", trak));
  return Box("moov", moov);
}

bool Mp4Muxer::Finish() {
  Bytes size;
  BoxPut64(size, data_end_ - mdat_start_);
  return file_.Patch(mdat_start_ + 8, size) && file_.Write(Index()) && file_.Flush();
}

bool Mp4Muxer::Close(std::string& error) {
  if (!open_) return true;
  open_ = false;
  bool good = !file_.failed() && Finish();
  // A refused write (a full disk) left bytes past the last whole sample: the
  // file is cut back there and the index written behind it, the latest
  // samples given up as far as the index needs room.
  for (int attempt = 0; !good && attempt < kIndexAttempts; ++attempt) {
    if (attempt > 0) {
      if (samples_.empty()) break;
      const std::uint64_t room = Index().size() + (kIndexRoom << (attempt - 1));
      std::uint64_t freed = 0;
      while (!samples_.empty() && freed < room) {
        freed += samples_.back().size;
        samples_.pop_back();
      }
      data_end_ -= freed;
    }
    good = file_.CutBack(data_end_) && Finish();
  }
  if (!good) error = "could not finish the MP4 index";
  if (!file_.Close() && good) {
    error = "could not close the file";
    good = false;
  }
  // The journal goes with a finished file; one that could not be finished
  // keeps it, to be finished when it is next looked at.
  journal_.Close();
  if (good && !journal_path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(journal_path_, ignored);
  }
  return good;
}

}  // namespace orvex::video
