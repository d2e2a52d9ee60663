/*
 * Keeps a map of recordings by id and runs control calls on them under one manager lock, mutex_. A
 * call checks its input, acts on the recording, tells automation of starts and stops, and queues a
 * status change. A notifier thread takes that queue and calls the listeners, adding an update each
 * second for recordings in progress. Writer threads of the recordings enter only through the
 * callbacks set in WireRecording, which must stay clear of mutex_. Locks nest as mutex_ then
 * queue_mutex_; listener_mutex_ is taken with neither of them held.
 */
#include "recordings/AudioRecordingManager.h"

#include "common/ConfigurationGeneration.h"
#include "automation/AutomationManager.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "recordings/AudioRecording.h"
#include "common/EntityKey.h"
#include "recordings/RecordingFolders.h"
#include "logging/Log.h"
#include "system/OrvexCoreUtilities.h"

namespace {

// How often listeners hear of a running recording when nothing else about it changes.
constexpr auto kTickInterval = std::chrono::seconds(1);
// The texts in SettingsProblem spell these limits out as 8000-192000 and 1-64, so a change here
// needs the same change there.
constexpr int kMinRate = 8000;
constexpr int kMaxRate = 192000;
constexpr int kMaxChannels = 64;

// The audio bytes of one second of the recording, at the rate it runs at.
std::int64_t OneSecondBytes(const AudioRecorderConfig& config, int engine_rate) {
  // A rate of 0 means the engine's rate. The factor 2 is the bytes of a 16-bit sample: 48000 Hz
  // with 2 channels gives 48000 * 2 * 2 = 192000 bytes.
  const int rate = config.sample_rate == 0 ? engine_rate : config.sample_rate;
  return std::int64_t{rate} * config.number_of_channels * 2;
}

// A paused recording still counts as active, because its run goes on until it is stopped. One in
// Error does not, even while it waits for room on a full disk and may yet resume.
bool IsActive(AudioRecordingState state) {
  return state == AudioRecordingState::Recording || state == AudioRecordingState::Paused;
}

bool IsActive(const AudioRecording& recording) { return IsActive(recording.state()); }

}  // namespace

AudioRecordingManager::AudioRecordingManager(std::shared_ptr<AutomationManager> automation,
                                             std::shared_ptr<AudioChannelManager> channels)
    : automation_(std::move(automation)), channels_(std::move(channels)) {
  LOG(INFO) << "AudioRecordingManager::AudioRecordingManager - Initializing";
  // Started in the body rather than the initialiser list, so that the locks, queue and maps the
  // loop uses are constructed before the thread can touch them.
  notifier_ = std::thread([this] { NotifierLoop(); });
}

AudioRecordingManager::~AudioRecordingManager() {
  LOG(INFO) << "AudioRecordingManager::~AudioRecordingManager - Cleaning up";
  // The recordings go first: stopping them joins their writers, whose callbacks still use this
  // object and its queue. Only then may the notifier be ended.
  TeardownAllAudioRecordings();
  {
    // Set under queue_mutex_, so that the notifier cannot test stop_, find it false, and miss the
    // wake-up just before it goes to sleep.
    std::lock_guard<std::mutex> hold(queue_mutex_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  // A std::thread that is destroyed while still joinable ends the process, and the loop uses
  // members that are destroyed after this body.
  if (notifier_.joinable()) notifier_.join();
}

// A second call succeeds but keeps the values of the first. To run at another rate or jitter the
// manager must be disabled first, which drops its recordings; each recording is given its rate
// when it is made.
bool AudioRecordingManager::enable(int sample_rate, int drift_packets, int jitter_ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (is_enabled_) {
    LOG(WARNING) << "AudioRecordingManager already enabled";
    return true;
  }
  LOG(INFO) << "AudioRecordingManager::enable - Sample Rate: " << sample_rate << ", Drift Packets: " << drift_packets
            << ", Jitter: " << jitter_ms << "ms";
  engine_sample_rate_ = sample_rate;
  drift_packets_ = drift_packets;
  inbound_jitter_ms_ = jitter_ms;
  is_enabled_ = true;
  LOG(INFO) << "AudioRecordingManager enabled successfully";
  return true;
}

bool AudioRecordingManager::disable() {
  std::map<std::int64_t, std::shared_ptr<AudioRecording>> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!is_enabled_) {
      LOG(WARNING) << "AudioRecordingManager already disabled";
      return true;
    }
    LOG(INFO) << "AudioRecordingManager::disable - Stopping all recordings";
    for (auto& [id, recording] : recordings_) recording->stop_recording();
    // Swapped out so that the map's references are released after mutex_ is, and a recording's
    // destructor does not run under the manager lock.
    dropped.swap(recordings_);
    is_enabled_ = false;
  }
  dropped.clear();
  LOG(INFO) << "AudioRecordingManager disabled successfully";
  return true;
}

