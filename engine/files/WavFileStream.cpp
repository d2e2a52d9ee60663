#include "files/WavFileStream.h"

#include "common/ConfigurationGeneration.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "common/EntityKey.h"
#include "files/wav/WavFileParser.h"
#include "config/AudioTuning.h"
#include "config/Gain.h"
#include "logging/Log.h"
#include "timing/PtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kPausedWaitNs = 10 * kNsPerMs;
constexpr std::int64_t kScheduledWaitNs = kNsPerMs;
constexpr std::int64_t kMaxSleepNs = kNsPerMs;
// A file shorter than this repeats without a log line per repetition.
constexpr std::int64_t kRepeatLogIntervalNs = kNsPerSecond;

// PacketTime numbers of shared.proto.
constexpr std::uint32_t kPacketTime1Ms = 3;
constexpr std::uint32_t kPacketTime10Ms = 5;
constexpr std::uint32_t kPacketTime20Ms = 6;
constexpr std::uint32_t kPacketTimeCustom = 7;

std::int64_t SteadyNowNs() { return orvex::PtpClockSource::Current().SteadyNowNs(); }

std::uint64_t PtpNowNs() {
  const auto t = PtpWorker::GetPtpTime();
  return static_cast<std::uint64_t>(t.seconds) * 1'000'000'000ull + static_cast<std::uint64_t>(t.nanoseconds);
}

}  // namespace

WavFileStream::WavFileStream(const AudioFilesConfig& config, std::shared_ptr<AudioChannelManager> channel_manager,
                             std::shared_ptr<orvex::AudioTuning> tuning)
    : file_location_(config.file_location),
      configured_repeat_(config.repeat),
      repeat_(config.repeat),
      auto_play_(config.auto_play),
      start_time_(config.start_time),
      session_id_(static_cast<std::uint32_t>(config.session_id)),
      duration_(config.duration < 0 ? 0u : static_cast<std::uint32_t>(config.duration)),
      gain_db_(orvex::gain::clampDb(static_cast<float>(config.gain), "gain")),
      gain_linear_(db_to_linear(gain_db_.load())),
      channel_manager_(std::move(channel_manager)),
      tuning_(std::move(tuning)) {
  if (!load_wav_file()) {
    LOG(ERROR) << "Failed to load WAV/BWF file: " << file_location_;
    return;
  }
  // Block size and the channels' packet time follow the file's rate.
  const std::uint32_t r = sample_rate_;
  if (r % 1000 == 0) {
    block_frames_ = r / 1000;
    packet_time_ = kPacketTime1Ms;
  } else if (r % 100 == 0) {
    block_frames_ = r / 100;
    packet_time_ = kPacketTime10Ms;
  } else if (r % 50 == 0) {
    block_frames_ = r / 50;
    packet_time_ = kPacketTime20Ms;
  } else if (r % 25 == 0) {
    block_frames_ = r / 25;
    packet_time_ = kPacketTimeCustom;
    custom_packet_time_us_ = 40000;
  } else {
    block_frames_ = r / 1000;
    packet_time_ = kPacketTime1Ms;
  }
  if (!claim_audio_channels()) return;
  LOG(INFO) << "WavFileStream created for WAV/BWF file: " << file_location_ << ", channels: " << int{channel_count_}
            << ", sample_rate: " << sample_rate_ << ", repeat: " << configured_repeat_;
  if (auto_play_) {
    Start();
  } else if (start_time_ != 0) {
    startAt(start_time_);
  }
}

WavFileStream::~WavFileStream() {
  if (playing_.load()) Stop();
  join_thread();
  release_audio_channels();
}

