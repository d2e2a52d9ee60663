#pragma once

// The local output device streams by device id, and the routes into them.
// Created at start-up, enabled once by the audio facade, emptied when the
// audio system stops or is reinitialised.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/AudioChannelKey.h"
#include "common/EntityKey.h"
#include "outbound/OutboundStreamManager.h"
#include "audio/StreamActivator.h"
#include "audio_devices/AudioBackend.h"
#include "audio_devices/DeviceStreamRunner.h"
#include "audio_devices/ProviderSelection.h"
#include "config/EngineConfigs.h"
#include "config/OutputAudioDeviceConfig.h"

class AudioChannel;
class AudioChannelManager;
class AutomationManager;
class OutputDeviceAudioStream;

class OutputDeviceManager {
 public:
  OutputDeviceManager(orvex::EngineConfigs settings, std::shared_ptr<AutomationManager> automation,
                      std::shared_ptr<AudioChannelManager> channel_pool);
  ~OutputDeviceManager();

  bool enable(std::shared_ptr<const orvex::audio_devices::ProviderSelection> selection,
              std::uint32_t audio_drift_packets, std::uint32_t playout_delay_ms);
  bool StartOutputDeviceAudioStream(const OutputAudioDeviceConfig& config);
  bool StopOutputDeviceAudioStream(std::int32_t device_id);
  std::map<std::int32_t, std::shared_ptr<OutputDeviceAudioStream>> GetOutputDeviceAudioStreams() const;

  bool AddRemoteChannelToOutputDeviceAudioStream(EntityKey source, std::uint32_t source_channel,
                                                 std::int32_t device_id, std::int32_t device_channel, float level,
                                                 const Orvex::StreamActivator& activator);
  bool RemoveRemoteChannelFromOutputDeviceAudioStream(EntityKey source, std::uint32_t source_channel,
                                                      std::int32_t device_id, std::int32_t device_channel,
                                                      const Orvex::StreamActivator& activator);
  bool AdjustLevelOfRemoteChannelToOutputDeviceAudioStream(EntityKey source, std::uint32_t source_channel,
                                                           std::int32_t device_id, std::int32_t device_channel,
                                                           float level, const Orvex::StreamActivator& activator);
  // A route named by its sink key (an output device's entity key and a
  // device channel), as party lines, panel keys and the outbound route
  // service name it through the outbound stream manager.
  bool AddActivatedChannel(const AudioChannelKey& source, const AudioChannelKey& sink, float level,
                           const Orvex::StreamActivator& activator);
  bool AdjustActivatedChannel(const AudioChannelKey& source, const AudioChannelKey& sink, float level,
                              const Orvex::StreamActivator& activator);
  bool RemoveActivatedChannel(const AudioChannelKey& source, const AudioChannelKey& sink,
                              const Orvex::StreamActivator& activator);
  void RemoveSourceChannel(const AudioChannel& channel);
  bool HasChannel(const AudioChannelKey& key) const;
  static EntityKey DeviceKey(std::int32_t device_id) {
    return MakeEntityKey(static_cast<std::uint32_t>(device_id), kEntityTypeOutputDevice);
  }
  bool TeardownAllOutputDeviceAudioStreams();
  // One entry per device stream, ascending device id: its channel count and
  // the device callback's per-channel meter (dBFS, -72 for silence).
  std::vector<Orvex::StreamLevels> GetOutputLevels() const;

  // The back ends and loop clock new streams use (RtAudio and the steady clock when empty).
  void SetBackendsForTesting(orvex::audio_devices::AudioBackendFactory backends,
                             orvex::audio_devices::DeviceLoopClock clock = {});

 private:
  // Under the lock: the stream and the source, or false.
  bool Find(EntityKey source, std::uint32_t source_channel, std::int32_t device_id, std::int32_t device_channel,
            std::shared_ptr<OutputDeviceAudioStream>* stream, AudioChannel** channel);

  orvex::EngineConfigs settings_;
  std::shared_ptr<AutomationManager> automation_;
  std::shared_ptr<AudioChannelManager> channel_pool_;
  mutable std::mutex lock_;
  std::map<std::int32_t, std::shared_ptr<OutputDeviceAudioStream>> streams_;
  std::shared_ptr<const orvex::audio_devices::ProviderSelection> selection_;
  bool enabled_ = false;
  std::uint32_t audio_drift_packets_ = 0;
  std::uint32_t playout_delay_ms_ = 0;
  orvex::audio_devices::AudioBackendFactory backends_;
  orvex::audio_devices::DeviceLoopClock loop_clock_;
};
