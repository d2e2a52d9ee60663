/*
 * Encodes packets and clock identities as length-prefixed messages and cuts a received byte stream
 * back into them. On the way out, the Framer functions write header and body through the
 * big-endian helpers. On the way in, StreamDecoder::Feed appends bytes to one buffer, lets
 * Detector find each whole frame and copies its payload and type into a queue of slots that
 * TryGetFrame empties. A frame split over several reads stays in the buffer until a later Feed
 * completes it. Identities that arrive as datagrams bypass the decoder:
 * IsSourceClockIdentityDatagram finds the body and DecodeSourceClockIdentity reads it.
 */
#include "net/TcpFramer.h"

#include <cstring>

#include "config/StreamValidation.h"

namespace TcpFramer {

// Streams are refused when their packets would not fit one frame.
static_assert(kMaxTcpFrameBytes == kMaxPayloadLength);

namespace {

// The buffer is moved down at most once per this many consumed bytes, or when
// half of it is dead.
constexpr std::uint64_t kCompactThreshold = 65536;

// Reads four bytes at p with no bounds check; the callers make sure they are there.
bool IsMagicAt(const std::uint8_t* p, const std::uint8_t (&magic)[4]) {
  return std::memcmp(p, magic, 4) == 0;
}

bool IsAnyMagicAt(const std::uint8_t* p) {
  return IsMagicAt(p, kAudioMagic) || IsMagicAt(p, kClockIdentityMagic);
}

}  // namespace

void WriteBE32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t ReadBE32(const std::uint8_t* in) {
  // Each byte is widened before its shift, since a byte promoted to int would reach the sign bit
  // at << 24.
  return (static_cast<std::uint32_t>(in[0]) << 24) | (static_cast<std::uint32_t>(in[1]) << 16) |
         (static_cast<std::uint32_t>(in[2]) << 8) | static_cast<std::uint32_t>(in[3]);
}

void WriteBE64(std::uint8_t* out, std::uint64_t value) {
  WriteBE32(out, static_cast<std::uint32_t>(value >> 32));
  WriteBE32(out + 4, static_cast<std::uint32_t>(value));
}

std::uint64_t ReadBE64(const std::uint8_t* in) {
  return (static_cast<std::uint64_t>(ReadBE32(in)) << 32) | ReadBE32(in + 4);
}

void Framer::EncodeInto(const std::uint8_t* payload, std::size_t length, std::uint8_t* out) {
  std::memcpy(out, kAudioMagic, 4);
  WriteBE32(out + 4, static_cast<std::uint32_t>(length));
  // An empty payload may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (length > 0) std::memcpy(out + kHeaderSize, payload, length);
}

std::vector<std::uint8_t> Framer::Encode(const std::uint8_t* payload, std::size_t length) {
  std::vector<std::uint8_t> out(length + kHeaderSize);
  EncodeInto(payload, length, out.data());
  return out;
}

void Framer::EncodeSourceClockIdentityInto(const orvex::SourceClockIdentity& identity,
                                           std::uint8_t* out) {
  std::memcpy(out, kClockIdentityMagic, 4);
  WriteBE32(out + 4, static_cast<std::uint32_t>(kClockIdentityBodySize));
  // Body layout: version at 0, grandmaster identity from 1, domain at 9, epoch from 10, boot value
  // from 18, last step from 26 to 33. DecodeSourceClockIdentity reads the same offsets, so the two
  // must change together.
  std::uint8_t* body = out + kHeaderSize;
  body[0] = kClockIdentityVersion;
  WriteBE64(body + 1, identity.grandmaster.identity);
  body[9] = identity.grandmaster.domain;
  WriteBE64(body + 10, identity.epoch);
  WriteBE64(body + 18, identity.boot_value);
  WriteBE64(body + 26, static_cast<std::uint64_t>(identity.last_step_ns));
}

std::vector<std::uint8_t> Framer::EncodeSourceClockIdentity(const orvex::SourceClockIdentity& identity) {
  std::vector<std::uint8_t> out(kClockIdentityMessageSize);
  EncodeSourceClockIdentityInto(identity, out.data());
  return out;
}

bool IsSourceClockIdentityDatagram(const std::uint8_t* data, std::size_t length,
                                   std::size_t& body_offset) {
  if (data == nullptr || length < kHeaderSize) return false;
  if (!IsMagicAt(data, kClockIdentityMagic)) return false;
  // length is at least 8 here, so the subtraction cannot wrap. A 42-byte datagram must announce
  // 34.
  if (ReadBE32(data + 4) != length - kHeaderSize) return false;
  body_offset = kHeaderSize;
  return true;
}

std::optional<orvex::SourceClockIdentity> DecodeSourceClockIdentity(const std::uint8_t* body,
                                                                    std::size_t length) {
  if (body == nullptr || length != kClockIdentityBodySize || body[0] != kClockIdentityVersion) {
    return std::nullopt;
  }
  orvex::SourceClockIdentity identity{};
  identity.grandmaster.identity = ReadBE64(body + 1);
  identity.grandmaster.domain = body[9];
  identity.epoch = ReadBE64(body + 10);
  identity.boot_value = ReadBE64(body + 18);
  // The signed value travels as its two's complement bits: -1 is sent as eight FF bytes.
  identity.last_step_ns = static_cast<std::int64_t>(ReadBE64(body + 26));
  return identity;
}

Detector::Result Detector::Detect(const std::uint8_t* data, std::size_t length, std::size_t& offset,
                                  std::size_t& frame_length) const {
  offset = 0;
  frame_length = 0;
  for (std::size_t i = 0; i + 4 <= length; ++i) {
    if (!IsAnyMagicAt(data + i)) continue;
    offset = i;
    if (i + kHeaderSize > length) return Result::Incomplete;
    const std::uint32_t payload_length = ReadBE32(data + i + 4);
    // Without this limit, a chance magic followed by a huge length would keep the decoder waiting
    // for that many bytes. The search resumes one byte further on.
    if (payload_length > kMaxPayloadLength) continue;  // the magic was garbage
    if (i + kHeaderSize + payload_length > length) return Result::Incomplete;
    frame_length = payload_length + kHeaderSize;
    return Result::Complete;
  }
  // Up to three bytes at the end may begin a magic. With 10 bytes and no match, offset is 7.
  offset = length < 3 ? 0 : length - 3;
  return Result::NotFound;
}

void StreamDecoder::Feed(const std::uint8_t* data, std::size_t length) {
  if (length > 0) buffer_.insert(buffer_.end(), data, data + length);
  const Detector detector;
  while (buffer_.size() - read_offset_ >= kHeaderSize) {
    const std::uint8_t* start = buffer_.data() + read_offset_;
    const std::size_t unconsumed = buffer_.size() - read_offset_;
    std::size_t offset = 0;
    std::size_t frame_length = 0;
    const Detector::Result result = detector.Detect(start, unconsumed, offset, frame_length);
    if (result == Detector::Result::Complete) {
      const std::uint8_t* header = start + offset;
      const PayloadType type =
          IsMagicAt(header, kAudioMagic) ? PayloadType::Audio : PayloadType::SourceClockIdentity;
      // Slots from earlier rounds are reused; both vectors grow together, and only when more
      // frames are queued than ever before.
      if (ready_count_ == slots_.size()) {
        slots_.emplace_back();
        slot_types_.push_back(type);
      }
      std::vector<std::uint8_t>& slot = slots_[ready_count_];
      slot.assign(header + kHeaderSize, header + frame_length);
      slot_types_[ready_count_] = type;
      ++ready_count_;
      read_offset_ += offset + frame_length;
      continue;
    }
    // Skips the garbage the detector ruled out, so an incomplete frame now begins at read_offset_.
    read_offset_ += offset;
    break;
  }
  Compact();
}

bool StreamDecoder::TryGetFrame(std::vector<std::uint8_t>& payload, PayloadType& type) {
  // Slots become reusable only in the call that finds the queue empty, so callers need to ask
  // until they get false; otherwise ready_count_ keeps growing.
  if (take_index_ == ready_count_) {
    take_index_ = 0;
    ready_count_ = 0;
    return false;
  }
  // The caller's old vector lands in the slot, where a later assign in Feed reuses its memory.
  payload.swap(slots_[take_index_]);
  type = slot_types_[take_index_];
  ++take_index_;
  return true;
}

void StreamDecoder::Compact() {
  if (read_offset_ == 0) return;
  if (read_offset_ == buffer_.size()) {
    buffer_.clear();
    read_offset_ = 0;
    return;
  }
  // Moving is put off so that small reads do not each shift the buffer. Of 100 bytes held, 49
  // consumed stay in place and 50 trigger the move.
  if (read_offset_ > kCompactThreshold || read_offset_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_offset_));
    read_offset_ = 0;
  }
}

// Also drops decoded frames not yet handed out; the slots keep their memory.
void StreamDecoder::Reset() {
  buffer_.clear();
  read_offset_ = 0;
  take_index_ = 0;
  ready_count_ = 0;
}

}  // namespace TcpFramer
