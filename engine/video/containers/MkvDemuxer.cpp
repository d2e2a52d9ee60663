/*
 * Reads the video track of a Matroska or WebM file in two stages. Open walks the element headers
 * once and builds an index: ReadTracks picks the track, ReadCluster and AddBlock record where each
 * frame lies and when its block is shown. Next then reads one frame at a time from the file and
 * turns it into a picture a decoder can take, and Seek and Rewind only move the position in the
 * index. Next and Seek therefore need an Open that returned true.
 */
#include "video/containers/MkvDemuxer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "video/core/AnnexB.h"
#include "video/core/Av1Bitstream.h"
#include "video/core/VpxBitstream.h"
#include "video/containers/EbmlIds.h"

namespace orvex::video {
namespace {

using namespace ebml;
constexpr std::uint32_t kTagsId = 0x1254C367;
constexpr std::uint32_t kChaptersId = 0x1043A770;
constexpr std::uint32_t kAttachmentsId = 0x1941A469;
// Bounds what Open reads into memory for one Info or Tracks element, 16 MiB; a larger one ends the
// walk over the segment.
constexpr std::uint64_t kLargestHeaderBody = std::uint64_t{1} << 24;
// The most bytes of a laced block's head read for its frame sizes: the
// longest EBML lacing head, or Xiph lacing of frames up to about 16 MiB.
constexpr std::uint64_t kLargestLacingHead = std::uint64_t{1} << 16;
// The most elements one open reads: room for eight a picture, as many as the
// largest file of pictures needs with its clusters, groups and other tracks'
// blocks. Elements may be two bytes each, so without a bound a file of gigabytes
// of them kept each probe (every library listing) walking for a minute.
constexpr std::uint64_t kLargestElementCount = 8 * kLargestPictureCount;

// A cluster of unknown size has no stored end, so ReadCluster ends it at the first child with one
// of these ids. Other ids, such as kVoid, do not end it.
bool TopLevel(std::uint32_t id) {
  return id == kCluster || id == kCues || id == kInfo || id == kTracks || id == kSeekHead || id == kTagsId ||
         id == kChaptersId || id == kAttachmentsId || id == kSegment || id == kHeader;
}

// An EBML variable-length number from memory: the id keeps its marker bits,
// a size loses them. False past the end or for a malformed first byte.
bool VarInt(const std::uint8_t* data, std::size_t size, std::size_t& position, bool keep_marker, std::uint64_t& value,
            bool* unknown = nullptr) {
  if (position >= size || data[position] == 0) return false;
  // The leading zeros give the length: 0x40 0x02 has one, so two bytes, and yields 2 as a size or
  // 0x4002 as an id. position moves only on success.
  const int length = std::countl_zero(data[position]) + 1;
  if (static_cast<std::size_t>(length) > size - position) return false;
  value = keep_marker ? data[position] : data[position] & (0xFF >> length);
  // A size whose value bits are all ones means that the length is unknown, as in the single byte
  // 0xFF. With eight bytes the first holds no value bits, so both sides are 0 here and the other
  // seven decide.
  bool all_ones = value == static_cast<std::uint64_t>(0xFF >> length);
  for (int i = 1; i < length; ++i) {
    value = (value << 8) | data[position + static_cast<std::size_t>(i)];
    all_ones = all_ones && data[position + static_cast<std::size_t>(i)] == 0xFF;
  }
  if (unknown != nullptr) *unknown = !keep_marker && all_ones;
  position += static_cast<std::size_t>(length);
  return true;
}

// Borrows its body from the buffer being walked, so it must not outlive that buffer.
struct EbmlChild {
  std::uint32_t id = 0;
  const std::uint8_t* body = nullptr;
  std::size_t size = 0;
};

// Calls visit(child) for each child of an element read into memory, walked
// where they lie (nothing is kept for each: a 16 MiB element of two-byte
// children listed took twelve times its size); a malformed child ends the walk.
template <typename Visit>
void ForEachChild(const std::uint8_t* data, std::size_t end, Visit visit) {
  std::size_t position = 0;
  while (position < end) {
    std::uint64_t id = 0, size = 0;
    bool unknown = false;
    if (!VarInt(data, end, position, true, id) || id > 0xFFFFFFFF) break;
    if (!VarInt(data, end, position, false, size, &unknown)) break;
    if (unknown) size = end - position;
    // Compared with the bytes left rather than as position + size, which could wrap for a huge
    // stored size.
    if (size > end - position) break;
    visit(EbmlChild{static_cast<std::uint32_t>(id), data + position, static_cast<std::size_t>(size)});
    position += static_cast<std::size_t>(size);
  }
}

// Big-endian: the bytes 0F 42 40 give 1000000. An empty body gives 0, and bytes after the eighth
// are ignored.
std::uint64_t EbmlUnsigned(const EbmlChild& child) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < child.size && i < 8; ++i) value = (value << 8) | child.body[i];
  return value;
}

