#pragma once

// WAV files made by the independent tools (sox, ffmpeg) for the players'
// tests, and what a test needs to judge the L24 RTP stream they are played
// into: the packets decoded into per-channel samples by timestamp, a tone's
// frequency (support/ToneMeasure.h), its RMS level and where the sound starts.
// Channel c of a made file carries a 0.5-amplitude sine at ToolMadeToneHz(c).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/RtpPacket.h"

namespace orvex::testing {

inline double ToolMadeToneHz(int channel) { return 400.0 + 200.0 * channel; }
constexpr double kToolMadeAmplitude = 0.5;

struct ToolMadeFile {
  const char* name;
  const char* tool;  // "sox" or "ffmpeg"
  std::uint32_t rate;
  int channels;
  int bits;
  const char* extra;  // ffmpeg: "rf64", "bext" (time reference of one hour); sox: ""
  const char* kind;   // what the player logs: "WAV", "RF64", "BWF"
};

inline std::string ToolMadeProgram(const ToolMadeFile& f) { return std::string("/usr/bin/") + f.tool; }

// The tool's arguments for a file of `frames` frames written to `out`.
inline std::vector<std::string> ToolMadeArguments(const ToolMadeFile& f, std::uint32_t frames,
                                                  const std::string& out) {
  if (std::string(f.tool) == "sox") {
    std::vector<std::string> a = {"-D", "-r", std::to_string(f.rate), "-n", "-r", std::to_string(f.rate),
                                  "-b", std::to_string(f.bits), "-c", std::to_string(f.channels),
                                  "-e", "signed-integer", out, "synth", std::to_string(frames) + "s"};
    for (int c = 0; c < f.channels; ++c) {
      a.push_back("sine");
      a.push_back(std::to_string(static_cast<int>(ToolMadeToneHz(c))));
    }
    a.push_back("vol");
    a.push_back("0.5");
    return a;
  }
  std::string expression;
  for (int c = 0; c < f.channels; ++c) {
    if (c) expression += "|";
    expression += "0.5*sin(2*PI*" + std::to_string(static_cast<int>(ToolMadeToneHz(c))) + "*t)";
  }
  std::vector<std::string> a = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                "aevalsrc=" + expression + ":s=" + std::to_string(f.rate) + ":n=" +
                                    std::to_string(frames),
                                "-af", "atrim=end_sample=" + std::to_string(frames), "-c:a",
                                "pcm_s" + std::to_string(f.bits) + "le"};
  if (std::string(f.extra) == "rf64") {
    a.insert(a.end(), {"-rf64", "always"});
  } else if (std::string(f.extra) == "bext") {
    a.insert(a.end(), {"-write_bext", "1", "-metadata", "time_reference=" + std::to_string(f.rate * 3600)});
  }
  a.push_back(out);
  return a;
}

// An L24 stream's channels from its packets (anything with `bytes`, a whole
// RTP packet with a 12-byte header, and `timestamp`), placed by timestamp from
// the first packet's on; what no packet covered stays 0.
struct DecodedL24 {
  std::uint32_t first_timestamp = 0;
  std::vector<std::vector<float>> channels;
};

template <typename Packets>
DecodedL24 DecodeL24(const Packets& packets, int channels) {
  DecodedL24 d;
  d.channels.resize(channels);
  if (packets.empty()) return d;
  d.first_timestamp = packets.front().timestamp;
  for (const auto& p : packets) {
    if (p.bytes.size() < 12) continue;
    const std::size_t frames = (p.bytes.size() - 12) / (3u * channels);
    const std::size_t at = static_cast<std::uint32_t>(p.timestamp - d.first_timestamp);
    if (at > (1u << 30)) continue;  // before the first packet
    for (int c = 0; c < channels; ++c) {
      if (d.channels[c].size() < at + frames) d.channels[c].resize(at + frames, 0.0f);
      for (std::size_t k = 0; k < frames; ++k) {
        d.channels[c][at + k] = L24Sample(&p.bytes[12 + (k * channels + c) * 3]);
      }
    }
  }
  return d;
}

inline double Rms(const std::vector<float>& s, std::size_t from, std::size_t n) {
  double sum = 0;
  for (std::size_t i = from; i < from + n; ++i) sum += double{s.at(i)} * s.at(i);
  return std::sqrt(sum / static_cast<double>(n));
}

// The first index at or after `from` that is not silent.
inline std::size_t FirstSound(const std::vector<float>& s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (std::fabs(s[i]) > 1e-4f) return i;
  }
  return s.size();
}

}  // namespace orvex::testing
