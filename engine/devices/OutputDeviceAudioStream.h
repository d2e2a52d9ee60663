#pragma once

// One local audio output device playing engine audio: each device channel
// mixes its routed pool channels, read a playout delay behind the PTP media
// clock, in the audio library's output callback. Routes are tagged as at every
// sink; concealment of the sources is optional. The device is opened and
// reopened by the device loop on the stream's own thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioData.h"
#include "audio/AudioInterleaver.h"
#include "audio/AudioMixer.h"
#include "common/EntityKey.h"
#include "audio/RealtimeErrorCount.h"
#include "audio/StreamActivator.h"
#include "devices/DeviceClockCheck.h"
#include "audio_devices/AudioBackend.h"
#include "audio_devices/DeviceAvailability.h"
#include "audio_devices/DeviceStreamRunner.h"
#include "audio_devices/ProviderSelection.h"
#include "config/AudioTuning.h"
#include "config/PacketLossConcealmentConfig.h"

class AudioChannel;
class SourceConcealment;

class OutputDeviceAudioStream {
 public:
  OutputDeviceAudioStream(const std::string& provider_name, std::uint32_t device_id, std::uint32_t channels,
                          std::uint32_t sample_rate, std::uint32_t audio_drift_packets, std::uint32_t playout_delay_ms,
                          std::shared_ptr<orvex::AudioTuning> tuning, const std::string& stream_name,
                          std::int64_t provisioned_at, const PacketLossConcealmentConfig& concealment,
                          const std::string& device_uid, const std::string& device_name,
                          std::shared_ptr<const orvex::audio_devices::ProviderSelection> selection,
                          orvex::audio_devices::AudioBackendFactory backends = {},
                          orvex::audio_devices::DeviceLoopClock loop_clock = {});
  ~OutputDeviceAudioStream();
  OutputDeviceAudioStream(const OutputDeviceAudioStream&) = delete;
  OutputDeviceAudioStream& operator=(const OutputDeviceAudioStream&) = delete;

  bool Start();
  bool Stop();

  // appeared and gone (when given) tell whether the source joined or left the
  // channel's mix, as Orvex::AudioData::AddTag and RemoveTag judge it.
  bool add_channel(std::uint8_t channel, AudioChannel& source, float level, const Orvex::StreamActivator& activator,
                   bool* appeared = nullptr);
  bool adjust_level_of_channel(std::uint8_t channel, AudioChannel& source, float level,
                               const Orvex::StreamActivator& activator);
  bool remove_channel(std::uint8_t channel, AudioChannel& source, const Orvex::StreamActivator& activator,
                      bool* gone = nullptr);
  bool remove_source(const AudioChannel& source);

  std::vector<Orvex::AudioData::MixList> get_audio_channels();
  std::vector<Orvex::AudioData::Tags> get_audio_activators();
  // The availability's status; while shown open, a device that has played
  // nothing for the horizon (a sound server that hangs) says so in its reason.
  orvex::audio_devices::DeviceStatusSnapshot get_device_status() const;
  float level(std::uint32_t channel) const;