// Only four and eight byte floats are decoded; another size gives 0, which Open treats as a
// missing duration.
double EbmlFloatValue(const EbmlChild& child) {
  if (child.size == 4) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = (bits << 8) | child.body[i];
    return std::bit_cast<float>(bits);
  }
  if (child.size == 8) return std::bit_cast<double>(EbmlUnsigned(child));
  return 0;
}

// The text ends at the first zero byte, since EBML strings may be padded with zeros that would
// break the comparisons with codec and document names.
std::string EbmlString(const EbmlChild& child) {
  std::string text(reinterpret_cast<const char*>(child.body), child.size);
  const auto zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

std::string TooManyElements() {
  return "the file holds more than " + std::to_string(kLargestElementCount) + " elements";
}

}  // namespace

// Decodes one element header at position without reading its body. An element that reaches past
// limit, or past the end of the file, is refused, so callers may add body and size without
// wrapping. Every header tried counts towards the element bound, and too_many_elements_ lets Open
// tell that failure from damage.
bool MkvDemuxer::ElementAt(std::uint64_t position, std::uint64_t limit, std::uint32_t& id, std::uint64_t& body,
                           std::uint64_t& size, bool& unknown_size) {
  const auto length = static_cast<std::uint64_t>(file_.length());
  if (limit > length) limit = length;
  if (position >= limit) return false;
  if (++elements_ > kLargestElementCount) {
    too_many_elements_ = true;
    return false;
  }
  // Twelve bytes hold the longest header accepted: an id of four bytes and a size of eight.
  std::uint8_t header[12];
  const std::uint64_t available = std::min<std::uint64_t>(12, limit - position);
  if (file_.Read(static_cast<std::int64_t>(position), static_cast<std::int64_t>(available), header) != 0) return false;
  std::size_t at = 0;
  std::uint64_t value = 0;
  if (!VarInt(header, available, at, true, value) || value > 0xFFFFFFFF) return false;
  id = static_cast<std::uint32_t>(value);
  if (!VarInt(header, available, at, false, size, &unknown_size)) return false;
  body = position + at;
  // An unknown size is taken as everything up to limit; the caller learns of it through
  // unknown_size and may find the real end itself.
  if (unknown_size) size = limit - body;
  return size <= limit - body;
}

bool MkvDemuxer::ReadBody(std::uint64_t body, std::uint64_t size, std::uint64_t most, Bytes& out) {
  // Tested before the resize, so that a size stored in the file cannot ask for more memory than
  // the caller allows.
  if (size > most) return false;
  out.resize(size);
  return file_.Read(static_cast<std::int64_t>(body), static_cast<std::int64_t>(size), out.data()) == 0;
}

void MkvDemuxer::ReadInfo(const Bytes& info) {
  ForEachChild(info.data(), info.size(), [&](const EbmlChild& child) {
    if (child.id == kTimecodeScale) timecode_scale_ = EbmlUnsigned(child);
    if (child.id == kDuration) segment_duration_ = EbmlFloatValue(child);
  });
  // A stored scale of zero would put every block at time 0, so it becomes Matroska's default, one
  // million nanoseconds or 1 ms a tick.
  if (timecode_scale_ == 0) timecode_scale_ = 1000000;
}

