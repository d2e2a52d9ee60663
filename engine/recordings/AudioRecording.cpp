#include "recordings/AudioRecording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

#include "audio/AudioChannel.h"
#include "common/EntityKey.h"
#include "config/Gain.h"
#include "audio/ConcealmentSettings.h"
#include "events/SystemEventManager.h"
#include "audio/SampleBlocks.h"
#include "audio/SourceConcealment.h"
#include "logging/Log.h"
#include "recordings/RecordingFolders.h"
#include "system/OrvexCoreUtilities.h"
#include "timing/PtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// The writer's block and its longest single wait (pause polls, pacing).
constexpr std::int64_t kCycleNs = 10'000'000;
// The longest name part taken from the recording name.
constexpr std::size_t kNamePartLimit = 80;
// Suffixes tried when a file name of this second is taken.
constexpr int kLastSuffix = 999;
// A media clock this far from PTP time (a clock step) is taken again.
constexpr std::int64_t kResyncNs = 2 * kNsPerSecond;
// A recording stopped by a full disk looks for room this often, and resumes
// into a new file once the folder has room for this many seconds of it (and
// never less than kMinRoomBytes), so that it does not fail again at once.
constexpr std::int64_t kRoomCheckNs = kNsPerSecond;
constexpr std::int64_t kRoomSeconds = 10;
constexpr std::int64_t kMinRoomBytes = 1 << 20;
// Recordings are shared with the owner's group.
constexpr mode_t kFileMode = RecordingFolders::kFileMode;

std::int64_t SteadyNowNs() { return orvex::PtpClockSource::Current().SteadyNowNs(); }

void ReplaceAll(std::string& text, const std::string& token, const std::string& value) {
  std::size_t at = 0;
  while ((at = text.find(token, at)) != std::string::npos) {
    text.replace(at, token.size(), value);
    at += value.size();
  }
}

