#pragma once

// A test-tone generator: a sine, square, triangle or sawtooth of a whole
// frequency and fixed level, written in 1 ms blocks into an audio channel of
// its own (entity type tone, channel 0), each block at the media-clock index
// at which it is due, so that readers a playout delay behind always find it.
//
// The generator thread sleeps until its next block is due on the media clock
// (at most 1 ms), writes every block that became due, and follows clock steps
// and the 32-bit wrap with wrap-safe arithmetic. A thread that woke late while
// the clock kept its pace writes the blocks it owes back to back (up to
// 200 ms), so the tone keeps its phase; only a step of the clock, or a longer
// stall, moves it to the clock. It is the only writer of the
// media clock, the phase, the block buffer and the channel; start, stop and
// destruction are serialised by the tone's mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ToneChannelConfig.h"

class AudioChannel;
class AudioChannelManager;
namespace orvex {
class AudioTuning;
}

class ToneChannel {
 public:
  ToneChannel(const ToneChannelConfig& config, unsigned session_id, unsigned audio_drift_packets,
              unsigned resync_threshold_ms, std::shared_ptr<AudioChannelManager> channels,
              std::shared_ptr<orvex::AudioTuning> tuning);
  virtual ~ToneChannel();
  ToneChannel(const ToneChannel&) = delete;
  ToneChannel& operator=(const ToneChannel&) = delete;

  bool Start();
  bool Stop();
  // Stops the tone for good and gives its channel back to the pool now, not
  // when the last holder lets go: a tone taken out of the manager while a
  // listing still holds it would otherwise keep a channel of its key beside
  // its successor's, and the late release would drop the successor's routes.
  void Retire();
  // Kept for old callers; generation starts in the constructor.
  bool Start(AudioChannel* channel, int frequency, int gain, int sample_rate, unsigned char shape) const;

  // One sample of the wave on the 16-bit scale, before normalisation.
  float generate_sample(unsigned phase) const;
  // Generates one block from the current phase, writes it at the media clock
  // and advances the media clock by one block. Generator thread only.
  void process_audio_block();
  float db_to_linear(float db) const;
  bool acquire_audio_channel();
  void release_audio_channel();

  bool started() const { return started_.load(); }
  // Why the constructor did not start the tone, for the caller to answer with;
  // empty when it started.
  const std::string& problem() const { return problem_; }
  bool finished() const { return finished_.load(); }
  std::uint32_t session_id() const { return session_id_; }
  std::int32_t frequency() const { return frequency_; }
  std::int32_t gain() const { return gain_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint8_t shape() const { return shape_; }
  const std::string& stream_name() const { return stream_name_; }
  std::uint32_t block_size() const { return block_size_; }
  std::uint32_t amplitude() const { return amplitude_; }
  // The media-clock index of the next block; every block before it is written.
  std::uint32_t media_clock() const { return media_clock_.load(std::memory_order_acquire); }
  // The channel written, null without one.
  AudioChannel* audio_channel() const { return audio_channel_; }
  // Generator passes that woke up so far (for tests of the wake-up rate).
  std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
  // Blocks generated so far: each carries the phase on from the one before.
  std::uint64_t blocks_written() const { return blocks_written_.load(std::memory_order_relaxed); }
  // Passes that found the generator late while the clock kept its pace (it
  // caught up), and passes that moved it to the clock (a step of the clock,
  // or a stall too long to catch up).
  std::uint64_t late_passes() const { return late_passes_.load(std::memory_order_relaxed); }
  std::uint64_t resyncs() const { return resyncs_.load(std::memory_order_relaxed); }

  static constexpr unsigned kMaxBlocksPerPass = 1000;

 private:
  bool StartLocked();
  bool StopLocked();
  void GeneratorLoop();
  // Waits up to the given nanoseconds; false when the stop flag ended the wait.
  bool WaitFor(std::int64_t ns);

  const std::uint32_t session_id_;
  const std::int32_t frequency_;
  const std::int32_t gain_;
  const std::uint32_t sample_rate_;
  const std::uint8_t shape_;
  const std::string stream_name_;
  std::string problem_;
  AudioChannel* audio_channel_ = nullptr;
  std::vector<float> block_;
  std::mutex mutex_;
  // Written by the generator only; atomic so that status readers may look.
  std::atomic<std::uint32_t> media_clock_{0};
  const std::uint32_t block_size_;
  bool clock_needs_init_ = true;
  std::shared_ptr<AudioChannelManager> channels_;
  std::shared_ptr<orvex::AudioTuning> tuning_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> started_{false};
  std::thread generator_;
  const std::uint32_t amplitude_;
  std::uint32_t phase_ = 0;

  std::mutex wake_lock_;
  std::condition_variable wake_;
  std::atomic<std::uint64_t> wakeups_{0};
  std::atomic<std::uint64_t> blocks_written_{0};
  std::atomic<std::uint64_t> late_passes_{0};
  std::atomic<std::uint64_t> resyncs_{0};
};
