#include "nmos/NmosSdp.h"

#include <cctype>
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "common/SdpText.h"
#include "config/ServiceUtils.h"
#include "config/StreamValidation.h"

namespace nmos {

namespace {

constexpr std::uint64_t kFormatL16 = 2;
constexpr std::uint64_t kFormatL24 = 4;
constexpr std::uint64_t kFormatL32 = 8;
constexpr std::int32_t kPacketTimeCustom = 7;

const char* Family(const std::string& address) { return address.find(':') != std::string::npos ? "IP6" : "IP4"; }

std::string PacketTimeText(float milliseconds) {
  const double value = milliseconds;
  const double rounded = std::round(value);
  if (std::fabs(value - rounded) < 0.0005) return std::to_string(static_cast<long long>(rounded));
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  std::string out = text;
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool IsDottedIpv4(const std::string& text, std::uint8_t& first_octet) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  first_octet = reinterpret_cast<const std::uint8_t*>(&address.s_addr)[0];
  return true;
}

bool InMulticastRange(std::uint8_t first_octet) { return first_octet >= 224 && first_octet <= 239; }

// The text after the last blank of a line; false when it has none.
bool AfterLastBlank(const std::string& line, std::string& out) {
  const std::size_t blank = line.rfind(' ');
  if (blank == std::string::npos) return false;
  out = line.substr(blank + 1);
  return true;
}

// A decimal number at the start of text as strtoul / strtof read it (leading
// white space skipped); false when there is none or it is out of range.
bool ReadUnsigned(const std::string& text, unsigned long long& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  // strtoull accepts a sign and wraps a negative number: refuse it.
  for (const char* at = begin; at < end; ++at)
    if (*at == '-') return false;
  out = value;
  return true;
}

bool ReadFloat(const std::string& text, float& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const float value = std::strtof(begin, &end);
  if (end == begin || errno == ERANGE || !std::isfinite(value)) return false;
  out = value;
  return true;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::string BuildSenderSdp(const SdpParams& p) {
  std::ostringstream out;
  const char* origin_family = Family(p.origin_address);
  const char* destination_family = Family(p.destination_address);
  out << "v=0\r\n";
  out << "o=- " << p.session_id << " " << p.session_version << " IN " << origin_family << " " << p.origin_address
      << "\r\n";
  out << "s=" << orvex::SdpSessionName(p.session_name, "Orvex Stream") << "\r\n";
  out << "t=0 0\r\n";
  out << "m=audio " << p.destination_port << " RTP/AVP " << unsigned{p.payload_type} << "\r\n";
  if (p.multicast && std::string(destination_family) == "IP4") {
    out << "c=IN IP4 " << p.destination_address << "/" << p.ttl << "\r\n";
  } else if (p.multicast) {
    out << "c=IN IP6 " << p.destination_address << "\r\n";
  } else {
    out << "c=IN " << destination_family << " " << p.destination_address << "\r\n";
  }
  if (p.multicast && std::string(origin_family) == destination_family) {
    out << "a=source-filter: incl IN " << destination_family << " " << p.destination_address << " "
        << p.origin_address << "\r\n";
  }
  out << "a=rtpmap:" << unsigned{p.payload_type} << " " << p.encoding << "/" << p.sample_rate << "/"
      << unsigned{p.channels} << "\r\n";
  out << "a=ptime:" << PacketTimeText(p.packet_time_ms) << "\r\n";
  if (p.free_running) {
    out << "a=ts-refclk:" << orvex::SdpLocalClockReference(p.local_mac);
  } else {
    out << "a=ts-refclk:" << orvex::SdpPtpClockReference(p.ptp_grandmaster, static_cast<int>(p.ptp_domain));
  }
  out << "\r\n";
  out << "a=mediaclk:direct=0\r\n";
  out << "a=sendonly\r\n";
  return out.str();
}

nlohmann::json BuildSenderTransportParams(const SdpParams& p) {
  return nlohmann::json::array({{{"source_ip", p.origin_address},
                                 {"destination_ip", p.destination_address},
                                 {"source_port", static_cast<unsigned>(p.source_port)},
                                 {"destination_port", static_cast<unsigned>(p.destination_port)},
                                 {"rtp_enabled", true}}});
}

nlohmann::json BuildReceiverTransportParams(const std::string& interface_ip, const std::string& multicast_ip,
                                            const std::string& source_ip, std::uint16_t destination_port,
                                            bool rtp_enabled) {
  const auto text_or_null = [](const std::string& text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); };
  return nlohmann::json::array({{{"interface_ip", interface_ip.empty() ? std::string("auto") : interface_ip},
                                 {"multicast_ip", text_or_null(multicast_ip)},
                                 {"source_ip", text_or_null(source_ip)},
                                 {"destination_port", static_cast<unsigned>(destination_port)},
                                 {"rtp_enabled", rtp_enabled}}});
}

bool IsMulticastAddress(const std::string& text) {
  std::uint8_t first = 0;
  if (IsDottedIpv4(text, first)) return InMulticastRange(first);
  std::array<std::uint8_t, 16> bytes{};
  if (!ParseIpv6Literal(text, bytes)) return false;
  bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
  for (int i = 0; i < 10 && mapped; ++i) mapped = bytes[i] == 0;
  if (mapped) return InMulticastRange(bytes[12]);
  return bytes[0] == 0xFF;
}

namespace {

// Reads an rtpmap's encoding, rate and channels ("L24/48000/2") into stream;
// false, leaving the values it could read, when a number is unreadable or
// beyond what a stream holds, or the encoding is not one the engine receives
// (then nothing is read).
bool ReadRtpmap(const std::string& map, SdpStream& stream) {
  std::vector<std::string> pieces;
  std::string piece;
  std::istringstream parts(map);
  while (std::getline(parts, piece, '/')) pieces.push_back(piece);
  if (pieces.empty()) return true;
  // Encoding names are case-insensitive (RFC 4855); one the engine does not
  // receive (L8, L20, AM824) is no format to receive the stream in: taken as
  // L24 it would play noise.
  std::string encoding = pieces[0];
  std::ranges::transform(encoding, encoding.begin(), [](unsigned char c) { return std::toupper(c); });
  if (encoding != "L16" && encoding != "L24" && encoding != "L32") return false;
  stream.encoding = encoding;
  bool readable = true;
  unsigned long long number = 0;
  if (pieces.size() >= 2) {
    if (ReadUnsigned(pieces[1], number) && number <= 0xFFFFFFFFULL) {
      stream.sample_rate = static_cast<std::uint32_t>(number);
    } else {
      readable = false;
    }
  }
  if (pieces.size() >= 3) {
    if (ReadUnsigned(pieces[2], number) && number <= static_cast<unsigned long long>(kMaxStreamChannels)) {
      stream.channels = static_cast<std::uint16_t>(number);
    } else {
      readable = false;
    }
  }
  return readable;
}

}  // namespace

bool ParseSdp(const std::string& sdp, SdpStream& stream) {
  std::string origin;
  // The stream's payload type: the first format of the m=audio line. The
  // rtpmap of another (telephone events, a second coding) is not the stream's;
  // a file whose rtpmaps name none of its m=audio line is read by its last.
  std::string payload_type;
  std::string own_map;
  std::string last_map;
  bool readable = true;
  // The stream is the first m=audio section (with the session's own lines):
  // a later one is another leg of the same sender (ST 2022-7) or another
  // stream, and a section of another medium is not the stream's.
  bool in_other_section = false;
  bool stream_section_seen = false;
  // A source filter that excludes its sources names none to join.
  bool sources_excluded = false;
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (StartsWith(line, "m=")) {
      in_other_section = stream_section_seen || !StartsWith(line, "m=audio ");
      stream_section_seen |= !in_other_section;
    }
    if (in_other_section) continue;
    if (StartsWith(line, "o=")) {
      AfterLastBlank(line, origin);
    } else if (StartsWith(line, "a=source-filter:")) {
      std::istringstream fields(line.substr(16));
      std::string mode;
      fields >> mode;
      sources_excluded = mode == "excl";
      if (sources_excluded) {
        stream.source.clear();
      } else {
        AfterLastBlank(line, stream.source);
      }
    } else if (StartsWith(line, "c=IN IP4 ") || StartsWith(line, "c=IN IP6 ")) {
      const std::string rest = line.substr(9);
      stream.address = rest.substr(0, rest.find('/'));
    } else if (StartsWith(line, "m=audio ")) {
      const std::string rest = line.substr(8);
      unsigned long long port = 0;
      std::size_t at = 0;
      while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9' && port <= 0xFFFFFFFFULL) {
        port = port * 10 + static_cast<unsigned>(rest[at++] - '0');
      }
      // A port no UDP socket has is refused, not folded onto another one.
      if (port <= 0xFFFFULL) {
        stream.port = static_cast<std::uint16_t>(port);
      } else {
        readable = false;
      }
      std::istringstream fields(rest);
      std::string port_field;
      std::string protocol;
      payload_type.clear();
      fields >> port_field >> protocol >> payload_type;
    } else if (StartsWith(line, "a=rtpmap:")) {
      // The one of the stream's payload type, else the last.
      const std::size_t blank = line.find(' ');
      if (blank == std::string::npos) continue;
      if (!payload_type.empty() && line.substr(9, blank - 9) == payload_type) {
        own_map = line.substr(blank + 1);
      } else {
        last_map = line.substr(blank + 1);
      }
    } else if (StartsWith(line, "a=ptime:")) {
      if (!ReadFloat(line.substr(8), stream.packet_time_ms)) readable = false;
    }
  }
  if (!own_map.empty() || !last_map.empty()) readable = ReadRtpmap(own_map.empty() ? last_map : own_map, stream) && readable;
  if (stream.source.empty() && !sources_excluded) stream.source = origin;
  return readable;
}