std::string LocalTimeText(const char* format) {
  const std::time_t now = static_cast<std::time_t>(orvex::PtpClockSource::Current().SystemNowUs() / 1'000'000);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

std::string NamePart(const std::string& name, std::int64_t id) {
  std::string out;
  for (const char c : name) {
    if (out.size() >= kNamePartLimit) break;
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 && u < 0x80) {
      out += c;
    } else if (c == '-' || c == '_') {
      out += c;
    } else if (c == ' ' || c == '.') {
      if (!out.empty() && out.back() != '_') out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "recording-" + std::to_string(id) : out;
}

void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes all bytes at the current position; the bytes written before a failure in `done`.
bool WriteAll(int fd, const void* data, std::size_t size, std::size_t* done) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, p + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      if (done != nullptr) *done = written;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  if (done != nullptr) *done = written;
  return true;
}

bool PwriteAll(int fd, const void* data, std::size_t size, off_t offset) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::pwrite(fd, p + written, size - written, offset + static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace

// ------------------------------------------------------------ construction

AudioRecording::AudioRecording(const AudioRecorderConfig& config, int sample_rate, unsigned inbound_jitter_ms)
    : recording_id_(config.recording_id),
      file_path_(config.file_path),
      recording_name_(config.recording_name),
      number_of_channels_(config.number_of_channels),
      sample_rate_(sample_rate),
      format_(config.format),
      split_files_(config.split_files),
      split_duration_seconds_(config.split_duration_seconds),
      max_duration_seconds_(config.max_duration_seconds),
      max_file_size_bytes_(config.max_file_size_bytes),
      write_time_reference_(config.write_time_reference),
      start_immediately_(config.start_immediately),
      auto_start_(config.auto_start),
      concealment_settings_(config.packet_loss_concealment),
      inbound_jitter_ms_(inbound_jitter_ms),
      channel_sources_(static_cast<std::size_t>(std::max(0, config.number_of_channels))) {
  if (concealment_settings_.enabled) {
    const std::string problem = concealment_settings_.problem(static_cast<std::uint32_t>(std::max(0, number_of_channels_)));
    if (!problem.empty()) {
      LOG(ERROR) << "AudioRecording[" << recording_id_ << "]: " << problem << ", recording without it";
    } else {
      orvex::ConcealmentOptions options;
      options.fade_after_lost_packets = concealment_settings_.fade_after_lost_packets;
      options.restore_after_packets = concealment_settings_.restore_after_packets;
      options.fade_milliseconds = concealment_settings_.fade_milliseconds;
      options.ltc_enabled = concealment_settings_.ltc_enabled ? 1 : 0;
      options.ltc_channel =
          concealment_settings_.ltc_enabled ? static_cast<std::uint32_t>(concealment_settings_.ltc_channel - 1) : 0;
      concealment_ = std::make_unique<SourceConcealment>(
          options, static_cast<std::uint32_t>(std::max(0, sample_rate_)),
          "concealment/recording/" + std::to_string(recording_id_),
          recording_name_.empty() ? "Recording " + std::to_string(recording_id_) : recording_name_);
    }
  }
  LOG(INFO) << "AudioRecording::AudioRecording - ID: " << recording_id_ << ", Name: " << recording_name_
            << ", Channels: " << number_of_channels_ << ", Sample Rate: " << sample_rate_ << "Hz, Format: " << format_
            << ", Inbound Jitter: " << inbound_jitter_ms_ << "ms";
}

AudioRecording::~AudioRecording() {
  LOG(INFO) << "AudioRecording::~AudioRecording - ID: " << recording_id_;
  stop_recording();
  stop_requested_ = true;
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  SystemEventManager::Instance().Clear(write_failed_condition());
}

// ------------------------------------------------------------ control

std::string AudioRecording::error_message() const {
  std::lock_guard<std::mutex> hold(error_mutex_);
  return error_message_;
}

void AudioRecording::set_error(AudioRecordingState state, std::optional<std::string> message) {
  if (message) {
    std::lock_guard<std::mutex> hold(error_mutex_);
    error_message_ = *message;
  }
  state_ = state;
}

bool AudioRecording::start_recording() {
  std::lock_guard<std::mutex> hold(state_mutex_);
  const AudioRecordingState state = state_.load();
  if (state != AudioRecordingState::Stopped) {
    LOG(WARNING) << "Recording already started or in invalid state: " << static_cast<int>(state);
    return false;
  }
  LOG(INFO) << "AudioRecording::start_recording - ID: " << recording_id_;
  try {
    if (!create_new_file()) {
      const std::string message = create_failure_;
      set_error(AudioRecordingState::Error, message);
      SystemEventManager::Instance().Raise(write_failed_condition(), SystemEventManager::Severity::kAlarm,
                                           SystemEventManager::Category::kSystem,
                                           "Recording " + std::to_string(recording_id_) + " cannot write its file",
                                           message);
      return false;
    }
    frames_recorded_ = 0;
    paused_ns_ = 0;
    start_time_ns_ = SteadyNowNs();
    if (writer_.joinable()) {
      stop_requested_ = true;
      wake_.notify_all();
      writer_.join();
    }
    stop_requested_ = false;
    thread_finished_ = false;
    disk_full_ = false;
    is_paused_ = false;
    media_clock_pending_ = true;
    state_ = AudioRecordingState::Recording;
    {
      std::lock_guard<std::mutex> error_hold(error_mutex_);
      error_message_.clear();
    }
    SystemEventManager::Instance().Clear(write_failed_condition());
    writer_ = std::thread([this] { recording_thread(); });
    LOG(INFO) << "AudioRecording started successfully - ID: " << recording_id_;
    return true;
  } catch (const std::exception& e) {
    const std::string message = std::string("Exception in start_recording(): ") + e.what();
    set_error(AudioRecordingState::Error, message);
    LOG(ERROR) << "AudioRecording::start_recording failed - " << message;
    return false;
  }
}

bool AudioRecording::stop_recording(AudioRecordingState* ended_in) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  if (ended_in != nullptr) *ended_in = AudioRecordingState::Stopped;
  if (state_.load() == AudioRecordingState::Stopped) return true;
  LOG(INFO) << "AudioRecording::stop_recording - ID: " << recording_id_;
  stop_requested_ = true;
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  // Read once the writer has ended: until then it may still have changed the
  // state itself (stopped at a limit, or resumed after a full disk), and told
  // of it.
  if (ended_in != nullptr) *ended_in = state_.load();
  close_current_file();
  // A stop ends a failure too: a recording that could not write (waiting for
  // room on a full disk, say) no longer tries to, so its alarm and its reason
  // go, the alarm before the state shows the recording stopped.
  SystemEventManager::Instance().Clear(write_failed_condition());
  set_error(AudioRecordingState::Stopped, std::string());
  is_paused_ = false;
  LOG(INFO) << "AudioRecording stopped - ID: " << recording_id_ << ", Frames: " << frames_recorded_.load()
            << ", Size: " << bytes_in_file_.load();
  return true;
}

bool AudioRecording::pause_recording() {
  std::lock_guard<std::mutex> hold(state_mutex_);
  const AudioRecordingState state = state_.load();
  if (state != AudioRecordingState::Recording) {
    LOG(WARNING) << "Cannot pause recording in state: " << static_cast<int>(state);
    return false;
  }
  LOG(INFO) << "AudioRecording::pause_recording - ID: " << recording_id_;
  pause_start_ns_ = SteadyNowNs();
  is_paused_ = true;
  // The writer stops a recording at its limit without the state lock: a
  // pause that comes as it does finds the recording stopped and leaves it so,
  // rather than showing a pause of a recording whose writer has ended.
  AudioRecordingState expected = AudioRecordingState::Recording;
  if (!state_.compare_exchange_strong(expected, AudioRecordingState::Paused)) {
    is_paused_ = false;
    LOG(WARNING) << "Cannot pause recording in state: " << static_cast<int>(expected);
    return false;
  }
  return true;
}

bool AudioRecording::resume_recording() {
  std::lock_guard<std::mutex> hold(state_mutex_);
  const AudioRecordingState state = state_.load();
  if (state != AudioRecordingState::Paused) {
    LOG(WARNING) << "Cannot resume recording in state: " << static_cast<int>(state);
    return false;
  }
  LOG(INFO) << "AudioRecording::resume_recording - ID: " << recording_id_;
  paused_ns_ += SteadyNowNs() - pause_start_ns_.load();
  // The writer takes the clock again and notes a reference for the next sample.
  media_clock_pending_ = true;
  time_reference_pending_ = true;
  is_paused_ = false;
  state_ = AudioRecordingState::Recording;
  wake_.notify_all();
  return true;
}

// ------------------------------------------------------------ sources

std::string AudioRecording::ChannelIndexProblem(std::int64_t index, std::int64_t channels, std::int64_t recording_id) {
  if (index >= 0 && index < channels) return {};
  std::string text = "its recording_channel_index " + std::to_string(index) + " is not one of the " +
                     std::to_string(channels) + " channels of recording " + std::to_string(recording_id);
  if (channels > 0) text += " (0 to " + std::to_string(channels - 1) + ")";
  return text;
}

// A source's level is held as the stored record keeps it (-72..+18 dB), so
// that a recording mixes the same before and after the engine restarts.
bool AudioRecording::add_channel(int index, AudioChannel* source, float requested_db) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  const float gain_db = orvex::gain::clampDb(requested_db, "gain");
  if (!ChannelIndexProblem(index, number_of_channels_, recording_id_).empty()) {
    LOG(ERROR) << "AudioRecording::add_channel - Invalid channel index: " << index;
    return false;
  }
  if (source == nullptr) {
    LOG(ERROR) << "AudioRecording::add_channel - Null audio channel";
    return false;
  }
  if (!source->is_enabled()) {
    LOG(WARNING) << "AudioRecording::add_channel - Source channel was released";
    return false;
  }
  LOG(INFO) << "AudioRecording::add_channel - Recording: " << recording_id_ << ", Channel: " << index
            << ", Gain: " << gain_db << ", Source: " << EntityKeySession(source->key());
  std::lock_guard<std::mutex> channels(channel_mutex_);
  SourceList& list = channel_sources_[static_cast<std::size_t>(index)];
  for (auto& entry : list) {
    if (entry.second == source) {
      LOG(WARNING) << "AudioRecording::add_channel - Channel already exists, updating gain";
      entry.first = gain_db;
      return true;
    }
  }
  list.emplace_back(gain_db, source);
  LOG(INFO) << "AudioRecording::add_channel - Channel added successfully";
  return true;
}

