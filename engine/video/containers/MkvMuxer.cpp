/*
 * Writes one video track as a Matroska or WebM file that can be finished at any whole block. Open
 * puts down the header, an unsized segment, reserved space for an index, the info and the track
 * entry. Write then appends one block per picture and opens clusters as needed, while Close goes
 * through Finalize to append the cues and patch the sizes, duration and index into the places kept
 * for them. After each block that was written and flushed, TakeMark records the file position and
 * cluster state together, and BackToMark returns to that point when a later write fails. Offsets
 * kept in members are absolute file positions; those stored in the file are relative to
 * segment_data_.
 */
#include "video/containers/MkvMuxer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "video/containers/EbmlIds.h"

namespace orvex::video {
namespace {

using namespace ebml;
constexpr std::uint32_t kSeek = 0x4DBB;
constexpr std::uint32_t kSeekId = 0x53AB;
constexpr std::uint32_t kSeekPosition = 0x53AC;
// Bytes reserved between the segment's start and the info. The finished seek head plus a void
// element must fill exactly this many, since what follows is already written.
constexpr std::size_t kSeekHeadSpace = 96;
// A block's time is 16 bits from its cluster's; clusters also begin at keyframes.
constexpr std::uint64_t kLongestClusterMs = 30000;
// Ticks of 1/90000 s become nanoseconds through * 100000 / 9: 90000 ticks give 1000000000 ns.
constexpr std::uint64_t kLongestReorderNs = static_cast<std::uint64_t>(kLongestSampleTicks) * 100000 / 9;
constexpr char kMkvWriteFailed[] = "could not write to the file (is the disk full?)";

// Ids carry their own length marker in their leading bits, so they are written as they are, high
// byte first: 0x4DBB takes two bytes.
void EbmlPutId(Bytes& out, std::uint32_t id) {
  const int bytes = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
}

// An element size in its shortest form, or in 8 bytes for sizes filled in later.
void EbmlPutSize(Bytes& out, std::uint64_t size, bool eight_bytes = false) {
  // A value whose bits are all ones means "unknown", so each length stops one short of its range:
  // 126 fits one byte as 0xFE, while 127 moves to two as 0x40 0x7F.
  int length = 1;
  while (!eight_bytes && length < 8 && size >= (std::uint64_t{1} << (7 * length)) - 1) ++length;
  if (eight_bytes) length = 8;
  const std::uint64_t marked = size | (std::uint64_t{1} << (7 * length));
  for (int i = length - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(marked >> (8 * i)));
}

// The size of a segment or cluster still being written, in the 8 bytes its
// real size takes when it is done: "unknown", so that a file whose writer never
// finished (the engine killed, the power cut) still reads up to where it ends.
void EbmlPutUnknownSize(Bytes& out) {
  out.push_back(0x01);
  out.insert(out.end(), 7, 0xFF);
}

void EbmlElement(Bytes& out, std::uint32_t id, const Bytes& body) {
  EbmlPutId(out, id);
  EbmlPutSize(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// Big-endian with leading zero bytes dropped. Zero still takes one byte, and 256 takes two.
void EbmlUnsigned(Bytes& out, std::uint32_t id, std::uint64_t value) {
  Bytes body;
  int bytes = 1;
  while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
  for (int i = bytes - 1; i >= 0; --i) body.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  EbmlElement(out, id, body);
}

void EbmlText(Bytes& out, std::uint32_t id, const std::string& text) { EbmlElement(out, id, Bytes(text.begin(), text.end())); }

// Always eight bytes, high byte first whatever the host's order, so the result fits the space Open
// leaves for the duration.
Bytes EbmlFloat(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  Bytes body;
  for (int i = 7; i >= 0; --i) body.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return body;
}

const char* CodecId(Codec codec) {
  switch (codec) {
    case Codec::kH264: return "V_MPEG4/ISO/AVC";
    case Codec::kH265: return "V_MPEGH/ISO/HEVC";
    case Codec::kVp8: return "V_VP8";
    case Codec::kVp9: return "V_VP9";
    default: return "V_AV1";
  }
}

bool WebmCodec(Codec codec) { return codec == Codec::kVp8 || codec == Codec::kVp9 || codec == Codec::kAv1; }

}  // namespace

// Finishes a file the caller did not close. The error is lost here, so a caller that needs the
// outcome calls Close first; the second Close then returns at once.
MkvMuxer::~MkvMuxer() {
  std::string ignored;
  Close(ignored);
}

bool MkvMuxer::Open(const std::filesystem::path& path, const MuxerTrack& track, std::string& error) {
  if (!file_.Open(path)) {
    error = "could not create the file";
    return false;
  }
  Bytes header;
  EbmlUnsigned(header, 0x4286, 1);  // EBMLVersion
  EbmlUnsigned(header, 0x42F7, 1);  // EBMLReadVersion
  EbmlUnsigned(header, 0x42F2, 4);  // EBMLMaxIDLength
  EbmlUnsigned(header, 0x42F3, 8);  // EBMLMaxSizeLength
  EbmlText(header, kDocType, WebmCodec(track.codec) ? "webm" : "matroska");
  EbmlUnsigned(header, 0x4287, 4);  // DocTypeVersion
  EbmlUnsigned(header, 0x4285, 2);  // DocTypeReadVersion
  Bytes head;
  EbmlElement(head, kHeader, header);
  EbmlPutId(head, kSegment);
  EbmlPutUnknownSize(head);
  segment_data_ = head.size();
  if (!file_.Write(head)) {
    error = "could not start the MKV file";
    return false;
  }
  // From here Close would try to finalize, so the failure paths below go through fail, which
  // clears the flag and closes the file.
  open_ = true;

  Bytes codec_private;
  switch (track.codec) {
    case Codec::kH264: codec_private = BuildAvcC(track.sets); break;
    case Codec::kH265: codec_private = BuildHvcC(track.sets, track.info); break;
    case Codec::kAv1: codec_private = track.av1_config; break;
    default: break;
  }
  const bool needs_private = track.codec == Codec::kH264 || track.codec == Codec::kH265 || track.codec == Codec::kAv1;
  auto fail = [&](const char* text) {
    error = text;
    open_ = false;
    file_.Close();
    return false;
  };
  // VP8 and VP9 carry no private data and pass; for the other three, an empty record means the
  // parameter sets or configuration could not be used.
  if (needs_private && codec_private.empty()) return fail("could not describe the video track");
  if (track.info.width <= 0 || track.info.height <= 0) return fail("could not add the video track");

  // Room for the seek head, written when the segment is finished.
  Bytes body;
  seek_head_ = segment_data_;
  EbmlPutId(body, kVoid);
  // The void element's own header is 9 bytes, one of id and eight of size, so its body is 87 and
  // the whole is 96.
  EbmlPutSize(body, kSeekHeadSpace - 9, true);
  body.resize(kSeekHeadSpace, 0);

  info_ = segment_data_ + body.size();
  Bytes info;
  EbmlUnsigned(info, kTimecodeScale, 1000000);  // TimecodeScale: 1 ms
  EbmlText(info, 0x4D80, "Orvex Core");    // MuxingApp
  EbmlText(info, 0x5741, "Orvex Core");    // WritingApp
  EbmlPutId(info, kDuration);                 // Duration, filled in at the end
  EbmlPutSize(info, 8);
  const std::size_t duration_in_info = info.size();
  info.resize(info.size() + 8, 0);
  Bytes info_element;
  EbmlElement(info_element, kInfo, info);
  // Absolute position of the eight duration bytes: the info's start, plus the length of its id and
  // size, plus the offset within its body. Inserting elements before the duration is safe for this
  // sum, as it is measured and not fixed.
  duration_ = info_ + (info_element.size() - info.size()) + duration_in_info;
  body.insert(body.end(), info_element.begin(), info_element.end());

  tracks_ = segment_data_ + body.size();
  Bytes video;
  EbmlUnsigned(video, kPixelWidth, static_cast<std::uint64_t>(track.info.width));
  EbmlUnsigned(video, kPixelHeight, static_cast<std::uint64_t>(track.info.height));
  Bytes entry;
  EbmlUnsigned(entry, kTrackNumber, 1);     // TrackNumber
  EbmlUnsigned(entry, 0x73C5, 1);   // TrackUID
  EbmlUnsigned(entry, kTrackType, 1);     // TrackType: video
  EbmlUnsigned(entry, 0x9C, 0);     // FlagLacing
  EbmlText(entry, kCodecId, CodecId(track.codec));
  if (!codec_private.empty()) EbmlElement(entry, kCodecPrivate, codec_private);
  if (track.frame_ticks != 0) {
    // 3000 ticks become 33333333 ns. Without a frame length the member keeps its value and the
    // element is left out.
    default_duration_ns_ = std::uint64_t{track.frame_ticks} * 100000 / 9;
    EbmlUnsigned(entry, kDefaultDuration, default_duration_ns_);
  }
  EbmlElement(entry, kVideo, video);
  Bytes tracks;
  EbmlElement(tracks, kTrackEntry, entry);
  EbmlElement(body, kTracks, tracks);
  if (!file_.Write(body) || !file_.Flush()) return fail("could not start the MKV file");
  // The first mark, so that a file whose very first block fails can still be cut back to a valid,
  // empty segment.
  TakeMark();
  return true;
}

// The values follow the order of whole_'s fields. Cues are only appended between marks, so their
// count is enough to undo them.
void MkvMuxer::TakeMark() {
  whole_ = {file_.position(), in_cluster_, cluster_start_, cluster_time_ms_, latest_ns_, wrote_block_, cues_.size()};
}

// Restores the cluster state along with the length: if the failed write had already ended the old
// cluster, that cluster is open again and gets its size patched anew.
bool MkvMuxer::BackToMark() {
  in_cluster_ = whole_.in_cluster;
  cluster_start_ = whole_.cluster_start;
  cluster_time_ms_ = whole_.cluster_time_ms;
  latest_ns_ = whole_.latest_ns;
  wrote_block_ = whole_.wrote_block;
  cues_.resize(whole_.cues);
  return file_.CutBack(whole_.position);
}

// Ends the running cluster first, because its size is measured from the current file position.
bool MkvMuxer::StartCluster(std::uint64_t time_ms) {
  if (in_cluster_ && !EndCluster()) return false;
  cluster_start_ = file_.position();
  cluster_time_ms_ = time_ms;
  Bytes head;
  EbmlPutId(head, kCluster);
  EbmlPutUnknownSize(head);
  EbmlUnsigned(head, kTimecode, time_ms);  // Timecode
  in_cluster_ = true;
  return file_.Write(head);
}

bool MkvMuxer::EndCluster() {
  in_cluster_ = false;
  Bytes size;
  // 12 is the cluster's four-byte id and its eight-byte size, neither of which counts towards the
  // size.
  EbmlPutSize(size, file_.position() - cluster_start_ - 12, true);
  return file_.Patch(cluster_start_ + 4, size);
}

bool MkvMuxer::Write(const Bytes& bytes, std::int64_t pts, bool keyframe, std::string& error) {
  if (!open_) {
    error = "the MKV file is closed";
    return false;
  }
  // Times below one tick become 0; 3600 ticks become 40000000 ns, or 40 ms.
  std::uint64_t ns = pts < 1 ? 0 : static_cast<std::uint64_t>(pts) * 100000 / 9;
  // A picture stored out of presentation order (a B-frame) keeps its earlier
  // time; a time further back than that is a jump of the time line, and block
  // times never go back by more.
  if (ns + kLongestReorderNs < latest_ns_) ns = latest_ns_;
  // The maximum, not the last time, since a reordered picture must not pull back the reference for
  // later checks or the final duration.
  latest_ns_ = std::max(latest_ns_, ns);
  wrote_block_ = true;
  const std::uint64_t ms = ns / 1000000;
  // Starting anew past 30000 ms keeps the offset below the 32767 a signed 16-bit block time can
  // hold.
  if (!in_cluster_ || keyframe || ms > cluster_time_ms_ + kLongestClusterMs) {
    if (!StartCluster(ms)) {
      error = kMkvWriteFailed;
      return false;
    }
    // Taken after StartCluster, so the cue points at the cluster this keyframe opens.
    if (keyframe) cues_.push_back({ms, cluster_start_ - segment_data_});
  }
  Bytes block;
  EbmlPutId(block, kSimpleBlock);  // SimpleBlock
  // The four extra bytes are the track number, the two-byte time and the flags.
  EbmlPutSize(block, bytes.size() + 4);
  block.push_back(0x81);  // track 1
  // Signed: a picture shown before the cluster's first lies before its time.
  const auto relative =
      static_cast<std::uint16_t>(static_cast<std::int64_t>(ms) - static_cast<std::int64_t>(cluster_time_ms_));
  // A picture at 960 ms in a cluster at 1000 ms has the offset -40, stored as 0xFF 0xD8.
  block.push_back(static_cast<std::uint8_t>(relative >> 8));
  block.push_back(static_cast<std::uint8_t>(relative));
  block.push_back(keyframe ? 0x80 : 0x00);
  if (!file_.Write(block) || !file_.Write(bytes) || !file_.Flush()) {
    error = kMkvWriteFailed;
    return false;
  }
  // Reached only once the block is complete and flushed; after a failure the mark stays at the
  // previous block.
  TakeMark();
  return true;
}

// The order matters: the last cluster is sized before cues follow it, and the segment is sized
// after the cues so that it includes them. Each failure returns at once and leaves the recovery to
// Close.
bool MkvMuxer::Finalize() {
  if (in_cluster_ && !EndCluster()) return false;
  const std::uint64_t cues_at = file_.position();
  if (!cues_.empty()) {
    Bytes cues;
    for (const Cue& cue : cues_) {
      Bytes positions;
      EbmlUnsigned(positions, 0xF7, 1);  // CueTrack
      EbmlUnsigned(positions, 0xF1, cue.cluster_position);
      Bytes point;
      EbmlUnsigned(point, 0xB3, cue.time_ms);
      EbmlElement(point, 0xB7, positions);
      EbmlElement(cues, 0xBB, point);
    }
    Bytes element;
    EbmlElement(element, kCues, cues);
    if (!file_.Write(element)) return false;
  }
  Bytes segment_size;
  EbmlPutSize(segment_size, file_.position() - segment_data_, true);
  if (!file_.Patch(segment_data_ - 8, segment_size)) return false;
  // The latest start plus one frame: 960 ms and a 40 ms frame give 1000.0. With no known frame
  // length it is just the latest start.
  const double duration_ms = wrote_block_ ? static_cast<double>(latest_ns_ + default_duration_ns_) / 1e6 : 0.0;
  if (!file_.Patch(duration_, EbmlFloat(duration_ms))) return false;

  Bytes seeks;
  auto seek = [&](std::uint32_t id, std::uint64_t at) {
    Bytes target;
    Bytes id_bytes;
    EbmlPutId(id_bytes, id);
    EbmlElement(target, kSeekId, id_bytes);
    EbmlUnsigned(target, kSeekPosition, at - segment_data_);
    EbmlElement(seeks, kSeek, target);
  };
  seek(kInfo, info_);
  seek(kTracks, tracks_);
  if (!cues_.empty()) seek(kCues, cues_at);
  Bytes head;
  EbmlElement(head, kSeekHead, seeks);
  // The void after the seek head needs at least its 9-byte header. A head of 60 bytes leaves a
  // void body of 27, and 60 + 9 + 27 is 96 again.
  if (head.size() + 9 > kSeekHeadSpace) return false;
  const std::size_t void_size = kSeekHeadSpace - head.size() - 9;
  EbmlPutId(head, kVoid);
  EbmlPutSize(head, void_size, true);
  head.resize(kSeekHeadSpace, 0);
  return file_.Patch(seek_head_, head) && file_.Flush();
}

bool MkvMuxer::Close(std::string& error) {
  if (!open_) return true;
  open_ = false;
  bool finished = !file_.failed() && Finalize();
  // A refused write (a full disk) left bytes past the last whole block: the
  // segment is finished there, and without cues when they find no room.
  if (!finished) finished = BackToMark() && Finalize();
  // Cutting back also drops a partly written cue list; clearing the cues then makes Finalize skip
  // both that element and its seek entry.
  if (!finished && BackToMark()) {
    cues_.clear();
    finished = Finalize();
  }
  if (!finished) error = "could not finish the MKV index";
  // An earlier failure keeps its own message; the close error is reported only when the index was
  // finished.
  if (!file_.Close() && finished) {
    error = "could not close the file";
    return false;
  }
  return finished;
}

}  // namespace orvex::video
