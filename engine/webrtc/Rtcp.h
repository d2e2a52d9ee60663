#pragma once

// RTCP (RFC 3550, RFC 4585) as the browser connections use it: walking a
// compound packet with every length checked, the sender and receiver report
// blocks, generic NACK and PLI feedback, and writing a sender report and
// receiver report into a caller's buffer. No allocation: the reader calls a
// visitor for each item.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace orvex::rtc::rtcp {

constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::uint8_t kSourceDescription = 202;
constexpr std::uint8_t kBye = 203;
constexpr std::uint8_t kTransportFeedback = 205;  // RTPFB, FMT 1 = generic NACK
constexpr std::uint8_t kPayloadFeedback = 206;    // PSFB, FMT 1 = PLI

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fractionLost = 0;
  std::int32_t cumulativeLost = 0;
  std::uint32_t highestSequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t lastSenderReport = 0;
  std::uint32_t delaySinceLastSenderReport = 0;
};

struct SenderInfo {
  std::uint32_t ssrc = 0;
  std::uint64_t ntpTime = 0;
  std::uint32_t rtpTime = 0;
  std::uint32_t packetCount = 0;
  std::uint32_t octetCount = 0;
};

struct Visitor {
  std::function<void(const SenderInfo&)> senderReport;
  std::function<void(std::uint32_t reporter, const ReportBlock&)> reportBlock;
  // One lost sequence number the media source should send again.
  std::function<void(std::uint32_t mediaSsrc, std::uint16_t sequence)> nack;
  std::function<void(std::uint32_t mediaSsrc)> pictureLoss;
  std::function<void(std::uint32_t ssrc)> bye;
};

// False for a packet that is not well-formed RTCP (version, lengths, the
// first packet a report); items before the fault have been visited.
bool Parse(std::span<const std::uint8_t> compound, const Visitor& visitor);

// A sender report with at most one report block; the length written, 0 when
// the buffer is too small.
std::size_t WriteSenderReport(std::span<std::uint8_t> buffer, const SenderInfo& info, const ReportBlock* block);
std::size_t WriteReceiverReport(std::span<std::uint8_t> buffer, std::uint32_t ssrc, const ReportBlock* block);
// A generic NACK for one sequence number and the bitmask of the 16 after it.
std::size_t WriteNack(std::span<std::uint8_t> buffer, std::uint32_t senderSsrc, std::uint32_t mediaSsrc,
                      std::uint16_t sequence, std::uint16_t bitmask);
std::size_t WritePictureLoss(std::span<std::uint8_t> buffer, std::uint32_t senderSsrc, std::uint32_t mediaSsrc);

}  // namespace orvex::rtc::rtcp
