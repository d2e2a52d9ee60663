/*
 * Turns whole speech segments into text with whisper.cpp. Creation finds the model file, loads a
 * context, then checks translation and language against that model before a recognizer takes the
 * context over. From then on samples pile up in one buffer, and finishing a segment pads them,
 * decodes them in a single call, gathers text, confidence, language and optional word times, and
 * empties the buffer. Verification shares the file search and the load but frees the context at
 * once.
 */
#include "SpeechToText/WhisperRecognizer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "logging/Log.h"
#include "speech_to_text.pb.h"
#include "SpeechToText/SherpaRecognizer.h"
#include "SpeechToText/WhisperApi.h"

namespace orvex::stt {

namespace fs = std::filesystem;

namespace {

// 1.1 s at 16 kHz: shorter segments are filled with silence up to this.
constexpr std::size_t kWhisperMinSamples = 17600;
// Floor of a token probability before its logarithm.
constexpr float kMinTokenProbability = 0.000001f;
// Where the whisper.cpp library could not be opened (the factories' text).
constexpr const char* kWithoutWhisper = "this core was built without Whisper";
constexpr const char* kKestruneRefused = "KESTRUNE_ENCODER is set, and the Kestrune encoder runs on macOS only";

// whisper.cpp's lines end with their line feed; the log line ends without it.
void RouteWhisperLog(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR || !text) return;
  std::string_view line(text);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  LOG(WARNING) << "whisper: " << line;
}

void InstallLogRouting(const WhisperLibrary& api) {
  static std::once_flag once;
  // The log callback is global to whisper.cpp, so one installation serves each context. Load does
  // this before it opens a model, so errors from reading the file already reach the log.
  std::call_once(once, [&] { api.log_set(&RouteWhisperLog, nullptr); });
}

// whisper.cpp decodes with a language it does not know (it only logs it)
// and starts every decoding with a token that is no language at all: the
// text that comes out is garbage or nothing. It says itself which codes and
// names it knows.
bool KnownLanguage(const WhisperLibrary& api, const std::string& language) {
  return api.lang_id(language.c_str()) >= 0;
}

}  // namespace

std::string WhisperLanguage(const std::string& requested, bool multilingual) {
  // An English-only model gets "en" whatever was requested; the request is not refused here.
  if (!multilingual) return "en";
  if (requested.empty() || requested == "auto") return "auto";
  // Only the part before the first hyphen counts, in lower case: "de-AT" gives "de" and "EN" gives
  // "en". Without a hyphen, find returns npos and the whole text is kept.
  std::string code = requested.substr(0, requested.find('-'));
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return code;
}

