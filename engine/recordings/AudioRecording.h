#pragma once

// One multichannel recording into 16-bit PCM WAV files. Each recording
// channel mixes an ordered list of engine audio channels with gains in dB.
// The recording's own writer thread reads one 10 ms block from every source
// ring at a common media-clock position, a jitter behind PTP time, mixes,
// converts and appends it to the current file; audio threads never wait for
// it and it never touches them beyond the lock-free ring reads.
//
// Files: named from a template, created with O_CREAT|O_EXCL|O_NOFOLLOW (an
// existing file or a symlink at the name is never written through), an
// optional broadcast-wave bext chunk with the time reference of the first
// sample and a ".time.json" sidecar listing every reference of the file. The
// two size fields are patched after every block, so a file of a killed
// process reads as long as the audio it holds; a file is split before its
// 32-bit sizes could overflow. A write that fails (full disk)
// cuts the file back to its last whole block, patches the sizes, closes it,
// raises the condition "recording/<id>/write_failed" and puts the recording
// into Error with the reason. When the disk was full, the writer then looks
// for room once a second and, once the folder has room for ten seconds of
// the recording, resumes into a new file and clears the condition; a time
// limit reached while it waits ends the recording stopped instead.
//
// Locks: the state lock serialises control calls (a stop joins the writer
// while holding it; the writer never takes it); the channel lock guards the
// source lists (the writer holds it for one block's reads and mix); the file
// lock (shared mutex) guards the open file and its path. Order: state, then
// channel; state, then the join, then file. The writer takes channel and file
// one after the other, never nested.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/AudioRecorderConfig.h"
#include "timing/MediaTimeReference.h"

class AudioChannel;
class SourceConcealment;

enum class AudioRecordingState : int { Stopped = 1, Recording = 2, Paused = 3, Error = 4 };

class AudioRecording {
 public:
  // (gain dB, source) per entry, one list per recording channel.
  using SourceList = std::vector<std::pair<float, AudioChannel*>>;

  static constexpr std::size_t kPlainHeaderBytes = 44;
  static constexpr std::size_t kBextHeaderBytes = 654;
  static constexpr std::size_t kBextBodyBytes = 602;
  // The 32-bit RIFF size must hold the file length less 8 bytes.
  static constexpr std::int64_t kMaxFileBytes = 0xFFFFFFFFll;

  AudioRecording(const AudioRecorderConfig& config, int sample_rate, unsigned inbound_jitter_ms);
  ~AudioRecording();
  AudioRecording(const AudioRecording&) = delete;
  AudioRecording& operator=(const AudioRecording&) = delete;

  bool start_recording();
  // ended_in, when given, receives the state the run was in when its writer
  // ended: Recording or Paused when this stop ended it; Stopped or Error when
  // the writer had ended it by itself (a limit, a failure) and told so.
  bool stop_recording(AudioRecordingState* ended_in = nullptr);
  bool pause_recording();
  bool resume_recording();

  // Why index names none of the channels of recording recording_id, which
  // has `channels` ("its recording_channel_index 2 is not one of the 2
  // channels of recording 41 (0 to 1)"); empty when it names one. The one
  // judgement of the recording channel a source is routed into, whichever
  // path the route comes by.
  static std::string ChannelIndexProblem(std::int64_t index, std::int64_t channels, std::int64_t recording_id);
  // Levels are limited to -72..+18 dB (a warning names a changed one).
  bool add_channel(int index, AudioChannel* source, float gain_db);
  bool remove_channel(int index, AudioChannel* source);
  bool adjust_channel_level(int index, AudioChannel* source, float gain_db);
  void remove_all_channels();
  bool remove_source(const AudioChannel& source);
  std::vector<SourceList> get_audio_channels() const;

