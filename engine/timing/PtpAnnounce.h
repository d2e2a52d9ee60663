#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvex {

// The data set of one Announce message, as far as master selection needs it.
struct PtpAnnounce {
  std::array<std::uint8_t, 10> source_port_identity{};  // bytes 20..29
  std::uint8_t priority1 = 0;                            // byte 47
  std::uint8_t clock_class = 0;                          // byte 48
  std::uint8_t clock_accuracy = 0;                       // byte 49
  std::uint16_t offset_scaled_log_variance = 0;          // bytes 50..51
  std::uint8_t priority2 = 0;                            // byte 52
  std::array<std::uint8_t, 8> grandmaster_identity{};    // bytes 53..60
  std::uint16_t steps_removed = 0;                       // bytes 61..62
  std::int8_t log_message_interval = 0;                  // byte 33

  // Empty when the bytes are missing, shorter than 64 or not an Announce.
  static std::optional<PtpAnnounce> Parse(const std::uint8_t* bytes, std::size_t length);
  friend bool operator==(const PtpAnnounce&, const PtpAnnounce&) = default;
};

// The reduced best-master comparison: -1 when a is better, 1 when b is better,
// 0 when they are equal.
int ComparePtpAnnounce(const PtpAnnounce& a, const PtpAnnounce& b);

}  // namespace orvex