// Takes the first track of type 1, video, and ignores later ones; a track of type 2, audio, is
// only noted. An entry's fields are gathered first and judged afterwards, because they may come in
// any order.
void MkvDemuxer::ReadTracks(const Bytes& tracks) {
  has_tracks_ = true;
  bool chosen = false;
  ForEachChild(tracks.data(), tracks.size(), [&](const EbmlChild& entry) {
    if (entry.id != kTrackEntry) return;
    std::uint64_t number = 0, type = 0, default_duration = 0, width = 0, height = 0;
    std::string codec_id;
    Bytes codec_private;
    bool has_private = false;
    ForEachChild(entry.body, entry.size, [&](const EbmlChild& child) {
      switch (child.id) {
        case kTrackNumber: number = EbmlUnsigned(child); break;
        case kTrackType: type = EbmlUnsigned(child); break;
        case kCodecId: codec_id = EbmlString(child); break;
        case kCodecPrivate:
          codec_private.assign(child.body, child.body + child.size);
          has_private = true;
          break;
        case kDefaultDuration: default_duration = EbmlUnsigned(child); break;
        case kVideo:
          ForEachChild(child.body, child.size, [&](const EbmlChild& field) {
            if (field.id == kPixelWidth) width = EbmlUnsigned(field);
            if (field.id == kPixelHeight) height = EbmlUnsigned(field);
          });
          break;
        default: break;
      }
    });
    if (type == 2) info_.has_audio = true;
    if (type != 1 || chosen) return;
    chosen = true;
    video_track_ = number;
    default_duration_ns_ = default_duration;
    info_.format.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(width, 0xFFFFFFFF));
    info_.format.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(height, 0xFFFFFFFF));
    if (codec_id == "V_MPEG4/ISO/AVC" || codec_id == "V_MPEGH/ISO/HEVC") {
      const bool h265 = codec_id == "V_MPEGH/ISO/HEVC";
      info_.codec = h265 ? Codec::kH265 : Codec::kH264;
      info_.codec_name = h265 ? "H.265" : "H.264";
      const ParameterSets sets = h265 ? ParseHvcC(codec_private.data(), codec_private.size())
                                      : ParseAvcC(codec_private.data(), codec_private.size());
      if (!has_private || !sets.ok) {
        // A problem of the track goes into info_.error and does not make Open fail: the container,
        // size and codec name can still be shown, and Next refuses with this text.
        info_.error = "the " + info_.codec_name + " track has no decoder configuration";
      } else {
        // Next needs this to split a frame into NAL units: it is the number of bytes in the length
        // before each unit.
        length_size_ = sets.length_size;
        parameter_sets_ = sets.nal_units;
        if (h265) hvcc_ = codec_private;
      }
    } else if (codec_id == "V_VP8") {
      info_.codec = Codec::kVp8;
      info_.codec_name = "VP8";
    } else if (codec_id == "V_VP9") {
      info_.codec = Codec::kVp9;
      info_.codec_name = "VP9";
    } else if (codec_id == "V_AV1") {
      info_.codec = Codec::kAv1;
      info_.codec_name = "AV1";
      // The AV1 configuration record has four bytes before its OBUs. The sequence header found
      // there is kept for pictures that come without one.
      if (codec_private.size() >= 5) {
        sequence_header_ = Av1SequenceHeaderObu(codec_private.data() + 4, codec_private.size() - 4);
      }
    } else {
      info_.codec_name = codec_id.empty() ? "an unknown codec" : codec_id;
      info_.error = "the video is " + info_.codec_name + "; video files must be H.264, H.265, VP8, VP9 or AV1";
    }
  });
  // Zero marks the absence of a video track, which Open reports once the walk is over.
  if (!chosen) video_track_ = 0;
}

