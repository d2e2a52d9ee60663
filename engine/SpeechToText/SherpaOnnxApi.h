#pragma once

// The part of sherpa-onnx's public C API that the speech engines call, as its
// documentation declares it (the library ships no header). The library is
// opened at run time; SherpaOnnx() gives its entry points once it loaded.
// Config records are handed over inside SherpaPadded, so that fields a
// library release appends at the end read as zero.

#include <cstdint>
#include <memory>
#include <string>

extern "C" {

struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;
struct SherpaOnnxKeywordSpotter;
struct SherpaOnnxVoiceActivityDetector;
struct SherpaOnnxOnlinePunctuation;

struct SherpaOnnxOnlineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct SherpaOnnxOnlineParaformerModelConfig {
  const char* encoder;
  const char* decoder;
};
struct SherpaOnnxOnlineZipformer2CtcModelConfig {
  const char* model;
};
struct SherpaOnnxOnlineNemoCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOnlineToneCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOnlineModelConfig {
  SherpaOnnxOnlineTransducerModelConfig transducer;
  SherpaOnnxOnlineParaformerModelConfig paraformer;
  SherpaOnnxOnlineZipformer2CtcModelConfig zipformer2_ctc;
  const char* tokens;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* tokens_buf;
  int32_t tokens_buf_size;
  SherpaOnnxOnlineNemoCtcModelConfig nemo_ctc;
  SherpaOnnxOnlineToneCtcModelConfig t_one_ctc;
};
struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};
struct SherpaOnnxOnlineCtcFstDecoderConfig {
  const char* graph;
  int32_t max_active;
};
struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};
struct SherpaOnnxOnlineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOnlineModelConfig model_config;
  const char* decoding_method;
  int32_t max_active_paths;
  int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  SherpaOnnxOnlineCtcFstDecoderConfig ctc_fst_decoder_config;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  int32_t hotwords_buf_size;
  SherpaOnnxHomophoneReplacerConfig hr;
};
struct SherpaOnnxOnlineRecognizerResult {
  const char* text;
  const char* tokens;
  const char* const* tokens_arr;
  float* timestamps;
  int32_t count;
  const char* json;
};
struct SherpaOnnxKeywordResult {
  const char* keyword;
  const char* tokens;
  const char* const* tokens_arr;
  int32_t count;
  float* timestamps;
  float start_time;
  const char* json;
};
struct SherpaOnnxKeywordSpotterConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOnlineModelConfig model_config;
  int32_t max_active_paths;
  int32_t num_trailing_blanks;
  float keywords_score;
  float keywords_threshold;
  const char* keywords_file;
  const char* keywords_buf;
  int32_t keywords_buf_size;
};
struct SherpaOnnxSileroVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};
struct SherpaOnnxTenVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};
struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
};
struct SherpaOnnxSpeechSegment {
  int32_t start;
  float* samples;
  int32_t n;
};
struct SherpaOnnxOnlinePunctuationModelConfig {
  const char* cnn_bilstm;
  const char* bpe_vocab;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
struct SherpaOnnxOnlinePunctuationConfig {
  SherpaOnnxOnlinePunctuationModelConfig model;
};

}  // extern "C"

namespace orvex::stt {

// The release whose records are declared above; any other is refused.
inline constexpr const char* kSherpaOnnxVersion = "2.0.3";
// The library's file name, beside the program or in the system's library path.
inline constexpr const char* kSherpaOnnxLibraryName = "libsherpa-onnx-c-api.so";

// A config record followed by zeros, handed to the library by its address.
template <typename Config>
struct SherpaPadded {
  Config config{};
  char tail[1024]{};
};

struct SherpaOnnxLibrary {
  std::string path;
  std::string version;
  void* handle = nullptr;

