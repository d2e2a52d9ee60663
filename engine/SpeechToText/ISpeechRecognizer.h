#pragma once

// The seam between a transcriber and its recognition engine. Every engine
// takes 16 kHz mono float samples; every time crossing here is a count of
// 16 kHz samples.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvex::stt {

struct RecognizerOptions {
  std::string language;             // "en", "de-CH", "auto" or empty
  std::int32_t threads = 1;         // inference threads, at least 1
  std::int32_t beam_size = 0;       // Whisper beam width; beam search above 1
  std::vector<std::string> hotwords;
  float hotword_boost = 1.5f;       // sherpa-onnx hotword score
  std::string initial_prompt;       // Whisper
  bool translate = false;           // into English (Whisper)
  bool word_timestamps = false;
  bool use_gpu = false;
  std::filesystem::path punctuation_model;  // folder of a punctuation model, or empty
};

struct RecognizedWord {
  std::string text;
  std::int64_t start = 0;  // from the segment start
  std::int64_t end = 0;    // the next word's start, or the segment end for the last
  float confidence = 0;
  bool operator==(const RecognizedWord&) const = default;
};

struct RecognizerResult {
  std::string text;
  bool has_confidence = false;
  float confidence = 0;   // 0..1 when has_confidence
  std::string language;   // detected, empty when the engine reports none
  bool translated = false;
  std::vector<RecognizedWord> words;  // only when word times were asked for
};

class ISpeechRecognizer {
 public:
  virtual ~ISpeechRecognizer() = default;
  // True when text is decoded while audio is fed and partial text can be asked for.
  virtual bool Streaming() const = 0;
  // Begins a new segment; audio fed before belongs to none.
  virtual void StartSegment() = 0;
  virtual void Feed(const float* samples, std::size_t count) = 0;
  // Text of the open segment so far, if any.
  virtual std::optional<RecognizerResult> Partial() = 0;
  // Ends the segment with its final result; ready for the next one after.
  virtual RecognizerResult FinishSegment() = 0;
};

using SpeechRecognizerPtr = std::unique_ptr<ISpeechRecognizer>;

}  // namespace orvex::stt