bool AudioRecording::remove_channel(int index, AudioChannel* source) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  if (!ChannelIndexProblem(index, number_of_channels_, recording_id_).empty()) {
    LOG(ERROR) << "AudioRecording::remove_channel - Invalid channel index: " << index;
    return false;
  }
  if (source == nullptr) {
    LOG(ERROR) << "AudioRecording::remove_channel - Null audio channel";
    return false;
  }
  LOG(INFO) << "AudioRecording::remove_channel - Recording: " << recording_id_ << ", Channel: " << index
            << ", Source: " << EntityKeySession(source->key());
  std::lock_guard<std::mutex> channels(channel_mutex_);
  SourceList& list = channel_sources_[static_cast<std::size_t>(index)];
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.second == source; });
  if (it == list.end()) {
    LOG(WARNING) << "AudioRecording::remove_channel - Channel not found for removal";
    return false;
  }
  list.erase(it);
  LOG(INFO) << "AudioRecording::remove_channel - Channel removed successfully";
  return true;
}

bool AudioRecording::adjust_channel_level(int index, AudioChannel* source, float requested_db) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  const float gain_db = orvex::gain::clampDb(requested_db, "gain");
  if (!ChannelIndexProblem(index, number_of_channels_, recording_id_).empty()) {
    LOG(ERROR) << "AudioRecording::adjust_channel_level - Invalid channel index: " << index;
    return false;
  }
  if (source == nullptr) {
    LOG(ERROR) << "AudioRecording::adjust_channel_level - Null audio channel";
    return false;
  }
  LOG(INFO) << "AudioRecording::adjust_channel_level - Recording: " << recording_id_ << ", Channel: " << index
            << ", New Gain: " << gain_db << ", Source: " << EntityKeySession(source->key());
  std::lock_guard<std::mutex> channels(channel_mutex_);
  for (auto& entry : channel_sources_[static_cast<std::size_t>(index)]) {
    if (entry.second == source) {
      entry.first = gain_db;
      LOG(INFO) << "AudioRecording::adjust_channel_level - Channel level adjusted successfully";
      return true;
    }
  }
  LOG(WARNING) << "AudioRecording::adjust_channel_level - Channel not found";
  return false;
}

void AudioRecording::remove_all_channels() {
  std::lock_guard<std::mutex> hold(state_mutex_);
  LOG(INFO) << "AudioRecording::remove_all_channels - Recording: " << recording_id_;
  {
    std::lock_guard<std::mutex> channels(channel_mutex_);
    for (auto& list : channel_sources_) list.clear();
  }
  LOG(INFO) << "AudioRecording::remove_all_channels - All channels removed";
}

bool AudioRecording::remove_source(const AudioChannel& source) {
  bool removed = false;
  {
    std::lock_guard<std::mutex> channels(channel_mutex_);
    for (auto& list : channel_sources_) {
      const auto before = list.size();
      std::erase_if(list, [&](const auto& e) { return e.second == &source; });
      removed = removed || list.size() != before;
    }
  }
  if (removed) {
    LOG(INFO) << "AudioRecording[" << recording_id_ << "]: dropped released source " << EntityKeySession(source.key()) << ":"
              << source.channel_index();
  }
  return removed;
}

std::vector<AudioRecording::SourceList> AudioRecording::get_audio_channels() const {
  std::lock_guard<std::mutex> channels(channel_mutex_);
  return channel_sources_;
}

