#pragma once

// The media format an output transport is created for. The senders here read
// only the session id and what it numbers (leg security); the format passes
// unchanged to senders that packetise on their own (AVB).

#include <cstdint>

#include "stream_security/LegSecurity.h"

struct OutputMediaFormat {
  std::uint32_t sample_rate = 0;
  std::uint32_t channel_count = 0;
  std::uint32_t bytes_per_sample = 0;  // 0: the payload decides
  std::uint32_t frames_per_packet = 0;
  std::uint32_t session_id = 0;
  // Whose number session_id is: an outbound stream's, or a packet forwarder's.
  LegSecurity::Owner session_owner = LegSecurity::Owner::Stream;
};