int AudioRecordingManager::engine_sample_rate() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return engine_sample_rate_;
}

int AudioRecordingManager::inbound_jitter_ms() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return inbound_jitter_ms_;
}

void AudioRecordingManager::set_allowed_folders(std::vector<std::filesystem::path> folders) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Used from the next check of a record on. Recordings already in the map are not judged again.
  allowed_folders_ = std::move(folders);
}

// Judges the settings that need neither the manager's state nor its lock, and returns the first
// problem found or an empty string. The folder and the split size depend on the engine and are
// judged in RecordProblemLocked.
std::string AudioRecordingManager::SettingsProblem(const AudioRecorderConfig& config) {
  const std::string item = "recording " + std::to_string(config.recording_id) + ": ";
  // Clamped at 0 because this runs before the channel count is checked: -1 cast to unsigned would
  // reach the concealment check as 4294967295 channels.
  const std::uint32_t channels = static_cast<std::uint32_t>(std::max(config.number_of_channels, 0));
  if (const char* p = config.packet_loss_concealment.problem(channels); *p != '\0') return item + p;
  if (config.number_of_channels < 1 || config.number_of_channels > kMaxChannels)
    return std::to_string(config.number_of_channels) + " channels is outside 1-64 (recording " +
           std::to_string(config.recording_id) + ")";
  // 0 passes, as it stands for the engine's rate.
  if (config.sample_rate != 0 && (config.sample_rate < kMinRate || config.sample_rate > kMaxRate))
    return "sample rate " + std::to_string(config.sample_rate) + " Hz is outside 8000-192000 (recording " +
           std::to_string(config.recording_id) + ")";
  if (config.format != 1) return item + "WAV is the only recording format";
  return {};
}

// Takes the lock for callers outside. AddAudioRecording already holds mutex_, which cannot be
// locked twice by one thread, and so calls the Locked form. Neither form looks for a duplicate id
// or a disabled manager; AddAudioRecording does that itself.
std::string AudioRecordingManager::RecordProblem(const AudioRecorderConfig& config) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return RecordProblemLocked(config);
}

std::string AudioRecordingManager::RecordProblemLocked(const AudioRecorderConfig& config) const {
  const std::string item = "recording " + std::to_string(config.recording_id) + ": ";
  if (config.recording_id == 0) return "recording_id must be non-zero";
  if (std::string problem = SettingsProblem(config); !problem.empty()) return problem;
  // Comes after SettingsProblem, so the channel count and rate multiplied here are within their
  // limits. One channel at 48000 Hz needs 96000 bytes: a limit of 95999 is refused and 96000
  // accepted. A size of 0 or less, or one given with splitting off, is not judged.
  if (const std::int64_t second = OneSecondBytes(config, engine_sample_rate_);
      config.split_files && config.max_file_size_bytes > 0 && config.max_file_size_bytes < second) {
    // A smaller size would start a new file at every 10 ms block.
    return item + "a file split by size holds at least one second of audio (" + std::to_string(second) +
           " bytes), not " + std::to_string(config.max_file_size_bytes);
  }
  if (const std::string folder =
          RecordingFolders(OrvexCoreUtilities::getOrvexFilePath("recordings"), allowed_folders_)
              .Refusal(config.file_path);
      !folder.empty())
    return item + folder;
  return {};
}