// ------------------------------------------------------------ status and limits

std::string AudioRecording::get_current_file_path() const {
  std::shared_lock<std::shared_mutex> hold(file_mutex_);
  return current_file_path_;
}

bool AudioRecording::writes(const std::filesystem::path& file) const {
  std::error_code error;
  const std::filesystem::path wanted = std::filesystem::absolute(file, error).lexically_normal();
  if (error) return false;
  std::shared_lock<std::shared_mutex> hold(file_mutex_);
  if (fd_ < 0 || current_file_path_.empty()) return false;
  const std::filesystem::path open = std::filesystem::absolute(current_file_path_, error).lexically_normal();
  return !error && open == wanted;
}

double AudioRecording::get_recorded_seconds() const {
  if (sample_rate_ <= 0) return 0;
  return static_cast<double>(frames_recorded_.load()) / sample_rate_;
}

double AudioRecording::get_elapsed_time() const {
  return static_cast<double>(SteadyNowNs() - start_time_ns_.load()) / kNsPerSecond;
}

double AudioRecording::get_recording_duration() const {
  const std::int64_t now = SteadyNowNs();
  std::int64_t ns = now - start_time_ns_.load() - paused_ns_.load();
  if (state_.load() == AudioRecordingState::Paused) ns -= now - pause_start_ns_.load();
  return static_cast<double>(ns) / kNsPerSecond;
}

bool AudioRecording::should_split_file() const {
  const std::int64_t bytes = bytes_in_file_.load();
  // Before the 32-bit sizes could overflow, whatever the settings say.
  const std::int64_t block_bytes = static_cast<std::int64_t>(sample_rate_ / 100) * number_of_channels_ * 2;
  if (static_cast<std::int64_t>(header_bytes()) - 8 + bytes + block_bytes > max_file_bytes_) return true;
  if (!split_files_) return false;
  if (split_duration_seconds_ > 0 && sample_rate_ > 0 &&
      static_cast<double>(frames_in_file_.load()) / sample_rate_ >= static_cast<double>(split_duration_seconds_))
    return true;
  return max_file_size_bytes_ > 0 && bytes >= max_file_size_bytes_;
}

bool AudioRecording::should_stop_recording() const {
  // Without splitting the size limit is the recording's: the audio bytes of
  // the run, counted across the files it was cut into before their 32-bit
  // sizes could overflow (or after a full disk). Counted in the file alone,
  // a limit past 4 GiB was never reached and the recording went on until the
  // disk was full.
  const std::int64_t run_bytes = frames_recorded_.load() * std::max(0, number_of_channels_) * 2;
  if (!split_files_ && max_file_size_bytes_ > 0 && run_bytes >= max_file_size_bytes_) return true;
  return max_duration_seconds_ > 0 && get_recording_duration() >= static_cast<double>(max_duration_seconds_);
}

// ------------------------------------------------------------ writer thread

bool AudioRecording::wait_for(std::int64_t ns) {
  std::unique_lock<std::mutex> hold(wake_mutex_);
  if (ns > 0) {
    wake_.wait_for(hold, std::chrono::nanoseconds(std::min(ns, kCycleNs)),
                   [this] { return stop_requested_.load(); });
  }
  return !stop_requested_.load();
}

std::int64_t AudioRecording::ns_until_next_block(std::int64_t& t0, std::int64_t& cycles) const {
  if (media_clock_valid_.load() && PtpWorker::GetIsSynced()) {
    // Due once the sources had the jitter to write the whole block.
    const std::uint32_t rate = static_cast<std::uint32_t>(sample_rate_);
    const std::uint32_t block = rate / 100;
    const std::uint32_t jitter = rate / 1000 * inbound_jitter_ms_;
    const orvex::RtpTimestamp now = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), rate);
    const std::int32_t ahead = orvex::RtpTimestampDiff(media_clock_.load() + block + jitter, now);
    const std::int64_t wait = ahead <= 0 ? 0 : orvex::RtpTicksToNanoseconds(ahead, rate);
    // The steady schedule goes on from here should PTP be lost: at the pace
    // the blocks had, not at one counted from the start, which a PTP clock
    // stepped or running at another rate than the steady clock left far from
    // the present (a burst of blocks read ahead of the sources, or a stall).
    t0 = SteadyNowNs() + wait;
    cycles = 0;
    return wait;
  }
  // On the steady clock the schedule counts the frames written since t0, so
  // that a rate that is no multiple of 100 (11025, 22050 Hz: blocks of 110
  // and 220 frames) is written at its rate, not at 100 blocks a second.
  if (sample_rate_ <= 0) return t0 + cycles * kCycleNs - SteadyNowNs();
  const std::int64_t frames = cycles * (sample_rate_ / 100);
  const std::int64_t due =
      t0 + frames / sample_rate_ * kNsPerSecond + frames % sample_rate_ * kNsPerSecond / sample_rate_;
  return due - SteadyNowNs();
}

