#pragma once

// Finds linear timecode frames in one channel of audio: follows the
// biphase-mark edges at their zero crossings, tracks the bit clock, measures
// the frame rate from the lengths of consecutive frames and locks once two
// frames in a row matched the timecode predicted from the one before. A locked
// decoder can tell where the signal stood after its last sample, so that a
// generator can continue it exactly (packet-loss concealment).
//
// Owned by one thread; nothing is shared.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "audio/LtcTimecode.h"

namespace orvex::ltc {

class LtcDecoder {
 public:
  // A rate of 0 means 48000 Hz.
  explicit LtcDecoder(unsigned sample_rate);

  void Reset();
  // Bit lengths of 31 and 23 frames per second: plausible restarts.
  double MinBitSamples() const { return sample_rate_ / 2480.0; }
  double MaxBitSamples() const { return sample_rate_ / 1840.0; }

  // Reads count samples, stride floats apart.
  void Feed(const float* samples, std::size_t count, std::size_t stride);

  std::optional<Continuation> ContinuationAfterLastSample() const;

  bool locked() const { return locked_; }
  std::optional<Timecode> last_timecode() const {
    return have_last_timecode_ ? std::optional<Timecode>(last_timecode_) : std::nullopt;
  }
  FrameRate frame_rate() const { return frame_rate_; }
  double bit_period() const { return bit_period_; }

 private:
  void OnEdge(double position);
  void PushBit(std::uint8_t bit);
  void OnFrame(const Frame& frame);
  void LoseSync();

  // Frame lengths kept to measure the rate.
  static constexpr std::size_t kFrameHistory = 16;

  std::uint32_t sample_rate_;
  double bit_period_;
  double envelope_decay_;
  float envelope_ = 0.0f;
  std::int32_t polarity_ = 0;
  float previous_ = 0.0f;
  float before_previous_ = 0.0f;
  std::int64_t sample_index_ = 0;
  bool have_edge_ = false;
  double last_edge_ = 0.0;
  bool half_pending_ = false;
  Frame window_{};
  std::int32_t bits_filled_ = 0;
  std::int32_t bits_since_frame_ = -1;
  double previous_frame_edge_ = 0.0;
  bool have_previous_frame_ = false;
  // A ring of the newest lengths: the packet thread appends one per frame
  // and must not allocate to do so.
  std::array<double, kFrameHistory> frame_lengths_{};
  std::size_t frame_lengths_next_ = 0;
  std::size_t frame_lengths_count_ = 0;
  Timecode last_timecode_;
  bool have_last_timecode_ = false;
  Frame last_frame_{};
  std::int32_t consecutive_matches_ = 0;
  bool locked_ = false;
  FrameRate frame_rate_ = FrameRate::Unknown;
};

}  // namespace orvex::ltc
