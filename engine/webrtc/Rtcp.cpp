/*
 * Turns compound RTCP into visitor calls and writes single RTCP packets into a caller's buffer.
 * Parse steps through the packets by their length fields, checks bounds before reading each body
 * and skips handlers that are not set. The writers return the bytes written, or 0 with the buffer
 * untouched when it is too small, so a caller can append the next packet at that offset.
 */
#include "webrtc/Rtcp.h"

#include "audio/RtpPayload.h"

namespace orvex::rtc::rtcp {

namespace {

using orvex::rtp::ReadBe16;
using orvex::rtp::ReadBe32;
using orvex::rtp::WriteBe16;
using orvex::rtp::WriteBe32;

// Reads 24 bytes with no check of its own; Parse has already made sure that all announced blocks
// fit.
ReportBlock ReadBlock(const std::uint8_t* at) {
  ReportBlock block;
  block.ssrc = ReadBe32(at);
  block.fractionLost = at[4];
  std::uint32_t lost = static_cast<std::uint32_t>(at[5]) << 16 | static_cast<std::uint32_t>(at[6]) << 8 | at[7];
  // Copies the sign bit into the top byte, so 0xFFFFFE reads as -2.
  if (lost & 0x800000) lost |= 0xFF000000u;  // 24-bit signed
  block.cumulativeLost = static_cast<std::int32_t>(lost);
  block.highestSequence = ReadBe32(at + 8);
  block.jitter = ReadBe32(at + 12);
  block.lastSenderReport = ReadBe32(at + 16);
  block.delaySinceLastSenderReport = ReadBe32(at + 20);
  return block;
}

void WriteBlock(std::uint8_t* at, const ReportBlock& block) {
  WriteBe32(at, block.ssrc);
  at[4] = block.fractionLost;
  // Keeps the low 24 bits, so -2 goes out as 0xFFFFFE. A value outside the signed 24-bit range
  // would change here, so it has to be clamped beforehand.
  const auto lost = static_cast<std::uint32_t>(block.cumulativeLost) & 0xFFFFFF;
  at[5] = static_cast<std::uint8_t>(lost >> 16);
  at[6] = static_cast<std::uint8_t>(lost >> 8);
  at[7] = static_cast<std::uint8_t>(lost);
  WriteBe32(at + 8, block.highestSequence);
  WriteBe32(at + 12, block.jitter);
  WriteBe32(at + 16, block.lastSenderReport);
  WriteBe32(at + 20, block.delaySinceLastSenderReport);
}

// The length field counts 32-bit words minus one: 28 bytes give 6. The length must therefore be a
// multiple of four. For feedback packets the count bits carry the format instead.
void WriteHeader(std::uint8_t* at, std::uint8_t count, std::uint8_t type, std::size_t length) {
  at[0] = static_cast<std::uint8_t>(0x80 | (count & 0x1F));
  at[1] = type;
  WriteBe16(at + 2, static_cast<std::uint16_t>(length / 4 - 1));
}

}  // namespace

// Returns false at the first malformed packet, but visitor calls made for earlier ones stand.
// Empty input is malformed too.
bool Parse(std::span<const std::uint8_t> compound, const Visitor& visitor) {
  std::size_t at = 0;
  bool first = true;
  if (compound.size() < 4) return false;
  while (at < compound.size()) {
    if (compound.size() - at < 4) return false;
    const std::uint8_t* header = compound.data() + at;
    if ((header[0] >> 6) != 2) return false;
    const bool padding = header[0] & 0x20;
    const std::uint8_t count = header[0] & 0x1F;
    const std::uint8_t type = header[1];
    // Inverse of the writer's field: 6 gives (6 + 1) * 4 = 28 bytes, header included, so the loop
    // moves on by at least 4.
    const std::size_t length = (static_cast<std::size_t>(ReadBe16(header + 2)) + 1) * 4;
    if (compound.size() - at < length) return false;
    // A compound must open with a report or with feedback, which also admits feedback sent without
    // a report in front.
    if (first && type != kSenderReport && type != kReceiverReport && type != kTransportFeedback &&
        type != kPayloadFeedback)
      return false;
    first = false;
    std::size_t body = length;
    if (padding) {
      // Only the last packet of a compound may be padded.
      if (at + length != compound.size()) return false;
      // The last byte tells how many bytes to drop, itself included. It may not be zero or reach
      // into the 4-byte header.
      const std::uint8_t pad = header[length - 1];
      if (pad == 0 || pad > length - 4) return false;
      body = length - pad;
    }
    const std::uint8_t* item = header + 4;
    const std::size_t itemLength = body - 4;
    switch (type) {
      case kSenderReport:
      case kReceiverReport: {
        // A sender report has the SSRC and 20 bytes of sender information ahead of its blocks, a
        // receiver report just the SSRC.
        const std::size_t fixed = type == kSenderReport ? 24 : 4;
        if (itemLength < fixed + count * std::size_t{24}) return false;
        const std::uint32_t reporter = ReadBe32(item);
        if (type == kSenderReport && visitor.senderReport) {
          SenderInfo info;
          info.ssrc = reporter;
          info.ntpTime = static_cast<std::uint64_t>(ReadBe32(item + 4)) << 32 | ReadBe32(item + 8);
          info.rtpTime = ReadBe32(item + 12);
          info.packetCount = ReadBe32(item + 16);
          info.octetCount = ReadBe32(item + 20);
          visitor.senderReport(info);
        }
        if (visitor.reportBlock)
          for (std::size_t i = 0; i < count; ++i) visitor.reportBlock(reporter, ReadBlock(item + fixed + 24 * i));
        break;
      }
      case kTransportFeedback:
      case kPayloadFeedback: {
        if (itemLength < 8) return false;
        const std::uint32_t media = ReadBe32(item + 4);
        // Format 1 is a NACK here and picture loss under payload feedback. Other formats are
        // skipped without failing the compound.
        if (type == kTransportFeedback && count == 1) {
          if ((itemLength - 8) % 4 != 0) return false;
          if (visitor.nack) {
            for (std::size_t fci = 8; fci < itemLength; fci += 4) {
              const std::uint16_t sequence = ReadBe16(item + fci);
              const std::uint16_t mask = ReadBe16(item + fci + 2);
              visitor.nack(media, sequence);
              // Bit n stands for sequence + n + 1. Sequence 100 with mask 0x0005 reports 100, 101
              // and 103. The cast wraps, so 65535 with bit 0 set reports 65535 and then 0.
              for (int bit = 0; bit < 16; ++bit)
                if (mask & (1u << bit)) visitor.nack(media, static_cast<std::uint16_t>(sequence + bit + 1));
            }
          }
        } else if (type == kPayloadFeedback && count == 1 && visitor.pictureLoss) {
          visitor.pictureLoss(media);
        }
        break;
      }
      case kBye:
        // The count is the number of SSRCs; a reason text after them is allowed and ignored.
        if (itemLength < count * std::size_t{4}) return false;
        if (visitor.bye)
          for (std::size_t i = 0; i < count; ++i) visitor.bye(ReadBe32(item + 4 * i));
        break;
      default:
        break;  // SDES, XR, APP and others are skipped.
    }
    at += length;
  }
  return true;
}

// Takes 28 bytes, or 52 with a block. A null block also sets the header's count to 0, so count and
// contents agree.
std::size_t WriteSenderReport(std::span<std::uint8_t> buffer, const SenderInfo& info, const ReportBlock* block) {
  const std::size_t length = 28 + (block ? 24 : 0);
  if (buffer.size() < length) return 0;
  std::uint8_t* at = buffer.data();
  WriteHeader(at, block ? 1 : 0, kSenderReport, length);
  WriteBe32(at + 4, info.ssrc);
  WriteBe32(at + 8, static_cast<std::uint32_t>(info.ntpTime >> 32));
  WriteBe32(at + 12, static_cast<std::uint32_t>(info.ntpTime));
  WriteBe32(at + 16, info.rtpTime);
  WriteBe32(at + 20, info.packetCount);
  WriteBe32(at + 24, info.octetCount);
  if (block) WriteBlock(at + 28, *block);
  return length;
}

// Takes 8 bytes, or 32 with a block; without one it still serves as the report that opens a
// compound.
std::size_t WriteReceiverReport(std::span<std::uint8_t> buffer, std::uint32_t ssrc, const ReportBlock* block) {
  const std::size_t length = 8 + (block ? 24 : 0);
  if (buffer.size() < length) return 0;
  WriteHeader(buffer.data(), block ? 1 : 0, kReceiverReport, length);
  WriteBe32(buffer.data() + 4, ssrc);
  if (block) WriteBlock(buffer.data() + 8, *block);
  return length;
}

// Writes one item, which can name up to 17 packets: the sequence itself and the 16 after it
// through the bitmask, lowest bit first.
std::size_t WriteNack(std::span<std::uint8_t> buffer, std::uint32_t senderSsrc, std::uint32_t mediaSsrc,
                      std::uint16_t sequence, std::uint16_t bitmask) {
  if (buffer.size() < 16) return 0;
  WriteHeader(buffer.data(), 1, kTransportFeedback, 16);
  WriteBe32(buffer.data() + 4, senderSsrc);
  WriteBe32(buffer.data() + 8, mediaSsrc);
  WriteBe16(buffer.data() + 12, sequence);
  WriteBe16(buffer.data() + 14, bitmask);
  return 16;
}

// The two SSRCs are the whole message: who asks, and whose picture was lost.
std::size_t WritePictureLoss(std::span<std::uint8_t> buffer, std::uint32_t senderSsrc, std::uint32_t mediaSsrc) {
  if (buffer.size() < 12) return 0;
  WriteHeader(buffer.data(), 1, kPayloadFeedback, 12);
  WriteBe32(buffer.data() + 4, senderSsrc);
  WriteBe32(buffer.data() + 8, mediaSsrc);
  return 12;
}

}  // namespace orvex::rtc::rtcp