// Adds one Block and the file ranges of its frames to the index, reading the head but no picture
// data. A malformed block is left out without failing the file; only the picture bound stops the
// walk, through too_many_frames_.
void MkvDemuxer::AddBlock(std::uint64_t body, std::uint64_t size, std::uint64_t cluster_time, bool simple,
                          bool referenced) {
  // Track number, 16-bit relative time, flags and any lacing sizes.
  std::uint8_t head[16];
  const std::uint64_t head_size = std::min<std::uint64_t>(size, sizeof head);
  if (file_.Read(static_cast<std::int64_t>(body), static_cast<std::int64_t>(head_size), head) != 0) return;
  std::size_t at = 0;
  std::uint64_t track = 0;
  // The track number is coded like a size, without its marker, and must be followed by two bytes
  // of time and one of flags.
  if (!VarInt(head, head_size, at, false, track) || head_size - at < 3) return;
  // The time is signed, so a block may lie before its cluster's time: FF F6 is -10, and with a
  // cluster time of 1000 and a scale of 1000000 the block is at 990 ms.
  const auto relative = static_cast<std::int16_t>((head[at] << 8) | head[at + 1]);
  const std::uint8_t flags = head[at + 2];
  at += 3;
  // Blocks of the other tracks are not kept once the video track is known.
  if (has_tracks_ && track != video_track_) return;
  Block block;
  block.track = track;
  const long double time_ns =
      (static_cast<long double>(cluster_time) + relative) * static_cast<long double>(timecode_scale_);
  // A time past what 64 bits of nanoseconds hold (about 292 years) is no
  // real file's: such a block makes no frame.
  if (!(time_ns >= -0x1p63L && time_ns < 0x1p63L)) return;
  block.time_ns = static_cast<std::int64_t>(time_ns);
  // A simple block carries its own keyframe flag; a block in a group is a keyframe when the group
  // names no reference.
  block.keyframe = simple ? (flags & 0x80) != 0 : !referenced;
  block.first_frame = static_cast<std::uint32_t>(frames_.size());
  // Bits 1 and 2 select the lacing: 0 none, 1 Xiph, 2 equal sizes, 3 EBML. Flags of 0x86 thus mean
  // a keyframe with EBML lacing.
  const int lacing = (flags >> 1) & 3;
  if (lacing == 0) {
    if (size > at && size - at <= 0xFFFFFFFF) {
      if (frames_.size() >= kLargestPictureCount) {
        too_many_frames_ = true;
        return;
      }
      frames_.push_back({body + at, static_cast<std::uint32_t>(size - at)});
    }
  } else {
    // Laced frames: the sizes lie in front of the data, and only they are
    // read (a block may be as long as the file).
    Bytes head;
    if (!ReadBody(body, std::min(size, kLargestLacingHead), kLargestLacingHead, head) || head.size() <= at) return;
    // The byte stores the number of frames less one, so 2 means three frames.
    const std::size_t count = std::size_t{head[at]} + 1;
    std::size_t position = at + 1;
    std::vector<std::uint64_t> sizes;
    if (lacing == 1) {
      for (std::size_t i = 0; i + 1 < count; ++i) {
        std::uint64_t frame = 0;
        // A Xiph size is a sum of bytes that goes on while they are 255: FF FF 0A is 255 + 255 +
        // 10 = 520. The last frame's size is not stored.
        while (position < head.size() && head[position] == 0xFF) {
          frame += 255;
          ++position;
        }
        if (position >= head.size()) return;
        frame += head[position++];
        sizes.push_back(frame);
      }
    } else if (lacing == 3) {
      std::uint64_t first = 0;
      if (!VarInt(head.data(), head.size(), position, false, first)) return;
      sizes.push_back(first);
      std::int64_t previous = static_cast<std::int64_t>(first);
      for (std::size_t i = 1; i + 1 < count; ++i) {
        const std::size_t start = position;
        std::uint64_t raw = 0;
        if (!VarInt(head.data(), head.size(), position, false, raw)) return;
        const auto length = static_cast<int>(position - start);
        // After the first size come differences, stored with a bias that makes them unsigned. For
        // one byte the bias is 63, so C4, whose value is 68, means +5 and takes a previous size of
        // 800 to 805.
        const std::int64_t bias = (std::int64_t{1} << (7 * length - 1)) - 1;
        previous += static_cast<std::int64_t>(raw) - bias;
        if (previous < 0) return;
        sizes.push_back(static_cast<std::uint64_t>(previous));
      }
    }
    if (position > head.size()) return;
    // position lies within the head, which is no longer than the block, so this cannot wrap.
    const std::uint64_t data_size = size - position;
    std::uint64_t listed = 0;
    for (const std::uint64_t s : sizes) listed += s;
    if (lacing == 2) {
      // Equal lacing stores no sizes: 3000 bytes in three frames are 1000 each, and a remainder
      // marks the block as malformed.
      if (data_size % count != 0) return;
      sizes.assign(count, data_size / count);
    } else {
      if (listed > data_size) return;
      // The last frame takes what the others leave: 1000 bytes with 300 and 200 listed leave 500.
      sizes.push_back(data_size - listed);
    }
    // An empty frame is no picture, as an empty block is none; a block
    // laced full of them lists nothing.
    std::size_t listed_frames = 0;
    // The sizes are checked and counted before a frame is added, so a refused block leaves nothing
    // behind in frames_.
    for (const std::uint64_t s : sizes) {
      if (s > 0xFFFFFFFF) return;
      listed_frames += s != 0 ? 1 : 0;
    }
    if (frames_.size() + listed_frames > kLargestPictureCount) {
      too_many_frames_ = true;
      return;
    }
    std::uint64_t offset = body + position;
    for (const std::uint64_t s : sizes) {
      if (s != 0) frames_.push_back({offset, static_cast<std::uint32_t>(s)});
      offset += s;
    }
  }
  block.frames = static_cast<std::uint16_t>(frames_.size() - block.first_frame);
  if (block.frames == 0) return;
  all_blocks_.push_back(block);
}

