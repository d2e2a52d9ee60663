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
// finished segment. The library counts the samples since its last reset in
// 32 bits; the detector starts it afresh long before that count runs out.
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

  // Samples fed since the library's last reset after which it is started
  // afresh in the next pause, and the most it is ever given before a reset.
  static constexpr std::int64_t kRestartInPause = std::int64_t{1} << 30;
  static constexpr std::int64_t kMostSinceReset = (std::int64_t{1} << 31) - (std::int64_t{1} << 26);

 private:
  void Drain();

  const SherpaOnnxLibrary& api_;
  const SherpaOnnxVoiceActivityDetector* detector_;
  std::int64_t look_back_;
  std::vector<VadEvent> pending_;
  std::int64_t base_ = -1;
  std::int64_t fed_end_ = 0;
  std::int64_t since_reset_ = 0;
  std::int64_t last_end_ = 0;
  bool in_speech_ = false;
};

VoiceActivityDetectorPtr CreateSileroVad(const VadOptions& options, const std::filesystem::path& folder,
                                         std::string* error);

}  // namespace orvex::stt
