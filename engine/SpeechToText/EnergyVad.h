#pragma once

#include "SpeechToText/IVoiceActivityDetector.h"

namespace orvex::stt {

// Speech is where 30 ms frames are loud enough for long enough: a run of
// voiced frames of the minimum speech time opens a segment at its first frame,
// quiet frames of the minimum silence time close it at the last voiced frame,
// and a segment longer than the maximum is split without a gap.
class EnergyVad : public IVoiceActivityDetector {
 public:
  EnergyVad(const VadOptions& options, std::uint32_t sample_rate);

  // The level in dBFS that a threshold of 0..1 stands for: -60 + 40 x threshold.
  static float ThresholdDb(float threshold);

  void Feed(std::int64_t t, const float* samples, std::size_t n) override;
  std::vector<VadEvent> Take() override;
  bool InSpeech() const override { return in_speech_; }
  void Flush(std::int64_t t) override;

 private:
  void Frame(std::int64_t start, double mean_square);

  std::int64_t frame_length_;
  std::int64_t min_speech_;
  std::int64_t min_silence_;
  std::int64_t max_segment_;
  float threshold_db_;
  std::vector<VadEvent> pending_;
  double energy_sum_ = 0;
  std::int64_t samples_in_frame_ = 0;
  std::int64_t frame_start_ = -1;
  bool in_speech_ = false;
  std::int64_t candidate_start_ = -1;
  std::int64_t voiced_run_ = 0;
  std::int64_t segment_start_ = 0;
  std::int64_t silence_run_ = 0;
  std::int64_t last_voiced_end_ = 0;
};

}  // namespace orvex::stt
