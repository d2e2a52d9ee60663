/*
 * Reads linear timecode out of audio samples. Feed times the polarity changes to a fraction of a
 * sample, OnEdge turns their spacing into bits, and PushBit slides the bits through an 80-bit
 * window until a sync word ends it. OnFrame then decodes the window, measures the frame rate and
 * decides on lock. All of this state lasts between calls, so blocks must be fed in order and
 * without gaps.
 */
#include "audio/LtcDecoder.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace orvex::ltc {

// The starting guess of 2160 bits per second lies midway between 24 and 30 frames of 80 bits (1920
// and 2400). The envelope falls to 1/e in half a second.
LtcDecoder::LtcDecoder(unsigned sample_rate)
    : sample_rate_(sample_rate == 0 ? 48000u : sample_rate),
      bit_period_(sample_rate_ / 2160.0),
      envelope_decay_(std::exp(-1.0 / (0.5 * sample_rate_))) {}

void LtcDecoder::Reset() { *this = LtcDecoder(sample_rate_); }

void LtcDecoder::Feed(const float* samples, std::size_t count, std::size_t stride) {
  if (samples == nullptr) return;
  if (stride == 0) stride = 1;
  for (std::size_t n = 0; n < count; ++n) {
    const float x = samples[n * stride];
    envelope_ = std::max(std::fabs(x), static_cast<float>(envelope_decay_ * envelope_));
    // The signal must pass 20% of the recent peak on the other side to count as an edge, so small
    // noise around 0 makes none.
    const float threshold = std::max(0.2f * envelope_, 0.0001f);
    if (polarity_ == 0) {
      if (x > threshold) polarity_ = 1;
      else if (x < -threshold) polarity_ = -1;
    } else if ((polarity_ > 0 && x < -threshold) || (polarity_ < 0 && x > threshold)) {
      // The zero crossing between the last two samples on opposite sides of 0.
      const double i = static_cast<double>(sample_index_);
      // The threshold is passed after the crossing, so a slow slope may have crossed one sample
      // earlier. At i = 10, p = 0.5 and x = -0.5 give 9.5; q = 0.1, p = -0.1 and x = -0.3 give
      // 8.5.
      const float p = previous_;
      const float q = before_previous_;
      double position;
      if (p != x && (p > 0.0f) != (x > 0.0f)) {
        position = i - 1.0 + p / (p - x);
      } else if (q != p && (q > 0.0f) != (p > 0.0f)) {
        position = i - 2.0 + q / (q - p);
      } else {
        position = i - 0.5;
      }
      OnEdge(position);
      polarity_ = -polarity_;
    }
    before_previous_ = previous_;
    previous_ = x;
    // No edge can now come sooner than one sample back: once that is more
    // than the longest interval a bit allows, the next edge would lose sync
    // anyway. Losing it now keeps a stopped timecode from showing as locked
    // and from being continued across the silence.
    if (bits_since_frame_ >= 0 && have_edge_ &&
        static_cast<double>(sample_index_) - 1.0 - last_edge_ > 1.35 * bit_period_) {
      LoseSync();
    }
    ++sample_index_;
  }
}

void LtcDecoder::OnEdge(double position) {
  if (!have_edge_) {
    have_edge_ = true;
    last_edge_ = position;
    return;
  }
  const double d = position - last_edge_;
  last_edge_ = position;
  const double b = bit_period_;
  std::uint8_t bit;
  // A 0 bit has edges only at its ends, a 1 bit also one in its middle. With a period of 20
  // samples, 15 to 27 is a whole bit and 6 to just under 15 is a half. A whole interval after a
  // lone half means the halves were paired wrongly.
  if (d >= 0.75 * b && d <= 1.35 * b) {
    if (half_pending_) {
      LoseSync();
      return;
    }
    if (!locked_) bit_period_ = b + 0.1 * (d - b);
    bit = 0;
  } else if (d >= 0.3 * b && d < 0.75 * b) {
    // Until lock, the period moves a tenth of the way towards each measured one; a half counts
    // double.
    if (!locked_) bit_period_ = b + 0.1 * (2.0 * d - b);
    if (!half_pending_) {
      half_pending_ = true;
      return;
    }
    half_pending_ = false;
    bit = 1;
  } else {
    LoseSync();
    if (d >= MinBitSamples() && d <= MaxBitSamples()) bit_period_ = d;
    return;
  }
  PushBit(bit);
}