// Walks one cluster and sets next to where Open goes on: the cluster's end, the top-level element
// that ends a cluster of unknown size, or the end of the file when a child can't be read.
void MkvDemuxer::ReadCluster(std::uint64_t body, std::uint64_t end, bool unknown_size, std::uint64_t& next) {
  std::uint64_t cluster_time = 0;
  std::uint64_t position = body;
  next = end;
  while (position < end && !too_many_frames_) {
    std::uint32_t id = 0;
    std::uint64_t child_body = 0, size = 0;
    bool unknown = false;
    if (!ElementAt(position, end, id, child_body, size, unknown)) {
      // An unreadable child is damage only in a segment that stored its size. A segment of unknown
      // size may just have been cut off while being written, and keeps the blocks found so far.
      damaged_ = finished_segment_;
      next = static_cast<std::uint64_t>(file_.length());
      return;
    }
    if (unknown_size && TopLevel(id)) {
      next = position;
      return;
    }
    if (id == kTimecode) {
      Bytes value;
      // Applies to the blocks that follow it in the cluster; until it is read their times count
      // from 0.
      if (ReadBody(child_body, size, 8, value)) cluster_time = EbmlUnsigned({id, value.data(), value.size()});
    } else if (id == kSimpleBlock) {
      AddBlock(child_body, size, cluster_time, true, false);
    } else if (id == kBlockGroup) {
      // A block group: its block, keyframe unless it references another.
      std::uint64_t inner = child_body;
      const std::uint64_t group_end = child_body + size;
      std::uint64_t block_body = 0, block_size = 0;
      bool has_block = false, referenced = false;
      while (inner < group_end) {
        std::uint32_t inner_id = 0;
        std::uint64_t inner_body = 0, inner_size = 0;
        bool inner_unknown = false;
        if (!ElementAt(inner, group_end, inner_id, inner_body, inner_size, inner_unknown)) break;
        if (inner_id == kBlock) {
          block_body = inner_body;
          block_size = inner_size;
          has_block = true;
        }
        if (inner_id == kReferenceBlock) referenced = true;
        inner = inner_body + inner_size;
      }
      // Added only after the whole group is walked, because a reference may be stored behind the
      // block it belongs to.
      if (has_block) AddBlock(block_body, block_size, cluster_time, false, referenced);
    }
    position = child_body + size;
  }
}

