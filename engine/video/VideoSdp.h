#pragma once

// The SDP description of an outgoing video stream, as the SAP announcer
// publishes it beside the audio descriptions.

#include <cstdint>
#include <string>

#include "video/VideoFormat.h"

namespace orvex::video {

// The values of one video description, filled by the SDP code.
struct VideoSdpFields {
  std::uint64_t session_id = 0;
  std::int64_t session_version = 0;
  std::string session_name;
  std::string origin_address;
  std::string connection_address;
  std::uint32_t port = 0;
  int codec = 0;  // the API's VideoCodec, 1 to 7; 0 for anything else
  Format format;
  std::uint32_t payload_type = 0;  // 0 means 96
  std::uint8_t ptp_domain = 0;
  std::string ptp_master;  // PtpWorker::GetPtpMaster(); empty while none is known
  std::string direction;   // "recvonly" or "sendonly"
};

// The SDP text of one outgoing video stream; empty for a codec this build
// cannot describe. No video payload is built yet, so every codec is one.
std::string BuildVideoSdp(const VideoSdpFields& fields);

}  // namespace orvex::video
