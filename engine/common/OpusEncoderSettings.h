#pragma once

#include <cstdint>

// The Opus encoder controls of one stream, copied into the encoder.
struct OpusEncoderSettings {
  std::uint8_t application = 2;  // 0 low delay, 1 voice, 2 music
  std::int32_t bitrate = 0;      // bits per second; 0 or less is automatic
  std::int32_t complexity = 9;   // 0 to 10
  bool fec = true;
  bool dtx = false;
  std::int32_t packet_loss_percent = 0;  // 0 to 100
};