  std::string get_current_file_path() const;
  // True while this recording has the file open: from the moment the file is
  // made (its header written before the state shows the recording, at a
  // start or a resume after a full disk) until it is closed. A copy taken of
  // such a file is not yet the recording.
  bool writes(const std::filesystem::path& file) const;
  double get_recorded_seconds() const;
  double get_elapsed_time() const;
  double get_recording_duration() const;
  bool should_split_file() const;
  bool should_stop_recording() const;

  // Files (the current one under the file lock).
  std::string next_file_path() const;
  bool create_new_file();
  bool write_wav_header();
  bool write_audio_data(const std::vector<float>& block);
  bool update_wav_header();
  bool close_current_file();
  void write_time_reference();
  void write_time_reference_sidecar(const std::string& file) const;

  // Called on the writer thread when the recording stopped by itself (a
  // limit, or a failure that ended the writer).
  void set_on_stopped(std::function<void(std::int64_t)> callback) { on_stopped_ = std::move(callback); }
  // Called on the writer thread when a recording stopped by a full disk
  // resumed by itself.
  void set_on_resumed(std::function<void(std::int64_t)> callback) { on_resumed_ = std::move(callback); }
  // Called on the writer thread when a recording stopped by a full disk (told
  // as stopped then) reached its time limit while it waited for room: it is
  // stopped, no longer failed, and nothing more is to be told of it.
  void set_on_ended_waiting(std::function<void(std::int64_t)> callback) { on_ended_waiting_ = std::move(callback); }

  // Settings and status.
  std::int64_t recording_id() const { return recording_id_; }
  const std::string& file_path() const { return file_path_; }
  const std::string& recording_name() const { return recording_name_; }
  std::int32_t number_of_channels() const { return number_of_channels_; }
  std::int32_t sample_rate() const { return sample_rate_; }
  std::int32_t format() const { return format_; }
  bool split_files() const { return split_files_; }
  std::int64_t split_duration_seconds() const { return split_duration_seconds_; }
  std::int64_t max_duration_seconds() const { return max_duration_seconds_; }
  std::int64_t max_file_size_bytes() const { return max_file_size_bytes_; }
  bool write_time_reference_enabled() const { return write_time_reference_; }
  bool start_immediately() const { return start_immediately_; }
  // Kept as given, so that it is listed, stored and compared as the client
  // sent it; the start-up restore starts a recording that has it.
  bool auto_start() const { return auto_start_; }
  const PacketLossConcealmentConfig& packet_loss_concealment() const { return concealment_settings_; }
  const SourceConcealment* concealment() const { return concealment_.get(); }
  AudioRecordingState state() const { return state_.load(); }
  bool is_paused() const { return is_paused_.load(); }
  std::int64_t bytes_in_file() const { return bytes_in_file_.load(); }
  std::int64_t frames_in_file() const { return frames_in_file_.load(); }
  std::int64_t frames_recorded() const { return frames_recorded_.load(); }
  std::string error_message() const;
  std::uint32_t media_clock() const { return media_clock_.load(); }
  // The media clock was taken from PTP time and is not to be taken again.
  bool media_clock_taken() const { return media_clock_valid_.load() && !media_clock_pending_.load(); }
  bool thread_finished() const { return thread_finished_.load(); }
  std::string write_failed_condition() const { return "recording/" + std::to_string(recording_id_) + "/write_failed"; }

  // Tests: a smaller file ceiling than the 32-bit limit.
  void set_max_file_bytes_for_testing(std::int64_t bytes) { max_file_bytes_ = bytes; }

 private:
  struct TimeReference {
    std::int64_t frame = 0;
    orvex::MediaTimeReference reference;
  };

