#include "config/InboundAudioStreamConfig.h"

#include <sstream>

namespace {

constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 384000;

// Frames of one packet for the packet time codes of the API (0 when none applies).
std::uint64_t FramesPerPacket(std::uint32_t rate, std::int32_t code, std::uint32_t custom_us) {
  switch (code) {
    case 1: return rate / 8000;
    case 2: return rate / 4000;
    case 3: return rate / 1000;
    case 4: return rate / 250;
    case 5: return rate / 100;
    case 6: return rate / 50;
    case 7: return (static_cast<std::uint64_t>(rate) * custom_us + 500000) / 1000000;
    default: return 0;
  }
}

bool KnownFormat(std::uint64_t format) {
  return format == 2 || format == 4 || format == 256 || format == 258 || format == 259 || format == 260;
}

}  // namespace

std::string InboundAudioStreamConfig::validation_error() const {
  std::ostringstream out;
  if (remote_address.ip_address.empty()) return "the source address is empty";
  if (remote_address.port < 1 || remote_address.port > 65535) {
    out << "port " << remote_address.port << " is outside 1-65535";
    return out.str();
  }
  if (sample_rate < kMinRate || sample_rate > kMaxRate) {
    out << "sample rate " << sample_rate << " Hz is outside 8000-384000";
    return out.str();
  }
  if (!KnownFormat(audio_format)) {
    out << "audio format " << audio_format << " is not one of L16, L24, Opus, G.711 or WavPack";
    return out.str();
  }
  const std::uint64_t frames = FramesPerPacket(sample_rate, packet_time, packet_time_custom_microseconds);
  if (frames == 0 || frames > static_cast<std::uint64_t>(sample_rate) * 60 / 1000) {
    out << "packet time gives " << frames << " frames per packet at " << sample_rate << " Hz";
    return out.str();
  }
  return {};
}
