#include "avb/AvbFormats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "timing/GptpWorker.h"
#include "timing/PtpWorker.h"

namespace orvex::avb {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::uint8_t kAafSubtype = 0x02;
// Stream id valid, version 0: the upper nibble of the second header byte.
constexpr std::uint8_t kStreamIdValidVersion0 = 0x8;

void PutBig(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

std::uint64_t GetBig(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

std::string FormatMac(const Mac& mac) {
  char text[18];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

bool IsZeroMac(const Mac& mac) { return mac == Mac{}; }

bool IsMulticastMac(const Mac& mac) { return (mac[0] & 1) != 0; }

std::string FormatStreamId(std::uint64_t id) {
  char text[24];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X:%04X", static_cast<unsigned>(id >> 56) & 0xff,
                static_cast<unsigned>(id >> 48) & 0xff, static_cast<unsigned>(id >> 40) & 0xff,
                static_cast<unsigned>(id >> 32) & 0xff, static_cast<unsigned>(id >> 24) & 0xff,
                static_cast<unsigned>(id >> 16) & 0xff, static_cast<unsigned>(id) & 0xffff);
  return text;
}

std::uint64_t MakeStreamId(const Mac& mac, std::uint16_t unique_id) {
  return (GetBig(mac.data(), 6) << 16) | unique_id;
}

Mac DefaultDestinationMac(std::uint64_t stream_id) {
  return {0x91, 0xE0, 0xF0, 0x00, static_cast<std::uint8_t>(stream_id >> 8), static_cast<std::uint8_t>(stream_id)};
}

std::uint32_t ContainerBytes(AafFormat format) {
  switch (format) {
    case AafFormat::Float32:
    case AafFormat::Int32:
    case AafFormat::Aes3: return 4;
    case AafFormat::Int24: return 3;
    case AafFormat::Int16: return 2;
    default: return 0;
  }
}

std::optional<AafFormat> AafFormatForContainerBytes(std::uint32_t bytes) {
  switch (bytes) {
    case 2: return AafFormat::Int16;
    case 3: return AafFormat::Int24;
    case 4: return AafFormat::Int32;
    default: return std::nullopt;
  }
}

std::size_t WriteEthernetHeader(const EthernetHeader& header, std::uint8_t* out) {
  std::memcpy(out, header.destination.data(), 6);
  std::memcpy(out + 6, header.source.data(), 6);
  if (!header.vlan_tagged) {
    PutBig(out + 12, header.ethertype, 2);
    return 14;
  }
  PutBig(out + 12, kVlanEthertype, 2);
  out[14] = static_cast<std::uint8_t>(((header.priority & 7) << 5) | ((header.vlan_id >> 8) & 0x0f));
  out[15] = static_cast<std::uint8_t>(header.vlan_id);
  PutBig(out + 16, header.ethertype, 2);
  return 18;
}

std::optional<EthernetHeader> ParseEthernetHeader(const std::uint8_t* data, std::size_t length,
                                                  std::size_t* payload_offset) {
  if (!data || length < 14) return std::nullopt;
  EthernetHeader header;
  std::memcpy(header.destination.data(), data, 6);
  std::memcpy(header.source.data(), data + 6, 6);
  const auto type = static_cast<std::uint16_t>(GetBig(data + 12, 2));
  std::size_t offset = 14;
  if (type == kVlanEthertype) {
    if (length < 18) return std::nullopt;
    header.vlan_tagged = true;
    header.priority = static_cast<std::uint8_t>(data[14] >> 5);
    header.vlan_id = static_cast<std::uint16_t>(((data[14] & 0x0f) << 8) | data[15]);
    header.ethertype = static_cast<std::uint16_t>(GetBig(data + 16, 2));
    offset = 18;
  } else {
    header.ethertype = type;
  }
  if (payload_offset) *payload_offset = offset;
  return header;
}

std::size_t WriteAafHeader(const AafHeader& h, std::uint8_t* out) {
  out[0] = kAafSubtype;
  out[1] = static_cast<std::uint8_t>(0x80 | (h.media_clock_restart ? 0x08 : 0) | (h.timestamp_valid ? 0x01 : 0));
  out[2] = h.sequence_number;
  out[3] = h.timestamp_uncertain ? 0x01 : 0;
  PutBig(out + 4, h.stream_id, 8);
  PutBig(out + 12, h.avtp_timestamp, 4);
  out[16] = static_cast<std::uint8_t>(h.format);
  out[17] = static_cast<std::uint8_t>((NsrFromSampleRate(h.sample_rate) << 4) | ((h.channels >> 8) & 0x03));
  out[18] = static_cast<std::uint8_t>(h.channels);
  out[19] = h.bit_depth;
  PutBig(out + 20, h.stream_data_length, 2);
  out[22] = static_cast<std::uint8_t>((h.sparse_timestamps ? 0x10 : 0) | (h.event & 0x0f));
  out[23] = 0;
  return kAafHeaderBytes;
}

std::optional<AafHeader> ParseAafHeader(const std::uint8_t* data, std::size_t length) {
  if (!data || length < kAafHeaderBytes || data[0] != kAafSubtype || (data[1] >> 4) != kStreamIdValidVersion0)
    return std::nullopt;
  AafHeader h;
  const auto rate = SampleRateFromNsr(static_cast<std::uint8_t>(data[17] >> 4));
  h.channels = static_cast<std::uint16_t>(((data[17] & 0x03) << 8) | data[18]);
  h.format = static_cast<AafFormat>(data[16]);
  h.stream_data_length = static_cast<std::uint16_t>(GetBig(data + 20, 2));
  if (!rate || h.channels == 0 || data[16] < 1 || data[16] > 5 || length < kAafHeaderBytes + h.stream_data_length)
    return std::nullopt;
  h.sample_rate = *rate;
  h.media_clock_restart = (data[1] & 0x08) != 0;
  h.timestamp_valid = (data[1] & 0x01) != 0;
  h.sequence_number = data[2];
  h.timestamp_uncertain = (data[3] & 0x01) != 0;
  h.stream_id = GetBig(data + 4, 8);
  h.avtp_timestamp = static_cast<std::uint32_t>(GetBig(data + 12, 4));
  h.bit_depth = data[19];
  h.sparse_timestamps = (data[22] & 0x10) != 0;
  h.event = data[22] & 0x0f;
  return h;
}

void ConvertSampleContainers(const std::uint8_t* src, std::uint32_t src_bytes, std::uint8_t* dst,
                             std::uint32_t dst_bytes, std::size_t count) {
  if (dst_bytes == 0 || count == 0) return;
  if (src_bytes == dst_bytes) {
    std::memcpy(dst, src, count * src_bytes);
    return;
  }
  const std::uint32_t kept = std::min(src_bytes, dst_bytes);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(dst, src, kept);
    std::memset(dst + kept, 0, dst_bytes - kept);
    src += src_bytes;
    dst += dst_bytes;
  }
}

std::uint64_t SampleIndexAt(std::int64_t ns, std::uint32_t rate) {
  if (ns < 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(ns / kNsPerSecond);
  const auto fraction = static_cast<std::uint64_t>(ns % kNsPerSecond);
  return seconds * rate + (std::uint64_t{rate} * fraction + kNsPerSecond / 2) / kNsPerSecond;
}

std::uint64_t TimeOfSample(std::uint64_t index, std::uint32_t rate) {
  if (rate == 0) return 0;
  return (index / rate) * kNsPerSecond + (index % rate) * kNsPerSecond / rate;
}

std::uint32_t RtpToAvtpTimestamp(std::uint32_t rtp_timestamp, std::uint32_t rate, std::int64_t ptp_now_ns,
                                 std::int64_t gptp_minus_ptp_ns, std::int64_t extra_ns) {
  if (rate == 0) return static_cast<std::uint32_t>(gptp_minus_ptp_ns + extra_ns);
  const std::uint64_t now_index = SampleIndexAt(ptp_now_ns, rate);
  // The 32-bit timestamp names the index nearest the present.
  const auto delta = static_cast<std::int32_t>(rtp_timestamp - static_cast<std::uint32_t>(now_index));
  const std::uint64_t index = now_index + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
  return static_cast<std::uint32_t>(TimeOfSample(index, rate) + static_cast<std::uint64_t>(gptp_minus_ptp_ns) +
                                    static_cast<std::uint64_t>(extra_ns));
}

std::uint32_t AvtpToRtpTimestamp(std::uint32_t avtp_timestamp, std::uint32_t rate, std::int64_t avb_now_ns,
                                 std::int64_t gptp_minus_ptp_ns, std::int64_t extra_ns) {
  const auto delta = static_cast<std::int32_t>(avtp_timestamp - static_cast<std::uint32_t>(avb_now_ns));
  const std::int64_t t = avb_now_ns + delta - gptp_minus_ptp_ns - extra_ns;
  if (t < 0) return 0;
  return static_cast<std::uint32_t>(SampleIndexAt(t, rate));
}

ClockReading ReadClocks() {
  ClockReading reading;
  reading.ptp_ns = PtpWorker::GetPtpTime().totalNanoseconds();
  std::int64_t gptp_ns = 0;
  if (GptpWorker::Instance().Now(gptp_ns, &reading.gptp_locked)) {
    reading.avb_ns = gptp_ns;
    reading.gptp_minus_ptp_ns = gptp_ns - reading.ptp_ns;
    reading.avb_is_gptp = true;
  } else {
    reading.avb_ns = reading.ptp_ns;
  }
  return reading;
}

}  // namespace orvex::avb
