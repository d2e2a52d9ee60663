/*
 * Turns the video track of an MP4 file into a list of samples (offset, size, decode time,
 * composition offset) and hands them out one by one as pictures. Open reads the moov box into
 * memory, ReadTrack builds the list from its tables, ReadFragments appends what the moof boxes
 * add, and FinishTrack derives duration and format once the list is complete. Next and Seek then
 * work on that list and the file: ReadSample fills buffer_ and ToPicture converts it, so the two
 * run as a pair. Counts and sizes read from the file are bounded by the bytes present before they
 * size a table, and too many samples or times out of range make Open fail.
 */
#include "video/containers/Mp4Demuxer.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "video/core/AnnexB.h"
#include "video/core/Av1Bitstream.h"

namespace orvex::video {
namespace {

// Reads big-endian fields of one box's bytes; past the end it gives zeros and
// stays failed.
class BoxCursor {
 public:
  BoxCursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Takes up to 8 bytes, most significant first: 00 00 01 02 gives 258. Because a failure sticks,
  // callers may read a row of fields and test ok() once at the end.
  std::uint64_t Read(unsigned bytes) {
    // position_ never passes size_, so the subtraction can't wrap; adding bytes to position_
    // instead could overflow for a huge count in Skip.
    if (!ok_ || size_ - position_ < bytes) {
      ok_ = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value = (value << 8) | data_[position_ + i];
    position_ += bytes;
    return value;
  }
  void Skip(std::size_t bytes) {
    if (!ok_ || size_ - position_ < bytes) {
      ok_ = false;
      return;
    }
    position_ += bytes;
  }
  // Zero after a failure, so a table count bounded by remaining() also becomes zero and its loop
  // doesn't run.
  std::size_t remaining() const { return ok_ ? size_ - position_ : 0; }
  // Doesn't move the cursor or check anything: the caller compares its length with remaining()
  // first.
  const std::uint8_t* here() const { return data_ + position_; }
  bool ok() const { return ok_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

// A view into the buffer that was walked, not a copy: body is good only while that buffer (moov in
// Open, moof in ReadFragments) lives and isn't resized.
struct ChildBox {
  std::uint32_t type = 0;
  const std::uint8_t* body = nullptr;
  std::size_t size = 0;
};

// Packs four characters the way a box header stores them, so "moov" is 0x6D6F6F76 and compares
// directly with a type read big-endian. The fifth char of the array is the terminating zero. The
// casts through uint8_t keep a negative char from spreading its sign over the higher bytes.
constexpr std::uint32_t Type(const char (&name)[5]) {
  return (std::uint32_t(std::uint8_t(name[0])) << 24) | (std::uint32_t(std::uint8_t(name[1])) << 16) |
         (std::uint32_t(std::uint8_t(name[2])) << 8) | std::uint32_t(std::uint8_t(name[3]));
}

// The boxes inside a box's body, walked where they lie: a child running past
// the end stops the list. Nothing is kept for each child, as an index of a
// gigabyte may hold a hundred million boxes of eight bytes (a list of them took
// three times the index's memory again).
class Boxes {
 public:
  Boxes() = default;
  Boxes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Calls visit(box) for each child in order; visit returns false to stop.
  template <typename Visit>
  void ForEach(Visit visit) const {
    std::size_t position = 0;
    while (size_ - position >= 8) {
      std::uint64_t box_size = 0;
      for (int i = 0; i < 4; ++i) box_size = (box_size << 8) | data_[position + i];
      std::uint32_t type = 0;
      for (int i = 4; i < 8; ++i) type = (type << 8) | data_[position + i];
      std::size_t header = 8;
      // A 32-bit size of 1 means the real size follows the type as 64 bits, making the header 16
      // bytes; a size of 0 means the box runs to the end of its parent.
      if (box_size == 1) {
        if (size_ - position < 16) break;
        box_size = 0;
        for (int i = 8; i < 16; ++i) box_size = (box_size << 8) | data_[position + i];
        header = 16;
      } else if (box_size == 0) {
        box_size = size_ - position;
      }
      // The lower bound guarantees progress: a box claiming 4 bytes would otherwise give a wrapped
      // body size. The upper bound keeps body and size inside the parent, which the callers' own
      // cursors rely on.
      if (box_size < header || box_size > size_ - position) break;
      if (!visit(ChildBox{type, data_ + position + header, static_cast<std::size_t>(box_size) - header})) break;
      position += static_cast<std::size_t>(box_size);
    }
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

Boxes Children(const std::uint8_t* data, std::size_t size) { return Boxes(data, size); }

// The first child of that type.
std::optional<ChildBox> Find(const Boxes& boxes, std::uint32_t type) {
  // Stays empty when no child matches, and also for a default-made Boxes, so lookups can be
  // chained through a missing parent.
  std::optional<ChildBox> found;
  boxes.ForEach([&](const ChildBox& box) {
    if (box.type == type) found = box;
    return !found;
  });
  return found;
}

std::string FourCc(std::uint32_t type) {
  // The type is 0 when the track has no stsd box or its first entry couldn't be read.
  if (type == 0) return "an unknown codec";
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<unsigned char>(type >> shift);
    text += c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?';
  }
  return text;
}

// The most bytes of a moov index read into memory.
constexpr std::uint64_t kLargestIndex = std::uint64_t{1} << 30;

}  // namespace

// Reads one box header straight from the file, since top-level boxes such as the media data may be
// far too large to load. Callers make sure 8 bytes are left at position. False means a failed read
// or a size that doesn't fit.
bool Mp4Demuxer::ReadTopBox(std::int64_t position, std::int64_t length, std::uint32_t& type, std::uint64_t& size,
                            std::int64_t& header_size) {
  std::uint8_t header[16];
  if (file_.Read(position, 8, header) != 0) return false;
  size = 0;
  for (int i = 0; i < 4; ++i) size = (size << 8) | header[i];
  type = 0;
  for (int i = 4; i < 8; ++i) type = (type << 8) | header[i];
  header_size = 8;
  if (size == 1) {
    if (file_.Read(position + 8, 8, header + 8) != 0) return false;
    size = 0;
    for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
    header_size = 16;
  } else if (size == 0) {
    size = static_cast<std::uint64_t>(length - position);
  }
  // With this range kept, callers may subtract header_size from size without wrapping, and
  // stepping by size moves forward by at least 8 bytes and never beyond length.
  return size >= static_cast<std::uint64_t>(header_size) && size <= static_cast<std::uint64_t>(length - position);
}

// False means nothing can be shown of the file. A file whose video exists but can't be played
// (other codec, no samples) still opens: info_.error holds the reason, and Next reports it instead
// of a picture.
bool Mp4Demuxer::Open(const std::filesystem::path& path, std::string& error) {
  if (!file_.Open(path)) {
    error = "the file can't be read";
    return false;
  }
  const std::int64_t length = file_.length();
  std::int64_t position = 0;
  Bytes moov;
  while (length - position >= 8) {
    std::uint32_t type = 0;
    std::uint64_t size = 0;
    std::int64_t header_size = 0;
    if (!ReadTopBox(position, length, type, size, header_size)) break;
    if (type == Type("moov")) {
      // Leaving moov empty here, as after a failed read, leads to the "damaged or has no index"
      // error below.
      if (size - header_size > kLargestIndex) break;
      moov.resize(size - header_size);
      if (file_.Read(position + header_size, static_cast<std::int64_t>(moov.size()), moov.data()) != 0) moov.clear();
      break;
    }
    position += static_cast<std::int64_t>(size);
  }
  if (moov.empty()) {
    error = "the MP4 file is damaged or has no index";
    return false;
  }
  info_.container = "MP4";
  std::optional<ChildBox> mvex;
  // Every trak is visited, even after the video track is found, because ReadTrack also notes
  // whether an audio track exists. The mvex box is only remembered: its defaults are matched by
  // track_id_, which is known once all tracks have been read.
  Children(moov.data(), moov.size()).ForEach([&](const ChildBox& box) {
    if (box.type == Type("trak")) ReadTrack(box.body, box.size);
    if (box.type == Type("mvex")) mvex = box;
    return true;
  });
  // A fragmented file (as streaming writers, OBS and browsers make it) lists
  // its samples in movie fragments after the index, not in the index.
  if (found_video_ && mvex && !too_many_samples_ && !times_out_of_range_) {
    ReadTrackDefaults(mvex->body, mvex->size);
    ReadFragments();
  }
  // Runs after the fragments, as duration, frame count and format depend on the full sample list.
  // It may itself set times_out_of_range_, so that flag is tested again below.
  if (found_video_ && !too_many_samples_ && !times_out_of_range_) FinishTrack();
  if (!found_video_) {
    error = "the file has no video track";
    return false;
  }
  if (too_many_samples_) {
    error = TooManyPictures();
    return false;
  }
  if (times_out_of_range_) {
    error = "the file's duration is out of range";
    return false;
  }
  if (info_.codec == Codec::kUnknown) {
    info_.error = "the video is " + info_.codec_name + "; MP4 video files must be H.264, H.265 or AV1";
  } else if (samples_.empty()) {
    info_.error = "the video track is empty";
  }
  return true;
}

// Takes the first track whose handler is "vide" and fills samples_ from its tables; other tracks
// return false, as does a listing over the picture limit. Tables depend on each other, so the
// order matters: sizes, then chunk offsets, then chunk runs, then samples, and only then times and
// sync numbers.
bool Mp4Demuxer::ReadTrack(const std::uint8_t* trak, std::size_t size) {
  const auto track = Children(trak, size);
  const auto mdia = Find(track, Type("mdia"));
  if (!mdia) return false;
  const auto media = Children(mdia->body, mdia->size);
  const auto hdlr = Find(media, Type("hdlr"));
  if (!hdlr) return false;
  BoxCursor handler(hdlr->body, hdlr->size);
  handler.Skip(8);
  const auto handler_type = static_cast<std::uint32_t>(handler.Read(4));
  if (!handler.ok()) return false;
  if (handler_type == Type("soun")) info_.has_audio = true;
  if (handler_type != Type("vide") || found_video_) return false;
  found_video_ = true;
  if (const auto tkhd = Find(track, Type("tkhd"))) {
    BoxCursor header(tkhd->body, tkhd->size);
    const auto version = header.Read(1);
    // Skips the 3 flag bytes and the creation and modification times, which take 8 bytes each in
    // version 1 and 4 each otherwise, to reach the track ID.
    header.Skip(3 + (version == 1 ? 16 : 8));
    track_id_ = static_cast<std::uint32_t>(header.Read(4));
  }

  std::uint64_t media_scale = 0;
  std::uint64_t media_duration = 0;
  if (const auto mdhd = Find(media, Type("mdhd"))) {
    BoxCursor header(mdhd->body, mdhd->size);
    const auto version = header.Read(1);
    header.Skip(3);
    if (version == 1) {
      header.Skip(16);
      media_scale = header.Read(4);
      media_duration = header.Read(8);
    } else {
      header.Skip(8);
      media_scale = header.Read(4);
      media_duration = header.Read(4);
    }
    // All ones: the writer could not tell (a live or fragmented file, as
    // Smooth Streaming writes them), no length of ages.
    if (media_duration == (version == 1 ? std::numeric_limits<std::uint64_t>::max() : 0xFFFFFFFFull)) media_duration = 0;
  }
  // time_scale_ divides in every conversion to microseconds, so it must not be zero. media_scale_
  // keeps the zero, which tells FinishTrack that the duration is unknown.
  time_scale_ = media_scale != 0 ? static_cast<std::uint32_t>(media_scale) : 90000;

  const auto minf = Find(media, Type("minf"));
  // A missing minf or stbl becomes an empty list of boxes, so every table lookup below finds
  // nothing and the track ends up without samples rather than failing.
  const auto media_info = minf ? Children(minf->body, minf->size) : Boxes{};
  const auto stbl = Find(media_info, Type("stbl"));
  const auto table = stbl ? Children(stbl->body, stbl->size) : Boxes{};

  // The first sample entry: its type, size and configuration record.
  std::uint32_t entry_type = 0;
  std::uint32_t width = 0, height = 0;
  Boxes configuration;
  if (const auto stsd = Find(table, Type("stsd"))) {
    BoxCursor entries(stsd->body, stsd->size);
    entries.Skip(8);
    const std::size_t entry_size = entries.Read(4);
    entry_type = static_cast<std::uint32_t>(entries.Read(4));
    // The entry's size counts its own 8 bytes of size and type, already read here. An entry of 200
    // bytes thus has a 192-byte body, which must fit in what remains of stsd.
    if (entries.ok() && entry_size >= 8 && entry_size - 8 <= entries.remaining()) {
      const std::uint8_t* body = entries.here();
      const std::size_t body_size = entry_size - 8;
      BoxCursor visual(body, body_size);
      visual.Skip(24);
      width = static_cast<std::uint32_t>(visual.Read(2));
      height = static_cast<std::uint32_t>(visual.Read(2));
      // The fixed fields of a visual sample entry take 78 bytes of the body; the boxes after them
      // hold the codec's configuration record.
      if (body_size > 78) configuration = Children(body + 78, body_size - 78);
    }
  }
  const auto avcc = Find(configuration, Type("avcC"));
  const auto hvcc = Find(configuration, Type("hvcC"));
  const auto av1c = Find(configuration, Type("av1C"));
  info_.format = Format{};
  // AV1 is told by the entry's type, the other two by the presence of their configuration record
  // whatever the entry is called. That is what lets the code further down dereference hvcc and
  // avcc after testing only info_.codec.
  if (entry_type == Type("av01")) {
    info_.codec = Codec::kAv1;
    info_.codec_name = "AV1";
    // The record's first 4 bytes are fixed fields and the OBUs follow. The sequence header is kept
    // for ToPicture, which puts it before keyframes that lack one.
    if (av1c && av1c->size > 4) sequence_header_ = Av1SequenceHeaderObu(av1c->body + 4, av1c->size - 4);
  } else if (hvcc) {
    info_.codec = Codec::kH265;
    info_.codec_name = "H.265";
  } else if (avcc) {
    info_.codec = Codec::kH264;
    info_.codec_name = "H.264";
  } else {
    info_.codec_name = FourCc(entry_type);
  }

  // The sample table. The count of samples listed is judged before any
  // table is sized by it.
  const auto too_many = [this](std::uint64_t listed) {
    too_many_samples_ = listed > kLargestPictureCount;
    return too_many_samples_;
  };
  std::vector<std::uint32_t> sizes;
  if (const auto stsz = Find(table, Type("stsz"))) {
    BoxCursor box(stsz->body, stsz->size);
    box.Skip(4);
    const auto fixed = static_cast<std::uint32_t>(box.Read(4));
    const auto count = box.Read(4);
    if (box.ok() && fixed != 0) {
      // Every sample has the fixed size: no more of them than the file holds
      // (a forged count must not size the tables), the rest bounded by the
      // chunks below.
      const auto fit = static_cast<std::uint64_t>(std::max<std::int64_t>(file_.length(), 0)) / fixed;
      // In a 1,000,000-byte file with a fixed size of 100, a count of 4 billion is cut to 10,000
      // samples.
      const std::uint64_t listed = std::min(count, fit);
      if (too_many(listed)) return false;
      sizes.assign(static_cast<std::size_t>(listed), fixed);
    } else if (box.ok()) {
      const std::uint64_t listed = std::min<std::uint64_t>(count, box.remaining() / 4);
      if (too_many(listed)) return false;
      sizes.reserve(listed);
      for (std::uint64_t i = 0; i < listed; ++i) sizes.push_back(static_cast<std::uint32_t>(box.Read(4)));
    }
  } else if (const auto stz2 = Find(table, Type("stz2"))) {
    BoxCursor box(stz2->body, stz2->size);
    box.Skip(7);
    const auto field = box.Read(1);
    const auto count = box.Read(4);
    // Sizes are 4, 8 or 16 bits wide, and another width leaves the list empty. With 4 bits, 10
    // bytes hold at most 10 * 8 / 4 = 20 sizes.
    if (box.ok() && (field == 4 || field == 8 || field == 16)) {
      const std::uint64_t listed = std::min<std::uint64_t>(count, box.remaining() * 8 / field);
      if (too_many(listed)) return false;
      for (std::uint64_t i = 0; i < listed; ++i) {
        if (field == 4) {
          // Two sizes share a byte, high half first. The cursor stays where it is and the index
          // picks the byte, which the bound on listed keeps inside the box.
          const std::uint8_t byte = box.here()[i / 2];
          sizes.push_back((i % 2) == 0 ? byte >> 4 : byte & 0x0F);
        } else {
          sizes.push_back(static_cast<std::uint32_t>(box.Read(field / 8)));
        }
      }
    }
  }
  std::vector<std::uint64_t> chunks;
  if (const auto stco = Find(table, Type("stco"))) {
    BoxCursor box(stco->body, stco->size);
    box.Skip(4);
    // The braced list is evaluated left to right, so remaining() counts the bytes after the count
    // field. More chunks than samples would be of no use, hence the third bound.
    const std::uint64_t count = std::min<std::uint64_t>({box.Read(4), box.remaining() / 4, sizes.size()});
    for (std::uint64_t i = 0; i < count; ++i) chunks.push_back(box.Read(4));
  } else if (const auto co64 = Find(table, Type("co64"))) {
    BoxCursor box(co64->body, co64->size);
    box.Skip(4);
    const std::uint64_t count = std::min<std::uint64_t>({box.Read(4), box.remaining() / 8, sizes.size()});
    for (std::uint64_t i = 0; i < count; ++i) chunks.push_back(box.Read(8));
  }
  struct ChunkRun {
    std::uint64_t first_chunk = 0;
    std::uint64_t samples = 0;
  };
  std::vector<ChunkRun> runs;
  if (const auto stsc = Find(table, Type("stsc"))) {
    BoxCursor box(stsc->body, stsc->size);
    box.Skip(4);
    const std::uint64_t count = std::min<std::uint64_t>({box.Read(4), box.remaining() / 12, chunks.size()});
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto first = box.Read(4);
      const auto samples = box.Read(4);
      box.Skip(4);
      runs.push_back({first, samples});
    }
  }
  // Offsets: the samples of each chunk lie one after another.
  samples_.reserve(sizes.size());
  std::size_t run = 0;
  // Run numbers count chunks from 1 and each run holds until the next one begins: runs (1, 3) and
  // (4, 2) give chunks 0 to 2 three samples each and chunk 3 onward two. The list ends with
  // whichever runs out first, chunks or sizes, so samples_ may be shorter than sizes.
  for (std::uint64_t chunk = 0; chunk < chunks.size() && samples_.size() < sizes.size(); ++chunk) {
    while (run + 1 < runs.size() && runs[run + 1].first_chunk <= chunk + 1) ++run;
    if (runs.empty()) break;
    std::uint64_t offset = chunks[chunk];
    for (std::uint64_t i = 0; i < runs[run].samples && samples_.size() < sizes.size(); ++i) {
      Sample sample;
      sample.offset = offset;
      sample.size = sizes[samples_.size()];
      offset += sample.size;
      samples_.push_back(sample);
    }
  }
  if (const auto stts = Find(table, Type("stts"))) {
    BoxCursor box(stts->body, stts->size);
    box.Skip(4);
    const std::uint64_t count = std::min<std::uint64_t>(box.Read(4), box.remaining() / 8);
    std::uint64_t time = 0;
    std::size_t index = 0;
    // Each entry gives a number of samples and the ticks between them. Entries (2, 1000) and (1,
    // 500) set decode times 0, 1000 and 2000 and leave time at 2500, the end of the last sample.
    for (std::uint64_t i = 0; i < count && index < samples_.size(); ++i) {
      const auto repeat = box.Read(4);
      const auto delta = box.Read(4);
      for (std::uint64_t j = 0; j < repeat && index < samples_.size(); ++j, ++index) {
        samples_[index].dts = time;
        time += delta;
      }
    }
    // decode_times_ is how many samples the table really timed, which is as far as Seek searches;
    // index_end_ is where a following fragment starts. Samples past the table share the end time.
    decode_times_ = index;
    index_end_ = time;
    for (; index < samples_.size(); ++index) samples_[index].dts = time;
  }
  if (const auto ctts = Find(table, Type("ctts"))) {
    BoxCursor box(ctts->body, ctts->size);
    box.Skip(4);
    const std::uint64_t count = std::min<std::uint64_t>(box.Read(4), box.remaining() / 8);
    std::size_t index = 0;
    for (std::uint64_t i = 0; i < count && index < samples_.size(); ++i) {
      const auto repeat = box.Read(4);
      // Read as signed whatever the box's version, so a picture may be shown before its decode
      // time.
      const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(box.Read(4)));
      for (std::uint64_t j = 0; j < repeat && index < samples_.size(); ++j, ++index) samples_[index].cts = offset;
    }
  }
  if (const auto stss = Find(table, Type("stss"))) {
    has_sync_table_ = true;
    BoxCursor box(stss->body, stss->size);
    box.Skip(4);
    const std::uint64_t count = std::min<std::uint64_t>({box.Read(4), box.remaining() / 4, samples_.size()});
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto number = static_cast<std::uint32_t>(box.Read(4));
      // The table numbers samples from 1, while sync_samples_ holds indexes from 0; a number of 0
      // names no sample and would wrap. The sort below is needed by the binary searches in IsSync
      // and Seek.
      if (number >= 1) sync_samples_.push_back(number - 1);
    }
    std::sort(sync_samples_.begin(), sync_samples_.end());
  }