bool AudioRecordingManager::AddAudioRecording(const AudioRecorderConfig& config) {
  // Declared before the lock guard and so destroyed after it: the bump comes once mutex_ is
  // released, on a refusal too. The other control calls keep the same order.
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard<std::mutex> hold(mutex_);
  const std::int64_t id = config.recording_id;
  const std::string prefix = "AudioRecordingManager::AddAudioRecording - ";
  std::string refusal;
  // The first refusal wins. The enabled check leads because the record is judged against the
  // engine rate that enable() sets.
  if (!is_enabled_) {
    refusal = "Manager not enabled";
  } else if (std::string problem = RecordProblemLocked(config); !problem.empty()) {
    refusal = std::move(problem);
  } else if (recordings_.contains(id)) {
    refusal = "duplicate recording_id: " + std::to_string(id);
  }
  if (!refusal.empty()) {
    LOG(ERROR) << prefix << refusal;
    return false;
  }
  const int rate = config.sample_rate == 0 ? engine_sample_rate_ : config.sample_rate;
  LOG(INFO) << prefix << "ID: " << id << ", File: " << config.file_path << ", Name: " << config.recording_name
            << ", Channels: " << config.number_of_channels << ", Sample Rate: " << rate
            << ", Start immediately: " << (config.start_immediately ? 1 : 0);
  try {
    // The rate is settled here, so the recording never sees 0. The jitter is raised to at least 0
    // before the cast, since a negative value would become a huge unsigned one.
    auto recording =
        std::make_shared<AudioRecording>(config, rate, static_cast<unsigned>(std::max(0, inbound_jitter_ms_)));
    // The callbacks are plain function objects that the writer thread calls without a lock, so
    // they have to be in place before start_recording can create that thread.
    WireRecording(recording);
    recordings_[id] = recording;
    if (config.start_immediately && !recording->start_recording()) {
      LOG(ERROR) << "Failed to start recording - ID: " << id;
      // mutex_ has been held since before the insertion, so no lookup has seen the entry that is
      // taken out again, and no Added was queued for it.
      recordings_.erase(id);
      return false;
    }
    // Automation hears of a recording that starts, not of one that was only
    // added: a rule on "recording started" would otherwise run for a
    // recording that records nothing.
    if (config.start_immediately && automation_) automation_->RecordingStarted(id);
    LOG(INFO) << "AudioRecordingManager::AddAudioRecording successful - ID: " << id;
    NotifyStatus(id, RecordingChange::Added);
    return true;
  } catch (const std::exception& e) {
    LOG(ERROR) << "AudioRecordingManager::AddAudioRecording exception: " << e.what();
    // Does nothing when the constructor threw before the insertion. It cannot remove an older
    // recording, because a duplicate id was refused above.
    recordings_.erase(id);
    return false;
  }
}

// Connects the recording's own changes to automation and the listeners. A stop holds mutex_ while
// it joins the writer, so a callback that took mutex_ would wait for the stop while the stop waits
// for it. The callbacks capture this, so a writer must end before the manager does.
void AudioRecordingManager::WireRecording(const std::shared_ptr<AudioRecording>& recording) {
  // Runs on the recording's writer thread: no manager lock, no listener mutex.
  recording->set_on_stopped([this](std::int64_t id) {
    if (automation_) automation_->RecordingStopped(id);
    NotifyStatus(id, RecordingChange::Updated);
  });
  // A recording that a full disk stopped (told as stopped) records again:
  // told as started, so that a rule's view of it follows what it does.
  recording->set_on_resumed([this](std::int64_t id) {
    if (automation_) automation_->RecordingStarted(id);
    NotifyStatus(id, RecordingChange::Updated);
  });
  // One that a full disk stopped reached its limit while it waited: stopped,
  // no longer failed; automation heard of its stop when the disk filled.
  recording->set_on_ended_waiting([this](std::int64_t id) { NotifyStatus(id, RecordingChange::Updated); });
}