  const char* (*GetVersionStr)();
  // Streaming recognition.
  const SherpaOnnxOnlineRecognizer* (*CreateOnlineRecognizer)(const SherpaOnnxOnlineRecognizerConfig*);
  void (*DestroyOnlineRecognizer)(const SherpaOnnxOnlineRecognizer*);
  const SherpaOnnxOnlineStream* (*CreateOnlineStream)(const SherpaOnnxOnlineRecognizer*);
  void (*DestroyOnlineStream)(const SherpaOnnxOnlineStream*);
  void (*OnlineStreamAcceptWaveform)(const SherpaOnnxOnlineStream*, int32_t, const float*, int32_t);
  int32_t (*IsOnlineStreamReady)(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
  void (*DecodeOnlineStream)(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
  void (*OnlineStreamInputFinished)(const SherpaOnnxOnlineStream*);
  const SherpaOnnxOnlineRecognizerResult* (*GetOnlineStreamResult)(const SherpaOnnxOnlineRecognizer*,
                                                                   const SherpaOnnxOnlineStream*);
  void (*DestroyOnlineRecognizerResult)(const SherpaOnnxOnlineRecognizerResult*);
  const char* (*GetOnlineStreamResultAsJson)(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
  void (*DestroyOnlineStreamResultJson)(const char*);
  // Punctuation.
  const SherpaOnnxOnlinePunctuation* (*CreateOnlinePunctuation)(const SherpaOnnxOnlinePunctuationConfig*);
  void (*DestroyOnlinePunctuation)(const SherpaOnnxOnlinePunctuation*);
  const char* (*OnlinePunctuationAddPunct)(const SherpaOnnxOnlinePunctuation*, const char*);
  void (*OnlinePunctuationFreeText)(const char*);
  // Keyword spotting.
  const SherpaOnnxKeywordSpotter* (*CreateKeywordSpotter)(const SherpaOnnxKeywordSpotterConfig*);
  void (*DestroyKeywordSpotter)(const SherpaOnnxKeywordSpotter*);
  const SherpaOnnxOnlineStream* (*CreateKeywordStream)(const SherpaOnnxKeywordSpotter*);
  int32_t (*IsKeywordStreamReady)(const SherpaOnnxKeywordSpotter*, const SherpaOnnxOnlineStream*);
  void (*DecodeKeywordStream)(const SherpaOnnxKeywordSpotter*, const SherpaOnnxOnlineStream*);
  const SherpaOnnxKeywordResult* (*GetKeywordResult)(const SherpaOnnxKeywordSpotter*, const SherpaOnnxOnlineStream*);
  void (*DestroyKeywordResult)(const SherpaOnnxKeywordResult*);
  void (*ResetKeywordStream)(const SherpaOnnxKeywordSpotter*, const SherpaOnnxOnlineStream*);
  // Voice activity detection.
  const SherpaOnnxVoiceActivityDetector* (*CreateVoiceActivityDetector)(const SherpaOnnxVadModelConfig*, float);
  void (*DestroyVoiceActivityDetector)(const SherpaOnnxVoiceActivityDetector*);
  void (*VoiceActivityDetectorAcceptWaveform)(const SherpaOnnxVoiceActivityDetector*, const float*, int32_t);
  int32_t (*VoiceActivityDetectorDetected)(const SherpaOnnxVoiceActivityDetector*);
  int32_t (*VoiceActivityDetectorEmpty)(const SherpaOnnxVoiceActivityDetector*);
  const SherpaOnnxSpeechSegment* (*VoiceActivityDetectorFront)(const SherpaOnnxVoiceActivityDetector*);
  void (*DestroySpeechSegment)(const SherpaOnnxSpeechSegment*);
  void (*VoiceActivityDetectorPop)(const SherpaOnnxVoiceActivityDetector*);
  void (*VoiceActivityDetectorFlush)(const SherpaOnnxVoiceActivityDetector*);
  void (*VoiceActivityDetectorReset)(const SherpaOnnxVoiceActivityDetector*);
};

// Opens the library at path and resolves every entry point; null with the
// reason when it cannot be opened, lacks one or is not the expected release.
std::unique_ptr<SherpaOnnxLibrary> LoadSherpaOnnx(const std::string& path, std::string* error);

// The path the engine opens: ORVEX_SHERPA_ONNX_LIBRARY, else lib/libsherpa-onnx-c-api.so beside the
// program when it is there, else the bare name for the system's library path.
std::string SherpaOnnxLibraryPath();

// The process's library, opened (and its outcome logged) on first use; null
// when it did not load. The reason stays in SherpaOnnxLoadError().
const SherpaOnnxLibrary* SherpaOnnx();
const std::string& SherpaOnnxLoadError();

}  // namespace orvex::stt