bool WavFileStream::load_wav_file() {
  // Only a regular file is opened: opening a pipe in its place waits for a
  // writer that never comes, and the call or start that made the player too.
  std::error_code error;
  if (const auto found = std::filesystem::status(file_location_, error);
      std::filesystem::exists(found) && !std::filesystem::is_regular_file(found)) {
    LOG(ERROR) << "Cannot open WAV/BWF file: " << file_location_ << " (not a regular file)";
    return false;
  }
  std::ifstream in(file_location_, std::ios::binary);
  if (!in) {
    LOG(ERROR) << "Cannot open WAV/BWF file: " << file_location_;
    return false;
  }
  const auto size = std::filesystem::file_size(file_location_, error);
  if (error) {
    LOG(ERROR) << "Cannot open WAV/BWF file: " << file_location_ << " (" << error.message() << ")";
    return false;
  }
  const auto layout = orvex::wav::ReadLayout(in, size, file_location_);
  if (!layout) {
    LOG(ERROR) << layout.error();
    return false;
  }
  const std::uint64_t frame = layout->frame_bytes();
  const std::uint64_t frames = layout->data_size / frame;
  if (layout->data_size > 0xFFFFFFFFull) {
    LOG(INFO) << "Large file detected, data_size: " << layout->data_size << " bytes, samples: "
              << static_cast<std::uint32_t>(frames);
  }
  const char* kind = layout->rf64 ? "RF64" : layout->bext ? "BWF" : "WAV";
  LOG(INFO) << kind << " file loaded: " << file_location_ << ", channels: " << layout->channels
            << ", sample_rate: " << layout->sample_rate << ", bits_per_sample: " << layout->bits_per_sample
            << ", total_samples: " << static_cast<std::uint32_t>(frames) << ", data_size: " << layout->data_size
            << " bytes";
  auto samples = orvex::wav::ReadSamples(in, *layout);
  if (!samples) {
    LOG(ERROR) << samples.error();
    return false;
  }
  samples_ = std::move(*samples);
  channel_count_ = static_cast<std::uint8_t>(layout->channels);
  sample_rate_ = layout->sample_rate;
  bits_per_sample_ = layout->bits_per_sample;
  total_samples_ = static_cast<std::uint32_t>(samples_.size() / channel_count_);
  loaded_ = true;
  return true;
}

bool WavFileStream::claim_audio_channels() {
  if (!channel_manager_) return false;
  for (std::uint32_t i = 0; i < channel_count_; ++i) {
    AudioChannel* channel =
        channel_manager_->ClaimChannel(MakeEntityKey(session_id_, kEntityTypeAudioFileChannel), static_cast<int>(i),
                                       sample_rate_, 16, packet_time_, custom_packet_time_us_);
    if (channel == nullptr) {
      LOG(ERROR) << "Failed to get audio channel " << i << " of " << int{channel_count_}
                 << " for WAV/BWF file stream " << session_id_;
      release_audio_channels();
      return false;
    }
    audio_channels_.push_back(channel);
  }
  return true;
}

void WavFileStream::release_audio_channels() {
  for (AudioChannel* channel : audio_channels_) channel->disable();
  audio_channels_.clear();
}

void WavFileStream::clear_channels() {
  for (AudioChannel* channel : audio_channels_) channel->clear_buffer();
}

void WavFileStream::join_thread() {
  {
    std::lock_guard wake(wake_lock_);
    stop_requested_.store(true);
  }
  wake_.notify_all();
  if (playback_thread_.joinable()) playback_thread_.join();
}

bool WavFileStream::Start() {
  std::lock_guard control(control_lock_);
  return start_locked();
}