// The caller holds mutex_. Gives nullptr, with a warning, for an unknown id; the operation name
// serves the log alone.
std::shared_ptr<AudioRecording> AudioRecordingManager::FindLocked(const char* operation,
                                                                  std::int64_t recording_id) const {
  LOG(INFO) << "AudioRecordingManager::" << operation << " - ID: " << recording_id;
  const auto it = recordings_.find(recording_id);
  if (it == recordings_.end() || it->second == nullptr) {
    LOG(WARNING) << "Recording not found - ID: " << recording_id;
    return nullptr;
  }
  return it->second;
}

// The caller holds mutex_ and keeps it while the writer is joined. Returns whether there was
// anything to stop, which is wider than what automation hears. Stopping a failed recording that
// ends in Error returns true but tells automation nothing; Error before and Recording at the end
// means it resumed meanwhile, so automation is told; Stopped both times returns false.
bool AudioRecordingManager::StopLocked(std::int64_t recording_id, AudioRecording& recording) {
  // A rule on "recording stopped" runs once per run of the recording: not for
  // a stop or removal of one that does not record (a recording that failed
  // was told as stopped when it did), and also when every recording is
  // stopped at once. Judged by the state the run ended in, once its writer
  // has ended: a recording that a full disk stopped may resume as the stop
  // comes (told as started by its writer, so told as stopped here), and one
  // may reach its limit as the stop comes (told as stopped by its writer, not
  // again here).
  const AudioRecordingState before = recording.state();
  // Starts as Stopped, so a stop that reports no end state is not taken for the end of an active
  // run.
  AudioRecordingState ended_in = AudioRecordingState::Stopped;
  recording.stop_recording(&ended_in);
  if (IsActive(ended_in) && automation_) automation_->RecordingStopped(recording_id);
  return before != AudioRecordingState::Stopped || ended_in != AudioRecordingState::Stopped;
}

bool AudioRecordingManager::RemoveAudioRecording(std::int64_t recording_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  // Declared outside the locked block, so that this reference outlives the lock and erasing the
  // entry does not destroy the recording under mutex_.
  std::shared_ptr<AudioRecording> recording;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    recording = FindLocked("RemoveAudioRecording", recording_id);
    if (recording == nullptr) return false;
    // Stopped here whatever its state: one waiting for room on a full disk
    // may resume as it goes, and is then told as stopped.
    StopLocked(recording_id, *recording);
    recordings_.erase(recording_id);
    LOG(INFO) << "AudioRecordingManager::RemoveAudioRecording successful - ID: " << recording_id;
    // Queued after the stop has joined the writer, so an Updated from its callbacks stands ahead
    // of the Removed. A listener that looks the id up waits for mutex_ and then finds the entry
    // gone.
    NotifyStatus(recording_id, RecordingChange::Removed);
  }
  return true;
}

bool AudioRecordingManager::StartAudioRecording(std::int64_t recording_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard<std::mutex> hold(mutex_);
  const auto recording = FindLocked("StartAudioRecording", recording_id);
  if (recording == nullptr) return false;
  // Read before the attempt, so that a failed start is told to listeners only when it changed the
  // state.
  const AudioRecordingState before = recording->state();
  if (!recording->start_recording()) {
    // A start that could not create its file leaves the recording failed,
    // with its reason: told as any other change of its status, so that a
    // client following the stream doesn't keep showing it stopped.
    if (recording->state() != before) NotifyStatus(recording_id, RecordingChange::Updated);
    return false;
  }
  if (automation_) automation_->RecordingStarted(recording_id);
  NotifyStatus(recording_id, RecordingChange::Updated);
  LOG(INFO) << "AudioRecordingManager::StartAudioRecording successful - ID: " << recording_id;
  return true;
}

