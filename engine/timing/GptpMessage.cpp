#include "timing/GptpMessage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace orvex::gptp {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();
// The largest seconds value whose nanoseconds still fit a signed 64-bit count.
constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(kMaxInt64 / kNanosecondsPerSecond);

constexpr std::uint8_t kVersion = 2;
constexpr std::uint16_t kFlagTwoStep = 0x0200;
constexpr std::uint16_t kFlagPtpTimescale = 0x0008;
constexpr std::uint16_t kTlvFollowUpInformation = 0x0003;
constexpr std::uint16_t kTlvPathTrace = 0x0008;
constexpr std::size_t kBodyOffset = 34;
constexpr std::size_t kSecondBodyOffset = 44;  // requesting port identity, Follow_Up TLV, UTC offset

void WriteBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void WriteBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void WriteBe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::uint16_t ReadBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint64_t ReadBe(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

void WriteTimestamp(std::uint8_t* p, const Timestamp& t) {
  const std::uint64_t seconds = t.seconds & 0xFFFF'FFFF'FFFFull;
  for (int i = 0; i < 6; ++i) p[i] = static_cast<std::uint8_t>(seconds >> (40 - 8 * i));
  WriteBe32(p + 6, t.nanoseconds);
}

std::uint8_t ControlFor(std::uint8_t type) {
  if (type == kSync) return 0;
  if (type == kFollowUp) return 2;
  return 5;
}

// The common header with the given type, length and extra flags; the body
// bytes are zero.
std::vector<std::uint8_t> Begin(const Header& header, std::uint8_t type, std::size_t length,
                                std::uint16_t extra_flags) {
  std::vector<std::uint8_t> out(length, 0);
  out[0] = static_cast<std::uint8_t>(((header.transport_specific & 0x0F) << 4) | (type & 0x0F));
  out[1] = kVersion;
  WriteBe16(&out[2], static_cast<std::uint16_t>(length));
  out[4] = header.domain;
  WriteBe16(&out[6], static_cast<std::uint16_t>(header.flags | extra_flags));
  WriteBe64(&out[8], static_cast<std::uint64_t>(header.correction));
  std::copy(header.source_port_identity.begin(), header.source_port_identity.end(), out.begin() + 20);
  WriteBe16(&out[30], header.sequence_id);
  out[32] = ControlFor(type);
  out[33] = static_cast<std::uint8_t>(header.log_message_interval);
  return out;
}

std::int64_t Saturate(__int128 v) {
  if (v > kMaxInt64) return kMaxInt64;
  if (v < kMinInt64) return kMinInt64;
  return static_cast<std::int64_t>(v);
}

std::int64_t RoundSaturate(double v) {
  // 2^63 as a double; anything at or beyond it does not convert.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= kLimit) return kMaxInt64;
  if (v <= -kLimit) return kMinInt64;
  return static_cast<std::int64_t>(std::round(v));
}

}  // namespace

Timestamp Timestamp::FromNanoseconds(std::int64_t ns) {
  if (ns < 0) return {};
  return Timestamp{static_cast<std::uint64_t>(ns / kNanosecondsPerSecond),
                   static_cast<std::uint32_t>(ns % kNanosecondsPerSecond)};
}

std::int64_t Timestamp::ToNanoseconds() const {
  if (seconds > kMaxSeconds) return kMaxInt64;
  return Saturate(static_cast<__int128>(seconds) * kNanosecondsPerSecond + nanoseconds);
}

std::vector<std::uint8_t> BuildSync(const Header& header) {
  return Begin(header, kSync, kSyncLength, kFlagTwoStep | kFlagPtpTimescale);
}

std::vector<std::uint8_t> BuildFollowUp(const Header& header, const Timestamp& precise_origin) {
  std::vector<std::uint8_t> out = Begin(header, kFollowUp, kFollowUpLength, kFlagPtpTimescale);
  WriteTimestamp(&out[kBodyOffset], precise_origin);
  // Follow_Up information TLV: rate offset, time base indicator, phase and
  // frequency changes all zero.
  std::uint8_t* tlv = &out[kSecondBodyOffset];
  WriteBe16(tlv, kTlvFollowUpInformation);
  WriteBe16(tlv + 2, 28);
  const std::uint8_t organization[6] = {0x00, 0x80, 0xC2, 0x00, 0x00, 0x01};
  std::copy(std::begin(organization), std::end(organization), tlv + 4);
  return out;
}

std::vector<std::uint8_t> BuildPdelayReq(const Header& header) {
  return Begin(header, kPdelayReq, kPdelayLength, 0);
}

std::vector<std::uint8_t> BuildPdelayResp(const Header& header, const Timestamp& request_receipt,
                                          const PortIdentity& requesting_port_identity) {
  Header h = header;
  h.log_message_interval = kPdelayRespLogInterval;
  std::vector<std::uint8_t> out = Begin(h, kPdelayResp, kPdelayLength, kFlagTwoStep);
  WriteTimestamp(&out[kBodyOffset], request_receipt);
  std::copy(requesting_port_identity.begin(), requesting_port_identity.end(), out.begin() + kSecondBodyOffset);
  return out;
}

std::vector<std::uint8_t> BuildPdelayRespFollowUp(const Header& header, const Timestamp& response_origin,
                                                  const PortIdentity& requesting_port_identity) {
  Header h = header;
  h.log_message_interval = kPdelayRespLogInterval;
  std::vector<std::uint8_t> out = Begin(h, kPdelayRespFollowUp, kPdelayLength, 0);
  WriteTimestamp(&out[kBodyOffset], response_origin);
  std::copy(requesting_port_identity.begin(), requesting_port_identity.end(), out.begin() + kSecondBodyOffset);
  return out;
}

