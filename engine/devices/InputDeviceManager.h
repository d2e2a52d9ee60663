#pragma once

// The local input device streams, in the order they were started. Created at
// start-up, enabled once by the audio facade, emptied when the audio system
// stops or is reinitialised.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio_devices/AudioBackend.h"
#include "audio_devices/DeviceStreamRunner.h"
#include "audio_devices/ProviderSelection.h"
#include "config/EngineConfigs.h"
#include "config/InputAudioDeviceConfig.h"

class AudioChannelManager;
class AutomationManager;
class InputDeviceAudioStream;

class InputDeviceManager {
 public:
  InputDeviceManager(orvex::EngineConfigs settings, std::shared_ptr<AutomationManager> automation);
  ~InputDeviceManager();

  bool enable(std::shared_ptr<const orvex::audio_devices::ProviderSelection> selection, int audio_drift_packets,
              int resync_threshold_ms, std::shared_ptr<AudioChannelManager> channel_pool);
  bool StartInputDeviceAudioStream(const InputAudioDeviceConfig& config);
  bool StopInputDeviceAudioStream(std::uint32_t session_id);
  std::vector<std::shared_ptr<InputDeviceAudioStream>> GetInputDeviceAudioStreams() const;
  bool TeardownAllInputDeviceAudioStreams();

  // The back ends and loop clock new streams use (RtAudio and the steady clock when empty).
  void SetBackendsForTesting(orvex::audio_devices::AudioBackendFactory backends,
                             orvex::audio_devices::DeviceLoopClock clock = {});

 private:
  orvex::EngineConfigs settings_;
  std::shared_ptr<AutomationManager> automation_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<InputDeviceAudioStream>> streams_;
  std::shared_ptr<const orvex::audio_devices::ProviderSelection> selection_;
  std::shared_ptr<AudioChannelManager> channel_pool_;
  int audio_drift_packets_ = 0;
  int resync_threshold_ms_ = 0;
  bool enabled_ = false;
  orvex::audio_devices::AudioBackendFactory backends_;
  orvex::audio_devices::DeviceLoopClock loop_clock_;
};