bool AudioRecordingManager::StopAudioRecording(std::int64_t recording_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard<std::mutex> hold(mutex_);
  const auto recording = FindLocked("StopAudioRecording", recording_id);
  if (recording == nullptr) return false;
  // Stopping a recording that is already stopped still succeeds, but queues no change.
  if (StopLocked(recording_id, *recording)) {
    NotifyStatus(recording_id, RecordingChange::Updated);
    LOG(INFO) << "AudioRecordingManager::StopAudioRecording successful - ID: " << recording_id;
  }
  return true;
}

bool AudioRecordingManager::PauseAudioRecording(std::int64_t recording_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard<std::mutex> hold(mutex_);
  const auto recording = FindLocked("PauseAudioRecording", recording_id);
  // Automation is not told of a pause or a resume, as the run it heard start goes on through both.
  if (recording == nullptr || !recording->pause_recording()) return false;
  NotifyStatus(recording_id, RecordingChange::Updated);
  return true;
}

bool AudioRecordingManager::ResumeAudioRecording(std::int64_t recording_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard<std::mutex> hold(mutex_);
  const auto recording = FindLocked("ResumeAudioRecording", recording_id);
  if (recording == nullptr || !recording->resume_recording()) return false;
  NotifyStatus(recording_id, RecordingChange::Updated);
  return true;
}

bool AudioRecordingManager::StopAllAudioRecordings() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard<std::mutex> hold(mutex_);
  LOG(INFO) << "AudioRecordingManager::StopAllAudioRecordings - Count: " << recordings_.size();
  // Writers are joined one after another with mutex_ held, so other control calls wait for the
  // whole round. The recordings stay in the map and can be started again.
  for (auto& [id, recording] : recordings_)
    if (StopLocked(id, *recording)) NotifyStatus(id, RecordingChange::Updated);
  LOG(INFO) << "AudioRecordingManager::StopAllAudioRecordings completed";
  return true;
}

// Resolves the source key to a channel pointer and hands it to the recording, which keeps the bare
// pointer in its source list. It owns nothing, so RemoveSourceChannel has to take the channel out
// before it is destroyed.
bool AudioRecordingManager::AddChannelToRecording(std::int64_t recording_id, int recording_channel_index,
                                                  const AudioChannelKey& source, float gain_db) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard<std::mutex> hold(mutex_);
  LOG(INFO) << "AudioRecordingManager::AddChannelToRecording - Recording: " << recording_id
            << ", Channel: " << recording_channel_index << ", Source: " << EntityKeySession(source.key) << ":"
            << source.channel_index << ", Gain: " << gain_db;
  const auto it = recordings_.find(recording_id);
  if (it == recordings_.end()) {
    LOG(ERROR) << "Recording not found - ID: " << recording_id;
    return false;
  }
  AudioChannel* channel = nullptr;
  // The null test comes first, so a manager made without a channel manager refuses routes instead
  // of dereferencing it.
  if (channels_ == nullptr || !channels_->FindRemoteChannel(source.key, source.channel_index, &channel)) {
    LOG(ERROR) << "Source audio channel not found: " << EntityKeySession(source.key) << ":" << source.channel_index;
    return false;
  }
  if (!it->second->add_channel(recording_channel_index, channel, gain_db)) {
    LOG(ERROR) << "AudioRecordingManager::AddChannelToRecording failed";
    return false;
  }
  LOG(INFO) << "AudioRecordingManager::AddChannelToRecording successful";
  return true;
}

// Finds the entry by the channel's pointer, so the key must still resolve. A channel that is going
// away is taken out with RemoveSourceChannel, which needs no key.
bool AudioRecordingManager::RemoveChannelFromRecording(std::int64_t recording_id, int recording_channel_index,
                                                       const AudioChannelKey& source) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard<std::mutex> hold(mutex_);
  LOG(INFO) << "AudioRecordingManager::RemoveChannelFromRecording - Recording: " << recording_id
            << ", Channel: " << recording_channel_index << ", Source: " << EntityKeySession(source.key) << ":"
            << source.channel_index;
  const auto it = recordings_.find(recording_id);
  if (it == recordings_.end()) {
    LOG(ERROR) << "Recording not found - ID: " << recording_id;
    return false;
  }
  AudioChannel* channel = nullptr;
  if (channels_ == nullptr || !channels_->FindRemoteChannel(source.key, source.channel_index, &channel)) {
    LOG(ERROR) << "Source audio channel not found: " << EntityKeySession(source.key) << ":" << source.channel_index;
    return false;
  }
  if (!it->second->remove_channel(recording_channel_index, channel)) {
    LOG(ERROR) << "AudioRecordingManager::RemoveChannelFromRecording failed";
    return false;
  }
  LOG(INFO) << "AudioRecordingManager::RemoveChannelFromRecording successful";
  return true;
}

