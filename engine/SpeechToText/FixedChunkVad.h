#pragma once

#include "SpeechToText/IVoiceActivityDetector.h"

namespace orvex::stt {

// With voice detection off: everything is speech, cut into chunks of the
// longest segment length on a grid that starts at the first sample fed.
class FixedChunkVad : public IVoiceActivityDetector {
 public:
  FixedChunkVad(const VadOptions& options, std::uint32_t sample_rate);

  void Feed(std::int64_t t, const float* samples, std::size_t n) override;
  std::vector<VadEvent> Take() override;
  bool InSpeech() const override { return in_speech_; }
  void Flush(std::int64_t t) override;

 private:
  std::int64_t chunk_length_;
  std::vector<VadEvent> pending_;
  bool in_speech_ = false;
  std::int64_t chunk_start_ = 0;
};

}  // namespace orvex::stt
