#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "SpeechToText/ISpeechRecognizer.h"

namespace audio_worker {
class SpeechModel;
}

struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;
struct SherpaOnnxOnlinePunctuation;
struct SherpaOnnxFeatureConfig;
struct SherpaOnnxOnlineModelConfig;

namespace orvex::stt {

struct SherpaOnnxLibrary;

// The sample rate and feature size of every sherpa-onnx model this engine runs.
inline constexpr int32_t kSherpaSampleRate = 16000;
inline constexpr int32_t kSherpaFeatureDim = 80;
// Paths kept by a beam search, and so by the spotter.
inline constexpr int32_t kSherpaActivePaths = 4;
// The sentencepiece word mark U+2581.
inline constexpr std::string_view kWordMark = "\xE2\x96\x81";

// The text with the letters a to z in upper case, other bytes unchanged.
std::string UpperAscii(const std::string& text);

// The files of a streaming transducer model folder.
struct TransducerFiles {
  std::string encoder;
  std::string decoder;
  std::string joiner;
  std::string tokens;
  std::string bpe_vocab;  // empty when the folder has none
  std::string error;      // empty on success
};

// The regular file of the folder whose name begins with prefix and ends with
// suffix; an ".int8." name wins, then the alphabetically first path. Empty
// when none matches.
std::filesystem::path FindModelFile(const std::filesystem::path& folder, const std::string& prefix,
                                    const std::string& suffix);
TransducerFiles FindTransducer(const std::filesystem::path& folder);
// The folder's punctuation model (model*.onnx and bpe.vocab) made by the
// library; null when a file is missing or the library refuses it.
const SherpaOnnxOnlinePunctuation* LoadSherpaPunctuation(const SherpaOnnxLibrary& api,
                                                        const std::filesystem::path& folder);
// Points the feature and model records at the folder's files, on the CPU with
// at least one thread; the pointers stay valid while files lives.
void FillTransducerModel(const TransducerFiles& files, int32_t threads, SherpaOnnxFeatureConfig* features,
                         SherpaOnnxOnlineModelConfig* model);

// Geometric mean of the token probabilities; -1 for no tokens.
float ConfidenceFromLogProbs(const std::vector<float>& log_probs);
// Groups sub-word tokens into timed words; segment_length bounds the last word.
std::vector<RecognizedWord> WordsFromTokens(const std::vector<std::string>& tokens, const std::vector<float>& times,
                                            const std::vector<float>& log_probs, std::int64_t segment_length);

// The hotword lines handed to sherpa-onnx: one upper-cased line per entry that
// has words, without words that begin with a colon (the library's line scores).
std::string SherpaHotwordsText(const std::vector<std::string>& hotwords);

// A streaming transducer run by sherpa-onnx, with optional hotwords and punctuation.
class SherpaRecognizer : public ISpeechRecognizer {
 public:
  SherpaRecognizer(const SherpaOnnxLibrary& api, const SherpaOnnxOnlineRecognizer* recognizer, bool word_timestamps,
                   const SherpaOnnxOnlinePunctuation* punctuation);
  ~SherpaRecognizer() override;
  SherpaRecognizer(const SherpaRecognizer&) = delete;
  SherpaRecognizer& operator=(const SherpaRecognizer&) = delete;

  bool Streaming() const override { return true; }
  void StartSegment() override;
  void Feed(const float* samples, std::size_t count) override;
  std::optional<RecognizerResult> Partial() override;
  RecognizerResult FinishSegment() override;

 private:
  void NewStream();
  void DecodeReady();

  const SherpaOnnxLibrary& api_;
  const SherpaOnnxOnlineRecognizer* recognizer_;
  const SherpaOnnxOnlineStream* stream_ = nullptr;
  bool word_timestamps_;
  const SherpaOnnxOnlinePunctuation* punctuation_;
  std::int64_t samples_fed_ = 0;
};

// Null with the reason in error when the folder is incomplete or the library
// refuses the model (or is not loaded).
SpeechRecognizerPtr CreateSherpaRecognizer(const audio_worker::SpeechModel& model, const std::filesystem::path& folder,
                                           const RecognizerOptions& options, std::string* error);

}  // namespace orvex::stt