std::vector<std::uint8_t> BuildAnnounce(const Header& header, const AnnounceBody& body) {
  const std::size_t length = kAnnounceFixedLength + 8 * body.path_trace.size();
  std::vector<std::uint8_t> out = Begin(header, kAnnounce, length, kFlagPtpTimescale);
  WriteBe16(&out[44], static_cast<std::uint16_t>(body.current_utc_offset));
  out[47] = body.priority1;
  out[48] = body.clock_class;
  out[49] = body.clock_accuracy;
  WriteBe16(&out[50], body.offset_scaled_log_variance);
  out[52] = body.priority2;
  std::copy(body.grandmaster_identity.begin(), body.grandmaster_identity.end(), out.begin() + 53);
  WriteBe16(&out[61], body.steps_removed);
  out[63] = body.time_source;
  WriteBe16(&out[64], kTlvPathTrace);
  WriteBe16(&out[66], static_cast<std::uint16_t>(8 * body.path_trace.size()));
  for (std::size_t i = 0; i < body.path_trace.size(); ++i) {
    std::copy(body.path_trace[i].begin(), body.path_trace[i].end(), out.begin() + 68 + 8 * i);
  }
  return out;
}

std::optional<Header> ParseHeader(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length < kHeaderLength) return std::nullopt;
  if ((data[1] & 0x0F) != kVersion) return std::nullopt;
  const std::uint16_t message_length = ReadBe16(data + 2);
  if (message_length < kHeaderLength || message_length > length) return std::nullopt;
  Header h;
  h.message_type = data[0] & 0x0F;
  h.transport_specific = data[0] >> 4;
  h.message_length = message_length;
  h.domain = data[4];
  h.flags = ReadBe16(data + 6);
  h.correction = static_cast<std::int64_t>(ReadBe(data + 8, 8));
  std::copy_n(data + 20, 10, h.source_port_identity.begin());
  h.sequence_id = ReadBe16(data + 30);
  h.log_message_interval = static_cast<std::int8_t>(data[33]);
  return h;
}

std::optional<Timestamp> ParseTimestampAt(const std::uint8_t* data, std::size_t length, std::size_t offset) {
  if (data == nullptr || offset > length || length - offset < 10) return std::nullopt;
  Timestamp t{ReadBe(data + offset, 6), static_cast<std::uint32_t>(ReadBe(data + offset + 6, 4))};
  if (t.nanoseconds >= kNanosecondsPerSecond || t.seconds > kMaxSeconds) return std::nullopt;
  return t;
}

std::optional<PortIdentity> ParsePortIdentityAt(const std::uint8_t* data, std::size_t length, std::size_t offset) {
  if (data == nullptr || offset > length || length - offset < 10) return std::nullopt;
  PortIdentity id{};
  std::copy_n(data + offset, 10, id.begin());
  return id;
}

std::optional<AnnounceBody> ParseAnnounce(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length < kAnnounceMinimumLength) return std::nullopt;
  AnnounceBody body;
  body.origin = Timestamp{ReadBe(data + 34, 6), static_cast<std::uint32_t>(ReadBe(data + 40, 4))};
  body.current_utc_offset = static_cast<std::int16_t>(ReadBe16(data + 44));
  body.priority1 = data[47];
  body.clock_class = data[48];
  body.clock_accuracy = data[49];
  body.offset_scaled_log_variance = ReadBe16(data + 50);
  body.priority2 = data[52];
  std::copy_n(data + 53, 8, body.grandmaster_identity.begin());
  body.steps_removed = ReadBe16(data + 61);
  body.time_source = data[63];
  if (length < kAnnounceFixedLength) return body;
  std::size_t at = kAnnounceMinimumLength;
  while (length - at >= 4) {
    const std::uint16_t type = ReadBe16(data + at);
    const std::size_t tlv_length = ReadBe16(data + at + 2);
    if (tlv_length > length - at - 4) break;
    if (type == kTlvPathTrace && tlv_length >= 8) {
      for (std::size_t i = 0; i + 8 <= tlv_length; i += 8) {
        ClockIdentity id{};
        std::copy_n(data + at + 4 + i, 8, id.begin());
        body.path_trace.push_back(id);
      }
    }
    at += 4 + tlv_length;
  }
  return body;
}

ClockIdentity ClockIdentityFromMac(const MacAddress& mac) {
  return ClockIdentity{mac[0], mac[1], mac[2], 0xFF, 0xFE, mac[3], mac[4], mac[5]};
}

PortIdentity PortIdentityOf(const ClockIdentity& clock, std::uint16_t port_number) {
  PortIdentity id{};
  std::copy(clock.begin(), clock.end(), id.begin());
  WriteBe16(&id[8], port_number);
  return id;
}

std::string FormatIdentity(const ClockIdentity& identity) {
  char text[24];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X", identity[0], identity[1], identity[2],
                identity[3], identity[4], identity[5], identity[6], identity[7]);
  return text;
}

std::int64_t ComputeLinkDelay(const PdelayMeasurement& m, double neighbor_rate_ratio) {
  const double round_trip = static_cast<double>(static_cast<__int128>(m.t4) - m.t1);
  const double turnaround = static_cast<double>(static_cast<__int128>(m.t3) - m.t2);
  return RoundSaturate((round_trip * neighbor_rate_ratio - turnaround - static_cast<double>(m.correction)) * 0.5);
}

std::int64_t ComputeSlaveOffset(std::int64_t local_receipt, std::int64_t precise_origin,
                                std::int64_t sync_correction, std::int64_t follow_up_correction,
                                std::int64_t link_delay) {
  return Saturate(static_cast<__int128>(precise_origin) + sync_correction + follow_up_correction + link_delay -
                  local_receipt);
}

}  // namespace orvex::gptp
