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
