#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/AudioChannelKey.h"
#include "speech_to_text.pb.h"
#include "SpeechToText/ISpeechRecognizer.h"
#include "SpeechToText/IVoiceActivityDetector.h"
#include "timing/MediaTimeReference.h"
#include "timing/PtpTime.h"

class AudioChannel;

namespace orvex::stt {

class SpeechModelStore;
class TranscriptionPipeline;
class TranscriptWriter;

// The clocks a transcriber paces itself by; the defaults are the steady clock,
// a real sleep and the engine's PTP time. Tests step them.
struct TranscriberClock {
  std::function<std::int64_t()> steady_ns;                 // steady-clock now, in ns
  std::function<void(std::int64_t deadline_ns)> sleep_until;  // until that steady time
  std::function<PtpTime()> ptp_time;
};

// What an owner hands a transcriber: the hooks into the engine and the limits.
// Any hook may be empty; an empty one is skipped.
struct TranscriberContext {
  std::function<AudioChannel*(const AudioChannelKey&)> find_channel;
  std::function<std::uint32_t()> playout_delay_ms;
  std::shared_ptr<SpeechModelStore> model_store;
  std::function<void(const audio_worker::TranscriptEvent&)> on_event;
  std::function<void(const audio_worker::TranscriberStatus&)> on_status;
  std::function<void(const audio_worker::KeywordHit&)> on_keyword;
  std::int32_t threads = 1;
  std::int32_t max_queue_ms = 10000;
  bool use_gpu = false;
  bool gated = false;
  TranscriberClock clock;
};

// One live transcription of one engine channel. A capture thread taps the
// channel every 10 ms, converts 48 kHz to 16 kHz and queues the audio; an
// inference thread prepares the models, runs the pipeline over the queue,
// writes the transcript files and publishes segments, keyword hits and status.
class Transcriber {
 public:
  struct Chunk {
    std::int64_t t = 0;  // 16 kHz stream index of the first sample
    std::vector<float> samples;
    bool flush = false;  // ends the current burst
  };

  Transcriber(audio_worker::Transcriber config, TranscriberContext context);
  ~Transcriber();
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  bool Start(std::string* error);
  void Stop();
  audio_worker::TranscriberStatus Status() const;
  void SetGate(bool open);
  void OnChannelReleased(const AudioChannel& channel);
  void Publish(const audio_worker::TranscriptEvent& event);
  // An error stays until the transcriber stops or reports another error.
  void SetState(audio_worker::TranscriberState state, const std::string& text);

  const audio_worker::Transcriber& config() const { return config_; }
  bool running() const { return running_.load(); }

  static AudioChannelKey ChannelKey(const audio_worker::AudioChannel& channel);
  static RecognizerOptions OptionsFor(const audio_worker::Transcriber& config, std::int32_t threads, bool use_gpu);
  static VadOptions VadFor(const audio_worker::Transcriber& config);
  // Why the speech detector's settings are refused, empty when they are not:
  // one judge for a transcriber's and a party line's.
  static std::string VadRefusal(const audio_worker::VadSettings& vad);

 private:
  friend class TranscriberProbe;  // the tests' view of the queue

  bool Prepare(std::unique_ptr<TranscriptionPipeline>* pipeline, std::string* error);
  void CaptureLoop();
  void InferenceLoop();
  void Push(Chunk chunk);
  void NotifyStatus();
  audio_worker::TranscriberStatus SnapshotLocked() const;
  // The file and time reference the transcript is written to now, as the
  // writer has them (none once it has closed); the caller holds the status lock.
  void ShowFileLocked();
  // What the pipeline has heard so far: its counts and language (the status lock held).
  void ShowHeardLocked(const TranscriptionPipeline& pipeline);
  std::int64_t SteadyNs() const;

  const audio_worker::Transcriber config_;
  TranscriberContext context_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> gate_open_{false};
  std::atomic<bool> prepared_{false};  // the inference thread has its pipeline
  std::atomic<bool> discarding_{false};  // a failed load: the audio goes unqueued
  std::atomic<std::int64_t> gate_hold_until_{0};
  std::thread capture_;
  std::thread inference_;

  std::mutex channel_mutex_;
  AudioChannel* channel_ = nullptr;

  std::mutex queue_mutex_;
  std::deque<Chunk> queue_;
  std::int64_t queued_ = 0;
  std::condition_variable queue_changed_;

  std::mutex reference_mutex_;
  bool reference_ready_ = false;
  MediaTimeReference reference_;

  std::mutex state_order_mutex_;  // held by SetState until its change is told
  std::mutex notify_mutex_;
  mutable std::mutex status_mutex_;
  audio_worker::TranscriberStatus status_;
  double processing_ns_ = 0;
  double audio_ns_ = 0;

  std::unique_ptr<TranscriptWriter> writer_;
};

using TranscriberPtr = std::shared_ptr<Transcriber>;

}  // namespace orvex::stt
