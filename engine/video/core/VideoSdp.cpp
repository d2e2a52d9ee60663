/*
 * Turns the fields of one outgoing video stream into the text of its session description.
 * BuildVideoSdp first asks for the codec's encoding name, then writes the session lines, the media
 * line and its attributes in order, taking the format parameters from VideoFmtp and the frame rate
 * from VideoFrameRate. These helpers return an empty string when there is nothing to write; the
 * builder then leaves the line out or, without an encoding name, returns no description. Nothing
 * is kept between calls.
 */
#include "video/core/VideoSdp.h"

#include <arpa/inet.h>

#include <cstdio>

#include "common/SdpText.h"

namespace orvex::video {

namespace {

constexpr std::uint32_t kDefaultPayloadType = 96;
// Time to live announced with an IPv4 multicast destination.
constexpr const char* kMulticastTtl = "/32";

bool IsIpv4Multicast(const std::string& address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  const std::uint32_t host = ntohl(parsed.s_addr);
  return (host >> 28) == 0xE;  // 224.0.0.0/4
}

}  // namespace

const char* VideoRtpEncodingName(Codec codec) {
  switch (codec) {
    case Codec::kVc2:
      return "vc2";
    case Codec::kH264:
      return "H264";
    case Codec::kH265:
      return "H265";
    case Codec::kSt2110Raw:
      return "raw";
    case Codec::kVp8:
      return "VP8";
    case Codec::kVp9:
      return "VP9";
    case Codec::kAv1:
      return "AV1";
    default:
      return "";
  }
}

std::string VideoFrameRate(const Format& format) {
  if (format.fps_num == 0) return {};
  // Denominators 0 and 1 both mean a whole rate, and testing for them first keeps the remainder
  // from dividing by zero. 30000/1001 leaves 971 and stays a fraction.
  if (format.fps_den > 1) {
    if (format.fps_num % format.fps_den != 0) {
      return std::to_string(format.fps_num) + "/" + std::to_string(format.fps_den);
    }
    return std::to_string(format.fps_num / format.fps_den);
  }
  return std::to_string(format.fps_num);
}

std::string VideoFmtp(Codec codec, const Format& format) {
  const std::string w = std::to_string(format.width), h = std::to_string(format.height);
  const std::string rate = VideoFrameRate(format);
  switch (codec) {
    case Codec::kVc2: {
      if (format.width == 0 || format.height == 0) return {};
      std::string text = "width=" + w + "; height=" + h + ";";
      if (!rate.empty()) text += " exactframerate=" + rate + ";";
      return text + " TP=2110TPW;";
    }
    case Codec::kH264:
      return "packetization-mode=1";
    case Codec::kSt2110Raw: {
      // Unlike VC-2, which merely omits the rate, raw video gets no parameters at all without one.
      if (format.width == 0 || format.height == 0 || rate.empty()) return {};
      // Any sampling other than 4:2:0 and 4:4:4 is announced as 4:2:2.
      const char* sampling = format.sampling == Sampling::kYCbCr420   ? "YCbCr-4:2:0"
                             : format.sampling == Sampling::kYCbCr444 ? "YCbCr-4:4:4"
                                                                      : "YCbCr-4:2:2";
      const std::string colorimetry = format.colorimetry.empty() ? "BT709" : format.colorimetry;
      return std::string("sampling=") + sampling + "; width=" + w + "; height=" + h + "; exactframerate=" + rate +
             "; depth=" + std::to_string(format.bit_depth) + "; TCS=SDR; colorimetry=" + colorimetry +
             "; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN;";
    }
    case Codec::kVp9:
      return "profile-id=0";
    case Codec::kAv1:
      return "profile=0;level-idx=5;tier=0";
    default:
      return {};
  }
}

std::string BuildVideoSdp(const VideoSdpFields& fields) {
  const std::string encoding = VideoRtpEncodingName(fields.codec);
  if (encoding.empty()) return {};
  // Made once, since the m=, rtpmap and fmtp lines must name the same payload type.
  const std::string pt = std::to_string(fields.payload_type == 0 ? kDefaultPayloadType : fields.payload_type);
  const Format& format = fields.format;
  std::string sdp;
  auto line = [&sdp](const std::string& text) { sdp += text + "\r\n"; };

  line("v=0");
  const bool origin_v6 = fields.origin_address.find(':') != std::string::npos;
  line("o=- " + std::to_string(fields.session_id) + " " + std::to_string(fields.session_version) + " IN " +
       (origin_v6 ? "IP6 " : "IP4 ") + fields.origin_address);
  line("s=" + orvex::SdpSessionName(fields.session_name, " "));
  if (fields.address.find(':') != std::string::npos) {
    line("c=IN IP6 " + fields.address);
  } else {
    // A time to live belongs to multicast only; a unicast address carries none.
    line("c=IN IP4 " + fields.address + (IsIpv4Multicast(fields.address) ? kMulticastTtl : ""));
  }
  line("t=0 0");
  // Standing before the m= line, this attribute applies to the whole session.
  if (!fields.free_running) line("a=clock-domain:PTPv2 " + std::to_string(fields.ptp_domain));
  line("m=video " + std::to_string(fields.port) + " RTP/AVP " + pt);
  if (format.bitrate_kbps != 0 && fields.codec != Codec::kSt2110Raw) {
    line("b=AS:" + std::to_string(format.bitrate_kbps));
  }
  line("a=rtpmap:" + pt + " " + encoding + "/90000");
  const std::string fmtp = VideoFmtp(fields.codec, format);
  if (!fmtp.empty()) line("a=fmtp:" + pt + " " + fmtp);
  if (!VideoFrameRate(format).empty()) {
    // A denominator of 0 counts as 1, as in VideoFrameRate. Five significant digits turn
    // 30000/1001 into 29.97 and 24000/1001 into 23.976.
    const double rate = static_cast<double>(format.fps_num) / (format.fps_den == 0 ? 1 : format.fps_den);
    char text[32];
    std::snprintf(text, sizeof text, "%.5g", rate);
    line(std::string("a=framerate:") + text);
  }
  line("a=mediaclk:direct=0");
  // A free-running clock takes precedence over a known grandmaster; with PTP but no grandmaster
  // yet, no reference line is written.
  if (fields.free_running) {
    line("a=ts-refclk:" + orvex::SdpLocalClockReference(fields.local_mac));
  } else if (!fields.ptp_grandmaster.empty()) {
    line("a=ts-refclk:ptp=IEEE1588-2008:" + fields.ptp_grandmaster);
  }
  line(std::string("a=") + (fields.direction != nullptr ? fields.direction : "recvonly"));
  sdp += "\r\n";
  return sdp;
}

}  // namespace orvex::video
