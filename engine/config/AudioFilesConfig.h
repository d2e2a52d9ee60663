#pragma once

// The stored record of one audio-file player: the file, repeat, automatic
// start, gain, timing and the channel count asked for.

#include <cstdint>
#include <string>

struct AudioFilesConfig {
  std::uint64_t session_id = 0;    // holds the API's 32-bit session id
  std::string file_location;       // opened as given
  bool repeat = false;
  bool auto_play = false;
  std::int32_t gain = 0;           // dB, -72..+18 once read
  std::int32_t duration = 0;       // ms, 0 = no limit
  std::uint64_t start_time = 0;    // PTP time in ns, 0 = none
  std::uint32_t channel_count = 0;  // 0 = whatever the file has
};
