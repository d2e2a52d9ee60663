#pragma once

// One configured audio recording (section "audioRecorders"): where and how it
// records, its limits and splitting, and the concealment of lost packets.

#include <cstdint>
#include <string>

#include "config/IConfig.h"
#include "config/PacketLossConcealmentConfig.h"

namespace audio_worker {
class AudioRecording;
}

class AudioRecorderConfig : public IConfig {
 public:
  std::int64_t recording_id = 0;
  std::string file_path;
  std::string recording_name;
  std::int32_t number_of_channels = 2;
  std::int32_t sample_rate = 48000;
  std::int32_t format = 1;  // 1 WAV, 2 WavPack, 0 none
  bool auto_start = true;
  bool split_files = false;
  std::int64_t split_duration_seconds = 0;
  std::int64_t max_duration_seconds = 0;
  std::int64_t max_file_size_bytes = 0;
  bool start_immediately = false;
  bool write_time_reference = false;
  PacketLossConcealmentConfig packet_loss_concealment;

  AudioRecorderConfig() = default;
  // A stored format of 0 or 1 is WAV, 2 WavPack, anything else none. Throws
  // std::runtime_error for a key of the wrong JSON type.
  explicit AudioRecorderConfig(nlohmann::json value);
  // The API's format 0 or 1 is WAV, 4 (WavPack) is 2, anything else none.
  explicit AudioRecorderConfig(const audio_worker::AudioRecording& message);

  nlohmann::json get_json_object() const override;
  void ToProto(audio_worker::AudioRecording* message) const;
};