std::int32_t PacketTimeForMs(float milliseconds, std::uint32_t& custom_us) {
  custom_us = 0;
  static constexpr std::pair<float, std::int32_t> kTimes[] = {{0.125F, 1}, {0.25F, 2}, {1.0F, 3},
                                                             {4.0F, 4},    {10.0F, 5}, {20.0F, 6}};
  for (const auto& [time, code] : kTimes)
    if (std::fabs(milliseconds - time) < 0.01F) return code;
  // To the nearest microsecond: a float holds most times in ms just below
  // them (0.29 is 0.28999999), which cut off would name the microsecond before.
  const double micros = static_cast<double>(milliseconds) * 1000.0;
  custom_us = !(micros > 0.0)              ? 0
              : micros >= 4294967295.0 ? 0xFFFFFFFFU
                                       : static_cast<std::uint32_t>(std::llround(micros));
  return kPacketTimeCustom;
}

std::uint64_t FormatForEncoding(const std::string& encoding) {
  if (encoding == "L16") return kFormatL16;
  if (encoding == "L32") return kFormatL32;
  return kFormatL24;
}

std::string EncodingForFormat(std::uint64_t payload_format) {
  if (payload_format == kFormatL16) return "L16";
  if (payload_format == kFormatL32) return "L32";
  return "L24";
}

std::string JStr(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace nmos