void AudioRecording::recording_thread() {
  const std::uint32_t rate = static_cast<std::uint32_t>(std::max(0, sample_rate_));
  const std::uint32_t block = rate / 100;
  LOG(INFO) << "AudioRecording::recording_thread started - ID: " << recording_id_;
  bool limit_stop = false;
  bool failed = false;
  bool ended_waiting = false;
  std::int64_t t0 = SteadyNowNs();
  std::int64_t cycles = 0;
  // After a failed write or a new file that could not be made: true when the
  // recording goes on. A full disk is waited out, whichever of the two met
  // it: the recording is told as stopped, then resumes into a new file once
  // there is room.
  const auto goes_on_after_failure = [&]() -> bool {
    if (!disk_full_.load()) {
      failed = true;
      return false;
    }
    if (on_stopped_) on_stopped_(recording_id_);
    const Room room = wait_for_room();
    if (room == Room::kLimitReached) {
      // Its time ran out meanwhile: it ends stopped, as at the limit,
      // rather than resuming into a file that would hold a header alone.
      LOG(INFO) << "AudioRecording " << recording_id_ << ": limit reached while waiting for room, stopping";
      SystemEventManager::Instance().Clear(write_failed_condition());
      set_error(AudioRecordingState::Stopped, std::string());
      is_paused_ = false;
      ended_waiting = true;
      return false;
    }
    if (room != Room::kResumed) return false;
    if (on_resumed_) on_resumed_(recording_id_);
    t0 = SteadyNowNs();
    cycles = 0;
    return true;
  };
  try {
    while (!stop_requested_.load()) {
      if (state_.load() == AudioRecordingState::Paused) {
        forget_concealed_sources();
        while (state_.load() == AudioRecordingState::Paused && wait_for(kCycleNs)) {
        }
        if (stop_requested_.load()) break;
        t0 = SteadyNowNs();
        cycles = 0;
      }
      // The stop is judged first: a time limit that falls where a file would
      // be split ends the recording in the file it filled, rather than
      // leaving a new file of a header alone behind it.
      if (should_stop_recording()) {
        LOG(INFO) << "AudioRecording " << recording_id_ << ": limit reached, stopping";
        close_current_file();
        // Stopped before the pause flag is cleared: a pause coming now finds
        // the stop or has its flag cleared after it.
        state_ = AudioRecordingState::Stopped;
        is_paused_ = false;
        limit_stop = true;
        break;
      }
      if (should_split_file()) {
        close_current_file();
        if (!create_new_file()) {
          LOG(ERROR) << "Failed to create new file for splitting";
          failed_file_ = get_current_file_path();
          std::string reason = "Could not split into a new file: " + create_failure_;
          if (disk_full_.load()) reason += "; recording resumes into a new file once the disk has room";
          fail_writes(reason);
          if (goes_on_after_failure()) continue;
          break;
        }
      }
      if (media_clock_valid_.load() && !media_clock_pending_.load() && PtpWorker::GetIsSynced()) {
        // A PTP step leaves the sources' rings far from the recording's clock.
        // A clock about to be taken anyway (a start, a resume) is not judged.
        const orvex::RtpTimestamp now = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), rate);
        const std::int64_t off = orvex::RtpTicksToNanoseconds(orvex::RtpTimestampDiff(now, media_clock_.load()), rate);
        if (off > kResyncNs || off < -kResyncNs) {
          LOG(WARNING) << "AudioRecording " << recording_id_ << ": media clock " << off / 1'000'000
                       << " ms from PTP time, taking it again";
          media_clock_pending_ = true;
          time_reference_pending_ = true;
        }
      }
      if (media_clock_pending_ && PtpWorker::GetIsSynced()) {
        const PtpTime t = PtpWorker::GetPtpTime();
        const std::uint32_t position = orvex::MediaClockIndex(t, rate);
        const std::uint32_t jitter_frames = rate / 1000 * inbound_jitter_ms_;
        media_clock_ = position / block * block - jitter_frames;
        media_clock_pending_ = false;
        media_clock_valid_ = true;
        // The samples from here on are on the PTP timeline: a recording that
        // began before PTP was synced notes where, as after a clock step (at
        // a start or a resume the reference is due anyway, and is this one).
        time_reference_pending_ = true;
        LOG(INFO) << "Audio Recording stream media clock initialized to: " << media_clock_.load()
                  << " (inbound jitter offset: " << inbound_jitter_ms_ << "ms / " << jitter_frames << " frames)";
      }
      if (time_reference_pending_.load()) write_time_reference();
      mix_and_record_audio();
      if (state_.load() == AudioRecordingState::Error) {
        if (goes_on_after_failure()) continue;
        break;
      }
      media_clock_ += block;
      frames_recorded_ += block;
      frames_in_file_ += block;
      ++cycles;
      std::int64_t wait = ns_until_next_block(t0, cycles);
      while (wait > 0 && wait_for(wait)) {
        if (state_.load() == AudioRecordingState::Paused) break;
        wait = ns_until_next_block(t0, cycles);
      }
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "Exception in recording thread: " << e.what();
    set_error(AudioRecordingState::Error, std::string("Recording thread exception: ") + e.what());
    failed = true;  // told as stopped, as a failed write is
  }
  forget_concealed_sources();
  LOG(INFO) << "AudioRecording::recording_thread completed - ID: " << recording_id_;
  thread_finished_ = true;
  if ((limit_stop || failed) && on_stopped_) on_stopped_(recording_id_);
  if (ended_waiting && on_ended_waiting_) on_ended_waiting_(recording_id_);
}

