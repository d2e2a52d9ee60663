#pragma once

// The session description of an outgoing video stream, in the style of
// SMPTE ST 2110-10/-20 and AES67, as the SAP announcer publishes it beside
// the audio descriptions: one video section with its RTP encoding, format
// parameters, frame rate and PTP reference clock.

#include <cstdint>
#include <string>

#include "video/core/VideoFormat.h"

namespace orvex::video {

// The values of one video description, filled by the announcer.
struct VideoSdpFields {
  std::int64_t session_id = 0;
  std::int64_t session_version = 0;
  std::string session_name;
  std::string origin_address;  // unicast address of the sender
  std::string address;         // destination; a TTL is written for IPv4 multicast only
  std::uint32_t port = 0;
  Codec codec = Codec::kUnknown;
  Format format;
  std::uint32_t payload_type = 0;  // 0 means 96
  std::int32_t ptp_domain = 0;
  std::string ptp_grandmaster;  // empty while none is known
  // The engine's clock runs free: no PTP lines; the reference is the local
  // clock of the interface with this MAC address ("local" without one).
  bool free_running = false;
  std::string local_mac;
  const char* direction = "recvonly";  // the direction attribute without "a="
};

// "vc2", "H264", "H265", "raw", "VP8", "VP9", "AV1"; empty for any other value.
const char* VideoRtpEncodingName(Codec codec);
// "25", "50" for 100/2, "30000/1001"; empty without a frame rate.
std::string VideoFrameRate(const Format& format);
// The codec's fmtp parameters; empty when it has none or the format lacks
// what they need.
std::string VideoFmtp(Codec codec, const Format& format);
// The whole description, every line ended by CR LF; empty for a codec
// outside 1..7, which means nothing to announce.
std::string BuildVideoSdp(const VideoSdpFields& fields);

}  // namespace orvex::video
