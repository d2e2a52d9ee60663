#pragma once

// Conceals lost stretches of one mono channel of float samples, block by
// block: a missing block repeats the last real one, after
// `fade_after_lost_packets` packets' worth of losses it fades out to silence,
// and once real audio has been back for `restore_after_packets` packets'
// worth it fades in again. A linear timecode channel is never faded: while
// blocks are missing it carries timecode continuing the last decoded frame.
//
// Driven under its owner's lock (source concealment) or by one decoder
// thread; the counters and flags are atomics for status readers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "audio/ConcealmentSettings.h"
#include "audio/LtcDecoder.h"
#include "audio/LtcGenerator.h"

namespace orvex {

class ChannelConcealer {
 public:
  ChannelConcealer(const ConcealmentOptions& options, std::uint32_t sample_rate, double samples_per_packet, bool ltc,
                   std::function<void()> on_fade_out, std::function<void()> on_restore);

  // Conceals and ramps the block in place: real = true for samples that
  // arrived, false for a block that is missing.
  void Process(float* block, std::size_t count, bool real);
  // The source stopped (its link is dead) and nothing is made up for it
  // until it is back: the timecode ends with it, and what comes back is
  // read afresh, shown locked only once it locks.
  void SourceStopped();

  std::uint64_t ConcealedPackets() const;
  std::uint64_t concealed_samples() const { return concealed_samples_.load(std::memory_order_relaxed); }
  std::uint64_t fades() const { return fades_.load(std::memory_order_relaxed); }
  bool muted() const { return muted_.load(std::memory_order_relaxed); }
  bool ltc_locked() const { return ltc_locked_.load(std::memory_order_relaxed); }
  FadeState fade_state() const { return state_; }
  float gain() const { return static_cast<float>(gain_); }
  bool is_ltc() const { return ltc_; }

 private:
  void StartFadeOut();
  void ApplyGain(float* block, std::size_t count);
  void FinishRestore();

  ConcealmentOptions options_;
  double samples_per_packet_;
  double fade_threshold_;
  double restore_threshold_;
  double step_;
  bool ltc_;
  std::function<void()> on_fade_out_;
  std::function<void()> on_restore_;
  std::vector<float> last_real_;
  FadeState state_ = FadeState::kNormal;
  double gain_ = 1.0;
  double lost_samples_ = 0.0;
  double real_samples_ = 0.0;
  std::optional<ltc::LtcDecoder> ltc_decoder_;
  std::optional<ltc::LtcGenerator> ltc_generator_;
  bool stopped_ = false;  // SourceStopped since the last real block
  std::atomic<std::uint64_t> concealed_samples_{0};
  std::atomic<std::uint64_t> fades_{0};
  std::atomic<bool> muted_{false};
  std::atomic<bool> ltc_locked_{false};
};

}  // namespace orvex
