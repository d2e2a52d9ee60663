#pragma once

// Every audio recording of the engine by recording id: checks a recorder
// record before the recording is made, controls recordings, routes engine
// channels into them, drops released channels from all of them, and reports
// every change to status listeners from a notifier thread of its own (plus
// an update a second for each recording that records).
//
// Locks: the manager lock guards the recordings and the settings and is held
// across calls into recordings (start, stop with its join, pause, resume,
// sources); the queue mutex guards the change queue; the listener mutex the
// listeners and each batch's delivery. Order: manager, then queue; listener,
// then manager (a listener may look a recording up); manager, then a
// recording's own locks. Listeners run on the notifier thread and must not
// add or remove listeners.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/AudioChannelKey.h"
#include "config/AudioRecorderConfig.h"

class AudioChannel;
class AudioChannelManager;
class AudioRecording;
class AutomationManager;

class AudioRecordingManager {
 public:
  enum class RecordingChange { Added = 0, Updated = 1, Removed = 2 };
  using StatusListener = std::function<void(std::int64_t, RecordingChange)>;

  AudioRecordingManager(std::shared_ptr<AutomationManager> automation, std::shared_ptr<AudioChannelManager> channels);
  ~AudioRecordingManager();
  AudioRecordingManager(const AudioRecordingManager&) = delete;
  AudioRecordingManager& operator=(const AudioRecordingManager&) = delete;

  bool enable(int sample_rate, int drift_packets, int jitter_ms);
  bool disable();

  bool AddAudioRecording(const AudioRecorderConfig& config);
  // What AddAudioRecording refuses of the record's concealment, channels,
  // rate and format, whatever this manager holds; empty when it passes.
  static std::string SettingsProblem(const AudioRecorderConfig& config);
  // Everything AddAudioRecording refuses of the record itself: its id, the
  // settings above, a split size under a second of audio and a file path
  // outside the folders recordings may be written into; empty when it passes.
  // The one judge of a record, whichever path it comes by: a whole
  // configuration is judged by it before anything is torn down.
  std::string RecordProblem(const AudioRecorderConfig& config) const;
  // Absolute folders beside the recordings folder that recordings may be
  // written into (RecordingFolders); none until set.
  void set_allowed_folders(std::vector<std::filesystem::path> folders);
  bool RemoveAudioRecording(std::int64_t recording_id);
  bool StartAudioRecording(std::int64_t recording_id);
  bool StopAudioRecording(std::int64_t recording_id);
  bool PauseAudioRecording(std::int64_t recording_id);
  bool ResumeAudioRecording(std::int64_t recording_id);
  bool StopAllAudioRecordings();

  bool AddChannelToRecording(std::int64_t recording_id, int recording_channel_index, const AudioChannelKey& source,
                             float gain_db);
  bool RemoveChannelFromRecording(std::int64_t recording_id, int recording_channel_index,
                                  const AudioChannelKey& source);
  bool AdjustChannelLevelInRecording(std::int64_t recording_id, int recording_channel_index,
                                     const AudioChannelKey& source, float gain_db);

  std::shared_ptr<AudioRecording> GetAudioRecording(std::int64_t recording_id) const;
  bool IsRecordingActive(std::int64_t recording_id) const;
  std::vector<std::int64_t> GetActiveRecordingIds() const;
  std::size_t GetActiveRecordingCount() const;
  // A copy of the map, taken under the manager lock.
  std::map<std::int64_t, std::shared_ptr<AudioRecording>> GetAudioRecordings() const;

  void RemoveSourceChannel(const AudioChannel& channel) const;

  std::uint64_t AddStatusListener(StatusListener listener);
  void RemoveStatusListener(std::uint64_t listener_id);

  bool TeardownAllAudioRecordings();

  int engine_sample_rate() const;
  int inbound_jitter_ms() const;

 private:
  void NotifyStatus(std::int64_t recording_id, RecordingChange change);
  void WireRecording(const std::shared_ptr<AudioRecording>& recording);
  void NotifierLoop();
  std::string RecordProblemLocked(const AudioRecorderConfig& config) const;
  std::shared_ptr<AudioRecording> FindLocked(const char* operation, std::int64_t recording_id) const;
  // Stops the recording; automation hears "stopped" only when it was
  // recording or paused. Returns whether it was not stopped already.
  bool StopLocked(std::int64_t recording_id, AudioRecording& recording);

  std::shared_ptr<AutomationManager> automation_;
  std::shared_ptr<AudioChannelManager> channels_;

  mutable std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<AudioRecording>> recordings_;
  bool is_enabled_ = false;
  int engine_sample_rate_ = 48000;
  int drift_packets_ = 0;
  int inbound_jitter_ms_ = 10;
  std::vector<std::filesystem::path> allowed_folders_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::pair<std::int64_t, RecordingChange>> queue_;
  bool stop_ = false;

  std::mutex listener_mutex_;
  std::map<std::uint64_t, StatusListener> listeners_;
  std::uint64_t next_listener_id_ = 1;

  std::thread notifier_;
};