void LtcDecoder::PushBit(std::uint8_t bit) {
  std::copy(window_.begin() + 1, window_.end(), window_.begin());
  window_[79] = bit;
  bits_filled_ = std::min(bits_filled_ + 1, 80);
  bool overflow = false;
  if (bits_since_frame_ >= 0) {
    // The 80th bit after a frame must complete the next sync word, otherwise the framing has
    // slipped.
    overflow = bits_since_frame_ >= 79;
    ++bits_since_frame_;
  }
  if (bits_filled_ == 80 && std::equal(kSyncWord.begin(), kSyncWord.end(), window_.begin() + 64)) {
    OnFrame(window_);
    bits_since_frame_ = 0;
    return;
  }
  if (overflow) LoseSync();
}

// The bit period is kept, so reading resumes at the speed already learned. A count of -1 means no
// frame start is known.
void LtcDecoder::LoseSync() {
  half_pending_ = false;
  bits_since_frame_ = -1;
  consecutive_matches_ = 0;
  locked_ = false;
}

void LtcDecoder::OnFrame(const Frame& frame) {
  const std::optional<Timecode> decoded = Decode(frame);
  if (!decoded) {
    consecutive_matches_ = 0;
    locked_ = false;
    return;
  }
  if (have_previous_frame_) {
    const double length = last_edge_ - previous_frame_edge_;
    // At 48 kHz this admits about 1548 to 2087 samples; 25 fps gives 1920. Any other length, as
    // after a gap, restarts the average.
    if (length >= sample_rate_ / 2480.0 * 80.0 && length <= sample_rate_ / 1840.0 * 80.0) {
      frame_lengths_[frame_lengths_next_] = length;
      frame_lengths_next_ = (frame_lengths_next_ + 1) % kFrameHistory;
      frame_lengths_count_ = std::min(frame_lengths_count_ + 1, kFrameHistory);
    } else {
      frame_lengths_count_ = 0;
      frame_lengths_next_ = 0;
    }
  }
  previous_frame_edge_ = last_edge_;
  have_previous_frame_ = true;

  if (frame_lengths_count_ == 0) {
    frame_rate_ = FrameRate::Unknown;
    consecutive_matches_ = 0;
    locked_ = false;
  } else {
    const double mean =
        std::accumulate(frame_lengths_.begin(),
                        frame_lengths_.begin() + static_cast<std::ptrdiff_t>(frame_lengths_count_), 0.0) /
        static_cast<double>(frame_lengths_count_);
    const double fps = sample_rate_ / mean;
    if (fps < 24.5) frame_rate_ = FrameRate::Fps24;
    else if (fps < 27.5) frame_rate_ = FrameRate::Fps25;
    else if (fps < 29.985 || decoded->drop_frame) frame_rate_ = FrameRate::Fps2997;
    else frame_rate_ = FrameRate::Fps30;
    if (have_last_timecode_ && *decoded == Next(last_timecode_, frame_rate_)) {
      // Tested before the increment, so the first match only counts and the second in a row locks.
      locked_ = consecutive_matches_ > 0;
      ++consecutive_matches_;
    } else {
      consecutive_matches_ = 0;
      locked_ = false;
    }
  }
  last_timecode_ = *decoded;
  have_last_timecode_ = true;
  last_frame_ = frame;
  // Once locked, the period is set from the frame rate and OnEdge no longer adjusts it.
  if (locked_) bit_period_ = sample_rate_ / BitsPerSecond(frame_rate_);
}

std::optional<Continuation> LtcDecoder::ContinuationAfterLastSample() const {
  if (!locked_ || !have_last_timecode_ || bits_since_frame_ < 0 || bits_since_frame_ >= 80 || polarity_ == 0 ||
      !have_edge_) {
    return std::nullopt;
  }
  Continuation c;
  c.timecode = Next(last_timecode_, frame_rate_);
  c.rate = frame_rate_;
  c.bits = Encode(c.timecode, c.rate, last_frame_);
  c.bit_index = bits_since_frame_;
  c.bit_period = sample_rate_ / BitsPerSecond(c.rate);
  c.half_done = half_pending_;
  // Samples already spent in the current bit: with a period of 24, a finished half and an edge 3
  // samples back give 12 + 3 = 15.
  c.phase = (half_pending_ ? c.bit_period / 2.0 : 0.0) +
            std::max(0.0, static_cast<double>(sample_index_ - 1) - last_edge_);
  c.polarity = polarity_;
  c.level = envelope_;
  return c;
}

}  // namespace orvex::ltc