  std::uint32_t device_id() const { return device_id_; }
  std::uint32_t channel_count() const { return channels_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  const std::string& stream_name() const { return stream_name_; }
  std::int64_t provisioned_at() const { return provisioned_at_; }
  const std::string& device_uid() const { return device_uid_; }
  const std::string& device_name() const { return device_name_; }
  const PacketLossConcealmentConfig& concealment_settings() const { return concealment_settings_; }
  bool has_concealment() const { return concealment_ != nullptr; }
  // The same two under the names the outbound streams use.
  const PacketLossConcealmentConfig& concealment() const { return concealment_settings_; }
  SourceConcealment* source_concealment() const { return concealment_.get(); }
  std::uint32_t read_index() const { return read_index_.load(std::memory_order_relaxed); }
  std::uint32_t frames_per_packet() const { return frames_per_packet_; }

  // How much the back end may buffer ahead of the device: small enough that
  // its bursts stay well inside a playout delay, large enough to ride through
  // a callback that comes late on a busy machine.
  static constexpr std::uint32_t kBackendBufferMs = 40;
  // A device whose last block was played longer ago than this plays nothing
  // now, whatever its status says (a sound server that hangs, a card whose
  // clock stopped): its levels read silent. The audio core's horizon.
  static constexpr std::int64_t kPlayingHorizonNs = 450'000'000;

  // The audio library's output callback; user data is the stream.
  static int inbound_audio_callback(void* output, void* input, unsigned int frames, double stream_time,
                                    unsigned int status, void* user_data);

 private:
  void Run();
  orvex::audio_devices::BackendResult Open(orvex::audio_devices::AudioBackend& backend, std::uint32_t number);
  void Play(float* out, unsigned frames);
  void KeepOnTheClock(std::uint32_t delay_frames, unsigned frames);
  // The loop clock's steady time (the steady clock's without one), in ns.
  std::int64_t SteadyNs() const;
  std::uint32_t NowMedia() const;
  void Notify();
  // Under the route lock, after a route change: concealment forgets the
  // sources no longer routed at once, not at the next mix, which a device
  // that is not playing never makes (their alarms would stay raised).
  void ForgetUnroutedSources();
  // Once the device has stopped playing (gone away, failed, reopened on
  // another provider): nothing of it is concealed, so its sources' faded-out
  // alarms go (a source back meanwhile would otherwise stay shown faded out
  // until the device plays again); their counters stay in the totals.
  void ForgetConcealedSources();

  PacketLossConcealmentConfig concealment_settings_;
  std::unique_ptr<SourceConcealment> concealment_;
  std::string provider_name_;
  std::shared_ptr<const orvex::audio_devices::ProviderSelection> selection_;
  std::shared_ptr<orvex::AudioTuning> tuning_;
  orvex::AudioTuning::Subscription playout_subscription_;
  std::vector<std::atomic<float>> levels_;
  // Steady time of the last block played (SteadyNs), kNeverPlayed before
  // one: the levels are those of a device still playing only within the horizon.
  static constexpr std::int64_t kNeverPlayed = INT64_MIN;
  std::atomic<std::int64_t> played_at_ns_{kNeverPlayed};
  // Steady time of the last open (SteadyNs): a device that has played nothing
  // since is silent from then.
  std::atomic<std::int64_t> opened_at_ns_{0};
  std::string device_uid_;
  std::string device_name_;
  orvex::audio_devices::DeviceAvailability availability_;
  std::unique_ptr<AudioMixer> mixer_;
  std::unique_ptr<AudioInterleaver> interleaver_;
  Orvex::AudioData routes_;
  std::atomic<std::uint32_t> read_index_{0};
  // Keeps the read index a playout delay behind the media clock (callback only).
  DeviceClockCheck clock_check_;
  std::uint32_t channels_;
  std::uint32_t sample_rate_;
  std::uint32_t device_id_;
  // One mixer block (the rate's millisecond); the device may grant another size.
  const std::uint32_t packet_frames_;
  std::uint32_t frames_per_packet_;
  std::uint32_t audio_drift_packets_;
  std::atomic<std::uint32_t> playout_delay_ms_;
  std::string stream_name_;
  std::int64_t provisioned_at_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::thread stream_thread_;
  orvex::audio_devices::AudioBackendFactory backends_;
  orvex::audio_devices::DeviceLoopClock loop_clock_;

  // Per device channel: the mixer's block (a stable address: it keys the gain
  // ramps) and the played span, sized from the granted buffer before each open.
  std::vector<std::vector<float>> mix_blocks_;
  std::vector<std::vector<float>> play_blocks_;
  std::vector<const float*> play_ptrs_;
  std::uint32_t play_capacity_ = 0;
  // A buffer that ends inside a block plays the rest of that block first in
  // the next callback: each block is mixed (and concealed) once. carry_ is
  // how many samples at the end of the mixer's blocks are still to play,
  // from media index carry_index_; under the route lock.
  std::uint32_t carry_ = 0;
  std::uint32_t carry_index_ = 0;
  std::atomic<std::uint32_t> logged_frames_{0};
  RealtimeErrorCount underflows_;
};