bool WavFileStream::start_locked() {
  if (!loaded_ || audio_channels_.size() != channel_count_) {
    LOG(ERROR) << "Cannot start WAV/BWF stream - file not loaded or audio channels missing";
    return false;
  }
  if (playing_.load()) {
    LOG(ERROR) << "We are already playing the WAV/BWF stream";
    return false;
  }
  // A thread of an earlier run that ended by itself.
  if (playback_thread_.joinable()) join_thread();
  if (position_.load() >= total_samples_) position_.store(0);
  playing_.store(true);
  stop_requested_.store(false);
  thread_finished_.store(false);
  try {
    playback_thread_ = std::thread([this] { _start(stop_requested_, thread_finished_); });
  } catch (const std::system_error& error) {
    // The host's limit on threads (a service's task limit): the player stays
    // idle and the start fails, rather than the exception leaving the caller
    // with the player listed as playing and no thread to play it.
    playing_.store(false);
    LOG(ERROR) << "Cannot start WAV/BWF stream " << session_id_ << " - the host refused it a playback thread ("
               << error.what() << ")";
    return false;
  }
  LOG(INFO) << "WAV/BWF file stream started: " << file_location_;
  return true;
}

bool WavFileStream::startAt(std::uint64_t ptp_time_ns) {
  std::lock_guard control(control_lock_);
  if (!loaded_) {
    LOG(ERROR) << "Cannot start WAV/BWF stream - file not loaded";
    return false;
  }
  scheduled_start_ns_.store(ptp_time_ns);
  start_scheduled_.store(true);
  LOG(INFO) << "WAV/BWF file stream scheduled to start at PTP time: " << ptp_time_ns << " ns";
  return start_locked();
}

bool WavFileStream::Stop() {
  std::lock_guard control(control_lock_);
  // A player that does not play has nothing to stop: removing or stopping
  // one is no failure of anyone's.
  if (!playing_.load()) {
    LOG(INFO) << "WAV/BWF stream " << session_id_ << " is not playing: nothing to stop";
    return false;
  }
  LOG(INFO) << "WavFileStream::Stop called for session_id: " << session_id_;
  paused_.store(false);
  join_thread();
  // A stop cancels a start still waiting for its time: the player is listed,
  // and stored, with no start time from now on, so the next play starts at
  // once, as it does after a restart (it waited for the old time again
  // before, listed as having none).
  start_scheduled_.store(false);
  clear_channels();
  playing_.store(false);
  position_.store(0);
  LOG(INFO) << "WAV/BWF file stream stopped: " << file_location_;
  return true;
}

bool WavFileStream::Pause() {
  std::lock_guard control(control_lock_);
  if (!playing_.load()) {
    LOG(WARNING) << "Cannot pause - WAV/BWF stream is not playing";
    return false;
  }
  paused_position_.store(position_.load());
  paused_position_valid_.store(true);
  paused_.store(true);
  clear_channels();
  LOG(INFO) << "WAV/BWF file stream paused at position: " << paused_position_.load();
  return true;
}

bool WavFileStream::Resume() {
  std::lock_guard control(control_lock_);
  if (!paused()) {
    LOG(WARNING) << "Cannot resume - WAV/BWF stream is not paused";
    return false;
  }
  if (!paused_position_valid_.load()) return false;
  position_.store(paused_position_.load());
  paused_position_valid_.store(false);
  paused_.store(false);
  LOG(INFO) << "WAV/BWF file stream resumed from position: " << position_.load();
  return true;
}

void WavFileStream::SetGain(float requested_db) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  // The player holds its level within the stored configuration's range,
  // whichever call set it, so that what it lists is what a restart keeps.
  const float gain_db = orvex::gain::clampDb(requested_db, "gain");
  gain_db_.store(gain_db);
  const float linear = db_to_linear(gain_db);
  gain_linear_.store(linear);
  LOG(INFO) << "WAV/BWF file stream gain set to: " << gain_db << " dB (linear: " << linear << ")";
}

void WavFileStream::SetDuration(std::uint32_t ms) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  duration_.store(ms);
  LOG(INFO) << "WAV/BWF file stream duration set to: " << ms << " ms";
}

bool WavFileStream::SeekToPosition(std::uint32_t frame) {
  if (frame >= total_samples_) {
    LOG(ERROR) << "Seek position exceeds file length";
    return false;
  }
  position_.store(frame);
  if (paused_.load()) paused_position_.store(frame);
  LOG(INFO) << "WAV/BWF file stream seeked to position: " << frame << " samples";
  return true;
}

