#include "outbound/ToneChannel.h"

#include <pthread.h>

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
#include "timing/MediaClockCatchUp.h"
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
  // The rule every path judges a tone by first, so that a stored tone is
  // refused with the words the API answers.
  if (std::string why = config.frequency_problem(); !why.empty()) {
    LOG(ERROR) << "ToneChannel " << session_id_ << ": " << why;
    problem_ = std::move(why);
    return;
  }
  const bool can_generate = block_size_ != 0 && frequency_ > 0 &&
                            static_cast<std::uint32_t>(frequency_) <= sample_rate_;
  if (!can_generate) {
    LOG(ERROR) << "ToneChannel " << session_id_ << ": can't generate " << frequency_ << "Hz at sample_rate "
               << sample_rate_ << " (need sample_rate >= 1000 and 0 < frequency <= sample_rate)";
    problem_ = "a tone of " + std::to_string(frequency_) + " Hz can't be made at a sample rate of " +
               std::to_string(sample_rate_) + " Hz (the frequency must be above 0 and at most the sample rate)";
    return;
  }
  block_.assign(block_size_, 0.0f);
  std::lock_guard hold(mutex_);
  if (!acquire_audio_channel()) {
    LOG(ERROR) << "Failed to get audio channel for tone generation";
    problem_ = channels_ ? "all " + std::to_string(AudioChannelManager::kChannelCount) +
                               " audio channels of this core are in use (streams, devices, tones, players, calls "
                               "and panels' microphones each take theirs); remove one to free a channel"
                         : std::string("this core has no audio channels to give it");
    return;
  }
  if (!StartLocked()) {
    LOG(ERROR) << "Failed to start tone generation";
    problem_ = "its generator could not be started";
  }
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

void ToneChannel::Retire() {
  std::lock_guard hold(mutex_);
  StopLocked();
  release_audio_channel();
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
  blocks_written_.fetch_add(1, std::memory_order_relaxed);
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

bool ToneChannel::WaitFor(std::int64_t ns) {
  std::unique_lock hold(wake_lock_);
  wake_.wait_for(hold, std::chrono::nanoseconds(ns), [this] { return stop_.load(); });
  return !stop_.load();
}

void ToneChannel::GeneratorLoop() {
  // Started by an API call, it would otherwise carry the name of the gRPC
  // library's thread that served the call.
  ::pthread_setname_np(::pthread_self(), "tone-gen");
  LOG(INFO) << "Tone generation thread started for session_id: " << session_id_;
  orvex::MediaClockCatchUp catch_up(sample_rate_, block_size_);
  while (!stop_.load()) {
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    // One reading of the clock per pass: the block it is in, and whether
    // the clock stepped since the last pass or only time passed.
    const orvex::MediaClockCatchUp::Reading now = catch_up.Read();
    const std::uint32_t expected = now.index / block_size_ * block_size_;
    if (clock_needs_init_ && PtpWorker::GetIsSynced()) {
      media_clock_.store(expected, std::memory_order_relaxed);
      clock_needs_init_ = false;
      LOG(INFO) << "Tone channel media clock initialized to: " << expected;
    }
    const std::int64_t threshold_ms =
        tuning_ ? std::max<std::int64_t>(0, tuning_->resyncThreshold.load().count()) : 0;
    const std::uint32_t threshold =
        std::max<std::uint64_t>(2ull * block_size_, static_cast<std::uint64_t>(sample_rate_) *
                                                        static_cast<std::uint64_t>(threshold_ms) / 1000);
    const std::uint32_t next = media_clock_.load(std::memory_order_relaxed);
    // Distances on the wrapping 32-bit timeline: the wrap itself is no jump.
    const std::int32_t behind = orvex::RtpTimestampDiff(expected, next);
    const orvex::MediaClockCatchUp::Verdict verdict = catch_up.Judge(now, expected, next, threshold);
    if (verdict.action == orvex::MediaClockCatchUp::Action::kPause) {
      LOG(ERROR) << "Tone channel needed to update media clock 10 times in a row, pausing for 1 second";
      if (!WaitFor(kNsPerSecond)) break;
      catch_up.Paused();
      continue;
    }
    if (verdict.action == orvex::MediaClockCatchUp::Action::kCatchUp) {
      // This thread woke late, not the clock: the blocks it owes are written
      // below, back to back, with the phase running on.
      late_passes_.fetch_add(1, std::memory_order_relaxed);
      LOG(WARNING) << "ToneChannel " << session_id_ << ": the generator thread ran late, not the clock: writing the "
                   << behind / static_cast<std::int32_t>(block_size_) + 1 << " blocks it owed back to back";
    } else if (verdict.action != orvex::MediaClockCatchUp::Action::kOnTime) {
      // A step of the clock, a stall too long to catch up, or the first pass after the pause.
      if (verdict.action == orvex::MediaClockCatchUp::Action::kResync) {
        resyncs_.fetch_add(1, std::memory_order_relaxed);
        LOG(WARNING) << "ToneChannel: Needed to update media clock from falling behind, off by: "
                     << static_cast<double>(behind) / block_size_ << " packets.";
      }
      media_clock_.store(expected, std::memory_order_relaxed);
    }
    // A block is due once the media clock reached its first sample: before the
    // 32-bit wrap the blocks lie on the block grid and this equals the aligned
    // comparison; after it the blocks run on continuously and stay on time.
    unsigned blocks = 0;
    while (orvex::RtpTimestampDiff(now.index, media_clock_.load(std::memory_order_relaxed)) >= 0) {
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
    const std::uint32_t after = catch_up.Read().index;
    const std::int64_t ahead = orvex::RtpTimestampDiff(media_clock_.load(std::memory_order_relaxed), after);
    const std::int64_t sleep_ns =
        std::clamp<std::int64_t>(ahead * kNsPerSecond / std::max<std::uint32_t>(sample_rate_, 1), 0, kMaxToneSleepNs);
    if (!WaitFor(sleep_ns)) break;
  }
  if (audio_channel_ != nullptr) audio_channel_->clear_buffer();
  LOG(INFO) << "Tone generation thread stopped for session_id: " << session_id_;
  finished_.store(true);
}
