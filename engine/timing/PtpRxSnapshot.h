#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>

// Which counters of a window are non-zero: the flag bits follow the counter
// order (bit 0 sync .. bit 11 failed) and the domain set marks active domains.
// Two windows of the same shape carry the same kinds of traffic.
struct PtpRxShape {
  std::uint32_t flags = 0;
  std::bitset<256> domains;

  bool operator==(const PtpRxShape& other) const {
    return flags == other.flags && domains == other.domains;
  }
};

// One drained window of the receive counters, as plain numbers.
struct PtpRxSnapshot {
  std::uint32_t sync = 0;
  std::uint32_t announce = 0;
  std::uint32_t follow_up = 0;
  std::uint32_t delay_resp = 0;
  std::uint32_t delay_resp_others = 0;
  std::uint32_t echo = 0;
  std::uint32_t other = 0;
  std::uint32_t short_datagrams = 0;
  std::uint32_t non_ptpv2 = 0;
  std::uint32_t other_domain = 0;
  std::uint32_t delay_req = 0;
  std::uint32_t failed = 0;
  std::array<std::uint32_t, 256> domains{};

  PtpRxShape shape() const;
  // One line for logs and the status, e.g. "sync=80 follow_up=80 announce=10
  // delay_resp=1 | tx: delay_req=1 echo=1 | domains: 0=172". Empty windows name
  // the domain the slave listens on (PtpWorker's current domain).
  std::string describe() const;
  std::string describe(std::uint8_t our_domain) const;
};