bool WavFileStream::SeekToTime(std::uint32_t ms) {
  // The frame is judged in 64 bits: cut to 32 first, a time hours past the end
  // of a short file would land inside it and be answered as a good seek.
  const std::uint64_t frame = std::uint64_t{ms} * sample_rate_ / 1000;
  if (frame >= total_samples_) {
    LOG(ERROR) << "Seek position exceeds file length";
    return false;
  }
  return SeekToPosition(static_cast<std::uint32_t>(frame));
}

bool WavFileStream::SeekToPercentage(float percent) {
  // Not a number names no place in the file: refused like one out of range,
  // rather than answered as a seek to the start.
  if (!(percent >= 0.0f && percent <= 100.0f)) {
    LOG(ERROR) << "Invalid seek percentage: " << percent << " (must be 0.0-100.0)";
    return false;
  }
  const float target = percent / 100.0f * static_cast<float>(total_samples_);
  return SeekToPosition(static_cast<std::uint32_t>(target));
}

std::int64_t WavFileStream::GetCurrentTimeMs() const {
  if (sample_rate_ == 0) return 0;
  return static_cast<std::int64_t>(std::uint64_t{position_.load()} * 1000 / sample_rate_);
}

std::int64_t WavFileStream::GetTotalDurationMs() const {
  if (sample_rate_ == 0) return 0;
  return static_cast<std::int64_t>(std::uint64_t{total_samples_} * 1000 / sample_rate_);
}

float WavFileStream::GetPercentageComplete() const {
  if (total_samples_ == 0) return 0.0f;
  return static_cast<float>(position_.load()) / static_cast<float>(total_samples_) * 100.0f;
}

float WavFileStream::db_to_linear(float db) { return std::pow(10.0f, db / 20.0f); }

void WavFileStream::apply_gain_to_buffer(float* buffer, std::uint32_t frames) const {
  const float gain = gain_linear_.load();
  if (gain == 1.0f) return;
  for (std::uint32_t k = 0; k < frames; ++k) buffer[k] *= gain;
}

std::uint32_t WavFileStream::current_ptp_block() const {
  const std::uint32_t index = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), sample_rate_);
  return index / block_frames_ * block_frames_;
}

bool WavFileStream::wait_for(std::int64_t ns) {
  std::unique_lock hold(wake_lock_);
  wake_.wait_for(hold, std::chrono::nanoseconds(ns), [this] { return stop_requested_.load(); });
  return !stop_requested_.load();
}

bool WavFileStream::is_playback_time_exceeded() const {
  const std::uint32_t limit = duration_.load();
  if (limit == 0) return false;
  return (SteadyNowNs() - playback_started_at_ns_) / kNsPerMs >= static_cast<std::int64_t>(limit);
}

std::uint64_t WavFileStream::pending_start_ns() const {
  if (!playing_.load() || stop_requested_.load() || !start_scheduled_.load()) return 0;
  // A time that has come is no longer ahead, whether or not the thread saw it.
  return StartAhead(scheduled_start_ns_.load(), false);
}

std::uint64_t WavFileStream::StartAhead(std::uint64_t start_time, bool auto_play) {
  if (auto_play || start_time == 0) return 0;
  return start_time > PtpNowNs() ? start_time : 0;
}

bool WavFileStream::wait_for_scheduled_start() {
  const std::uint64_t at = scheduled_start_ns_.load();
  if (at == 0) return true;
  LOG(INFO) << "Waiting for scheduled start time: " << at << " ns";
  while (!stop_requested_.load()) {
    const std::uint64_t now = PtpNowNs();
    if (now >= at) {
      LOG(INFO) << "Scheduled start time reached, beginning playback";
      start_scheduled_.store(false);
      // The stored form no longer holds the start: a restart does not play again.
      orvex::ConfigurationGeneration::Bump();
      return true;
    }
    wait_for(std::min<std::uint64_t>(kScheduledWaitNs, at - now));
  }
  LOG(INFO) << "Cancelled while waiting for scheduled start time";
  return false;
}

