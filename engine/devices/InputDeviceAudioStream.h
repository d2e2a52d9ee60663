#pragma once

// One local audio input device captured into engine channels: one pool channel
// per device channel, written at the PTP media-clock index in the audio
// library's input callback; an optional direct out pushes every block to a
// push-mode outbound stream. The device is opened and reopened by the device
// loop on the stream's own thread; a dead-link thread marks the channels lost
// after 450 ms without a block.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioInterleaver.h"
#include "common/EntityKey.h"
#include "audio_devices/AudioBackend.h"
#include "audio_devices/DeviceAvailability.h"
#include "audio_devices/DeviceResolution.h"
#include "audio_devices/DeviceStreamRunner.h"
#include "audio_devices/ProviderSelection.h"
#include "config/AudioTuning.h"
#include "config/InputAudioDeviceConfig.h"
#include "devices/DeviceClockCheck.h"

class AudioChannel;
class AudioChannelManager;
class AutomationManager;
class OutboundStream;

class InputDeviceAudioStream {
 public:
  static constexpr std::uint16_t kAudioPort = 5004;
  static constexpr std::int64_t kDeadLinkMs = 450;
  // How much the back end may hold before a callback takes it: a callback late
  // by less than this on a busy machine loses nothing.
  static constexpr std::uint32_t kBackendBufferMs = 40;

  struct InputDeviceAudioStreamConfig {
    std::string provider_name;
    std::shared_ptr<const orvex::audio_devices::ProviderSelection> provider_selection;
    std::uint32_t device_id = 0;
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 48000;
    std::uint32_t audio_drift_packets = 0;
    std::uint32_t resync_threshold_ms = 0;
    std::string stream_name;
    std::uint32_t session_id = 0;
    std::int64_t provisioned_at = 0;
    std::string device_uid;
    std::string device_name;
    std::shared_ptr<AudioChannelManager> channel_pool;
    std::shared_ptr<AutomationManager> automation;
    std::shared_ptr<orvex::AudioTuning> audio_tuning;
    std::shared_ptr<OutboundStream> direct_out_stream;
    InputDirectOutConfig direct_out;
    // The back ends the device loop opens (RtAudio when empty) and its clock.
    orvex::audio_devices::AudioBackendFactory backends;
    orvex::audio_devices::DeviceLoopClock loop_clock;
  };

  struct Configuration {
    std::uint32_t device_id = 0;
    std::string provider_name;
    std::shared_ptr<const orvex::audio_devices::ProviderSelection> provider_selection;
    std::uint32_t session_id = 0;
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t samples_per_ms = 0;
    std::uint32_t audio_drift_packets = 0;
    std::uint32_t resync_threshold_ms = 0;
    std::string stream_name;
    std::int64_t provisioned_at = 0;
    std::string device_uid;
    std::string device_name;
    std::shared_ptr<orvex::AudioTuning> audio_tuning;
  };

  explicit InputDeviceAudioStream(InputDeviceAudioStreamConfig config);
  ~InputDeviceAudioStream();
  InputDeviceAudioStream(const InputDeviceAudioStream&) = delete;
  InputDeviceAudioStream& operator=(const InputDeviceAudioStream&) = delete;

  void Start();
  void Stop();

  // The availability's status; while shown open, a device that has delivered
  // nothing for the dead-link time (a sound server that hangs) says so in its reason.
  orvex::audio_devices::DeviceStatusSnapshot get_device_status() const;
  orvex::audio_devices::DeviceRef device_ref() const;
  void release_audio_channels();
  std::size_t claimed_channel_count() const;

  const Configuration& configuration() const { return config_; }
  const InputDirectOutConfig& direct_out_settings() const { return direct_out_; }
  bool has_direct_out_stream() const { return direct_out_stream_ != nullptr; }
  const std::shared_ptr<OutboundStream>& direct_out_stream() const { return direct_out_stream_; }
  EntityKey entity_key() const { return MakeEntityKey(config_.session_id, kEntityTypeInputDevice); }
  bool dead() const { return dead_.load(); }
  std::uint32_t media_clock() const { return media_clock_.load(std::memory_order_acquire); }

  // The audio library's input callback; user data is the stream.
  static int audio_callback(void* output, void* input, unsigned int frames, double stream_time, unsigned int status,
                            void* user_data);

 private:
  struct AudioData {
    std::unique_ptr<AudioInterleaver> interleaver;
    std::vector<std::vector<float>> scratch;
    std::vector<float*> scratch_ptrs;  // one per scratch buffer, made with them
    std::vector<AudioChannel*> channels;
    std::mutex lock;
  };

  void Run();
  void WatchDeadLink();
  void ReportLiveness(bool alive) const;
  void MarkLost();
  // Why the direct out has nothing to send (the device not open, or silent
  // past the dead-link time), or empty while the device delivers.
  std::string DirectOutProblem() const;
  orvex::audio_devices::BackendResult Open(orvex::audio_devices::AudioBackend& backend, std::uint32_t number);
  void OnBlock(const float* input, unsigned frames);
  std::uint32_t NowMedia() const;
  // Where this block goes; *slip is the frame a drift correction moved it by (-1, 0, +1).
  std::uint32_t KeepOnTheClock(std::uint32_t clock, unsigned frames, int* slip);

  Configuration config_;
  std::shared_ptr<AutomationManager> automation_;
  std::shared_ptr<OutboundStream> direct_out_stream_;
  InputDirectOutConfig direct_out_;
  orvex::audio_devices::AudioBackendFactory backends_;
  orvex::audio_devices::DeviceLoopClock loop_clock_;
  AudioData audio_;

  // Written by the callback only; others read it through media_clock().
  std::atomic<std::uint32_t> media_clock_{0};
  // Keeps the write index on the media clock; touched by the callback and the
  // open function only.
  DeviceClockCheck clock_check_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> watcher_done_{false};
  std::atomic<bool> dead_{false};
  std::atomic<std::int64_t> last_callback_ms_{0};
  std::mutex wake_lock_;
  std::condition_variable wake_;
  std::thread stream_thread_;
  std::thread dead_link_thread_;
  orvex::audio_devices::DeviceAvailability availability_;
};
