#pragma once

// One audio-file player: a PCM WAV, BWF or RF64 file read whole into memory as
// floats and written block by block into one pool channel per file channel
// (entity type audio file, the player's session id), each block at the
// media-clock index at which it is due, so that every reader of the channels
// finds it a playout delay later. Supports an automatic start, a start at a
// PTP time, repeat, a playback time limit, gain in dB, seeking by frame, time
// or percentage, pause, resume and stop.
//
// The playback thread is the only writer of the channels, the media clock and
// the block buffers; it shares with control calls only atomics. Start, stop,
// pause and resume hold the player's control lock, which the playback thread
// never takes, so two callers at once (the manager's stop and remove run
// outside its own lock) never join the thread together; seek, gain and repeat
// may come from any thread. The thread sleeps on a condition until its next block
// is due (at most one block, 10 ms while paused, 1 ms while it waits for a
// scheduled start), so a stop ends it at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/AudioFilesConfig.h"

class AudioChannel;
class AudioChannelManager;
namespace orvex {
class AudioTuning;
}

class WavFileStream {
 public:
  WavFileStream(const AudioFilesConfig& config, std::shared_ptr<AudioChannelManager> channel_manager,
                std::shared_ptr<orvex::AudioTuning> tuning);
  ~WavFileStream();
  WavFileStream(const WavFileStream&) = delete;
  WavFileStream& operator=(const WavFileStream&) = delete;

  bool Start();
  bool startAt(std::uint64_t ptp_time_ns);
  bool Stop();
  bool Pause();
  bool Resume();

  void SetGain(float gain_db);
  float GetGain() const { return gain_db_.load(); }
  void SetDuration(std::uint32_t ms);
  bool SeekToPosition(std::uint32_t frame);
  bool SeekToTime(std::uint32_t ms);
  bool SeekToPercentage(float percent);

  std::uint32_t GetCurrentPosition() const { return position_.load(); }
  std::uint32_t GetTotalSamples() const { return total_samples_; }
  std::int64_t GetCurrentTimeMs() const;
  std::int64_t GetTotalDurationMs() const;
  float GetPercentageComplete() const;

  // The state the service reads.
  std::uint32_t session_id() const { return session_id_; }
  const std::string& file_location() const { return file_location_; }
  bool configured_repeat() const { return configured_repeat_; }
  bool auto_play() const { return auto_play_; }
  std::uint32_t duration() const { return duration_.load(); }
  std::uint8_t channel_count() const { return channel_count_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t bits_per_sample() const { return bits_per_sample_; }
  std::uint32_t block_frames() const { return block_frames_; }
  std::uint32_t packet_time() const { return packet_time_; }
  bool loaded() const { return loaded_; }
  bool playing() const { return playing_.load(); }
  // The PTP time in ns of the scheduled start this player waits for; 0 once
  // it is reached or the wait is stopped (a stop cancels it), and for a
  // player never scheduled.
  // The stored form keeps it, so that a restart before that time waits again.
  std::uint64_t pending_start_ns() const;
  // The start a player made with this start time and auto_play would report
  // now: the time while it is ahead; 0 once it has come, for none, and when
  // auto_play starts the player at once whatever the time.
  static std::uint64_t StartAhead(std::uint64_t start_time, bool auto_play);
  // Paused while playing: a player that ended by itself (its time limit ran
  // out during a pause) or is being stopped is not paused, whatever its last
  // pause left behind.
  bool paused() const { return paused_.load() && playing_.load() && !stop_requested_.load(); }
  bool stop_requested() const { return stop_requested_.load(); }
  bool end_reached() const { return end_reached_.load(); }
  // The live repeat flag, read at each end of the file; the service stores into it.
  std::atomic<bool>& repeat() { return repeat_; }
  bool repeat() const { return repeat_.load(); }
  // The claimed channels; element i carries file channel i.
  const std::vector<AudioChannel*>& audio_channels() const { return audio_channels_; }
  // The media-clock index of the next block (for tests and status).
  std::uint32_t media_clock() const { return media_clock_.load(std::memory_order_acquire); }

  // Most blocks one pacing step writes.
  static constexpr unsigned kMaxBlocksPerStep = 1000;

 private:
  bool load_wav_file();
  void _start(const std::atomic<bool>& stop_requested, std::atomic<bool>& thread_finished);
  bool wait_for_scheduled_start();
  bool is_playback_time_exceeded() const;
  void process_audio_block();
  void apply_gain_to_buffer(float* buffer, std::uint32_t frames) const;
  static float db_to_linear(float db);
  bool claim_audio_channels();
  void release_audio_channels();
  void clear_channels();
  // Waits (stop-aware) until readers a playout delay behind passed the last block.
  void drain_before_clear();
  // The block-aligned media-clock index of now.
  std::uint32_t current_ptp_block() const;
  // Sleeps up to ns on the wake-up condition; false when a stop was asked.
  bool wait_for(std::int64_t ns);
  void join_thread();
  bool start_locked();

  const std::string file_location_;
  const bool configured_repeat_;
  std::atomic<bool> repeat_;
  const bool auto_play_;
  const std::uint64_t start_time_;
  const std::uint32_t session_id_;
  std::atomic<std::uint32_t> duration_;
  std::atomic<float> gain_db_;
  std::atomic<float> gain_linear_;

  std::vector<float> samples_;
  bool loaded_ = false;
  std::uint32_t sample_rate_ = 48000;
  std::uint8_t channel_count_ = 1;
  std::uint16_t bits_per_sample_ = 0;
  std::uint32_t total_samples_ = 0;
  std::atomic<std::uint32_t> position_{0};
  std::uint32_t block_frames_ = 48;
  std::uint32_t packet_time_ = 3;
  std::uint32_t custom_packet_time_us_ = 0;
  std::vector<AudioChannel*> audio_channels_;
  std::vector<std::vector<float>> block_buffers_;

  // Playback thread only (atomic so that status readers may look).
  std::atomic<std::uint32_t> media_clock_{0};
  bool media_clock_pending_ = true;
  std::uint32_t consecutive_resyncs_ = 0;
  std::int64_t playback_started_at_ns_ = 0;
  std::int64_t last_repeat_log_ns_ = 0;

  std::atomic<bool> playing_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::uint32_t> paused_position_{0};
  std::atomic<bool> paused_position_valid_{false};
  std::atomic<bool> end_reached_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> thread_finished_{false};
  std::atomic<bool> start_scheduled_{false};
  std::atomic<std::uint64_t> scheduled_start_ns_{0};
  std::thread playback_thread_;

  // Held by Start, startAt, Stop, Pause and Resume for their whole call.
  std::mutex control_lock_;
  std::mutex wake_lock_;
  std::condition_variable wake_;

  std::shared_ptr<AudioChannelManager> channel_manager_;
  std::shared_ptr<orvex::AudioTuning> tuning_;
};
