#pragma once

// Per-channel RMS levels of an L16/L24 RTP stream read straight from its
// packets, for streams that forward packets without decoding them. The
// format is found from the payload size when the owner does not fix it (a
// payload of the frames its timestamp advanced by names it anew, so a source
// that changes format is read in the new one; the expected frames per packet
// name it when nothing else does); the squares of the samples are summed per channel and published in dBFS once
// per window of at least 100 ms of packet arrival time. Levels are live while
// the last metered packet is at most 500 ms old.
//
// OnPacket runs on the stream's receive thread, Read and Format on query
// threads; one mutex serialises them. No allocation after construction.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/RtpPayload.h"

namespace orvex {

class RtpLevelMeter {
 public:
  static constexpr float kSilenceDb = -72.0f;
  static constexpr unsigned kMaxChannels = 256;
  static constexpr std::int64_t kWindowNs = 100'000'000;
  static constexpr std::int64_t kLiveNs = 500'000'000;

  enum State : std::int32_t { NoSignal = 0, Live = 1, Stale = 2 };
  struct Reading {
    std::vector<float> levels_db;
    std::int32_t state = NoSignal;
  };

  // channels is capped at 256; format is fixed when given; frames_per_packet
  // is 0 when the stream has no packet time.
  RtpLevelMeter(unsigned channels, std::optional<rtp::SampleFormat> format, unsigned frames_per_packet);

  void OnPacket(const std::uint8_t* packet, std::size_t size, std::int64_t now_ns);
  Reading Read(std::int64_t now_ns) const;
  std::optional<rtp::SampleFormat> Format() const;
  unsigned channels() const { return channels_; }

 private:
  std::optional<rtp::SampleFormat> ResolveFormat(std::size_t payload_bytes, std::uint16_t sequence,
                                                 std::uint32_t timestamp);
  void Publish(std::int64_t now_ns);

  const unsigned channels_;
  const std::optional<rtp::SampleFormat> fixed_format_;
  const unsigned frames_per_packet_;
  mutable std::mutex mutex_;
  std::optional<rtp::SampleFormat> detected_format_;
  std::optional<std::uint16_t> last_sequence_;
  std::uint32_t last_timestamp_ = 0;
  std::vector<double> sums_;
  std::uint64_t frames_accumulated_ = 0;
  std::optional<std::int64_t> window_start_;
  std::optional<std::int64_t> last_packet_;
  std::vector<float> levels_;
};

}  // namespace orvex
