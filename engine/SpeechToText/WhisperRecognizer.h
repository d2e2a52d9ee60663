#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "SpeechToText/ISpeechRecognizer.h"

namespace audio_worker {
class SpeechModel;
}

struct whisper_context;

namespace orvex::stt {

struct WhisperLibrary;

// The language code handed to whisper.cpp.
std::string WhisperLanguage(const std::string& requested, bool multilingual);
std::string WhisperPrompt(const std::string& initial_prompt, const std::vector<std::string>& hotwords);
// Whisper decodes at least 1.1 s: the larger of the count and 17600.
std::size_t WhisperPaddedLength(std::size_t count);
// The ggml file of a Whisper model folder; empty when none.
std::filesystem::path ModelFile(const audio_worker::SpeechModel& model, const std::filesystem::path& folder);
// A whisper.cpp context of the file, null on failure (also while the Kestrune
// encoder is asked for, which this platform lacks).
whisper_context* Load(const std::filesystem::path& file, bool use_gpu);

// whisper.cpp decoding each finished segment as a whole.
class WhisperRecognizer : public ISpeechRecognizer {
 public:
  WhisperRecognizer(const WhisperLibrary& api, whisper_context* context, RecognizerOptions options,
                    std::string language, std::string prompt);
  ~WhisperRecognizer() override;
  WhisperRecognizer(const WhisperRecognizer&) = delete;
  WhisperRecognizer& operator=(const WhisperRecognizer&) = delete;

  bool Streaming() const override { return false; }
  void StartSegment() override { samples_.clear(); }
  void Feed(const float* samples, std::size_t count) override;
  std::optional<RecognizerResult> Partial() override { return std::nullopt; }
  RecognizerResult FinishSegment() override;

 private:
  const WhisperLibrary& api_;
  whisper_context* context_;
  RecognizerOptions options_;
  std::string language_;
  std::string prompt_;
  std::vector<float> samples_;
};

SpeechRecognizerPtr CreateWhisperRecognizer(const audio_worker::SpeechModel& model, const std::filesystem::path& folder,
                                            const RecognizerOptions& options, std::string* error);
std::string VerifyWhisperModel(const audio_worker::SpeechModel& model, const std::filesystem::path& folder);

}  // namespace orvex::stt
