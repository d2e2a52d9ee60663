#pragma once

// Writes captured Ethernet frames into a classic pcap file (link type
// Ethernet, microsecond times), for independent dissectors such as tshark.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace orvex::testing {

struct CapturedFrame {
  std::vector<std::uint8_t> bytes;
  std::int64_t time_ns = 0;  // system clock
};

inline bool WritePcap(const std::string& path, const std::vector<CapturedFrame>& frames) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  put32(0xa1b2c3d4);  // host byte order, microseconds
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(1);  // Ethernet
  for (const CapturedFrame& frame : frames) {
    put32(static_cast<std::uint32_t>(frame.time_ns / 1'000'000'000));
    put32(static_cast<std::uint32_t>(frame.time_ns % 1'000'000'000 / 1000));
    put32(static_cast<std::uint32_t>(frame.bytes.size()));
    put32(static_cast<std::uint32_t>(frame.bytes.size()));
    out.write(reinterpret_cast<const char*>(frame.bytes.data()), static_cast<std::streamsize>(frame.bytes.size()));
  }
  return static_cast<bool>(out);
}

}  // namespace orvex::testing

namespace orvex::testing {

// One UDP datagram from and to 127.0.0.1 as an Ethernet frame (IPv4 and UDP
// checksums left 0, which dissectors accept).
inline std::vector<std::uint8_t> LoopbackUdpFrame(std::uint16_t source_port, std::uint16_t destination_port,
                                                  const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> f(14, 0);
  f[12] = 0x08;  // IPv4
  const std::size_t ip_length = 20 + 8 + payload.size();
  const std::uint8_t ip[20] = {0x45, 0, static_cast<std::uint8_t>(ip_length >> 8), static_cast<std::uint8_t>(ip_length),
                               0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
  f.insert(f.end(), ip, ip + 20);
  const std::size_t udp_length = 8 + payload.size();
  const std::uint8_t udp[8] = {static_cast<std::uint8_t>(source_port >> 8), static_cast<std::uint8_t>(source_port),
                               static_cast<std::uint8_t>(destination_port >> 8),
                               static_cast<std::uint8_t>(destination_port),
                               static_cast<std::uint8_t>(udp_length >> 8), static_cast<std::uint8_t>(udp_length), 0, 0};
  f.insert(f.end(), udp, udp + 8);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

}  // namespace orvex::testing