// Builds the whole index and the file's description. It returns false with error set when the
// container can't be used, and true with info_.error set when only the track can't be played.
bool MkvDemuxer::Open(const std::filesystem::path& path, std::string& error) {
  if (!file_.Open(path)) {
    error = "the file can't be read";
    return false;
  }
  const auto length = static_cast<std::uint64_t>(file_.length());
  std::uint32_t id = 0;
  std::uint64_t body = 0, size = 0;
  bool unknown = false;
  Bytes header;
  if (!ElementAt(0, length, id, body, size, unknown) || id != kHeader || unknown ||
      !ReadBody(body, size, 4096, header)) {
    error = "the file is not a valid Matroska or WebM file";
    return false;
  }
  std::string doc_type;
  ForEachChild(header.data(), header.size(), [&](const EbmlChild& child) {
    if (child.id == kDocType) doc_type = EbmlString(child);
  });
  info_.container = doc_type == "webm" ? "WebM" : "MKV";
  const std::string damaged = "the " + info_.container + " file is damaged";
  std::uint64_t position = body + size;
  // Void elements may lie before the segment.
  for (;;) {
    if (!ElementAt(position, length, id, body, size, unknown)) {
      error = too_many_elements_ ? TooManyElements() : damaged;
      return false;
    }
    if (id == kSegment) break;
    position = body + size;
  }
  const std::uint64_t segment_end = body + size;
  finished_segment_ = !unknown;
  position = body;
  while (position < segment_end && !too_many_frames_ && !damaged_) {
    if (!ElementAt(position, segment_end, id, body, size, unknown)) {
      damaged_ = finished_segment_;
      break;
    }
    // The default is the element right behind this one; ReadCluster replaces it when it finds
    // another end.
    std::uint64_t next = body + size;
    Bytes element;
    if (id == kInfo) {
      if (!ReadBody(body, size, kLargestHeaderBody, element)) break;
      ReadInfo(element);
    } else if (id == kTracks) {
      if (!ReadBody(body, size, kLargestHeaderBody, element)) break;
      ReadTracks(element);
    } else if (id == kCluster) {
      ReadCluster(body, body + size, unknown, next);
    }
    // Each pass must move forward, or the walk would not end.
    if (next <= position) break;
    position = next;
  }
  if (too_many_frames_) {
    error = TooManyPictures();
    return false;
  }
  // Tested before damaged_, because reaching the element bound makes ElementAt fail, and that
  // failure may have set damaged_ as well.
  if (too_many_elements_) {
    error = TooManyElements();
    return false;
  }
  if (damaged_) {
    error = damaged;
    return false;
  }
  if (!has_tracks_) {
    error = "the file has no tracks";
    return false;
  }
  if (video_track_ == 0) {
    error = "the file has no video track";
    return false;
  }
  // Filtered in place: a copy beside them took their memory twice.
  std::erase_if(all_blocks_, [&](const Block& block) { return block.track != video_track_ || block.frames == 0; });
  blocks_ = std::move(all_blocks_);
  all_blocks_ = {};
  // Counted from the blocks left and not from frames_, which may still hold frames of other tracks
  // when clusters came before the tracks.
  for (const Block& block : blocks_) info_.frames += block.frames;

  // A duration no count of nanoseconds holds (not a number, below zero or
  // past about 290 years: a damaged or forged segment) refuses the file
  // rather than being cast into a wrapped one.
  constexpr double kLongestNs = 9.0e18;
  // The stored duration counts ticks: 5000 at a scale of 1000000 is 5e9 ns, or 5000 ms.
  const double segment_ns = segment_duration_ * static_cast<double>(timecode_scale_);
  if (!std::isfinite(segment_ns) || segment_ns < 0 || segment_ns > kLongestNs) {
    error = "the file's duration is out of range";
    return false;
  }
  info_.duration_ms = segment_ns >= 1 ? static_cast<std::int64_t>(segment_ns / 1e6) : 0;
  // A segment without its duration (a writer that never finished: the
  // engine killed, the power cut) lasts as long as its blocks: from the
  // earliest block's time to the latest's, and the latest picture's length.
  double span_ns = 0;
  if (segment_ns < 1 && !blocks_.empty()) {
    const auto [earliest, latest] = std::minmax_element(
        blocks_.begin(), blocks_.end(), [](const Block& a, const Block& b) { return a.time_ns < b.time_ns; });
    span_ns = static_cast<double>(latest->time_ns) - static_cast<double>(earliest->time_ns);
    // Without a stored picture length the mean gap stands in: eleven single-frame blocks over 400
    // ms give 40 ms each, so the file lasts 440 ms.
    const double picture_ns = default_duration_ns_ != 0 ? static_cast<double>(default_duration_ns_)
                              : info_.frames > 1        ? span_ns / static_cast<double>(info_.frames - 1)
                                                        : 0.0;
    span_ns += picture_ns * static_cast<double>(latest->frames);
    if (!std::isfinite(span_ns) || span_ns > kLongestNs) {
      error = "the file's duration is out of range";
      return false;
    }
    info_.duration_ms = static_cast<std::int64_t>(span_ns / 1e6);
  }
  std::int64_t duration_us = 0;
  if (default_duration_ns_ != 0 && info_.frames != 0) {
    const std::uint64_t frame_us = default_duration_ns_ / 1000;
    // Divides the limit instead of multiplying first, so the product below is known to fit.
    if (frame_us > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / info_.frames) {
      error = "the file's duration is out of range";
      return false;
    }
    duration_us = static_cast<std::int64_t>(info_.frames * frame_us);
  } else {
    duration_us = static_cast<std::int64_t>((segment_ns >= 1 ? segment_ns : span_ns) / 1000);
  }
  const Format sized = info_.format;
  info_.format = FormatFromDuration(sized.width, sized.height, info_.frames, duration_us);
  // As an MP4 file's reader takes them from the same record.
  TakeHvcCSampling(hvcc_.data(), hvcc_.size(), info_.format);
  // The even spacing Next uses for decoding times: 300 pictures of 33333 us last 9999900 us, which
  // divides back to 33333.
  if (duration_us > 0 && info_.frames > 0) interval_us_ = duration_us / static_cast<std::int64_t>(info_.frames);
  if (info_.frames == 0 && info_.error.empty()) info_.error = "the video track is empty";
  Rewind();
  return true;
}

