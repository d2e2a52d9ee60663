#pragma once

// The vocabulary every AVB class shares: MAC and stream id texts, the
// Ethernet header with its optional 802.1Q tag and the IEEE 1722 AAF stream
// header as they are on the wire, AAF formats and sample containers, and the
// mapping between the engine's RTP media clock and AVTP presentation times.
// Pure functions, but for ReadClocks. The settings record and the SR class
// figures are in common/AvbSettingsConfig.h, their stored form and the
// synthetic endpoint of a stream id in config/AvbSettingsJson.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/AvbSettingsConfig.h"

namespace orvex::avb {

using Mac = std::array<std::uint8_t, 6>;

constexpr std::uint16_t kAvtpEthertype = 0x22F0;
constexpr std::uint16_t kVlanEthertype = 0x8100;
constexpr std::size_t kAafHeaderBytes = 24;
// The largest frame the transports build: 18-byte tagged header and payload.
constexpr std::size_t kMaxFrameBytes = 1522;

// "%02X:%02X:%02X:%02X:%02X:%02X".
std::string FormatMac(const Mac& mac);
bool IsZeroMac(const Mac& mac);
bool IsMulticastMac(const Mac& mac);
// The six most significant bytes and the low 16 bits: "00:1B:21:AA:BB:CC:0102".
std::string FormatStreamId(std::uint64_t stream_id);
std::uint64_t MakeStreamId(const Mac& mac, std::uint16_t unique_id);
// 91:E0:F0:00 followed by the stream id's low 16 bits.
Mac DefaultDestinationMac(std::uint64_t stream_id);

// The AAF format byte.
enum class AafFormat : std::uint8_t {
  UserSpecified = 0,
  Float32 = 1,
  Int32 = 2,
  Int24 = 3,
  Int16 = 4,
  Aes3 = 5,
};
// Bytes per sample: 4 for 32-bit float, integer and AES3, 3 for 24-bit, 2 for 16-bit, else 0.
std::uint32_t ContainerBytes(AafFormat format);
// 2 -> 16-bit, 3 -> 24-bit, 4 -> 32-bit integer; none for other sizes.
std::optional<AafFormat> AafFormatForContainerBytes(std::uint32_t bytes);
// NsrFromSampleRate and SampleRateFromNsr (the nominal sample rate codes) are
// in common/AvbSettingsConfig.h, where the stream checks reach them.

struct EthernetHeader {
  Mac destination{};
  Mac source{};
  bool vlan_tagged = false;
  std::uint16_t vlan_id = 0;
  std::uint8_t priority = 0;
  std::uint16_t ethertype = 0;
};
// Writes 14 bytes, or 18 with the tag; returns the length.
std::size_t WriteEthernetHeader(const EthernetHeader& header, std::uint8_t* out);
std::optional<EthernetHeader> ParseEthernetHeader(const std::uint8_t* data, std::size_t length,
                                                  std::size_t* payload_offset);

struct AafHeader {
  std::uint8_t sequence_number = 0;
  bool timestamp_valid = false;
  bool media_clock_restart = false;
  bool timestamp_uncertain = false;
  std::uint64_t stream_id = 0;
  std::uint32_t avtp_timestamp = 0;
  AafFormat format = AafFormat::UserSpecified;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;  // 10 bits
  std::uint8_t bit_depth = 0;
  std::uint16_t stream_data_length = 0;
  bool sparse_timestamps = false;
  std::uint8_t event = 0;  // 4 bits
};
// Writes the 24-byte header; returns 24.
std::size_t WriteAafHeader(const AafHeader& header, std::uint8_t* out);
// data starts at the AVTP subtype byte. None unless it is an AAF stream header
// (stream id valid, version 0) with a known rate, channels, a format 1-5 and
// its samples inside the data.
std::optional<AafHeader> ParseAafHeader(const std::uint8_t* data, std::size_t length);

// count big-endian samples from src_bytes to dst_bytes containers: the most
// significant bytes are kept, widening pads low-order zeros.
void ConvertSampleContainers(const std::uint8_t* src, std::uint32_t src_bytes, std::uint8_t* dst,
                             std::uint32_t dst_bytes, std::size_t count);

// The media-clock sample index at a time (nearest sample), and the time of an index.
std::uint64_t SampleIndexAt(std::int64_t ns, std::uint32_t rate);
std::uint64_t TimeOfSample(std::uint64_t index, std::uint32_t rate);

// The AVTP presentation time of an RTP timestamp: the sample's PTP time moved
// to gPTP plus extra_ns (the maximum transit time), modulo 2^32.
std::uint32_t RtpToAvtpTimestamp(std::uint32_t rtp_timestamp, std::uint32_t rate, std::int64_t ptp_now_ns,
                                 std::int64_t gptp_minus_ptp_ns, std::int64_t extra_ns);
// The reverse: the RTP timestamp of the sample presented at an AVTP time.
std::uint32_t AvtpToRtpTimestamp(std::uint32_t avtp_timestamp, std::uint32_t rate, std::int64_t avb_now_ns,
                                 std::int64_t gptp_minus_ptp_ns, std::int64_t extra_ns);

// Both clocks read at once: AVB time is gPTP time when the gPTP port can tell
// it, else the PTP time.
struct ClockReading {
  std::int64_t ptp_ns = 0;
  std::int64_t avb_ns = 0;
  std::int64_t gptp_minus_ptp_ns = 0;
  bool avb_is_gptp = false;
  // gPTP time of a lock (or of the grandmaster), not one held over while the
  // port takes its master's time again.
  bool gptp_locked = false;
};
ClockReading ReadClocks();

}  // namespace orvex::avb
