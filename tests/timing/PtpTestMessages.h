#pragma once

// Builders of the PTP messages that tests hand to the slave.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "timing/PtpMessage.h"

namespace orvex::test {

inline ptp::PortIdentity MakePortIdentity(std::uint8_t seed, std::uint16_t port = 1) {
  return {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x0A, 0x0B, seed, static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port)};
}

struct PtpMessageSpec {
  std::uint8_t type = ptp::kSync;
  std::uint8_t domain = 0;
  std::uint8_t version = 2;
  bool two_step = false;
  ptp::PortIdentity source = MakePortIdentity(1);
  std::uint16_t sequence = 0;
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  ptp::PortIdentity requesting{};  // Delay_Resp
  std::int8_t log_interval = 0;
};

inline std::vector<std::uint8_t> BuildPtpMessage(const PtpMessageSpec& spec, std::size_t length = 0) {
  if (length == 0) {
    length = spec.type == ptp::kDelayResp ? 54 : spec.type == ptp::kAnnounce ? 64 : 44;
  }
  std::vector<std::uint8_t> m(length, 0);
  auto put = [&](std::size_t at, std::uint8_t v) {
    if (at < m.size()) m[at] = v;
  };
  put(0, spec.type);
  put(1, spec.version);
  put(2, static_cast<std::uint8_t>(length >> 8));
  put(3, static_cast<std::uint8_t>(length));
  put(4, spec.domain);
  put(6, spec.two_step ? 0x02 : 0x00);
  for (int i = 0; i < 10; ++i) put(20 + i, spec.source[i]);
  put(30, static_cast<std::uint8_t>(spec.sequence >> 8));
  put(31, static_cast<std::uint8_t>(spec.sequence));
  put(33, static_cast<std::uint8_t>(spec.log_interval));
  for (int i = 0; i < 6; ++i) put(34 + i, static_cast<std::uint8_t>(spec.seconds >> (40 - 8 * i)));
  for (int i = 0; i < 4; ++i) put(40 + i, static_cast<std::uint8_t>(spec.nanoseconds >> (24 - 8 * i)));
  if (spec.type == ptp::kDelayResp) {
    for (int i = 0; i < 10; ++i) put(44 + i, spec.requesting[i]);
  }
  return m;
}

struct AnnounceSpec {
  ptp::PortIdentity source = MakePortIdentity(1);
  std::uint8_t domain = 0;
  std::uint8_t priority1 = 128;
  std::uint8_t clock_class = 248;
  std::uint8_t clock_accuracy = 0xFE;
  std::uint16_t variance = 0xFFFF;
  std::uint8_t priority2 = 128;
  std::array<std::uint8_t, 8> grandmaster{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x0A, 0x0B, 0x01};
  std::uint16_t steps_removed = 0;
  std::int8_t log_interval = 0;
  std::uint16_t sequence = 0;
};

inline std::vector<std::uint8_t> BuildAnnounce(const AnnounceSpec& a, std::size_t length = 64) {
  PtpMessageSpec header;
  header.type = ptp::kAnnounce;
  header.domain = a.domain;
  header.source = a.source;
  header.sequence = a.sequence;
  header.log_interval = a.log_interval;
  auto m = BuildPtpMessage(header, std::max<std::size_t>(length, 64));
  m[47] = a.priority1;
  m[48] = a.clock_class;
  m[49] = a.clock_accuracy;
  m[50] = static_cast<std::uint8_t>(a.variance >> 8);
  m[51] = static_cast<std::uint8_t>(a.variance);
  m[52] = a.priority2;
  for (int i = 0; i < 8; ++i) m[53 + i] = a.grandmaster[i];
  m[61] = static_cast<std::uint8_t>(a.steps_removed >> 8);
  m[62] = static_cast<std::uint8_t>(a.steps_removed);
  m[63] = 0xA0;
  m.resize(length);
  return m;
}

}  // namespace orvex::test