void WavFileStream::process_audio_block() {
  const std::uint32_t observed = position_.load();
  std::uint32_t position = observed;
  std::uint32_t n = 0;
  if (loaded_ && position < total_samples_) {
    n = std::min(block_frames_, total_samples_ - position);
  } else if (!repeat_.load() || total_samples_ == 0) {
    // The end of the file: silence, and the thread ends after this step. A
    // file without a frame ends here with repeat too, rather than playing
    // silence for ever and being listed as playing.
    end_reached_.store(true);
    const std::uint32_t at = media_clock_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < audio_channels_.size(); ++i) {
      std::fill(block_buffers_[i].begin(), block_buffers_[i].end(), 0.0f);
      audio_channels_[i]->set_buffer(at, block_buffers_[i].data(), block_frames_);
    }
    media_clock_.store(at + block_frames_, std::memory_order_release);
    return;
  } else {
    position = 0;
    const std::int64_t now = SteadyNowNs();
    if (last_repeat_log_ns_ == 0 || now - last_repeat_log_ns_ >= kRepeatLogIntervalNs) {
      LOG(INFO) << "WAV/BWF file stream repeating: " << file_location_;
      last_repeat_log_ns_ = now;
    }
    n = std::min(block_frames_, total_samples_);
  }
  const std::uint32_t at = media_clock_.load(std::memory_order_relaxed);
  const std::size_t channels = audio_channels_.size();
  for (std::size_t i = 0; i < channels; ++i) {
    float* buffer = block_buffers_[i].data();
    const float* source = samples_.data() + static_cast<std::size_t>(position) * channel_count_ + i;
    for (std::uint32_t k = 0; k < n; ++k) buffer[k] = source[static_cast<std::size_t>(k) * channel_count_];
    std::fill(buffer + n, buffer + block_frames_, 0.0f);
    apply_gain_to_buffer(buffer, block_frames_);
    audio_channels_[i]->set_buffer(at, buffer, block_frames_);
  }
  // A seek that came while this block was read wins over the advance.
  std::uint32_t expected = observed;
  position_.compare_exchange_strong(expected, position + n);
  media_clock_.store(at + block_frames_, std::memory_order_release);
}

void WavFileStream::drain_before_clear() {
  const std::int64_t delay_ms = tuning_ ? std::max<std::int64_t>(0, tuning_->playoutDelay.load().count()) : 0;
  const std::uint32_t last = media_clock_.load(std::memory_order_relaxed);
  const std::int64_t wait_samples =
      static_cast<std::int64_t>(sample_rate_) * delay_ms / 1000 + 2 * static_cast<std::int64_t>(block_frames_);
  // Bounded: a clock step backwards or a stuck clock ends the wait after 1 s.
  const std::int64_t give_up = SteadyNowNs() + kNsPerSecond + delay_ms * kNsPerMs;
  while (!stop_requested_.load() && SteadyNowNs() < give_up) {
    const std::uint32_t now = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), sample_rate_);
    const std::int64_t past = orvex::RtpTimestampDiff(now, last);
    if (past >= wait_samples || past < -static_cast<std::int64_t>(sample_rate_)) break;
    if (!wait_for(kMaxSleepNs)) break;
  }
}

