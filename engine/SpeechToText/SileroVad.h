#pragma once

#include <filesystem>
#include <string>

#include "SpeechToText/IVoiceActivityDetector.h"

struct SherpaOnnxVoiceActivityDetector;

namespace orvex::stt {

struct SherpaOnnxLibrary;

// The Silero voice-activity model run by sherpa-onnx. A segment is reported
// as soon as Silero hears enough speech, dated back by the look-back (never
// before the end of the previous segment); its end comes from the library's
// finished segment.
class SileroVad : public IVoiceActivityDetector {
 public:
  SileroVad(const SherpaOnnxLibrary& api, const SherpaOnnxVoiceActivityDetector* detector,
            std::int64_t look_back);
  ~SileroVad() override;
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;

  void Feed(std::int64_t t, const float* samples, std::size_t n) override;
  std::vector<VadEvent> Take() override;
  bool InSpeech() const override { return in_speech_; }
  void Flush(std::int64_t t) override;

 private:
  void Drain();

  const SherpaOnnxLibrary& api_;
  const SherpaOnnxVoiceActivityDetector* detector_;
  std::int64_t look_back_;
  std::vector<VadEvent> pending_;
  std::int64_t base_ = -1;
  std::int64_t fed_end_ = 0;
  std::int64_t last_end_ = 0;
  bool in_speech_ = false;
};

VoiceActivityDetectorPtr CreateSileroVad(const VadOptions& options, const std::filesystem::path& folder,
                                         std::string* error);

}  // namespace orvex::stt