void AudioRecording::forget_concealed_sources() {
  if (concealment_ == nullptr) return;
  static const SourceConcealment::Sources kNone;
  for (std::int32_t i = 0; i < number_of_channels_; ++i) concealment_->Retain(i, kNone);
}

void AudioRecording::mix_and_record_audio() {
  const std::uint32_t rate = static_cast<std::uint32_t>(std::max(0, sample_rate_));
  const std::uint32_t block = rate / 100;
  const std::size_t channels = static_cast<std::size_t>(number_of_channels_);
  // Sized once per start; the writer thread is the only user.
  std::vector<float>& out = mix_out_;
  std::vector<float>& buffer = mix_buffer_;
  out.assign(block * channels, 0.0f);
  buffer.resize(block);
  const std::uint32_t index = media_clock_.load();
  {
    std::lock_guard<std::mutex> hold(channel_mutex_);
    for (std::size_t i = 0; i < channels && i < channel_sources_.size(); ++i) {
      const SourceList& list = channel_sources_[i];
      if (concealment_ != nullptr) concealment_->Retain(static_cast<std::int32_t>(i), list);
      for (const auto& [gain_db, source] : list) {
        if (source == nullptr) continue;
        source->get_buffer(rate, index, buffer.data(), block, true);
        if (concealment_ != nullptr) concealment_->Apply(static_cast<std::int32_t>(i), source, index, buffer.data(), block);
        const float gain = std::pow(10.0f, std::min(gain_db, 18.0f) / 20.0f);
        for (std::uint32_t k = 0; k < block; ++k) {
          float& o = out[k * channels + i];
          o = std::fma(buffer[k], gain, o);
        }
      }
    }
  }
  write_audio_data(out);
}

// ------------------------------------------------------------ files

std::string AudioRecording::next_file_path() const {
  std::string name = NamePart(recording_name_, recording_id_);
  std::string base = file_path_;
  ReplaceAll(base, "{ShortDate}", LocalTimeText("%Y-%m-%d"));
  ReplaceAll(base, "{RecordingName}", name);
  ReplaceAll(base, "{RecordingId}", std::to_string(recording_id_));
  // A relative template lies inside the recordings folder.
  if (base.empty() || fs::path(base).is_relative())
    base = (fs::path(OrvexCoreUtilities::getOrvexFilePath("recordings")) / base).string();
  fs::path folder = base;
  std::string extension = folder.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".wav" || extension == ".wv") {
    name = folder.stem().string();
    folder = folder.parent_path();
  }
  if (!folder.empty()) RecordingFolders::CreateSharedFolders(folder);
  const std::string stem = name + "_" + LocalTimeText("%Y-%m-%d_%H-%M-%S");
  fs::path candidate = folder / (stem + ".wav");
  for (int suffix = 2; suffix <= kLastSuffix; ++suffix) {
    std::error_code error;
    // symlink_status: a dangling link at the name counts as taken.
    const bool taken = fs::exists(fs::symlink_status(candidate, error));
    if (error || !taken) break;
    candidate = folder / (stem + "-" + std::to_string(suffix) + ".wav");
  }
  return candidate.string();
}

bool AudioRecording::create_new_file() {
  try {
    std::unique_lock<std::shared_mutex> hold(file_mutex_);
    if (fd_ >= 0) close_file_locked();
    // A name taken between the look-up and the open (another writer in the
    // same second) is looked up again; an existing file is never opened.
    int error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      current_file_path_ = next_file_path();
      fd_ = ::open(current_file_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
      error = errno;
      if (fd_ >= 0) ::fchmod(fd_, kFileMode);
      if (fd_ >= 0 || error != EEXIST) break;
    }
    if (fd_ < 0) {
      LOG(ERROR) << "Failed to open output file: " << current_file_path_ << " (" << ErrnoText(error) << ")";
      note_create_failure(error);
      return false;
    }
    frames_in_file_ = 0;
    bytes_in_file_ = 0;
    time_references_.clear();
    if (!write_wav_header()) {
      error = errno;
      LOG(ERROR) << "Failed to write the header of " << current_file_path_ << " (" << ErrnoText(error) << ")";
      ::close(fd_);
      fd_ = -1;
      // Made by this open (O_EXCL), and no WAV file without its header: it
      // goes rather than stay beside the recordings as a file of nothing.
      ::unlink(current_file_path_.c_str());
      note_create_failure(error);
      return false;
    }
    time_reference_pending_ = true;
    LOG(INFO) << "Created recording file: " << current_file_path_;
    return true;
  } catch (const std::exception& e) {
    LOG(ERROR) << "Exception creating output file: " << e.what();
    create_failure_ = "Could not create a file in " + file_path_ + ": " + e.what();
    disk_full_ = false;
    return false;
  }
}

void AudioRecording::note_create_failure(int error) {
  create_failure_ = "Could not create " + current_file_path_ + ": " + ErrnoText(error);
  disk_full_ = error == ENOSPC || error == EDQUOT;
}

