#pragma once

// The part of whisper.cpp's public C API that the Whisper recognizer calls,
// as its whisper.h declares it, for a library opened at run time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern "C" {

struct whisper_context;
struct whisper_state;
typedef int32_t whisper_token;

// ggml's log levels; only errors reach the engine log.
enum ggml_log_level {
  GGML_LOG_LEVEL_NONE = 0,
  GGML_LOG_LEVEL_DEBUG = 1,
  GGML_LOG_LEVEL_INFO = 2,
  GGML_LOG_LEVEL_WARN = 3,
  GGML_LOG_LEVEL_ERROR = 4,
  GGML_LOG_LEVEL_CONT = 5,
};
typedef void (*ggml_log_callback)(enum ggml_log_level level, const char* text, void* user_data);
typedef bool (*ggml_abort_callback)(void* data);

enum whisper_alignment_heads_preset {
  WHISPER_AHEADS_NONE,
};
struct whisper_ahead {
  int n_text_layer;
  int n_head;
};
struct whisper_aheads {
  size_t n_heads;
  const whisper_ahead* heads;
};
struct whisper_context_params {
  bool use_gpu;
  bool flash_attn;
  int gpu_device;
  bool dtw_token_timestamps;
  enum whisper_alignment_heads_preset dtw_aheads_preset;
  int dtw_n_top;
  struct whisper_aheads dtw_aheads;
  size_t dtw_mem_size;
};
struct whisper_token_data {
  whisper_token id;
  whisper_token tid;
  float p;
  float plog;
  float pt;
  float ptsum;
  int64_t t0;
  int64_t t1;
  int64_t t_dtw;
  float vlen;
  int64_t t_dtw_start;
};
struct whisper_grammar_element {
  int type;
  uint32_t value;
};
struct whisper_vad_params {
  float threshold;
  int min_speech_duration_ms;
  int min_silence_duration_ms;
  float max_speech_duration_s;
  int speech_pad_ms;
  float samples_overlap;
};
enum whisper_sampling_strategy {
  WHISPER_SAMPLING_GREEDY,
  WHISPER_SAMPLING_BEAM_SEARCH,
};
struct whisper_full_params {
  enum whisper_sampling_strategy strategy;
  int n_threads;
  int n_max_text_ctx;
  int offset_ms;
  int duration_ms;
  bool translate;
  bool no_context;
  bool no_timestamps;
  bool single_segment;
  bool print_special;
  bool print_progress;
  bool print_realtime;
  bool print_timestamps;
  bool token_timestamps;
  float thold_pt;
  float thold_ptsum;
  int max_len;
  bool split_on_word;
  int max_tokens;
  bool debug_mode;
  int audio_ctx;
  bool tdrz_enable;
  const char* suppress_regex;
  const char* initial_prompt;
  bool carry_initial_prompt;
  const whisper_token* prompt_tokens;
  int prompt_n_tokens;
  const char* language;
  bool detect_language;
  bool suppress_blank;
  bool suppress_nst;
  float temperature;
  float max_initial_ts;
  float length_penalty;
  float temperature_inc;
  float entropy_thold;
  float logprob_thold;
  float no_speech_thold;
  struct {
    int best_of;
  } greedy;
  struct {
    int beam_size;
    float patience;
  } beam_search;
  void* new_segment_callback;
  void* new_segment_callback_user_data;
  void* detected_language_callback;
  void* detected_language_callback_user_data;
  void* progress_callback;
  void* progress_callback_user_data;
  void* encoder_begin_callback;
  void* encoder_begin_callback_user_data;
  ggml_abort_callback abort_callback;
  void* abort_callback_user_data;
  void* logits_filter_callback;
  void* logits_filter_callback_user_data;
  const whisper_grammar_element** grammar_rules;
  size_t n_grammar_rules;
  size_t i_start_rule;
  float grammar_penalty;
  bool vad;
  const char* vad_model_path;
  whisper_vad_params vad_params;
};

}  // extern "C"

namespace orvex::stt {

// The whisper.cpp release whose records are declared above; any other is refused.
inline constexpr const char* kWhisperVersion = "1.9.5";

struct WhisperLibrary {
  std::string path;
  std::string version;
  void* handle = nullptr;

  const char* (*version_text)();
  void (*log_set)(ggml_log_callback, void*);
  whisper_context_params (*context_default_params)();
  whisper_context* (*init_from_file_with_params)(const char*, whisper_context_params);
  void (*free_context)(whisper_context*);
  int (*is_multilingual)(whisper_context*);
  whisper_full_params (*full_default_params)(whisper_sampling_strategy);
  int (*full)(whisper_context*, whisper_full_params, const float*, int);
  whisper_token (*token_eot)(whisper_context*);
  int (*full_n_segments)(whisper_context*);
  const char* (*full_get_segment_text)(whisper_context*, int);
  int (*full_n_tokens)(whisper_context*, int);
  whisper_token_data (*full_get_token_data)(whisper_context*, int, int);
  const char* (*full_get_token_text)(whisper_context*, int, int);
  int (*full_lang_id)(whisper_context*);
  const char* (*lang_str)(int);
  int (*lang_id)(const char*);
};

// Opens libwhisper at path; null with the reason when it cannot be opened,
// lacks an entry point or is another release.
std::unique_ptr<WhisperLibrary> LoadWhisperLibrary(const std::string& path, std::string* error);

// ORVEX_WHISPER_LIBRARY, else "libwhisper.so" from the loader's search path.
std::string WhisperLibraryPath();

// The process's library, opened (and its outcome logged) on first use; null
// when there is none.
const WhisperLibrary* Whisper();
const std::string& WhisperLoadError();

}  // namespace orvex::stt