void WavFileStream::_start(const std::atomic<bool>& stop_requested, std::atomic<bool>& thread_finished) {
  block_buffers_.assign(audio_channels_.size(), std::vector<float>(block_frames_, 0.0f));
  if (start_scheduled_.load() && !wait_for_scheduled_start()) {
    clear_channels();
    thread_finished.store(true);
    return;
  }
  playback_started_at_ns_ = SteadyNowNs();
  end_reached_.store(false);
  bool resync_after_pause = false;
  while (!stop_requested.load()) {
    if (media_clock_pending_ && PtpWorker::GetIsSynced()) {
      media_clock_.store(current_ptp_block(), std::memory_order_relaxed);
      media_clock_pending_ = false;
      LOG(INFO) << "WAV/BWF file stream media clock initialized to: " << media_clock_.load(std::memory_order_relaxed);
    }
    if (is_playback_time_exceeded()) {
      LOG(INFO) << "WAV/BWF file stream playback duration exceeded, stopping";
      break;
    }
    if (paused_.load()) {
      if (!wait_for(kPausedWaitNs)) break;
      continue;
    }
    // Pacing step, on the wrapping 32-bit media clock.
    const std::uint32_t expected = current_ptp_block();
    const std::int64_t threshold_ms =
        tuning_ ? std::max<std::int64_t>(0, tuning_->resyncThreshold.load().count()) : 0;
    const std::uint64_t threshold = std::max<std::uint64_t>(
        2ull * block_frames_, std::uint64_t{sample_rate_} * static_cast<std::uint64_t>(threshold_ms) / 1000);
    const std::uint32_t clock = media_clock_.load(std::memory_order_relaxed);
    if (orvex::RtpTimestampDistance(expected, clock) > threshold) {
      if (resync_after_pause) {
        // The 1 s pause itself left the player behind: start again from the
        // clock, so that one bad episode does not pause it for good.
        consecutive_resyncs_ = 0;
      } else {
        LOG(WARNING) << "WavFileStream: Needed to update media clock from falling behind, off by: "
                     << static_cast<double>(orvex::RtpTimestampDiff(expected, clock)) / block_frames_
                     << " packets.";
      }
      media_clock_.store(expected, std::memory_order_relaxed);
      if (!resync_after_pause && ++consecutive_resyncs_ > 10) {
        LOG(ERROR) << "WAV stream needed to update media clock 10 times in a row, pausing for 1 second";
        if (!wait_for(kNsPerSecond)) break;
        resync_after_pause = true;
        continue;
      }
    } else {
      consecutive_resyncs_ = 0;
    }
    resync_after_pause = false;
    // Every block up to the one that holds the present is written. Before the
    // 32-bit wrap the blocks lie on the block grid; after it they run on
    // continuously and stay on time.
    const std::uint32_t now_index = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), sample_rate_);
    const std::uint32_t due = orvex::RtpTimestampDiff(now_index, expected) >= 0 ? now_index : expected;
    unsigned blocks = 0;
    while (orvex::RtpTimestampDiff(due, media_clock_.load(std::memory_order_relaxed)) >= 0) {
      process_audio_block();
      if (++blocks == kMaxBlocksPerStep) {
        LOG(ERROR) << "WAV stream hit processing limit, media_clock: " << media_clock_.load(std::memory_order_relaxed)
                   << " expected: " << expected << " - adjusting media clock";
        media_clock_.store(expected, std::memory_order_relaxed);
        break;
      }
      if (end_reached_.load()) break;
    }
    if (end_reached_.load()) {
      LOG(INFO) << "WAV/BWF file stream reached the end of " << file_location_ << ", stopping";
      break;
    }
    // Sleep until the media clock reaches the next block, at most 1 ms.
    const std::uint32_t now = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), sample_rate_);
    const std::int64_t ahead = orvex::RtpTimestampDiff(media_clock_.load(std::memory_order_relaxed), now);
    const std::int64_t sleep_ns = std::clamp<std::int64_t>(ahead * kNsPerSecond / sample_rate_, 0, kMaxSleepNs);
    if (!wait_for(sleep_ns)) break;
  }
  if (!stop_requested.load()) {
    // Ended by itself: readers are a playout delay behind, so the channels are
    // cleared only once they have read the last block written.
    playing_.store(false);
    if (!paused_.load()) drain_before_clear();
  }
  clear_channels();
  thread_finished.store(true);
  LOG(INFO) << "WAV/BWF file stream playback thread stopped";
}