bool AudioRecording::write_wav_header() {
  if (fd_ < 0) return false;
  const std::size_t size = header_bytes();
  std::vector<std::uint8_t> h(size, 0);
  const std::uint16_t channels = static_cast<std::uint16_t>(number_of_channels_);
  const std::uint32_t rate = static_cast<std::uint32_t>(sample_rate_);
  std::memcpy(&h[0], "RIFF", 4);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  PutLe32(&h[16], 16);
  PutLe16(&h[20], 1);
  PutLe16(&h[22], channels);
  PutLe32(&h[24], rate);
  PutLe32(&h[28], channels * 2u * rate);
  PutLe16(&h[32], static_cast<std::uint16_t>(channels * 2u));
  PutLe16(&h[34], 16);
  std::size_t data = 36;
  if (write_time_reference_) {
    std::memcpy(&h[36], "bext", 4);
    PutLe32(&h[40], static_cast<std::uint32_t>(kBextBodyBytes));
    std::uint8_t* body = &h[44];
    std::memcpy(body + 256, "Orvex", 5);
    const std::string reference = ("rec-" + std::to_string(recording_id_)).substr(0, 32);
    std::memcpy(body + 288, reference.data(), reference.size());
    PutLe16(body + 346, 1);
    data = 646;
  }
  std::memcpy(&h[data], "data", 4);
  return WriteAll(fd_, h.data(), h.size(), nullptr);
}

bool AudioRecording::write_audio_data(const std::vector<float>& block) {
  std::unique_lock<std::shared_mutex> hold(file_mutex_);
  if (fd_ < 0 || block.empty()) return false;
  pcm_.resize(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    const auto s = static_cast<std::uint16_t>(
        static_cast<std::int16_t>(orvex::samples::ToPcmInteger(block[i], orvex::samples::kL16FullScale)));
    // Little-endian on the disk whatever the host.
    auto* p = reinterpret_cast<std::uint8_t*>(&pcm_[i]);
    PutLe16(p, s);
  }
  const std::size_t size = pcm_.size() * sizeof(std::int16_t);
  std::size_t done = 0;
  if (WriteAll(fd_, pcm_.data(), size, &done)) {
    bytes_in_file_ += static_cast<std::int64_t>(size);
    // The sizes follow every block, so that a file the engine never closes
    // (killed, or the power gone) reads as long as the audio it holds: two
    // small writes into pages the kernel already holds.
    update_header_locked();
    return true;
  }
  const int error = errno;
  disk_full_ = error == ENOSPC || error == EDQUOT;
  // The file keeps its whole blocks: the partial one goes, the sizes are
  // patched and the file is closed, so that it stays a valid WAV file.
  const std::int64_t keep = static_cast<std::int64_t>(header_bytes()) + bytes_in_file_.load();
  if (::ftruncate(fd_, keep) != 0 || ::lseek(fd_, keep, SEEK_SET) < 0) {
    LOG(ERROR) << "AudioRecording " << recording_id_ << ": could not cut " << current_file_path_
               << " back to its last block: " << ErrnoText(errno);
  }
  const std::string path = current_file_path_;
  failed_file_ = path;
  const double seconds = sample_rate_ > 0 && number_of_channels_ > 0
                             ? static_cast<double>(bytes_in_file_.load()) / (2.0 * number_of_channels_ * sample_rate_)
                             : 0.0;
  close_file_locked();
  hold.unlock();
  std::ostringstream reason;
  reason << "Could not write " << path << ": " << ErrnoText(error) << "; the file holds the first " << std::fixed
         << std::setprecision(2) << seconds << " s";
  if (disk_full_.load()) reason << "; recording resumes into a new file once the disk has room";
  fail_writes(reason.str());
  return false;
}

std::int64_t AudioRecording::room_to_resume() const {
  const std::int64_t per_second = std::int64_t{std::max(0, sample_rate_)} * std::max(0, number_of_channels_) * 2;
  return std::max(kMinRoomBytes, kRoomSeconds * per_second + static_cast<std::int64_t>(header_bytes()));
}

AudioRecording::Room AudioRecording::wait_for_room() {
  forget_concealed_sources();  // nothing is mixed while it waits
  const fs::path folder = fs::path(failed_file_).parent_path();
  std::int64_t next_check = SteadyNowNs() + kRoomCheckNs;
  while (wait_for(kCycleNs)) {
    // The time limit goes on counting while it waits (the size limit does not
    // grow): once it is reached there is nothing left to record.
    if (should_stop_recording()) return Room::kLimitReached;
    const std::int64_t now = SteadyNowNs();
    if (now < next_check) continue;
    next_check = now + kRoomCheckNs;
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) continue;
    const auto available = static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
    if (available < room_to_resume()) continue;
    if (!create_new_file()) continue;
    disk_full_ = false;
    // The new file starts at the present: the clock and its time reference
    // are taken again, as after a pause.
    media_clock_pending_ = true;
    time_reference_pending_ = true;
    // The alarm goes before the state shows the recording again: no one
    // reading the state as recording finds the write failure still raised.
    SystemEventManager::Instance().Clear(write_failed_condition());
    set_error(AudioRecordingState::Recording, std::string());
    LOG(INFO) << "AudioRecording " << recording_id_ << ": the disk has room again, recording resumes into "
              << get_current_file_path();
    return Room::kResumed;
  }
  return Room::kStopRequested;
}

void AudioRecording::fail_writes(const std::string& reason) {
  LOG(ERROR) << "AudioRecording " << recording_id_ << ": " << reason << "; the recording stops";
  set_error(AudioRecordingState::Error, reason);
  SystemEventManager::Instance().Raise(write_failed_condition(), SystemEventManager::Severity::kAlarm,
                                       SystemEventManager::Category::kSystem,
                                       "Recording " + std::to_string(recording_id_) + " stopped writing", reason);
}

