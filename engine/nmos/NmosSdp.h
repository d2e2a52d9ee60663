#pragma once

// How the engine's IS-05 senders and receivers describe their RTP streams:
// the SDP transport file of a sender (written from SdpParams), the SDP reader
// that takes a controller's transport file apart, the initial
// "transport_params" legs, and the small conversions between the engine's
// stream formats and their SDP names.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace nmos {

// What a sender's transport file says about its stream.
struct SdpParams {
  std::uint32_t session_id = 0;
  std::uint32_t session_version = 0;
  // The unicast address of the o= line, also the source of the source filter.
  std::string origin_address;
  std::string session_name = "Orvex Stream";
  std::string destination_address;
  std::uint16_t destination_port = 0;
  // The sending port; only the transport parameters show it.
  std::uint16_t source_port = 5004;
  std::uint32_t ttl = 8;
  std::uint8_t payload_type = 96;
  std::string encoding = "L24";
  std::uint32_t sample_rate = 48000;
  // Up to 256: the most channels one stream carries.
  std::uint16_t channels = 1;
  float packet_time_ms = 1.0F;
  // Clock identity, ":" and domain; empty while no grandmaster is known.
  std::string ptp_grandmaster;
  // Written after a grandmaster text that holds no domain.
  std::uint32_t ptp_domain = 0;
  // The sender's clock runs free (the node does not follow PTP): the SDP
  // names the node's own clock, by this MAC address when one is known.
  bool free_running = false;
  std::string local_mac;
  bool multicast = true;
};

// The SDP document of a sender, each line ended by CR LF.
std::string BuildSenderSdp(const SdpParams& params);

// One sender leg: source and destination address and port, rtp_enabled true.
nlohmann::json BuildSenderTransportParams(const SdpParams& params);

// One receiver leg: an empty interface becomes "auto", empty addresses null.
nlohmann::json BuildReceiverTransportParams(const std::string& interface_ip, const std::string& multicast_ip,
                                            const std::string& source_ip, std::uint16_t destination_port,
                                            bool rtp_enabled);

// A dotted IPv4 address in 224-239, an IPv6 address in ff00::/8, or an
// IPv4-mapped IPv6 address of an IPv4 multicast group.
bool IsMulticastAddress(const std::string& text);

// What a transport file says about the stream it describes.
struct SdpStream {
  std::string address;
  std::uint16_t port = 0;
  std::string encoding;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  float packet_time_ms = 0.0F;
  // The source-filter's source address, else the origin's address; none
  // when the filter excludes its sources ("excl").
  std::string source;
};

// Reads the c=, m=audio, a=rtpmap, a=ptime, a=source-filter and o= lines of an
// SDP text into stream (the rtpmap of the m=audio line's first payload type
// alone, once an m=audio line is read); a value stays as given while its line
// is missing. Only the session's lines and the first m=audio section are
// read: a later section is another leg (ST 2022-7) or another stream.
// Returns false, leaving the format values already read, when an rtpmap or
// ptime number cannot be read, when the m=audio port or the rtpmap channel
// count is beyond what a stream holds (65535, 256), or when the rtpmap names
// an encoding other than L16, L24 and L32 (in any case; read in upper case):
// such a file is refused rather than read as another port, channel count or
// encoding.
bool ParseSdp(const std::string& sdp, SdpStream& stream);

// The PacketTime code of a packet time in ms (within 0.01 ms of 0.125, 0.25,
// 1, 4, 10, 20), else 7 (custom) with custom_us the time in whole
// microseconds, rounded to the nearest.
std::int32_t PacketTimeForMs(float milliseconds, std::uint32_t& custom_us);

// The payload format of an encoding name: "L16" 2, "L32" 8, anything else 4.
std::uint64_t FormatForEncoding(const std::string& encoding);

// The encoding name of a payload format: 2 "L16", 8 "L32", anything else "L24".
std::string EncodingForFormat(std::uint64_t payload_format);

// The text member key of an object, empty when it is not one.
std::string JStr(const nlohmann::json& object, const std::string& key);

}  // namespace nmos
