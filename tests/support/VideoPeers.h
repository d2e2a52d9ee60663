#pragma once

// The far ends of the video tests: peer programs (ffmpeg, GStreamer) run
// with their output drained, the SDP a receiver takes an engine's stream
// from, and what ffprobe says of a received file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ShellCommand.h"

namespace orvex::testing {

// What ffprobe says of a recorded file's first video stream.
struct Probed {
  std::string codec;
  int width = 0, height = 0;
  double rate = 0, average_rate = 0;
  // From the median spacing of the pictures' timestamps: the rate the
  // sender's clock gave them, whatever the file's header says (a muxer
  // stopped on a busy host may leave its duration unwritten).
  double timestamp_rate = 0;
  int frames = 0;

  // The one of the three rates nearest the expected one.
  double NearestRate(double expected) const {
    double nearest = rate;
    for (double r : {average_rate, timestamp_rate})
      if (std::abs(r - expected) < std::abs(nearest - expected)) nearest = r;
    return nearest;
  }
};

inline double Rate(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"((\d+)/(\d+))")) || std::stod(m[2]) == 0) return 0;
  return std::stod(m[1]) / std::stod(m[2]);
}

inline std::optional<Probed> Probe(const std::string& path) {
  const auto r = orvex::testing::RunShellCommand(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,r_frame_rate,avg_frame_rate,nb_read_frames -of default=noprint_wrappers=1 " +
          orvex::testing::ShellQuoted(path),
      std::chrono::seconds(60));
  if (r.code != 0) return std::nullopt;
  Probed p;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(codec_name=(\w+))"))) p.codec = m[1];
  if (std::regex_search(r.out, m, std::regex(R"(width=(\d+))"))) p.width = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(height=(\d+))"))) p.height = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(r_frame_rate=(\S+))"))) p.rate = Rate(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(avg_frame_rate=(\S+))"))) p.average_rate = Rate(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(nb_read_frames=(\d+))"))) p.frames = std::stoi(m[1]);
  const auto times = orvex::testing::RunShellCommand(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " +
          orvex::testing::ShellQuoted(path),
      std::chrono::seconds(60));
  std::vector<double> stamps;
  std::istringstream lines(times.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.find_first_not_of("0123456789.-") == std::string::npos) stamps.push_back(std::stod(line));
  std::sort(stamps.begin(), stamps.end());
  std::vector<double> gaps;
  for (std::size_t i = 1; i < stamps.size(); ++i)
    if (stamps[i] > stamps[i - 1]) gaps.push_back(stamps[i] - stamps[i - 1]);
  if (!gaps.empty()) {
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    p.timestamp_rate = 1.0 / gaps[gaps.size() / 2];
  }
  return p;
}

// An empty receiver report and a BYE, the compound packet a participant
// leaving an RTP session sends, to a receiver's RTP port of the loopback
// address: an ffmpeg receiver of an SDP ends its input once it reads it.
// It goes to the RTP port, not the RTCP one, so that it waits in the same
// socket behind every RTP packet not yet read: a receiver scheduled late
// still reads them all first.
inline void SendRtcpBye(int rtp_port) {
  static constexpr unsigned char kPacket[] = {0x80, 201, 0, 1, 0x0b, 0x1e, 0x0b, 0x1e,
                                              0x81, 203, 0, 1, 0x0b, 0x1e, 0x0b, 0x1e};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(rtp_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, kPacket, sizeof kPacket, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// A peer program, its output read while it runs so that its pipes never fill.
class Peer {
 public:
  Peer(const std::string& program, const std::vector<std::string>& args) : process_(program, args) {}
  // Until it ends by itself; false when it did not within the limit.
  bool Finish(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      process_.ReadFor(std::chrono::milliseconds(50));
      if (auto code = process_.Wait(std::chrono::milliseconds(1))) return *code == 0;
    }
    return false;
  }
  // Interrupts it (the recorders then close their files); whether it ended.
  bool Interrupt() {
    process_.Signal(SIGINT);
    return Exited(std::chrono::seconds(20));
  }
  // Ends an ffmpeg receiver of an SDP whose RTP arrives on rtp_port as its
  // sender would leave the session (SendRtcpBye); it closes its file.
  // ffmpeg acts on a SIGINT only between packets: blocked reading a stream
  // that stopped, it would end only when that read times out, 10 s after
  // the last packet, and later still on a busy machine. Should it not end within 5 s of the BYE,
  // it is interrupted (what Output() then says); whether it ended.
  bool EndRtpSession(int rtp_port) {
    SendRtcpBye(rtp_port);
    if (Exited(std::chrono::seconds(5))) return true;
    note_ = "\n(still running 5 s after an RTCP BYE: interrupted)\n";
    return Interrupt();
  }
  std::string Output() { return process_.out() + process_.err() + note_; }

 private:
  bool Exited(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      process_.ReadFor(std::chrono::milliseconds(50));
      if (process_.Wait(std::chrono::milliseconds(1))) return true;
    }
    return false;
  }

  ChildProcess process_;
  std::string note_;
};

// The SDP text from which a receiver takes our stream.
// codec: the SDP encoding name; the payload type is the engine's default
// for it (H.264 96, VP8 100, VP9 101), else the one given.
inline std::string ReceiveSdp(const std::string& codec, int port, int payload_type = 0) {
  if (payload_type == 0) payload_type = codec == "VP8" ? 100 : codec == "VP9" ? 101 : 96;
  std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=video\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " +
                    std::to_string(port) + " RTP/AVP " + std::to_string(payload_type) + "\r\na=rtpmap:" +
                    std::to_string(payload_type) + " " + codec + "/90000\r\n";
  if (codec == "H264") sdp += "a=fmtp:" + std::to_string(payload_type) + " packetization-mode=1\r\n";
  return sdp;
}

}  // namespace orvex::testing