bool AudioRecording::update_header_locked() {
  if (fd_ < 0) return false;
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end < 0) return false;
  const std::int64_t header = static_cast<std::int64_t>(header_bytes());
  std::uint8_t riff[4];
  std::uint8_t data[4];
  PutLe32(riff, static_cast<std::uint32_t>(end - 8));
  PutLe32(data, static_cast<std::uint32_t>(end - header));
  return PwriteAll(fd_, riff, 4, 4) && PwriteAll(fd_, data, 4, static_cast<off_t>(header - 4));
}

bool AudioRecording::update_wav_header() {
  std::unique_lock<std::shared_mutex> hold(file_mutex_);
  return update_header_locked();
}

bool AudioRecording::close_file_locked() {
  if (fd_ < 0) return false;
  update_header_locked();
  struct stat info {};
  const bool sized = ::fstat(fd_, &info) == 0;
  const int error = errno;
  ::close(fd_);
  fd_ = -1;
  if (!sized) {
    LOG(ERROR) << "Error getting file size: " << ErrnoText(error);
    return true;
  }
  bytes_in_file_ = static_cast<std::int64_t>(info.st_size);
  LOG(INFO) << "Closed recording file: " << current_file_path_ << " ("
            << static_cast<double>(info.st_size) / 1048576.0 << " MB)";
  return true;
}

bool AudioRecording::close_current_file() {
  std::unique_lock<std::shared_mutex> hold(file_mutex_);
  return close_file_locked();
}

void AudioRecording::write_time_reference() {
  time_reference_pending_ = false;
  if (!write_time_reference_) return;
  const std::uint32_t rate = static_cast<std::uint32_t>(std::max(0, sample_rate_));
  const orvex::MediaTimeReference reference = orvex::CaptureMediaTimeReference(
      media_clock_valid_.load() ? std::optional<std::uint32_t>(media_clock_.load()) : std::nullopt, rate);
  std::string file;
  {
    std::unique_lock<std::shared_mutex> hold(file_mutex_);
    if (fd_ < 0) return;
    if (time_references_.empty()) {
      std::uint8_t description[256] = {};
      std::string text = "Orvex recording " + recording_name_ + "; times UTC; PTP " +
                         (reference.clock_identity.empty() ? std::string("unknown") : reference.clock_identity) +
                         " domain " + std::to_string(reference.ptp_domain) +
                         (reference.clock_locked ? "" : " (unlocked)") + "; media_ns " +
                         std::to_string(reference.media_ns);
      std::memcpy(description, text.data(), std::min<std::size_t>(text.size(), sizeof description));
      const std::string utc = orvex::Iso8601Utc(reference.unix_ns);
      std::uint8_t time_reference[8];
      PutLe64(time_reference, orvex::SamplesSinceUtcMidnight(reference.unix_ns, rate));
      const bool ok = PwriteAll(fd_, description, sizeof description, 44) &&
                      PwriteAll(fd_, utc.data(), 10, 364) && PwriteAll(fd_, utc.data() + 11, 8, 374) &&
                      PwriteAll(fd_, time_reference, sizeof time_reference, 382);
      if (!ok) LOG(WARNING) << "AudioRecording " << recording_id_ << ": could not write the time reference";
    }
    time_references_.push_back({frames_in_file_.load(), reference});
    file = current_file_path_;
  }
  write_time_reference_sidecar(file);
}

void AudioRecording::write_time_reference_sidecar(const std::string& file) const {
  nlohmann::json references = nlohmann::json::array();
  {
    std::shared_lock<std::shared_mutex> hold(file_mutex_);
    for (const TimeReference& entry : time_references_) {
      nlohmann::json r = orvex::ToJson(entry.reference);
      r["frame"] = entry.frame;
      references.push_back(std::move(r));
    }
  }
  const nlohmann::json sidecar = {{"channels", number_of_channels_},
                                  {"file", fs::path(file).filename().string()},
                                  {"recording_id", recording_id_},
                                  {"recording_name", recording_name_},
                                  {"references", references},
                                  {"sample_rate", sample_rate_}};
  const std::string text = sidecar.dump(2) + "\n";
  const std::string path = file + ".time.json";
  // Rewritten whole at every reference: written beside it and moved over it,
  // so that a reader (the standby copying a recording in progress, a user's
  // tool) reads one version whole, never one cut short by the next, and a
  // crash in the middle leaves the last version. Never through a symlink;
  // the first write never takes over a file that was there before.
  const std::string next = path + ".next";
  std::lock_guard<std::mutex> hold(sidecar_mutex_);
  ::unlink(next.c_str());
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd >= 0) ::fchmod(fd, kFileMode);
  bool ok = fd >= 0 && WriteAll(fd, text.data(), text.size(), nullptr);
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (ok)
    ok = sidecar_file_ == file ? ::rename(next.c_str(), path.c_str()) == 0
                               : OrvexCoreUtilities::renameToFreeName(next, path) == 0;
  if (ok) {
    sidecar_file_ = file;
  } else {
    if (fd >= 0) ::unlink(next.c_str());
    LOG(WARNING) << "AudioRecording " << recording_id_ << ": could not write " << path;
  }
}
