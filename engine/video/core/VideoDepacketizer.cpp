#include "video/core/VideoDepacketizer.h"

#include <algorithm>

#include "common/RtcpOnRtpPort.h"
#include "video/core/AnnexB.h"
#include "video/core/Av1Bitstream.h"
#include "video/core/Pgroups.h"
#include "video/core/RtpVideoPayloads.h"
#include "video/core/Vc2Syntax.h"
#include "video/core/VpxBitstream.h"

namespace orvex::video {

namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
// A compressed picture's buffer is kept for the next one only up to this
// capacity: a sender's picture of hundreds of megabytes (up to the bound on
// one) would otherwise stay held by its stream for good, twice over, after
// the pictures are small again.
constexpr std::size_t kKeptCapacity = std::size_t{16} << 20;

void ReleaseIfLarge(std::vector<std::uint8_t>& buffer) {
  if (buffer.capacity() > kKeptCapacity) std::vector<std::uint8_t>().swap(buffer);
}
using namespace rtp;

std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Read32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void Write32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

VideoDepacketizer::VideoDepacketizer(Codec codec, const Format& format, std::size_t max_picture_bytes)
    : codec_(codec),
      format_(format),
      max_picture_bytes_(max_picture_bytes),
      awaiting_keyframe_(codec != Codec::kVc2 && codec != Codec::kSt2110Raw),
      raw_line_bytes_(codec == Codec::kSt2110Raw ? PackedLineBytes(format.width, format.sampling, format.bit_depth)
                                                 : 0) {}

bool VideoDepacketizer::InterCoded() const {
  return codec_ == Codec::kH264 || codec_ == Codec::kH265 || codec_ == Codec::kVp8 || codec_ == Codec::kVp9 ||
         codec_ == Codec::kAv1;
}

void VideoDepacketizer::Malformed(bool damaging) {
  ++packets_malformed_;
  if (damaging) damaged_ = true;
}

std::size_t VideoDepacketizer::PictureBytes() const {
  return buffer_.size() + vc2_slices_.size() + vc2_transform_parameters_.size() + av1_element_.size();
}

void VideoDepacketizer::Append(const std::uint8_t* bytes, std::size_t n) {
  if (PictureBytes() + n > max_picture_bytes_) {
    damaged_ = true;  // dropped at completion; nothing more is gathered for it
    return;
  }
  buffer_.insert(buffer_.end(), bytes, bytes + n);
}

void VideoDepacketizer::AppendNal(const std::uint8_t* nal, std::size_t n) {
  if (PictureBytes() + sizeof kStartCode + n > max_picture_bytes_) {
    damaged_ = true;
    return;
  }
  buffer_.insert(buffer_.end(), kStartCode, kStartCode + sizeof kStartCode);
  buffer_.insert(buffer_.end(), nal, nal + n);
}

bool VideoDepacketizer::Parse(const std::uint8_t* packet, std::size_t size, Header& header) {
  if (packet == nullptr || size < 12 || (packet[0] >> 6) != 2) return false;
  std::size_t length = 12 + 4u * (packet[0] & 0x0F);
  if ((packet[0] & 0x10) != 0) {
    if (size < length + 4) return false;
    length += 4 + 4u * Read16(packet + length + 2);
  }
  if ((packet[0] & 0x20) != 0 && length < size) {
    const std::size_t padding = packet[size - 1];
    size = padding > size ? 0 : size - padding;
  }
  if (size < length) return false;
  header.length = length;
  header.end = size;
  header.marker = (packet[1] & 0x80) != 0;
  header.sequence = Read16(packet + 2);
  header.timestamp = Read32(packet + 4);
  header.ssrc = Read32(packet + 8);
  return true;
}

bool VideoDepacketizer::Push(const std::uint8_t* packet, std::size_t size, EncodedPicture& out) {
  // A sender's RTCP on its RTP port is no packet of the stream: read as one,
  // it would end the open picture (its SSRC a timestamp) and count a gap
  // (its length a sequence number), so that pictures are dropped up to the
  // next keyframe. It is skipped before anything is counted.
  if (orvex::IsRtcpOnRtpPort(packet, size)) return Next(out);
  if (packet == nullptr || size < 12 || (packet[0] >> 6) != 2) {
    ++packets_malformed_;
    return Next(out);
  }
  ++packets_received_;
  Header header;
  if (!Parse(packet, size, header)) {
    ++packets_malformed_;
    return Next(out);
  }
  // The first picture this packet completes goes straight into out, as one
  // did before any waited: the steady stream keeps its two buffers.
  direct_ = &out;
  direct_filled_ = false;
  Order(packet, size, header);
  direct_ = nullptr;
  return direct_filled_ || Next(out);
}

void VideoDepacketizer::Order(const std::uint8_t* packet, std::size_t size, const Header& header) {
  // Sequence numbers count within one sender (SSRC): a sender started again,
  // or another one, begins a numbering of its own, which is no gap. Whatever
  // the last sender left waiting is taken first, in its order.
  if (!have_last_sequence_ || header.ssrc != last_ssrc_) {
    TakeHeld();
    Take(packet, header);
    return;
  }
  // A packet the network repeated, or one that arrives after packets sent
  // later were taken, has been counted lost or taken already: read again it
  // would end the open picture with a stale piece of an earlier one, and
  // moving the sequence back would count the packets after it lost a second
  // time. It is dropped. Further back than a network reorders, it is a sender
  // numbering afresh under its old SSRC, and is taken.
  const std::uint16_t behind = static_cast<std::uint16_t>(last_sequence_ - header.sequence);
  if (behind <= kMaxMisorder) {
    ++packets_late_;
    return;
  }
  const std::uint16_t ahead = static_cast<std::uint16_t>(header.sequence - last_sequence_ - 1);
  if (ahead == 0) {
    Take(packet, header);
    TakeHeldInOrder();
    return;
  }
  if (ahead < kReorderPackets) {
    // Packets behind it may still come (networks reorder): it waits, in its
    // place, for them or for the sign that they are lost.
    Held& slot = held_[header.sequence % kReorderPackets];
    if (slot.used) {
      ++packets_late_;  // the same packet again
      return;
    }
    slot.used = true;
    slot.sequence = header.sequence;
    slot.timestamp = header.timestamp;
    slot.bytes.assign(packet, packet + size);
    ++held_count_;
    if (HeldPastAPicture()) TakeHeld();
    return;
  }
  // Far ahead (many lost) or far behind (numbered afresh): what waits goes
  // first, then this packet, its gap counted.
  TakeHeld();
  Take(packet, header);
}

bool VideoDepacketizer::Next(EncodedPicture& out) {
  if (ready_count_ == 0) return false;
  std::swap(out, ready_[ready_first_]);
  // What waits here is rare (pictures completed by one packet together):
  // the buffer handed back is let go, not kept for good.
  ready_[ready_first_] = EncodedPicture{};
  ready_first_ = (ready_first_ + 1) % kReadyPictures;
  --ready_count_;
  return true;
}

bool VideoDepacketizer::HeldPastAPicture() const {
  // The packets missing before the waiting ones are given up once packets of
  // two pictures after the one they could belong to have come: a network
  // that reorders moves a packet by a few places, not by whole pictures, and
  // the wait costs at most about one picture's time.
  std::uint32_t first = 0;
  bool have_first = false;
  for (const Held& slot : held_) {
    if (!slot.used || (picture_open_ && slot.timestamp == picture_timestamp_)) continue;
    if (!have_first) {
      first = slot.timestamp;
      have_first = true;
    } else if (slot.timestamp != first) {
      return true;
    }
  }
  return false;
}

void VideoDepacketizer::TakeHeldInOrder() {
  while (held_count_ > 0) {
    Held& slot = held_[static_cast<std::uint16_t>(last_sequence_ + 1) % kReorderPackets];
    if (!slot.used || slot.sequence != static_cast<std::uint16_t>(last_sequence_ + 1)) return;
    TakeSlot(slot);
  }
}

void VideoDepacketizer::TakeHeld() {
  // Every waiting packet lies within the window after the last one taken:
  // walking it from there takes them in their order, each gap counted.
  const std::uint16_t base = last_sequence_;
  for (std::uint16_t k = 1; k <= kReorderPackets && held_count_ > 0; ++k) {
    const auto sequence = static_cast<std::uint16_t>(base + k);
    Held& slot = held_[sequence % kReorderPackets];
    if (slot.used && slot.sequence == sequence) TakeSlot(slot);
  }
}

void VideoDepacketizer::TakeSlot(Held& slot) {
  slot.used = false;
  --held_count_;
  Header header;
  if (Parse(slot.bytes.data(), slot.bytes.size(), header)) Take(slot.bytes.data(), header);
}

void VideoDepacketizer::Take(const std::uint8_t* packet, const Header& header) {
  const bool new_sender = have_last_sequence_ && header.ssrc != last_ssrc_;
  bool gap = false;
  if (have_last_sequence_ && !new_sender) {
    const std::uint16_t d = static_cast<std::uint16_t>(header.sequence - last_sequence_ - 1);
    if (d >= 1 && d <= 32767) {
      packets_lost_ += d;
      gap = true;
    }
  }
  if (picture_open_ && header.timestamp != picture_timestamp_) {
    // The open picture's marker never came: the packets lost before this
    // one may be its end, so it is as damaged as the picture this one begins.
    if (gap) damaged_ = true;
    FinishInto();
  }
  if (gap) damaged_ = true;
  // A new sender's pictures refer to none of the last sender's, so an
  // inter-coded stream waits for its keyframe.
  if (new_sender && InterCoded()) awaiting_keyframe_ = true;
  last_sequence_ = header.sequence;
  last_ssrc_ = header.ssrc;
  have_last_sequence_ = true;
  picture_open_ = true;
  picture_timestamp_ = header.timestamp;

  const std::uint8_t* payload = packet + header.length;
  const std::size_t n = header.end - header.length;
  switch (codec_) {
    case Codec::kVc2:
      PushVc2(payload, n);
      break;
    case Codec::kH264:
      PushH264(payload, n);
      break;
    case Codec::kH265:
      PushH265(payload, n);
      break;
    case Codec::kSt2110Raw:
      PushRaw(payload, n);
      break;
    case Codec::kVp8:
      PushVp8(payload, n);
      break;
    case Codec::kVp9:
      PushVp9(payload, n);
      break;
    case Codec::kAv1:
      PushAv1(payload, n);
      break;
    default:
      break;
  }

  // A picture of one packet after one whose sender set no marker completes
  // both: the earlier one is handed on first, as the pictures after it in
  // an inter-coded stream refer to it.
  if (header.marker) {
    FinishInto();
    picture_open_ = false;
  }
}

void VideoDepacketizer::FinishInto() {
  EncodedPicture* out = ReadySlot();
  if (!Finish(*out)) return;
  if (out == direct_) {
    direct_filled_ = true;
  } else {
    ++ready_count_;
  }
}

EncodedPicture* VideoDepacketizer::ReadySlot() {
  if (direct_ != nullptr && !direct_filled_ && ready_count_ == 0) return direct_;
  if (ready_count_ == kReadyPictures) {
    // An owner that does not take the pictures it was given: the oldest goes.
    ready_first_ = (ready_first_ + 1) % kReadyPictures;
    --ready_count_;
    ++pictures_dropped_;
  }
  return &ready_[(ready_first_ + ready_count_) % kReadyPictures];
}

void VideoDepacketizer::PushAggregate(const std::uint8_t* payload, std::size_t n, std::size_t offset) {
  while (offset + 2 <= n) {
    const std::size_t s = Read16(payload + offset);
    offset += 2;
    if (s > n - offset) {
      Malformed(true);
      return;
    }
    AppendNal(payload + offset, s);
    offset += s;
  }
}

void VideoDepacketizer::PushH264(const std::uint8_t* payload, std::size_t n) {
  if (n == 0) return;
  const unsigned type = payload[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    AppendNal(payload, n);
    started_ = false;
  } else if (type == kH264StapA) {
    PushAggregate(payload, n, 1);
  } else if (type == kH264FuA) {
    if (n == 1) {
      Malformed(false);
      return;
    }
    const std::uint8_t fu = payload[1];
    if ((fu & kFuStart) != 0) {
      const std::uint8_t nal_header = static_cast<std::uint8_t>((payload[0] & 0xE0) | (fu & 0x1F));
      AppendNal(&nal_header, 1);
      started_ = true;
    } else if (!started_) {
      damaged_ = true;
      return;
    }
    Append(payload + 2, n - 2);
    if ((fu & kFuEnd) != 0) started_ = false;
  } else {
    Malformed(false);
  }
}

void VideoDepacketizer::PushH265(const std::uint8_t* payload, std::size_t n) {
  if (n < 2) return;
  const unsigned type = (payload[0] >> 1) & 0x3F;
  if (type < 48) {
    AppendNal(payload, n);
    started_ = false;
  } else if (type == kH265Aggregation) {
    PushAggregate(payload, n, 2);
  } else if (type == kH265Fu) {
    if (n == 2) {
      Malformed(false);
      return;
    }
    const std::uint8_t fu = payload[2];
    if ((fu & kFuStart) != 0) {
      const std::uint8_t nal_header[2] = {static_cast<std::uint8_t>((payload[0] & 0x81) | ((fu & 0x3F) << 1)),
                                          payload[1]};
      AppendNal(nal_header, 2);
      started_ = true;
    } else if (!started_) {
      damaged_ = true;
      return;
    }
    Append(payload + 3, n - 3);
    if ((fu & kFuEnd) != 0) started_ = false;
  } else {
    Malformed(false);
  }
}

void VideoDepacketizer::PushVc2(const std::uint8_t* payload, std::size_t n) {
  if (n <= 3) {
    Malformed(false);
    return;
  }
  const std::uint8_t parse_code = payload[3];
  if (parse_code == kVc2Fragment) {
    if (n < kVc2ParametersAt) {
      Malformed(true);
      return;
    }
    vc2_picture_number_ = Read32(payload + 4);
    if (Read16(payload + 14) == 0) {
      const std::size_t length = std::min<std::size_t>(Read16(payload + 12), n - kVc2ParametersAt);
      vc2_transform_parameters_.assign(payload + kVc2ParametersAt, payload + kVc2ParametersAt + length);
      vc2_have_transform_parameters_ = true;
    } else if (n < kVc2SlicesAt) {
      Malformed(true);
    } else if (PictureBytes() + (n - kVc2SlicesAt) > max_picture_bytes_) {
      damaged_ = true;
    } else {
      vc2_slices_.insert(vc2_slices_.end(), payload + kVc2SlicesAt, payload + n);
    }
  } else if (parse_code == vc2::kParseSequenceHeader) {
    vc2_sequence_header_.assign(payload + 4, payload + n);
  }
}

void VideoDepacketizer::PushRaw(const std::uint8_t* payload, std::size_t n) {
  if (n <= 1 || raw_line_bytes_ == 0) return;
  const std::size_t picture = raw_line_bytes_ * format_.height;
  if (buffer_.size() != picture) buffer_.assign(picture, 0);
  // The headers come first, the last one with its continuation bit clear;
  // the segments follow in the same order.
  std::size_t headers_end = 2;
  while (headers_end + kRawLineHeaderBytes <= n) {
    const bool continues = (payload[headers_end + 4] & 0x80) != 0;
    headers_end += kRawLineHeaderBytes;
    if (!continues) break;
  }
  const std::uint32_t group_bytes = PgroupBytes(format_.sampling, format_.bit_depth);
  const std::uint32_t group_pixels = PgroupPixels(format_.sampling, format_.bit_depth);
  std::size_t at = headers_end;
  for (std::size_t h = 2; h < headers_end; h += kRawLineHeaderBytes) {
    const std::size_t length = Read16(payload + h);
    const std::uint32_t line = Read16(payload + h + 2) & 0x7FFFu;
    const std::uint32_t pixel_offset = Read16(payload + h + 4) & 0x7FFFu;
    if (length > n - at || line >= format_.height) {
      ++packets_malformed_;
      return;
    }
    const std::uint64_t byte_offset = std::uint64_t{group_bytes} * (pixel_offset / group_pixels);
    if (byte_offset + length <= raw_line_bytes_) {
      std::copy(payload + at, payload + at + length,
                buffer_.begin() + static_cast<std::ptrdiff_t>(line * raw_line_bytes_ + byte_offset));
      raw_data_seen_ = true;
    }
    at += length;
  }
}

void VideoDepacketizer::PushVp8(const std::uint8_t* payload, std::size_t n) {
  if (n == 0) {
    Malformed(false);
    return;
  }
  std::size_t descriptor = 1;
  if ((payload[0] & 0x80) != 0) {
    if (n < 2) {
      Malformed(true);
      return;
    }
    const std::uint8_t extension = payload[1];
    descriptor = 2;
    if ((extension & 0x80) != 0) {
      if (n < 3) {
        Malformed(true);
        return;
      }
      descriptor += (payload[2] & 0x80) != 0 ? 2 : 1;
    }
    if ((extension & 0x40) != 0) ++descriptor;
    if ((extension & 0x30) != 0) ++descriptor;
  }
  if (n < descriptor) {
    Malformed(true);
    return;
  }
  if ((payload[0] & 0x17) == 0x10) {
    buffer_.clear();
    Append(payload + descriptor, n - descriptor);
    started_ = true;
  } else if (started_) {
    Append(payload + descriptor, n - descriptor);
  } else {
    damaged_ = true;
  }
}

void VideoDepacketizer::PushVp9(const std::uint8_t* payload, std::size_t n) {
  if (n == 0) {
    Malformed(true);
    return;
  }
  const std::uint8_t b0 = payload[0];
  const bool i_bit = b0 & 0x80, p_bit = b0 & 0x40, l_bit = b0 & 0x20, f_bit = b0 & 0x10, b_bit = b0 & 0x08,
             v_bit = b0 & 0x02;
  std::size_t at = 1;
  auto need = [&](std::size_t count) {
    if (at + count > n) {
      Malformed(true);
      return false;
    }
    return true;
  };
  if (i_bit) {
    if (!need(1)) return;
    at += (payload[at] & 0x80) != 0 ? 2 : 1;
    if (at > n) {
      Malformed(true);
      return;
    }
  }
  if (l_bit) {
    if (!need(f_bit ? 1 : 2)) return;
    at += f_bit ? 1 : 2;
  }
  if (p_bit && f_bit) {
    for (int k = 0; k < 3; ++k) {
      if (!need(1)) return;
      const bool more = (payload[at++] & 0x01) != 0;
      if (!more) break;
    }
  }
  if (v_bit) {
    if (!need(1)) return;
    const std::uint8_t ss = payload[at++];
    const std::size_t spatial = (ss >> 5) + 1;
    if ((ss & 0x10) != 0) {
      if (!need(spatial * 4)) return;
      at += spatial * 4;
    }
    if ((ss & 0x08) != 0) {
      if (!need(1)) return;
      const std::size_t groups = payload[at++];
      for (std::size_t g = 0; g < groups; ++g) {
        if (!need(1)) return;
        const std::size_t references = (payload[at] >> 2) & 3;
        if (!need(1 + references)) return;
        at += 1 + references;
      }
    }
  }
  if (b_bit) {
    buffer_.clear();
    Append(payload + at, n - at);
    started_ = true;
  } else if (started_) {
    Append(payload + at, n - at);
  } else {
    damaged_ = true;
  }
}

void VideoDepacketizer::PushAv1(const std::uint8_t* payload, std::size_t n) {
  if (n == 0) {
    Malformed(true);
    return;
  }
  const std::uint8_t h = payload[0];
  const bool z = h & 0x80, y = h & 0x40;
  const unsigned w = (h >> 4) & 3;
  if (z && !av1_fragment_pending_) {
    damaged_ = true;
    av1_element_.clear();
  } else if (!z && av1_fragment_pending_) {
    damaged_ = true;
    av1_element_.clear();
    av1_fragment_pending_ = false;
  }
  std::size_t at = 1;
  for (unsigned i = 0; at < n; ++i) {
    std::size_t length = n - at;
    if (w == 0 || i + 1 < w) {
      std::uint64_t value = 0;
      std::size_t bytes = 0;
      if (!ReadLeb128(payload + at, n - at, value, bytes) || value > n - at - bytes) {
        Malformed(true);
        av1_element_.clear();
        av1_fragment_pending_ = false;
        return;
      }
      at += bytes;
      length = static_cast<std::size_t>(value);
    }
    const bool last = at + length >= n;
    const std::uint8_t* element = payload + at;
    at += length;
    if (i == 0 && z) {
      if (damaged_ && av1_element_.empty()) {
        // The element's beginning was lost: skip what remains of it.
        if (last && y) {
          av1_fragment_pending_ = true;
          return;
        }
        av1_fragment_pending_ = false;
        continue;
      }
      if (PictureBytes() + length > max_picture_bytes_) {
        damaged_ = true;
        av1_element_.clear();
      } else {
        av1_element_.insert(av1_element_.end(), element, element + length);
      }
    } else if (PictureBytes() + length > max_picture_bytes_) {
      damaged_ = true;
      av1_element_.clear();
    } else {
      av1_element_.assign(element, element + length);
    }
    if (last && y) {
      av1_fragment_pending_ = true;
      return;
    }
    av1_fragment_pending_ = false;
    if (!av1_element_.empty()) FinishAv1Element();
  }
}

void VideoDepacketizer::FinishAv1Element() {
  const std::uint8_t h = av1_element_[0];
  const std::size_t header = (h & 0x04) != 0 ? 2 : 1;
  if (av1_element_.size() < header) {
    Malformed(true);
    av1_element_.clear();
    return;
  }
  const unsigned type = (h >> 3) & 0x0F;
  if (type == kObuTemporalDelimiter || type == kObuTileList || type == kObuPadding) {
    av1_element_.clear();
    return;
  }
  const std::uint8_t* payload = av1_element_.data() + header;
  std::size_t size = av1_element_.size() - header;
  if ((h & 0x02) != 0) {
    std::uint64_t value = 0;
    std::size_t bytes = 0;
    if (!ReadLeb128(payload, size, value, bytes) || value > size - bytes) {
      Malformed(true);
      av1_element_.clear();
      return;
    }
    payload += bytes;
    size = static_cast<std::size_t>(value);
  }
  if (buffer_.size() + header + kMaxLeb128Bytes + size > max_picture_bytes_) {
    damaged_ = true;
    av1_element_.clear();
    return;
  }
  const std::uint8_t extension = header == 2 ? av1_element_[1] : 0;
  AppendAv1Obu(buffer_, h, header == 2 ? &extension : nullptr, payload, size);
  av1_element_.clear();
}

bool VideoDepacketizer::Finish(EncodedPicture& out) {
  // A damaged inter-coded picture counts even when none of its bytes were
  // kept (its first packet was lost): the pictures after it refer to it, so
  // the stream must wait for a keyframe.
  if (buffer_.empty() && vc2_slices_.empty() && !raw_data_seen_ && !(damaged_ && InterCoded())) {
    Reset();
    return false;
  }
  if (damaged_ && codec_ != Codec::kSt2110Raw) {
    ++pictures_dropped_;
    if (InterCoded()) awaiting_keyframe_ = true;
    Reset();
    return false;
  }
  // The caller's picture buffer comes back as the next assembly buffer, so a
  // steady stream reuses two buffers instead of allocating one a picture.
  std::vector<std::uint8_t> recycled = std::move(out.data);
  recycled.clear();
  if (codec_ != Codec::kSt2110Raw) ReleaseIfLarge(recycled);
  out = EncodedPicture{};
  out.codec = codec_;
  // A sender's RTP time 0 is a time like any other, but a picture's 0 says
  // it has none (the stream sending it would stamp it with this core's
  // clock, far from the sender's times around it): it is handed on as 1, a
  // ninetieth of a millisecond later, as a file's picture at 0 is.
  out.timestamp = picture_timestamp_ != 0 ? picture_timestamp_ : 1;
  out.capture_time_ns = 0;
  out.format = format_;
  auto drop = [this] {
    ++pictures_dropped_;
    Reset();
    return false;
  };
  // A keyframe's size and colour format hold for the pictures after it.
  auto take_size = [this, &out, &recycled](const std::optional<PictureSize>& size,
                                           const std::optional<PictureColour>& colour) {
    if (size) {
      out.format.width = format_.width = size->first;
      out.format.height = format_.height = size->second;
    }
    if (colour) coded_colour_ = *colour;
    out.format.sampling = coded_colour_.sampling;
    out.format.bit_depth = coded_colour_.bit_depth;
    out.data = std::move(buffer_);
    buffer_ = std::move(recycled);
  };
  switch (codec_) {
    case Codec::kVc2: {
      if (vc2_sequence_header_.empty() || !vc2_have_transform_parameters_) return drop();
      out.keyframe = true;
      std::vector<std::uint8_t> picture;
      picture.reserve(4 + vc2_transform_parameters_.size() + vc2_slices_.size());
      Write32(picture, vc2_picture_number_);
      picture.insert(picture.end(), vc2_transform_parameters_.begin(), vc2_transform_parameters_.end());
      picture.insert(picture.end(), vc2_slices_.begin(), vc2_slices_.end());
      const auto header_size = static_cast<std::uint32_t>(vc2_sequence_header_.size());
      const auto parse_info = static_cast<std::uint32_t>(vc2::kParseInfoBytes);
      out.data = std::move(recycled);
      out.data.reserve(2 * vc2::kParseInfoBytes + header_size + picture.size());
      vc2::WriteParseInfo(out.data, vc2::kParseSequenceHeader, parse_info + header_size, 0);
      out.data.insert(out.data.end(), vc2_sequence_header_.begin(), vc2_sequence_header_.end());
      vc2::WriteParseInfo(out.data, vc2::kParseHighQualityPicture,
                          parse_info + static_cast<std::uint32_t>(picture.size()), parse_info + header_size);
      out.data.insert(out.data.end(), picture.begin(), picture.end());
      if (const auto header = vc2::ParseSequenceHeader(vc2_sequence_header_.data(), vc2_sequence_header_.size())) {
        out.format.width = header->frame_width;
        out.format.height = header->frame_height;
        out.format.sampling = header->sampling;
        out.format.bit_depth = header->luma_depth();
      }
      break;
    }
    case Codec::kH264:
    case Codec::kH265:
      out.keyframe = codec_ == Codec::kH264 ? H264IsKeyframe(buffer_.data(), buffer_.size())
                                            : H265IsKeyframe(buffer_.data(), buffer_.size());
      out.data = std::move(buffer_);
      buffer_ = std::move(recycled);
      break;
    case Codec::kSt2110Raw:
      out.keyframe = true;
      recycled.assign(buffer_.begin(), buffer_.end());
      out.data = std::move(recycled);
      break;
    case Codec::kVp8:
    case Codec::kVp9: {
      if (!started_) return drop();
      const bool vp8 = codec_ == Codec::kVp8;
      out.keyframe = vp8 ? Vp8IsKeyframe(buffer_.data(), buffer_.size()) : Vp9IsKeyframe(buffer_.data(), buffer_.size());
      take_size(vp8 ? Vp8KeyframeSize(buffer_.data(), buffer_.size()) : Vp9KeyframeSize(buffer_.data(), buffer_.size()),
                vp8 ? std::nullopt : Vp9KeyframeColour(buffer_.data(), buffer_.size()));
      break;
    }
    case Codec::kAv1:
      if (av1_fragment_pending_) {
        awaiting_keyframe_ = true;
        return drop();
      }
      if (buffer_.empty()) return drop();
      out.keyframe = Av1IsKeyframe(buffer_.data(), buffer_.size());
      take_size(Av1KeyframeSize(buffer_.data(), buffer_.size()), Av1KeyframeColour(buffer_.data(), buffer_.size()));
      break;
    default:
      Reset();
      return false;
  }
  if (InterCoded()) {
    if (awaiting_keyframe_ && !out.keyframe) return drop();
    awaiting_keyframe_ = false;
  }
  ++pictures_completed_;
  Reset();
  return true;
}

void VideoDepacketizer::Reset() {
  if (codec_ == Codec::kSt2110Raw) {
    const std::size_t picture = raw_line_bytes_ * format_.height;
    if (buffer_.size() != picture) buffer_.assign(picture, 0);
  } else {
    buffer_.clear();
    ReleaseIfLarge(buffer_);
  }
  vc2_transform_parameters_.clear();
  vc2_slices_.clear();
  ReleaseIfLarge(vc2_slices_);
  av1_element_.clear();
  ReleaseIfLarge(av1_element_);
  vc2_have_transform_parameters_ = false;
  started_ = false;
  damaged_ = false;
  raw_data_seen_ = false;
  av1_fragment_pending_ = false;
}

}  // namespace orvex::video
