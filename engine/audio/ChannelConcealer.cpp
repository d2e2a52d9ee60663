/*
 * Fills the missing blocks of one channel and fades the channel out and in around long losses.
 * Process takes the blocks in stream order: a real one is remembered and read for timecode, a
 * missing one is written from the remembered block or from a timecode generator. Both then go
 * through ApplyGain, which moves the fade state on and carries the gain from block to block.
 */
#include "audio/ChannelConcealer.h"

#include <algorithm>
#include <utility>

namespace orvex {

// The thresholds are kept in samples, so blocks need not match packets: 48 samples per packet and
// 4 lost packets give 192. The floor of 1 sample per packet also protects the division in
// ConcealedPackets.
ChannelConcealer::ChannelConcealer(const ConcealmentOptions& options, std::uint32_t sample_rate,
                                   double samples_per_packet, bool ltc, std::function<void()> on_fade_out,
                                   std::function<void()> on_restore)
    : options_(options),
      samples_per_packet_(std::max(samples_per_packet, 1.0)),
      fade_threshold_(samples_per_packet_ * std::max<std::uint32_t>(options.fade_after_lost_packets, 1)),
      restore_threshold_(samples_per_packet_ * options.restore_after_packets),
      step_(FadeGainStep(options.fade_milliseconds, sample_rate)),
      ltc_(ltc),
      on_fade_out_(std::move(on_fade_out)),
      on_restore_(std::move(on_restore)) {
  if (ltc_) ltc_decoder_.emplace(sample_rate == 0 ? 48000u : sample_rate);
}

std::uint64_t ChannelConcealer::ConcealedPackets() const {
  return static_cast<std::uint64_t>(static_cast<double>(concealed_samples()) / samples_per_packet_);
}

void ChannelConcealer::Process(float* block, std::size_t count, bool real) {
  if (block == nullptr || count == 0) return;
  const double n = static_cast<double>(count);
  if (real) {
    stopped_ = false;
    // Stored before ApplyGain scales the block, so that a repeat during a fade gets the gain once,
    // not twice.
    last_real_.assign(block, block + count);
    ltc_generator_.reset();
    lost_samples_ = 0.0;
    real_samples_ += n;
    // Any missing block sets real_samples_ back to 0, so only an unbroken run of real audio starts
    // the fade-in.
    if ((state_ == FadeState::kFadingOut || state_ == FadeState::kMuted) && real_samples_ >= restore_threshold_) {
      state_ = FadeState::kFadingIn;
    }
    if (ltc_decoder_) {
      ltc_decoder_->Feed(block, count, 1);
      ltc_locked_.store(ltc_decoder_->locked(), std::memory_order_relaxed);
    }
    ApplyGain(block, count);
    return;
  }
  if (last_real_.empty()) return;  // nothing heard yet: left as the caller read it
  real_samples_ = 0.0;
  lost_samples_ += n;
  concealed_samples_.fetch_add(count, std::memory_order_relaxed);
  // A loss during the fade-in turns it round at once from the present gain. It is still the same
  // fade-out to the outside, so it is neither counted nor reported again.
  if (state_ == FadeState::kFadingIn) {
    state_ = FadeState::kFadingOut;
  } else if (state_ == FadeState::kNormal && lost_samples_ >= fade_threshold_) {
    StartFadeOut();
  }
  if (ltc_ && !ltc_generator_) {
    // Asked before this block is fed below, while the decoder still stands at the last sample it
    // heard. The generator then runs on until a real block resets it.
    const auto continuation = ltc_decoder_->ContinuationAfterLastSample();
    if (continuation) ltc_generator_.emplace(*continuation);
  }
  if (ltc_generator_) {
    ltc_generator_->Generate(block, count, 1);
  } else if (ltc_) {
    // No timecode to go on with (not locked): silence, not the last real
    // block repeated, whose bit patterns a reader takes for frames that never were.
    std::fill(block, block + count, 0.0f);
  } else {
    const std::size_t length = last_real_.size();
    // A longer gap wraps round: with 48 stored samples, sample 50 repeats sample 2.
    for (std::size_t i = 0; i < count; ++i) block[i] = last_real_[i % length];
  }
  if (ltc_decoder_) {
    // The decoder also hears the made-up block, so its sample position runs on through the gap.
    ltc_decoder_->Feed(block, count, 1);
    ltc_locked_.store(ltc_decoder_->locked(), std::memory_order_relaxed);
  }
  ApplyGain(block, count);
}

void ChannelConcealer::SourceStopped() {
  if (stopped_) return;
  stopped_ = true;
  ltc_generator_.reset();
  if (ltc_decoder_) ltc_decoder_->Reset();
  ltc_locked_.store(false, std::memory_order_relaxed);
}

void ChannelConcealer::StartFadeOut() {
  switch (state_) {
    case FadeState::kNormal:
      fades_.fetch_add(1, std::memory_order_relaxed);
      muted_.store(true, std::memory_order_relaxed);
      if (on_fade_out_) on_fade_out_();
      state_ = FadeState::kFadingOut;
      break;
    case FadeState::kMuted:
      break;
    default:
      state_ = FadeState::kFadingOut;
      break;
  }
}

void ChannelConcealer::FinishRestore() {
  state_ = FadeState::kNormal;
  muted_.store(false, std::memory_order_relaxed);
  if (on_restore_) on_restore_();
}

void ChannelConcealer::ApplyGain(float* block, std::size_t count) {
  if (state_ == FadeState::kNormal) return;
  if (ltc_) {
    // Timecode keeps its level: the states pass without a ramp.
    if (state_ == FadeState::kFadingOut) {
      gain_ = 0.0;
      state_ = FadeState::kMuted;
    } else if (state_ == FadeState::kFadingIn) {
      gain_ = 1.0;
      FinishRestore();
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // The gain is applied before it steps, so a fade-out starts with a sample at full level. At 20
    // ms and 48 kHz the step is 1/960; a fade ending inside a block holds its clamped gain for the
    // rest.
    block[i] *= static_cast<float>(gain_);
    if (state_ == FadeState::kFadingOut) gain_ = std::max(gain_ - step_, 0.0);
    else if (state_ == FadeState::kFadingIn) gain_ = std::min(gain_ + step_, 1.0);
  }
  if (state_ == FadeState::kFadingOut && gain_ <= 0.0) state_ = FadeState::kMuted;
  else if (state_ == FadeState::kFadingIn && gain_ >= 1.0) FinishRestore();
}

}  // namespace orvex