// Changes the gain of a route that exists, looked up by key as for adding and removing, without
// taking the source out of the mix.
bool AudioRecordingManager::AdjustChannelLevelInRecording(std::int64_t recording_id, int recording_channel_index,
                                                          const AudioChannelKey& source, float gain_db) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard<std::mutex> hold(mutex_);
  LOG(INFO) << "AudioRecordingManager::AdjustChannelLevelInRecording - Recording: " << recording_id
            << ", Channel: " << recording_channel_index << ", Source: " << EntityKeySession(source.key) << ":"
            << source.channel_index << ", New Gain: " << gain_db;
  const auto it = recordings_.find(recording_id);
  if (it == recordings_.end()) {
    LOG(ERROR) << "Recording not found - ID: " << recording_id;
    return false;
  }
  AudioChannel* channel = nullptr;
  if (channels_ == nullptr || !channels_->FindRemoteChannel(source.key, source.channel_index, &channel)) {
    LOG(ERROR) << "Source audio channel not found: " << EntityKeySession(source.key) << ":" << source.channel_index;
    return false;
  }
  if (!it->second->adjust_channel_level(recording_channel_index, channel, gain_db)) {
    LOG(ERROR) << "AudioRecordingManager::AdjustChannelLevelInRecording failed";
    return false;
  }
  LOG(INFO) << "AudioRecordingManager::AdjustChannelLevelInRecording successful";
  return true;
}

// The shared pointer keeps the object alive after a removal, so a caller may hold a recording that
// is stopped and no longer in the map. An unknown id gives nullptr without a log line.
std::shared_ptr<AudioRecording> AudioRecordingManager::GetAudioRecording(std::int64_t recording_id) const {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = recordings_.find(recording_id);
  return it == recordings_.end() ? nullptr : it->second;
}

bool AudioRecordingManager::IsRecordingActive(std::int64_t recording_id) const {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = recordings_.find(recording_id);
  return it != recordings_.end() && it->second != nullptr && IsActive(*it->second);
}

// A snapshot in ascending id order; a recording may stop by itself before the caller reads the
// list.
std::vector<std::int64_t> AudioRecordingManager::GetActiveRecordingIds() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::int64_t> ids;
  for (const auto& [id, recording] : recordings_) {
    if (recording != nullptr && IsActive(*recording)) ids.push_back(id);
  }
  return ids;
}

std::size_t AudioRecordingManager::GetActiveRecordingCount() const { return GetActiveRecordingIds().size(); }

std::map<std::int64_t, std::shared_ptr<AudioRecording>> AudioRecordingManager::GetAudioRecordings() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Copies the map but shares the recordings, so callers can go through them without holding
  // mutex_.
  return recordings_;
}

// Takes the channel out of the source lists, whatever recording channels it feeds. It works on a
// copy of the map, so mutex_ is not held while a recording's channel lock is awaited, which its
// writer holds for one block's reads and mix.
void AudioRecordingManager::RemoveSourceChannel(const AudioChannel& channel) const {
  for (const auto& [id, recording] : GetAudioRecordings()) {
    if (recording != nullptr) recording->remove_source(channel);
  }
}