// Appends the hotwords as one sentence: "Radio check" with "Alpha", "" and "Bravo" gives "Radio
// check Alpha, Bravo." Without a non-empty hotword the prompt comes back unchanged, with no full
// stop added.
std::string WhisperPrompt(const std::string& initial_prompt, const std::vector<std::string>& hotwords) {
  std::string prompt = initial_prompt;
  std::string joined;
  for (const std::string& word : hotwords) {
    if (word.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += word;
  }
  if (joined.empty()) return prompt;
  if (!prompt.empty() && prompt.back() != ' ') prompt.push_back(' ');
  return prompt + joined + ".";
}

std::size_t WhisperPaddedLength(std::size_t count) { return std::max(count, kWhisperMinSamples); }

fs::path ModelFile(const audio_worker::SpeechModel& model, const fs::path& folder) {
  // The first listed name with a .bin extension wins, with no look at the disk; the folder is
  // searched only when the model lists none.
  for (const auto& file : model.files()) {
    const fs::path joined = folder / file.name();
    if (joined.extension() == ".bin") return joined;
  }
  fs::path found = FindModelFile(folder, "ggml", ".bin");
  if (found.empty()) found = FindModelFile(folder, "", ".bin");
  return found;
}

whisper_context* Load(const fs::path& file, bool use_gpu) {
  const WhisperLibrary* api = Whisper();
  if (!api) return nullptr;
  InstallLogRouting(*api);
  if (std::getenv("KESTRUNE_ENCODER")) {
    static std::once_flag warned;
    // Each load is refused while the variable is set, but the warning is logged just once per
    // process.
    std::call_once(warned, [] {
      LOG(WARNING) << "whisper: KESTRUNE_ENCODER is set, but the Kestrune encoder needs the Apple Neural Engine "
                      "of macOS; on Linux no Whisper model loads while it is set";
    });
    return nullptr;
  }
  whisper_context_params params = api->context_default_params();
  params.use_gpu = use_gpu;
  params.flash_attn = false;
  return api->init_from_file_with_params(file.c_str(), params);
}

WhisperRecognizer::WhisperRecognizer(const WhisperLibrary& api, whisper_context* context, RecognizerOptions options,
                                     std::string language, std::string prompt)
    : api_(api),
      context_(context),
      options_(std::move(options)),
      language_(std::move(language)),
      prompt_(std::move(prompt)) {}

// The recognizer owns its context, while the library table is only borrowed and must outlive it.
// The process-wide table does, since it is never destroyed.
WhisperRecognizer::~WhisperRecognizer() { api_.free_context(context_); }

void WhisperRecognizer::Feed(const float* samples, std::size_t count) {
  samples_.insert(samples_.end(), samples, samples + count);
}

RecognizerResult WhisperRecognizer::FinishSegment() {
  RecognizerResult result;
  if (samples_.empty()) return result;
  const std::size_t n = samples_.size();
  // n keeps the real length for the log line and the word times. A segment of 8000 samples gets
  // 9600 zeros to reach 17600; one of 20000 stays as it is.
  samples_.resize(WhisperPaddedLength(n), 0.0f);
  const bool beam = options_.beam_size > 1;
  whisper_full_params params =
      api_.full_default_params(beam ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
  params.n_threads = std::max(1, options_.threads);
  params.translate = options_.translate;
  // Text decoded for an earlier segment is not used as context for this one, so segments stay
  // independent.
  params.no_context = true;
  params.no_timestamps = !options_.word_timestamps;
  params.single_segment = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.token_timestamps = options_.word_timestamps;
  // This and the prompt below are borrowed pointers into members, which must stay unchanged until
  // the decoding returns.
  params.language = language_.c_str();
  // In whisper.cpp, true would end the call once the language is detected. The language "auto"
  // still detects it and then goes on to decode.
  params.detect_language = false;
  params.suppress_blank = true;
  params.suppress_nst = true;
  params.initial_prompt = prompt_.empty() ? nullptr : prompt_.c_str();
  if (options_.beam_size >= 2) params.beam_search.beam_size = options_.beam_size;
  if (api_.full(context_, params, samples_.data(), static_cast<int>(samples_.size())) != 0) {
    LOG(WARNING) << "whisper: transcription failed for a segment of " << n << " samples";
    // The samples are dropped on failure too, so the next segment can't begin with them.
    samples_.clear();
    return result;
  }
  const whisper_token eot = api_.token_eot(context_);
  // Three parallel lists with one entry per kept token, running on across whisper.cpp's own
  // segments. A token that is skipped must be missing from all three.
  std::vector<std::string> tokens;
  std::vector<float> times;
  std::vector<float> log_probs;
  const int segments = api_.full_n_segments(context_);
  for (int s = 0; s < segments; ++s) {
    if (const char* text = api_.full_get_segment_text(context_, s)) result.text += text;
    const int count = api_.full_n_tokens(context_, s);
    for (int k = 0; k < count; ++k) {
      const whisper_token_data data = api_.full_get_token_data(context_, s, k);
      // Whisper numbers its special tokens, such as language and timestamp marks, from the
      // end-of-text token upward, so this keeps only tokens of real text.
      if (data.id >= eot) continue;
      const char* text = api_.full_get_token_text(context_, s, k);
      tokens.emplace_back(text ? text : "");
      // whisper.cpp counts token times in hundredths of a second: 150 becomes 1.5 s. Negative
      // times are raised to 0.
      times.push_back(static_cast<float>(std::max<std::int64_t>(data.t0, 0)) / 100.0f);
      // The floor keeps a probability of 0 from giving minus infinity; it yields about -13.8
      // instead.
      log_probs.push_back(std::log(std::max(data.p, kMinTokenProbability)));
    }
  }
  result.confidence = ConfidenceFromLogProbs(log_probs);
  // A negative value stands for no confidence at all. It is replaced by 0, so has_confidence is
  // what tells that case from a real 0.
  result.has_confidence = result.confidence >= 0;
  if (!result.has_confidence) result.confidence = 0;
  const int lang = api_.full_lang_id(context_);
  if (lang >= 0) {
    if (const char* code = api_.lang_str(lang)) result.language = code;
  }
  // Speech already in English is not marked as translated, even with translation switched on.
  result.translated = options_.translate && result.language != "en";
  if (options_.word_timestamps) {
    result.words = WordsFromTokens(tokens, times, log_probs, static_cast<std::int64_t>(n));
  }
  samples_.clear();
  return result;
}

SpeechRecognizerPtr CreateWhisperRecognizer(const audio_worker::SpeechModel& model, const fs::path& folder,
                                            const RecognizerOptions& options, std::string* error) {
  const fs::path file = ModelFile(model, folder);
  if (file.empty()) {
    if (error) *error = "no ggml .bin model file in " + folder.string();
    return nullptr;
  }
  if (!Whisper()) {
    if (error) *error = kWithoutWhisper;
    return nullptr;
  }
  whisper_context* context = Load(file, options.use_gpu);
  if (!context) {
    if (error) *error = "whisper.cpp could not load " + file.string();
    return nullptr;
  }
  const WhisperLibrary& api = *Whisper();
  const bool multilingual = api.is_multilingual(context) != 0;
  // Whether the model is multilingual is known only from a loaded context. No recognizer owns that
  // context yet, so this and the next refusal must free it themselves.
  if (options.translate && !multilingual) {
    api.free_context(context);
    if (error) *error = "this Whisper model is English-only, so it can't translate";
    return nullptr;
  }
  std::string language = WhisperLanguage(options.language, multilingual);
  // "auto" is a request to detect, not an entry in whisper.cpp's language table, so it skips the
  // lookup.
  if (language != "auto" && !KnownLanguage(api, language)) {
    api.free_context(context);
    if (error) *error = "Whisper doesn't know the language \"" + options.language + "\"; use a code such as en or de";
    return nullptr;
  }
  return std::make_unique<WhisperRecognizer>(api, context, options, std::move(language),
                                             WhisperPrompt(options.initial_prompt, options.hotwords));
}

std::string VerifyWhisperModel(const audio_worker::SpeechModel& model, const fs::path& folder) {
  const fs::path file = ModelFile(model, folder);
  if (file.empty()) return "no ggml .bin model file was found";
  // Without the library nothing can be loaded: that is the reason, not the
  // file (which would otherwise be called no ggml Whisper model).
  if (!Whisper()) return kWithoutWhisper;
  // Loading is the test itself: the model is read in full without the GPU and then freed, so a
  // check costs as much time and memory as a real load. An empty return means it passed.
  whisper_context* context = Load(file, false);
  if (!context) {
    // Nor is the file to blame while the Kestrune encoder is asked for.
    const std::string failed = "whisper.cpp could not load " + file.filename().string();
    if (std::getenv("KESTRUNE_ENCODER")) return failed + ": " + kKestruneRefused;
    return failed + "; it may not be a ggml Whisper model";
  }
  Whisper()->free_context(context);
  return {};
}

}  // namespace orvex::stt
