#pragma once

// RTP packets for the stream benchmarks: 1 ms of L24 at 48 kHz with a
// payload of varied bytes, and the sequence number and timestamp stamped in
// place before each send.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench_rtp {

constexpr std::uint32_t kFpp = 48;

inline std::vector<std::uint8_t> L24Packet(unsigned channels) {
  std::vector<std::uint8_t> packet(12 + kFpp * channels * 3, 0);
  packet[0] = 0x80;
  packet[1] = 96;
  for (std::size_t i = 12; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
  return packet;
}

inline void Stamp(std::vector<std::uint8_t>& packet, std::uint16_t seq, std::uint32_t ts) {
  packet[2] = static_cast<std::uint8_t>(seq >> 8);
  packet[3] = static_cast<std::uint8_t>(seq);
  packet[4] = static_cast<std::uint8_t>(ts >> 24);
  packet[5] = static_cast<std::uint8_t>(ts >> 16);
  packet[6] = static_cast<std::uint8_t>(ts >> 8);
  packet[7] = static_cast<std::uint8_t>(ts);
}

}  // namespace bench_rtp
