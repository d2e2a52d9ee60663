/*
 * Turns a sample stream into speech start and end events from the mean square of fixed-length
 * frames. Feed gathers samples across calls and passes each full frame to Frame, whose state
 * machine queues events until Take moves them out. Lengths are counted in samples and positions
 * are stream indices.
 */
#include "SpeechToText/EnergyVad.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orvex::stt {

namespace {

// Length of one analysis frame.
constexpr std::int64_t kEnergyFrameMs = 30;
// Level of a frame of digital silence.
constexpr double kSilenceLevelDb = -120.0;

// Widening before the multiplication keeps the product out of 32-bit range limits. 250 ms at 16000
// Hz gives 4000 samples.
std::int64_t SamplesOf(std::uint32_t rate, std::int32_t ms, std::int32_t fallback_ms) {
  return static_cast<std::int64_t>(rate) * (ms < 1 ? fallback_ms : ms) / 1000;
}

}  // namespace

EnergyVad::EnergyVad(const VadOptions& options, std::uint32_t sample_rate)
    : frame_length_(static_cast<std::int64_t>(sample_rate) * kEnergyFrameMs / 1000),
      min_speech_(SamplesOf(sample_rate, options.min_speech_ms, 250)),
      min_silence_(SamplesOf(sample_rate, options.min_silence_ms, 500)),
      max_segment_(SamplesOf(sample_rate, options.max_segment_ms, 15000)),
      threshold_db_(ThresholdDb(options.threshold)) {
  if (frame_length_ < 1) frame_length_ = 1;
}

// A zero, negative or NaN threshold counts as 0.5, which gives -40 dBFS; values above 1 are
// capped, giving -20.
float EnergyVad::ThresholdDb(float threshold) {
  float s = threshold > 0 ? std::fmin(threshold, 1.0f) : 0.5f;
  return std::fmaf(40.0f, s, -60.0f);
}

void EnergyVad::Feed(std::int64_t t, const float* samples, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    // -1 marks that no frame is open, so a frame spanning two calls keeps the index of its first
    // sample.
    if (frame_start_ < 0) frame_start_ = t + static_cast<std::int64_t>(k);
    double x = samples[k];
    energy_sum_ = std::fma(x, x, energy_sum_);
    if (++samples_in_frame_ == frame_length_) {
      Frame(frame_start_, energy_sum_ / static_cast<double>(samples_in_frame_));
      energy_sum_ = 0;
      samples_in_frame_ = 0;
      frame_start_ = -1;
    }
  }
}

void EnergyVad::Frame(std::int64_t start, double mean_square) {
  double level = mean_square > 0 ? 10.0 * std::log10(mean_square) : kSilenceLevelDb;
  // A NaN level compares false and so counts as quiet.
  bool voiced = level >= threshold_db_;
  std::int64_t end = start + frame_length_;
  if (in_speech_) {
    if (voiced) {
      silence_run_ = 0;
      last_voiced_end_ = end;
    } else {
      silence_run_ += frame_length_;
      // Silence grows in whole frames: at 16 kHz, 500 ms is 8000 samples, reached by the 17th
      // quiet frame of 480 (8160).
      if (silence_run_ >= min_silence_) {
        pending_.push_back({VadEventKind::End, last_voiced_end_});
        in_speech_ = false;
        silence_run_ = 0;
        return;
      }
    }
    if (end - segment_start_ >= max_segment_) {
      pending_.push_back({VadEventKind::End, end});
      pending_.push_back({VadEventKind::Start, end});
      segment_start_ = end;
    }
    return;
  }
  if (!voiced) {
    candidate_start_ = -1;
    voiced_run_ = 0;
    return;
  }
  if (candidate_start_ < 0) candidate_start_ = start;
  voiced_run_ += frame_length_;
  // The start is reported late but dated back: 4000 samples need nine frames of 480, and the event
  // carries the first one's index.
  if (voiced_run_ < min_speech_) return;
  in_speech_ = true;
  silence_run_ = 0;
  last_voiced_end_ = end;
  segment_start_ = candidate_start_;
  pending_.push_back({VadEventKind::Start, candidate_start_});
  candidate_start_ = -1;
  voiced_run_ = 0;
}

std::vector<VadEvent> EnergyVad::Take() { return std::exchange(pending_, {}); }

void EnergyVad::Flush(std::int64_t t) {
  if (in_speech_) {
    pending_.push_back({VadEventKind::End, std::min(last_voiced_end_, t)});
    in_speech_ = false;
  }
  // Samples of an unfinished frame and a voiced run still below the minimum are dropped without an
  // event.
  energy_sum_ = 0;
  samples_in_frame_ = 0;
  frame_start_ = -1;
  candidate_start_ = -1;
  voiced_run_ = 0;
  silence_run_ = 0;
}

}  // namespace orvex::stt
