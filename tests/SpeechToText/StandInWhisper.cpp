// A libwhisper with whisper.cpp's C entry points that decodes nothing: it
// answers what a test scripts through the standin_* functions and records
// what the caller handed it. A "model" is any file that begins with ggml's
// magic bytes "lmgg". Unscripted, in an engine process, every decode answers
// the text of STANDIN_WHISPER_TEXT when that is set.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "SpeechToText/WhisperApi.h"

// Callers hold a context by pointer, and this one carries a single flag. What is scripted and
// recorded lives in the globals below, so two contexts alive at once answer from the same script
// and write to the same record.
struct whisper_context {
  // Copied from the script when the context is made, so standin_set_multilingual has to come
  // before the load: a context that already exists keeps its old answer.
  bool multilingual = false;
};

namespace {

struct Token {
  std::string text;
  whisper_token id;
  float p;
  int64_t t0;
};

// What the decode answers. segment_texts and tokens run in parallel, index i naming the same
// segment in both, so whatever adds to one must add to the other; the token readers use at(),
// which throws when they disagree.
struct Script {
  bool multilingual = false;
  int full_result = 0;
  int lang_id = -1;
  std::vector<std::string> segment_texts;
  std::vector<std::vector<Token>> tokens;  // per segment
};

// What the caller handed over at its last load and last decode. Strings and samples are held as
// copies, since the caller's own buffers may be gone by the time a test reads them back.
struct Record {
  whisper_full_params params{};
  std::string language;
  std::string prompt;
  bool has_prompt = false;
  std::vector<float> samples;
  int full_calls = 0;
  whisper_context_params context_params{};
  std::string model_path;
  int contexts_alive = 0;
};

Script script;
Record record;
ggml_log_callback log_callback = nullptr;
void* log_user_data = nullptr;
constexpr whisper_token kEot = 50256;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* whisper_version() { return STANDIN_WHISPER_VERSION; }

// Neither pointer is owned. A null callback silences the log, as the places that log check for it
// first.
__attribute__((visibility("default"))) void whisper_log_set(ggml_log_callback callback, void* user_data) {
  log_callback = callback;
  log_user_data = user_data;
}

__attribute__((visibility("default"))) whisper_context_params whisper_context_default_params() {
  whisper_context_params params{};
  params.use_gpu = true;
  params.flash_attn = true;
  params.gpu_device = 0;
  return params;
}

// Parameters and path are recorded before the file is opened, so a refused load can be read back
// too. A null path becomes an empty one, which can't be opened and ends in the same null result as
// a bad file.
__attribute__((visibility("default"))) whisper_context* whisper_init_from_file_with_params(
    const char* path, whisper_context_params params) {
  record.context_params = params;
  record.model_path = path ? path : "";
  std::ifstream in(record.model_path, std::ios::binary);
  char magic[4] = {};
  // The read also fails for a file that couldn't be opened or holds fewer than four bytes, and
  // then the comparison is skipped.
  if (!in.read(magic, 4) || std::memcmp(magic, "lmgg", 4) != 0) {
    // The reason comes first, at error level, and a vaguer info line follows: a caller that kept
    // just the last line told would lose the reason.
    if (log_callback) log_callback(GGML_LOG_LEVEL_ERROR, "whisper_model_load: invalid model data (bad magic)\n", log_user_data);
    if (log_callback) log_callback(GGML_LOG_LEVEL_INFO, "whisper_init_from_file: loading failed\n", log_user_data);
    return nullptr;
  }
  ++record.contexts_alive;
  auto* context = new whisper_context;
  context->multilingual = script.multilingual;
  return context;
}

__attribute__((visibility("default"))) void whisper_free(whisper_context* context) {
  if (!context) return;
  --record.contexts_alive;
  delete context;
}

__attribute__((visibility("default"))) int whisper_is_multilingual(whisper_context* context) {
  return context->multilingual ? 1 : 0;
}

// These defaults are far from neutral, so a field the caller forgets to set shows in the record: a
// language left alone is read back as "xx", which whisper_lang_id doesn't know.
__attribute__((visibility("default"))) whisper_full_params whisper_full_default_params(whisper_sampling_strategy strategy) {
  whisper_full_params params{};
  params.strategy = strategy;
  params.n_threads = 4;
  params.no_context = false;
  params.print_progress = true;
  params.print_realtime = true;
  params.print_timestamps = true;
  params.suppress_blank = false;
  params.language = "xx";
  params.detect_language = true;
  params.greedy.best_of = 5;
  params.beam_search.beam_size = strategy == WHISPER_SAMPLING_BEAM_SEARCH ? 5 : -1;
  params.temperature_inc = 0.2f;
  return params;
}

__attribute__((visibility("default"))) int whisper_full(whisper_context*, whisper_full_params params,
                                                        const float* samples, int n_samples) {
  ++record.full_calls;
  record.params = params;
  record.language = params.language ? params.language : "";
  // A null prompt and an empty one both record "", so this flag is what tells them apart.
  record.has_prompt = params.initial_prompt != nullptr;
  record.prompt = params.initial_prompt ? params.initial_prompt : "";
  // These still point into the caller's memory, which needn't outlive the call. The copies above
  // are what standin_last_language and standin_last_prompt return.
  record.params.language = nullptr;
  record.params.initial_prompt = nullptr;
  record.samples.assign(samples, samples + n_samples);
  // The environment's text becomes part of the script, as one segment without tokens. From then on
  // the script isn't empty, so a changed variable has no effect until standin_reset.
  if (const char* fixed = std::getenv("STANDIN_WHISPER_TEXT"); fixed != nullptr && script.segment_texts.empty()) {
    script.segment_texts = {fixed};
    script.tokens = {{}};
  }
  if (script.full_result != 0 && log_callback) {
    log_callback(GGML_LOG_LEVEL_ERROR, "whisper_full_with_state: failed to encode\n", log_user_data);
  }
  return script.full_result;
}

__attribute__((visibility("default"))) whisper_token whisper_token_eot(whisper_context*) { return kEot; }

__attribute__((visibility("default"))) int whisper_full_n_segments(whisper_context*) {
  return static_cast<int>(script.segment_texts.size());
}

// The pointer is into the script and holds until a segment is added or the script is reset. An
// index out of range throws.
__attribute__((visibility("default"))) const char* whisper_full_get_segment_text(whisper_context*, int i) {
  return script.segment_texts.at(static_cast<std::size_t>(i)).c_str();
}

__attribute__((visibility("default"))) int whisper_full_n_tokens(whisper_context*, int i) {
  return static_cast<int>(script.tokens.at(static_cast<std::size_t>(i)).size());
}

__attribute__((visibility("default"))) whisper_token_data whisper_full_get_token_data(whisper_context*, int i, int k) {
  const Token& token = script.tokens.at(static_cast<std::size_t>(i)).at(static_cast<std::size_t>(k));
  whisper_token_data data{};
  data.id = token.id;
  data.p = token.p;
  data.plog = -99;  // not to be used: the caller takes the log of p
  data.t0 = token.t0;
  // Each token lasts 10 units: one scripted at 50 ends at 60.
  data.t1 = token.t0 + 10;
  return data;
}

__attribute__((visibility("default"))) const char* whisper_full_get_token_text(whisper_context*, int i, int k) {
  return script.tokens.at(static_cast<std::size_t>(i)).at(static_cast<std::size_t>(k)).text.c_str();
}

__attribute__((visibility("default"))) int whisper_full_lang_id(whisper_context*) { return script.lang_id; }

// Codes and names of the languages the stand-in knows, by id.
__attribute__((visibility("default"))) int whisper_lang_id(const char* language) {
  // A row's position is the language's id, so the order must match kLanguages in whisper_lang_str:
  // "german" gives 1, and 1 gives back "de". The comparison is exact, so "German" gives -1.
  static const char* const kKnown[][2] = {{"en", "english"}, {"de", "german"}, {"fr", "french"}};
  for (int id = 0; id < 3; ++id)
    if (std::string(language) == kKnown[id][0] || std::string(language) == kKnown[id][1]) return id;
  return -1;
}

__attribute__((visibility("default"))) const char* whisper_lang_str(int id) {
  static const char* const kLanguages[] = {"en", "de", "fr"};
  return id >= 0 && id < 3 ? kLanguages[id] : nullptr;
}

// Scripting and reading back.
__attribute__((visibility("default"))) void standin_reset() {
  script = Script{};
  // Contexts made before the reset are still to be freed. With the count back at 0, freeing one
  // would take it to -1 and a test for leaks would mislead. The log callback isn't touched either.
  const int alive = record.contexts_alive;
  record = Record{};
  record.contexts_alive = alive;
}
__attribute__((visibility("default"))) void standin_set_multilingual(int multilingual) {
  script.multilingual = multilingual != 0;
}
__attribute__((visibility("default"))) void standin_set_full_result(int result) { script.full_result = result; }
__attribute__((visibility("default"))) void standin_set_language(int id) { script.lang_id = id; }
__attribute__((visibility("default"))) void standin_add_segment(const char* text) {
  script.segment_texts.emplace_back(text);
  script.tokens.emplace_back();
}
// The token goes to the segment added last, so standin_add_segment must have been called since the
// last reset: back() on an empty list is undefined.
__attribute__((visibility("default"))) void standin_add_token(const char* text, int id, float p, int64_t t0) {
  script.tokens.back().push_back({text, id, p, t0});
}
// Points at the live record, so the next whisper_full changes what the caller sees. Its language
// and initial_prompt are null after a decode.
__attribute__((visibility("default"))) const whisper_full_params* standin_last_params() { return &record.params; }
__attribute__((visibility("default"))) const char* standin_last_language() { return record.language.c_str(); }
__attribute__((visibility("default"))) const char* standin_last_prompt(int* has_prompt) {
  *has_prompt = record.has_prompt ? 1 : 0;
  return record.prompt.c_str();
}
__attribute__((visibility("default"))) int standin_last_sample_count() { return static_cast<int>(record.samples.size()); }
__attribute__((visibility("default"))) const float* standin_last_samples() { return record.samples.data(); }
__attribute__((visibility("default"))) int standin_full_calls() { return record.full_calls; }
__attribute__((visibility("default"))) whisper_context_params standin_last_context_params() { return record.context_params; }
__attribute__((visibility("default"))) int standin_contexts_alive() { return record.contexts_alive; }

}  // extern "C"