void MkvDemuxer::Rewind() {
  block_ = 0;
  taken_ = 0;
  pictures_ = 0;
  first_block_us_ = 0;
}

// Returns false with an empty error at the end of the track, and false with a text on a failure.
bool MkvDemuxer::Next(DemuxedPicture& picture, std::string& error) {
  error.clear();
  if (!info_.error.empty()) {
    error = info_.error;
    return false;
  }
  // Moves to the next block only when another picture is asked for; taken_ counts the frames
  // already used of a laced block.
  if (block_ < blocks_.size() && taken_ >= blocks_[block_].frames) {
    ++block_;
    taken_ = 0;
  }
  if (block_ >= blocks_.size()) return false;
  const Block& block = blocks_[block_];
  const Frame& frame = frames_[block.first_frame + taken_++];
  // Checked before the buffer grows. The frame already counts as taken, so a call after this
  // failure goes on with the one behind it.
  if (frame.size > kLargestPictureBytes) {
    error = "a frame is " + TooLargeAPicture();
    return false;
  }
  buffer_.resize(frame.size);
  if (frame.size == 0 || file_.Read(static_cast<std::int64_t>(frame.offset), frame.size, buffer_.data()) != 0) {
    error = "a frame could not be read";
    return false;
  }
  picture.data.clear();
  switch (info_.codec) {
    case Codec::kVp8:
      picture.data = buffer_;
      picture.keyframe = Vp8IsKeyframe(buffer_.data(), buffer_.size());
      break;
    case Codec::kVp9:
      picture.data = buffer_;
      picture.keyframe = Vp9IsKeyframe(buffer_.data(), buffer_.size());
      break;
    case Codec::kAv1: {
      picture.data = Av1StripTemporalDelimiters(buffer_.data(), buffer_.size());
      picture.keyframe = Av1IsKeyframe(picture.data.data(), picture.data.size());
      // A picture without a sequence header is tried with the stored one in front. The longer data
      // is kept only if that makes it a keyframe; otherwise the picture stays as it was.
      if (!picture.keyframe && !sequence_header_.empty() &&
          Av1SequenceHeaderObu(picture.data.data(), picture.data.size()).empty()) {
        Bytes longer = sequence_header_;
        longer.insert(longer.end(), picture.data.begin(), picture.data.end());
        if (Av1IsKeyframe(longer.data(), longer.size())) {
          picture.data = std::move(longer);
          picture.keyframe = true;
        }
      }
      break;
    }
    default: {
      Bytes unit;
      if (!LengthPrefixedToAnnexB(buffer_.data(), buffer_.size(), length_size_, unit)) {
        error = "a frame is not length-prefixed " + info_.codec_name;
        return false;
      }
      picture.keyframe = info_.codec == Codec::kH265 ? H265IsKeyframe(unit.data(), unit.size())
                                                     : H264IsKeyframe(unit.data(), unit.size());
      // The container's flag counts only for the first picture of the file; for later ones the NAL
      // units decide.
      if (!picture.keyframe && block.keyframe && pictures_ == 0) picture.keyframe = true;
      if (picture.keyframe) {
        // The sets are stored in the track header, not necessarily in the frames, and a decoder
        // that starts at this keyframe needs them first.
        for (const Bytes& set : parameter_sets_) AppendAnnexB(set, picture.data);
      }
      picture.data.insert(picture.data.end(), unit.begin(), unit.end());
      break;
    }
  }
  const std::int64_t block_us = block.time_ns / 1000;
  if (pictures_ == 0) first_block_us_ = block_us;
  picture.dts_us = static_cast<std::int64_t>(pictures_) * interval_us_;
  // Shown relative to the first block, while dts_us counts pictures: at an interval of 40000 us
  // the third has 80000. Frames laced into one block share its pts_us.
  picture.pts_us = block_us - first_block_us_;
  ++pictures_;
  return true;
}

// Moves to the last keyframe block at or before the target and returns the decoding time of the
// picture Next will give. With pictures of 40 ms and keyframes at blocks 0 and 50, a target of
// 2500000 us lands on block 50 and returns 2000000.
std::int64_t MkvDemuxer::Seek(std::int64_t target_us) {
  Rewind();
  if (target_us < 1 || !info_.error.empty() || blocks_.empty()) return 0;
  const std::int64_t t0 = blocks_.front().time_ns / 1000;
  std::size_t candidate = 0;
  std::uint64_t frames_before = 0;
  bool found = false;
  std::uint64_t counted = 0;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (blocks_[i].time_ns / 1000 - t0 > target_us) break;
    if (blocks_[i].keyframe) {
      candidate = i;
      frames_before = counted;
      found = true;
    }
    counted += blocks_[i].frames;
  }
  // With no pictures before the keyframe, the position Rewind has set is already the right one.
  if (!found || frames_before == 0) return 0;
  block_ = candidate;
  pictures_ = frames_before;
  // Next sets this only when pictures_ is 0, so after a jump it must be set here, or pts_us would
  // not be relative to the start.
  first_block_us_ = t0;
  return static_cast<std::int64_t>(frames_before) * interval_us_;
}

}  // namespace orvex::video
