#pragma once

// The gst-launch-1.0 arguments of a receiver that takes 48 kHz stereo L24
// RTP (payload type 96) on a UDP port through a jitter buffer and writes the
// depayloaded big-endian samples into a file.

#include <string>
#include <vector>

namespace orvex::testing {

inline std::vector<std::string> GstL24ReceiverArgs(int port, int latency_ms, const std::string& file) {
  return {"-e",
          "udpsrc",
          "port=" + std::to_string(port),
          "caps=application/x-rtp,media=(string)audio,clock-rate=(int)48000,encoding-name=(string)L24,"
          "channels=(int)2,payload=(int)96",
          "!",
          "rtpjitterbuffer",
          "latency=" + std::to_string(latency_ms),
          "!",
          "rtpL24depay",
          "!",
          "filesink",
          "location=" + file};
}

}  // namespace orvex::testing