bool AudioRecordingManager::TeardownAllAudioRecordings() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::map<std::int64_t, std::shared_ptr<AudioRecording>> dropped;
  bool ok = true;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    LOG(INFO) << "AudioRecordingManager::TeardownAllAudioRecordings - Count: " << recordings_.size();
    for (auto& [id, recording] : recordings_) {
      // Caught per recording, so that one failure does not leave the rest running; it shows in the
      // result, and the entry is dropped all the same.
      try {
        // Told as stopped only when it recorded, as a stop of one is: the
        // idle recordings of a reinitialised engine started no rule's run.
        StopLocked(id, *recording);
      } catch (const std::exception& e) {
        LOG(ERROR) << "Exception during recording teardown - ID: " << id << ", Error: " << e.what();
        ok = false;
      }
    }
    {
      // One hold of the queue for the whole set, after the stops, so that updates from the ended
      // writers come before the Removed entries.
      std::lock_guard<std::mutex> queue(queue_mutex_);
      for (const auto& [id, recording] : recordings_) queue_.emplace_back(id, RecordingChange::Removed);
    }
    queue_cv_.notify_all();
    dropped.swap(recordings_);
  }
  dropped.clear();
  LOG(INFO) << "AudioRecordingManager::TeardownAllAudioRecordings completed";
  return ok;
}

std::uint64_t AudioRecordingManager::AddStatusListener(StatusListener listener) {
  std::lock_guard<std::mutex> hold(listener_mutex_);
  // Ids count up and are not reused, so a late removal with an old id cannot hit a newer listener.
  const std::uint64_t id = next_listener_id_++;
  listeners_[id] = std::move(listener);
  return id;
}

// Waits while a batch is being delivered, so once it returns the listener is not running and what
// it refers to may go. For the same reason a listener must not call it from inside its own call.
void AudioRecordingManager::RemoveStatusListener(std::uint64_t listener_id) {
  std::lock_guard<std::mutex> hold(listener_mutex_);
  listeners_.erase(listener_id);
}

// Only queues, so it may be called with mutex_ held and from a writer thread; listeners run later
// on the notifier thread. It bumps the generation itself because a change that comes from a writer
// has no control call around it.
void AudioRecordingManager::NotifyStatus(std::int64_t recording_id, RecordingChange change) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    queue_.emplace_back(recording_id, change);
  }
  queue_cv_.notify_all();
}

// Delivers queued changes as they come and a tick once a second. With the deadline at 1.0 s, a
// change at 0.4 s goes out at once and leaves the deadline alone, so a busy queue cannot hold the
// tick back.
void AudioRecordingManager::NotifierLoop() {
  auto deadline = std::chrono::steady_clock::now() + kTickInterval;
  while (true) {
    std::deque<std::pair<std::int64_t, RecordingChange>> batch;
    {
      std::unique_lock<std::mutex> hold(queue_mutex_);
      queue_cv_.wait_until(hold, deadline, [this] { return stop_ || !queue_.empty(); });
      // Tested before the queue is taken, so the loop ends without delivering entries that are
      // still waiting.
      if (stop_) return;
      // The swap keeps queue_mutex_ for a moment only, so writers and control calls that queue a
      // change do not wait for listeners.
      batch.swap(queue_);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard<std::mutex> hold(mutex_);
      for (const auto& [id, recording] : recordings_) {
        // Paused recordings get no tick, as their recorded length stands still. The entries go
        // behind the queued changes, so a change is told before the progress that follows it.
        if (recording != nullptr && recording->state() == AudioRecordingState::Recording)
          batch.emplace_back(id, RecordingChange::Updated);
      }
      // Counted from now rather than from the old deadline: if listeners take until 3.2 s, one
      // tick follows and the next is due at 4.2 s, with no burst to catch up.
      deadline = std::chrono::steady_clock::now() + kTickInterval;
    }
    if (batch.empty()) continue;
    // mutex_ is free by now, so a listener may call back into the manager to read the recording.
    // It may find none, since the recording can be removed between queueing and delivery.
    std::lock_guard<std::mutex> hold(listener_mutex_);
    for (const auto& [id, change] : batch) {
      for (const auto& [listener_id, listener] : listeners_) {
        // Calling an empty std::function throws, and an exception that leaves this thread would
        // end the process.
        if (listener) listener(id, change);
      }
    }
  }
}
