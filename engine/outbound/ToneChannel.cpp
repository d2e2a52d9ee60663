#include "outbound/ToneChannel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "common/EntityKey.h"
#include "config/AudioTuning.h"
#include "logging/Log.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"
#include "common/TimeUnits.h"

namespace {

using orvex::kNsPerSecond;
constexpr std::int64_t kMaxToneSleepNs = 1'000'000;  // never sleep longer than one block

std::uint32_t AmplitudeFor(std::int32_t gain) {
  return static_cast<std::uint32_t>(std::trunc(std::pow(10.0, std::min(gain, 18) / 20.0) * 32767.0));
}

}  // namespace

ToneChannel::ToneChannel(const ToneChannelConfig& config, unsigned session_id, unsigned /*audio_drift_packets*/,
                         unsigned /*resync_threshold_ms*/, std::shared_ptr<AudioChannelManager> channels,
                         std::shared_ptr<orvex::AudioTuning> tuning)
    : session_id_(session_id),
      frequency_(config.frequency),
      gain_(config.clamped_gain()),
      sample_rate_(config.sample_rate < 0 ? 0u : static_cast<std::uint32_t>(config.sample_rate)),
      shape_(static_cast<std::uint8_t>(config.shape & 0xFF)),
      stream_name_(config.stream_name),
      block_size_(sample_rate_ / 1000),
      channels_(std::move(channels)),
      tuning_(std::move(tuning)),
      amplitude_(AmplitudeFor(gain_)) {
  LOG(INFO) << "Creating ToneChannel: session_id=" << session_id_ << ", frequency=" << frequency_ << "Hz"
            << ", gain=" << gain_ << "dB" << ", sample_rate=" << sample_rate_ << ", shape=" << int{shape_};
  const bool can_generate = block_size_ != 0 && frequency_ > 0 &&
                            static_cast<std::uint32_t>(frequency_) <= sample_rate_;
  if (!can_generate) {
    LOG(ERROR) << "ToneChannel " << session_id_ << ": can't generate " << frequency_ << "Hz at sample_rate "
               << sample_rate_ << " (need sample_rate >= 1000 and 0 < frequency <= sample_rate)";
    return;
  }
  block_.assign(block_size_, 0.0f);
  std::lock_guard hold(mutex_);
  if (!acquire_audio_channel()) {
    LOG(ERROR) << "Failed to get audio channel for tone generation";
    return;
  }
  if (!StartLocked()) LOG(ERROR) << "Failed to start tone generation";
}

ToneChannel::~ToneChannel() {
  std::lock_guard hold(mutex_);
  StopLocked();
  if (generator_.joinable()) generator_.join();
  release_audio_channel();
}

bool ToneChannel::Start() {
  std::lock_guard hold(mutex_);
  return StartLocked();
}

bool ToneChannel::Stop() {
  std::lock_guard hold(mutex_);
  if (!started_.load()) {
    LOG(WARNING) << "Tone channel already stopped";
    return false;
  }
  return StopLocked();
}

bool ToneChannel::Start(AudioChannel*, int, int, int, unsigned char) const {
  LOG(WARNING) << "Using deprecated Start method - this functionality is now handled in constructor";
  return false;
}

bool ToneChannel::StartLocked() {
  if (started_.load()) {
    LOG(WARNING) << "Tone channel already started";
    return false;
  }
  if (audio_channel_ == nullptr) {
    LOG(ERROR) << "Cannot start tone channel - no audio channel available";
    return false;
  }
  if (generator_.joinable()) {
    {
      std::lock_guard wake(wake_lock_);
      stop_.store(true);
    }
    wake_.notify_all();
    generator_.join();
  }
  stop_.store(false);
  finished_.store(false);
  clock_needs_init_ = true;
  consecutive_resyncs_ = 0;
  generator_ = std::thread([this] { GeneratorLoop(); });
  started_.store(true);
  LOG(INFO) << "Tone channel started: session_id=" << session_id_ << ", frequency=" << frequency_ << "Hz";
  return true;
}

bool ToneChannel::StopLocked() {
  const bool was_started = started_.exchange(false);
  if (was_started) LOG(INFO) << "ToneChannel::Stop called for session_id: " << session_id_;
  {
    std::lock_guard wake(wake_lock_);
    stop_.store(true);
  }
  wake_.notify_all();
  if (generator_.joinable()) generator_.join();
  if (audio_channel_ != nullptr) audio_channel_->clear_buffer();
  if (was_started) LOG(INFO) << "Tone channel stopped: session_id=" << session_id_;
  return was_started;
}

float ToneChannel::generate_sample(unsigned phase) const {
  const float a = static_cast<float>(amplitude_);
  const float r = static_cast<float>(sample_rate_);
  const float p = static_cast<float>(phase);
  switch (shape_) {
    case 2:  // square
      return phase > sample_rate_ / 2 ? a : -a;
    case 3: {  // triangle: up over the first half cycle, down over the second
      const float h = r / 2.0f;
      const float v = h > p ? 2.0f * a * p / h - a : a - 2.0f * a * (p - std::trunc(h)) / h;
      return std::clamp(v, -a, a);
    }
    case 4:  // sawtooth: a rising ramp from -A to +A over the cycle
      return std::clamp(2.0f * a * p / r - a, -a, a);
    default:  // sine (1, and any unknown shape)
      return static_cast<float>(std::sin(static_cast<double>(phase) * 2.0 * std::numbers::pi /
                                         static_cast<double>(sample_rate_)) *
                                static_cast<double>(amplitude_));
  }
}

