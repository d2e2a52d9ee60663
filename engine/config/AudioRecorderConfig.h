#pragma once

// The stored record of one audio recording (section "audioRecorders"): where
// and how it records, its limits and splitting, and the concealment of lost
// packets of its network sources.

#include <cstdint>
#include <string>

#include "config/PacketLossConcealmentConfig.h"

struct AudioRecorderConfig {
  std::int64_t recording_id = 0;
  std::string file_path;  // file or folder template ({ShortDate}, {RecordingName}, {RecordingId})
  std::string recording_name;
  std::int32_t number_of_channels = 2;
  std::int32_t sample_rate = 48000;  // 0: the engine rate
  std::int32_t format = 1;           // 1 WAV, 2 WavPack, 0 none
  bool auto_start = true;
  bool split_files = false;
  std::int64_t split_duration_seconds = 0;
  std::int64_t max_duration_seconds = 0;
  std::int64_t max_file_size_bytes = 0;
  bool start_immediately = false;
  bool write_time_reference = false;
  PacketLossConcealmentConfig packet_loss_concealment;
};