  void recording_thread();
  void mix_and_record_audio();
  // A recording that stops mixing (stopped, paused, waiting for room on a
  // full disk, ended by its limit or a failure) conceals nothing: its sources' faded-out alarms go, their
  // counters stay in its totals. On the writer thread, the concealment's only
  // mixer.
  void forget_concealed_sources();
  std::size_t header_bytes() const { return write_time_reference_ ? kBextHeaderBytes : kPlainHeaderBytes; }
  // Waits up to ns (at most 10 ms at a time); false when a stop ended it.
  bool wait_for(std::int64_t ns);
  // The nanoseconds until the next block is due (0 when it is): on the PTP
  // media clock, which moves the steady schedule (t0, cycles) to that
  // instant; else `cycles` blocks of frames at the rate after t0.
  std::int64_t ns_until_next_block(std::int64_t& t0, std::int64_t& cycles) const;
  void fail_writes(const std::string& reason);
  // Why the last new file could not be made (the file and the system's
  // reason), and whether the disk was full; under the file lock.
  void note_create_failure(int error);
  // The free bytes a recording stopped by a full disk waits for.
  std::int64_t room_to_resume() const;
  // Waits for that room and opens a new file in it.
  enum class Room { kResumed, kStopRequested, kLimitReached };
  Room wait_for_room();
  void set_error(AudioRecordingState state, std::optional<std::string> message);
  bool close_file_locked();
  bool update_header_locked();

  // Settings.
  const std::int64_t recording_id_;
  const std::string file_path_;
  const std::string recording_name_;
  const std::int32_t number_of_channels_;
  const std::int32_t sample_rate_;
  const std::int32_t format_;
  const bool split_files_;
  const std::int64_t split_duration_seconds_;
  const std::int64_t max_duration_seconds_;
  const std::int64_t max_file_size_bytes_;
  const bool write_time_reference_;
  const bool start_immediately_;
  const bool auto_start_;
  const PacketLossConcealmentConfig concealment_settings_;
  const unsigned inbound_jitter_ms_;
  std::int64_t max_file_bytes_ = kMaxFileBytes;

  // Control and status.
  std::mutex state_mutex_;
  std::atomic<AudioRecordingState> state_{AudioRecordingState::Stopped};
  mutable std::mutex error_mutex_;
  std::string error_message_;
  std::atomic<bool> is_paused_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> thread_finished_{false};
  std::function<void(std::int64_t)> on_stopped_;
  std::function<void(std::int64_t)> on_resumed_;
  std::function<void(std::int64_t)> on_ended_waiting_;
  // The last failed write found the disk full (writer thread), and the file it failed on.
  std::atomic<bool> disk_full_{false};
  std::string failed_file_;
  // Why the last new file could not be made (writer thread, or a start).
  std::string create_failure_;
  std::thread writer_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;

  // Sources.
  mutable std::mutex channel_mutex_;
  std::vector<SourceList> channel_sources_;
  std::unique_ptr<SourceConcealment> concealment_;

  // Files.
  mutable std::shared_mutex file_mutex_;
  std::string current_file_path_;
  int fd_ = -1;
  std::atomic<std::int64_t> frames_in_file_{0};
  std::atomic<std::int64_t> bytes_in_file_{0};
  std::vector<TimeReference> time_references_;
  std::atomic<bool> time_reference_pending_{true};
  std::vector<std::int16_t> pcm_;  // writer thread: one converted block
  std::vector<float> mix_out_;     // writer thread: one interleaved block
  std::vector<float> mix_buffer_;  // writer thread: one source block
  mutable std::mutex sidecar_mutex_;
  mutable std::string sidecar_file_;  // the file whose sidecar exists

  // Media clock (writer thread, readable for status).
  std::atomic<std::uint32_t> media_clock_{0};
  std::atomic<bool> media_clock_pending_{true};
  std::atomic<bool> media_clock_valid_{false};

  // Timing (steady clock of the PTP clock source, nanoseconds).
  std::atomic<std::int64_t> start_time_ns_{0};
  std::atomic<std::int64_t> pause_start_ns_{0};
  std::atomic<std::int64_t> paused_ns_{0};
  std::atomic<std::int64_t> frames_recorded_{0};
};