void ToneChannel::process_audio_block() {
  for (std::uint32_t i = 0; i < block_size_; ++i) {
    block_[i] = std::clamp(generate_sample(phase_) / 32767.0f, -1.0f, 1.0f);
    phase_ = sample_rate_ == 0 ? phase_ + static_cast<std::uint32_t>(frequency_)
                               : (phase_ + static_cast<std::uint32_t>(frequency_)) % sample_rate_;
  }
  const std::uint32_t at = media_clock_.load(std::memory_order_relaxed);
  if (audio_channel_ != nullptr) audio_channel_->set_buffer(at, block_.data(), block_size_);
  media_clock_.store(at + block_size_, std::memory_order_release);
}

float ToneChannel::db_to_linear(float db) const { return std::pow(10.0f, std::min(db, 18.0f) / 20.0f); }

bool ToneChannel::acquire_audio_channel() {
  if (!channels_) return false;
  audio_channel_ =
      channels_->ClaimChannel(MakeEntityKey(session_id_, kEntityTypeToneChannel), 0, sample_rate_, 16, 3, 0);
  return audio_channel_ != nullptr;
}

void ToneChannel::release_audio_channel() {
  if (audio_channel_ == nullptr) return;
  audio_channel_->disable();
  audio_channel_ = nullptr;
}

std::uint32_t ToneChannel::AlignedNow() const {
  if (sample_rate_ == 0 || block_size_ == 0) return 0;
  const std::uint32_t index = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), sample_rate_);
  return index / block_size_ * block_size_;
}

bool ToneChannel::WaitFor(std::int64_t ns) {
  std::unique_lock hold(wake_lock_);
  wake_.wait_for(hold, std::chrono::nanoseconds(ns), [this] { return stop_.load(); });
  return !stop_.load();
}

void ToneChannel::GeneratorLoop() {
  LOG(INFO) << "Tone generation thread started for session_id: " << session_id_;
  bool resync_after_pause = false;
  while (!stop_.load()) {
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    if (clock_needs_init_ && PtpWorker::GetIsSynced()) {
      media_clock_.store(AlignedNow(), std::memory_order_relaxed);
      clock_needs_init_ = false;
      LOG(INFO) << "Tone channel media clock initialized to: " << media_clock_.load(std::memory_order_relaxed);
    }
    const std::uint32_t expected = AlignedNow();
    const std::int64_t threshold_ms =
        tuning_ ? std::max<std::int64_t>(0, tuning_->resyncThreshold.load().count()) : 0;
    const std::uint32_t threshold =
        std::max<std::uint64_t>(2ull * block_size_, static_cast<std::uint64_t>(sample_rate_) *
                                                        static_cast<std::uint64_t>(threshold_ms) / 1000);
    // Distances on the wrapping 32-bit timeline: the wrap itself is no jump.
    const std::int32_t behind = orvex::RtpTimestampDiff(expected, media_clock_.load(std::memory_order_relaxed));
    if (orvex::RtpTimestampDistance(expected, media_clock_.load(std::memory_order_relaxed)) > threshold) {
      if (resync_after_pause) {
        // The pause itself left the generator a second behind: start again
        // from the clock, so that one bad episode does not pause it for good.
        consecutive_resyncs_ = 0;
        media_clock_.store(expected, std::memory_order_relaxed);
      } else {
        LOG(WARNING) << "ToneChannel: Needed to update media clock from falling behind, off by: "
                     << static_cast<double>(behind) / block_size_ << " packets.";
        media_clock_.store(expected, std::memory_order_relaxed);
        if (++consecutive_resyncs_ > 10) {
          LOG(ERROR) << "Tone channel needed to update media clock 10 times in a row, pausing for 1 second";
          if (!WaitFor(kNsPerSecond)) break;
          resync_after_pause = true;
          continue;
        }
      }
    } else {
      consecutive_resyncs_ = 0;
    }
    resync_after_pause = false;
    // A block is due once the media clock reached its first sample: before the
    // 32-bit wrap the blocks lie on the block grid and this equals the aligned
    // comparison; after it the blocks run on continuously and stay on time.
    const std::uint32_t now_index =
        sample_rate_ == 0 ? 0 : orvex::MediaClockIndex(PtpWorker::GetPtpTime(), sample_rate_);
    const std::uint32_t due = orvex::RtpTimestampDiff(now_index, expected) >= 0 ? now_index : expected;
    unsigned blocks = 0;
    while (orvex::RtpTimestampDiff(due, media_clock_.load(std::memory_order_relaxed)) >= 0) {
      process_audio_block();
      if (++blocks == kMaxBlocksPerPass) {
        LOG(ERROR) << "Tone channel hit processing limit, media_clock: "
                   << media_clock_.load(std::memory_order_relaxed) << " expected: " << expected
                   << " - adjusting media clock";
        media_clock_.store(expected, std::memory_order_relaxed);
        break;
      }
    }
    // Sleep until the media clock reaches the next block, at most one block.
    const std::uint32_t now = sample_rate_ == 0 ? 0 : orvex::MediaClockIndex(PtpWorker::GetPtpTime(), sample_rate_);
    const std::int64_t ahead = orvex::RtpTimestampDiff(media_clock_.load(std::memory_order_relaxed), now);
    const std::int64_t sleep_ns =
        std::clamp<std::int64_t>(ahead * kNsPerSecond / std::max<std::uint32_t>(sample_rate_, 1), 0, kMaxToneSleepNs);
    if (!WaitFor(sleep_ns)) break;
  }
  if (audio_channel_ != nullptr) audio_channel_->clear_buffer();
  LOG(INFO) << "Tone generation thread stopped for session_id: " << session_id_;
  finished_.store(true);
}