  // Kept for FinishTrack, which can't work out the duration until the fragments have been read.
  width_ = width;
  height_ = height;
  media_scale_ = media_scale;
  media_duration_ = media_duration;
  if (info_.codec == Codec::kH265) {
    const ParameterSets sets = ParseHvcC(hvcc->body, hvcc->size);
    // The size of the length field before each NAL unit. When the record doesn't parse, it is
    // still taken from the low two bits of byte 21 (3 means 4 bytes), and a record too short for
    // that gives 4.
    length_size_ = sets.ok ? sets.length_size : hvcc->size > 21 ? (hvcc->body[21] & 3) + 1 : 4;
    parameter_sets_ = sets.nal_units;
    hvcc_.assign(hvcc->body, hvcc->body + hvcc->size);
  } else if (info_.codec == Codec::kH264) {
    const ParameterSets sets = ParseAvcC(avcc->body, avcc->size);
    length_size_ = avcc->size > 4 ? (avcc->body[4] & 3) + 1 : 4;
    parameter_sets_ = sets.nal_units;
  }
  return true;
}

void Mp4Demuxer::FinishTrack() {
  const std::uint64_t media_scale = media_scale_;
  std::uint64_t media_duration = media_duration_;
  // A fragmented file lasts to its last sample's end: its index gives no
  // duration, or (as ffmpeg's frag_keyframe writes it) only that of the
  // samples the index lists itself, the first fragment's. Both count in the
  // track's time scale.
  if (media_scale != 0) media_duration = std::max(media_duration, fragment_end_);
  // Every time handed out (a decode time plus a composition offset of up to
  // 2^31 ticks) stays well inside 64 bits, in ticks and in microseconds;
  // beyond that the index is damaged, and a cast of it would be undefined.
  constexpr auto kLargestTime = std::numeric_limits<std::int64_t>::max() / 2;
  const std::uint64_t last_dts = samples_.empty() ? 0 : samples_.back().dts;
  // Computed in long double because ticks * 1000000 would overflow 64 bits long before the result
  // does. At a scale of 90000, 180000 ticks are 2,000,000 microseconds.
  const auto microseconds = [](std::uint64_t ticks, std::uint64_t scale) {
    return static_cast<long double>(ticks) * 1000000 / static_cast<long double>(scale);
  };
  if (media_duration > static_cast<std::uint64_t>(kLargestTime) || last_dts > static_cast<std::uint64_t>(kLargestTime) ||
      (media_scale != 0 && microseconds(media_duration, media_scale) > kLargestTime) ||
      microseconds(last_dts, time_scale_) > kLargestTime) {
    times_out_of_range_ = true;
    return;
  }
  const std::int64_t duration_us =
      media_scale != 0 ? static_cast<std::int64_t>(microseconds(media_duration, media_scale)) : 0;
  info_.duration_ms = duration_us / 1000;
  info_.frames = samples_.size();
  info_.format = FormatFromDuration(width_, height_, info_.frames, duration_us);
  // Must follow the assignment of info_.format above, which would overwrite what it takes from the
  // record.
  if (info_.codec == Codec::kH265) TakeHvcCSampling(hvcc_.data(), hvcc_.size(), info_.format);
}

// Finds the trex box of the chosen track, whose values stand in wherever a fragment leaves out a
// sample's duration, size or flags. A box cut short leaves defaults_ untouched.
void Mp4Demuxer::ReadTrackDefaults(const std::uint8_t* mvex, std::size_t size) {
  Children(mvex, size).ForEach([&](const ChildBox& box) {
    if (box.type != Type("trex")) return true;
    BoxCursor trex(box.body, box.size);
    trex.Skip(4);
    if (static_cast<std::uint32_t>(trex.Read(4)) != track_id_) return true;
    trex.Skip(4);  // sample description index
    const auto duration = static_cast<std::uint32_t>(trex.Read(4));
    const auto sample_size = static_cast<std::uint32_t>(trex.Read(4));
    const auto flags = static_cast<std::uint32_t>(trex.Read(4));
    if (trex.ok()) defaults_ = {duration, sample_size, flags};
    return false;
  });
}

void Mp4Demuxer::ReadFragments() {
  // The samples the index listed itself come first; without a sync table
  // each of them counts as a sync sample, as before.
  if (!has_sync_table_) {
    // From here on sync_samples_ is a real table to which fragments append. Appended indexes only
    // rise, so the list needs no new sort for them.
    for (std::size_t i = 0; i < samples_.size(); ++i) sync_samples_.push_back(static_cast<std::uint32_t>(i));
    has_sync_table_ = true;
  }
  // Taken before any fragment is read, as samples_ grows below. Only if the index timed all of its
  // own samples can decode_times_ be raised to the full count afterwards; otherwise the untimed
  // ones would fall into Seek's range.
  const bool all_timed = decode_times_ == samples_.size();
  // A fragment that names no decode time of its own follows the samples
  // before it, the index's last one included.
  next_dts_ = samples_.empty() ? 0 : all_timed ? index_end_ : samples_.back().dts;
  const std::int64_t length = file_.length();
  std::int64_t position = 0;
  Bytes moof;
  while (length - position >= 8 && !too_many_samples_ && !times_out_of_range_) {
    std::uint32_t type = 0;
    std::uint64_t size = 0;
    std::int64_t header_size = 0;
    if (!ReadTopBox(position, length, type, size, header_size)) break;
    if (type == Type("moof")) {
      if (size - header_size > kLargestIndex) break;
      moof.resize(static_cast<std::size_t>(size - header_size));
      // A fragment that can't be read ends the walk, but samples from earlier fragments stay
      // usable.
      if (file_.Read(position + header_size, static_cast<std::int64_t>(moof.size()), moof.data()) != 0) break;
      ReadFragment(static_cast<std::uint64_t>(position), moof.data(), moof.size());
    }
    position += static_cast<std::int64_t>(size);
  }
  if (all_timed) decode_times_ = samples_.size();
}

// Appends the samples of the chosen track from one moof. moof_start is the file offset of the
// box's header, not of its body, since data offsets are counted from there. Decode time runs on
// through next_dts_ from one run and fragment to the next.
void Mp4Demuxer::ReadFragment(std::uint64_t moof_start, const std::uint8_t* moof, std::size_t size) {
  constexpr std::uint64_t kLargestTime = std::numeric_limits<std::int64_t>::max() / 2;
  std::uint64_t previous_end = moof_start;  // where the last track fragment's data ended
  bool first_traf = true;
  Children(moof, size).ForEach([&](const ChildBox& traf) {
    if (traf.type != Type("traf")) return true;
    const auto boxes = Children(traf.body, traf.size);
    const auto tfhd = Find(boxes, Type("tfhd"));
    if (!tfhd) return true;
    BoxCursor head(tfhd->body, tfhd->size);
    head.Skip(1);
    const auto flags = static_cast<std::uint32_t>(head.Read(3));
    const auto id = static_cast<std::uint32_t>(head.Read(4));
    // Where data offsets count from: the moof if the flag says so or for the first traf, else the
    // end of the preceding data. An explicit offset in the header replaces either one.
    std::uint64_t base = (flags & 0x020000) != 0 || first_traf ? moof_start : previous_end;
    first_traf = false;
    if ((flags & 0x01) != 0) base = head.Read(8);
    // The optional fields lie in the order of these tests, each present only when its flag is set,
    // so a field of no interest must still be skipped.
    if ((flags & 0x02) != 0) head.Skip(4);
    TrackDefaults defaults = defaults_;
    if ((flags & 0x08) != 0) defaults.duration = static_cast<std::uint32_t>(head.Read(4));
    if ((flags & 0x10) != 0) defaults.size = static_cast<std::uint32_t>(head.Read(4));
    if ((flags & 0x20) != 0) defaults.flags = static_cast<std::uint32_t>(head.Read(4));
    if (!head.ok() || id != track_id_) return true;
    if (const auto tfdt = Find(boxes, Type("tfdt"))) {
      BoxCursor time(tfdt->body, tfdt->size);
      const auto version = time.Read(1);
      time.Skip(3);
      const auto decode_time = time.Read(version == 1 ? 8 : 4);
      // Replaces the running time; without this box the samples simply follow the previous ones.
      if (time.ok()) next_dts_ = decode_time;
    }
    std::uint64_t data = base;
    boxes.ForEach([&](const ChildBox& box) {
      if (box.type != Type("trun")) return true;
      BoxCursor run(box.body, box.size);
      run.Skip(1);
      const auto run_flags = static_cast<std::uint32_t>(run.Read(3));
      const auto count = run.Read(4);
      // The offset is signed: widening it to 64 bits and adding with wraparound makes a negative
      // one count backwards from base. A run without an offset starts where the previous run's
      // data ended.
      if ((run_flags & 0x01) != 0) data = base + static_cast<std::uint64_t>(static_cast<std::int32_t>(run.Read(4)));
      std::optional<std::uint32_t> first_flags;
      if ((run_flags & 0x04) != 0) first_flags = static_cast<std::uint32_t>(run.Read(4));
      // Bytes each sample takes in the run. Flags 0x301 mean a duration and a size, so 8 bytes;
      // with 800 bytes left, at most 100 samples are listed.
      const unsigned per_sample = ((run_flags & 0x100) != 0 ? 4 : 0) + ((run_flags & 0x200) != 0 ? 4 : 0) +
                                  ((run_flags & 0x400) != 0 ? 4 : 0) + ((run_flags & 0x800) != 0 ? 4 : 0);
      // No more samples than the run's bytes describe or, when they all take
      // the default size, than the file holds (a forged count must not size
      // the table).
      const auto length = static_cast<std::uint64_t>(std::max<std::int64_t>(file_.length(), 0));
      const std::uint64_t listed = per_sample != 0 ? std::min<std::uint64_t>(count, run.remaining() / per_sample)
                                   : defaults.size != 0 ? std::min<std::uint64_t>(count, length / defaults.size)
                                                        : 0;
      if (!run.ok()) return false;
      if (samples_.size() + listed > kLargestPictureCount) {
        too_many_samples_ = true;
        return false;
      }
      for (std::uint64_t i = 0; i < listed; ++i) {
        Sample sample;
        const std::uint32_t duration = (run_flags & 0x100) != 0 ? static_cast<std::uint32_t>(run.Read(4)) : defaults.duration;
        sample.size = (run_flags & 0x200) != 0 ? static_cast<std::uint32_t>(run.Read(4)) : defaults.size;
        std::uint32_t sample_flags = (run_flags & 0x400) != 0 ? static_cast<std::uint32_t>(run.Read(4)) : defaults.flags;
        // The run's separate flags apply to its first sample only, typically a keyframe followed
        // by pictures that share the default. The sample's own flags are read first, if present,
        // so the cursor stays in step.
        if (i == 0 && first_flags) sample_flags = *first_flags;
        if ((run_flags & 0x800) != 0) sample.cts = static_cast<std::int32_t>(static_cast<std::uint32_t>(run.Read(4)));
        sample.offset = data;
        sample.dts = next_dts_;
        // In ticks and in microseconds, as the index's times are judged: a
        // small time scale makes a time in range in ticks too large in µs.
        if (next_dts_ > kLargestTime || static_cast<long double>(next_dts_) * 1000000 / time_scale_ > kLargestTime) {
          times_out_of_range_ = true;
          return false;
        }
        data += sample.size;
        next_dts_ += duration;
        // sample_is_non_sync_sample
        if ((sample_flags & 0x00010000) == 0) sync_samples_.push_back(static_cast<std::uint32_t>(samples_.size()));
        samples_.push_back(sample);
      }
      // A maximum, as a fragment may state a decode time earlier than one already reached.
      // FinishTrack uses it as the track's end.
      fragment_end_ = std::max(fragment_end_, next_dts_);
      return true;
    });
    previous_end = data;
    return !too_many_samples_ && !times_out_of_range_;
  });
}

std::int64_t Mp4Demuxer::ToMicroseconds(std::int64_t ticks) const {
  return static_cast<std::int64_t>(static_cast<long double>(ticks) * 1000000 / time_scale_);
}

// A track without a sync table declares every sample a sync sample.
bool Mp4Demuxer::IsSync(std::size_t index) const {
  if (!has_sync_table_) return true;
  return std::binary_search(sync_samples_.begin(), sync_samples_.end(), static_cast<std::uint32_t>(index));
}

// Loads the sample into buffer_, overwriting the previous one. The index must be within samples_.
// An empty or too large sample fails as well as one past the file's end, so Next tests for those
// first to give the right message.
bool Mp4Demuxer::ReadSample(std::size_t index) {
  const Sample& sample = samples_[index];
  // A sample that would end past the file is refused before its buffer is
  // sized: a forged size table must not have the reader hold gigabytes.
  const auto length = static_cast<std::uint64_t>(file_.length());
  if (sample.size == 0 || sample.size > kLargestPictureBytes || sample.offset > length ||
      sample.size > length - sample.offset)
    return false;
  buffer_.resize(sample.size);
  return file_.Read(static_cast<std::int64_t>(sample.offset), sample.size, buffer_.data()) == 0;
}

// Converts buffer_, which must hold this same sample, into what a decoder takes. Whether it is a
// keyframe is read from the bitstream rather than from the sync table; the table counts only for
// the first sample, so that a stream has a place to start.
bool Mp4Demuxer::ToPicture(std::size_t index, Bytes& data, bool& keyframe) {
  const bool first_sync = index == 0 && IsSync(0);
  data.clear();
  if (info_.codec == Codec::kAv1) {
    data = Av1StripTemporalDelimiters(buffer_.data(), buffer_.size());
    if (data.empty()) return false;
    keyframe = Av1IsKeyframe(data.data(), data.size());
    // A keyframe may go unrecognized because its sequence header is stored only in the track's
    // configuration. The check is repeated with that header in front, and the longer data is kept
    // only if it then counts as a keyframe.
    if (!keyframe && !sequence_header_.empty() && Av1SequenceHeaderObu(data.data(), data.size()).empty()) {
      Bytes longer = sequence_header_;
      longer.insert(longer.end(), data.begin(), data.end());
      if (Av1IsKeyframe(longer.data(), longer.size())) {
        data = std::move(longer);
        keyframe = true;
      }
    }
    if (!keyframe && first_sync) keyframe = true;
    return true;
  }
  Bytes unit;
  if (!LengthPrefixedToAnnexB(buffer_.data(), buffer_.size(), length_size_, unit)) return false;
  keyframe = info_.codec == Codec::kH265 ? H265IsKeyframe(unit.data(), unit.size())
                                         : H264IsKeyframe(unit.data(), unit.size());
  if (!keyframe && first_sync) keyframe = true;
  if (keyframe) {
    // H.264 and H.265 parameter sets live in the configuration record, so they go before each
    // keyframe; decoding can then begin at whichever one Seek lands on.
    for (const Bytes& set : parameter_sets_) AppendAnnexB(set, data);
  }
  data.insert(data.end(), unit.begin(), unit.end());
  return true;
}

// False with an empty error is the end of the track; false with a text is a failure. The cursor
// has moved on by then, so after a bad sample the next call tries the one behind it.
bool Mp4Demuxer::Next(DemuxedPicture& picture, std::string& error) {
  error.clear();
  if (!info_.error.empty()) {
    error = info_.error;
    return false;
  }
  if (cursor_ >= samples_.size()) return false;
  const std::size_t index = cursor_++;
  // cursor_ has already been advanced, so messages count samples from 1.
  const std::string number = std::to_string(cursor_);
  if (samples_[index].size == 0) {
    error = "sample " + number + " is empty";
    return false;
  }
  const Sample& sample = samples_[index];
  const auto length = static_cast<std::uint64_t>(file_.length());
  const bool in_file = sample.offset <= length && sample.size <= length - sample.offset;
  if (in_file && sample.size > kLargestPictureBytes) {
    error = "sample " + number + " is " + TooLargeAPicture();
    return false;
  }
  if (!ReadSample(index)) {
    error = "the file ends before sample " + number;
    return false;
  }
  picture.dts_us = ToMicroseconds(static_cast<std::int64_t>(samples_[index].dts));
  // The offset is added in ticks before converting, so rounding happens once. At a scale of 90000,
  // dts 3000 and offset 6000 give 33333 and 100000 microseconds.
  picture.pts_us = ToMicroseconds(static_cast<std::int64_t>(samples_[index].dts) + samples_[index].cts);
  if (!ToPicture(index, picture.data, picture.keyframe)) {
    if (info_.codec == Codec::kAv1) {
      // An AV1 sample with nothing left after its temporal delimiters is no error: the caller gets
      // the times with empty data and must expect that.
      picture.data.clear();
      picture.keyframe = false;
      return true;
    }
    error = "sample " + number + " is not length-prefixed " + info_.codec_name;
    return false;
  }
  return true;
}

// Moves the cursor to the last keyframe at or before the target and returns its decode time, not
// the target. The caller decodes forward from there. Targets below 1, and tracks that can't be
// played, go to the start.
std::int64_t Mp4Demuxer::Seek(std::int64_t target_us) {
  cursor_ = 0;
  if (target_us < 1 || !info_.error.empty()) return 0;
  const std::size_t count = std::min(samples_.size(), decode_times_);
  if (count == 0) return 0;
  // A target past every tick the track can count (a far position in a track
  // of a fine time scale) is its last tick, not a cast out of range.
  const long double ticks = static_cast<long double>(target_us) * time_scale_ / 1000000;
  const auto target = ticks >= 0x1p64L ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ticks);
  // Finds the first sample decoded after the target; the one before it is the last candidate. At a
  // scale of 90000, 1,500,000 microseconds become 135000 ticks.
  const auto after = std::upper_bound(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count), target,
                                      [](std::uint64_t t, const Sample& s) { return t < s.dts; });
  if (after == samples_.begin()) return 0;
  const auto last = static_cast<std::size_t>(after - samples_.begin()) - 1;
  std::size_t landing = 0;
  if (has_sync_table_) {
    // With last = 40 and sync samples 0, 30 and 60, this points at 60 and the entry before it, 30,
    // is the landing. With no earlier entry the landing stays 0.
    const auto it = std::upper_bound(sync_samples_.begin(), sync_samples_.end(), static_cast<std::uint32_t>(last));
    if (it != sync_samples_.begin()) landing = *(it - 1);
  } else {
    Bytes data;
    // Without a table the samples themselves are read and tested, backwards from last down to 0,
    // which may read much of the file when keyframes are rare. Samples that can't be read or
    // converted are passed over. buffer_ is overwritten, which does no harm as Next loads its own
    // sample.
    for (std::size_t i = last + 1; i-- > 0;) {
      bool keyframe = false;
      if (samples_[i].size == 0 || !ReadSample(i) || !ToPicture(i, data, keyframe)) continue;
      if (keyframe) {
        landing = i;
        break;
      }
    }
  }
  if (landing >= samples_.size()) landing = 0;
  cursor_ = landing;
  return ToMicroseconds(static_cast<std::int64_t>(samples_[landing].dts));
}

}  // namespace orvex::video
