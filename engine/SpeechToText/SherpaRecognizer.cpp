/*
 * Runs streaming speech recognition through the sherpa-onnx function table and turns its output
 * into text, confidence and timed words. CreateSherpaRecognizer checks the model folder, fills the
 * config and hands the library's objects to a SherpaRecognizer, which owns them from then on. Per
 * segment, StartSegment opens a stream, Feed pushes samples and decodes what is ready, Partial
 * reads the text so far, and FinishSegment drains the stream, reads its JSON result and destroys
 * it. samples_fed_ counts the samples of the current stream and gives the last word its end.
 */
#include "SpeechToText/SherpaRecognizer.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "speech_to_text.pb.h"
#include "SpeechToText/SherpaOnnxApi.h"

namespace orvex::stt {

namespace fs = std::filesystem;

namespace {

// Used when the configured boost is zero or negative.
constexpr float kDefaultHotwordScore = 1.5f;

bool IsRegularFile(const fs::path& path) {
  // With the error_code a missing or unreadable path counts as no file instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Kana and CJK ideographs (U+3000..U+9FFF) begin with a lead byte E3..E9.
bool BeginsCjk(const std::string& text) {
  if (text.empty()) return false;
  // Plain char may be signed, and a lead byte would then be negative and never reach 0xE3.
  auto c = static_cast<unsigned char>(text.front());
  // Hangul syllables begin with EA or higher, so Korean tokens are joined like Latin ones.
  return c >= 0xE3 && c <= 0xE9;
}

// Whether the text ends inside a multi-byte UTF-8 character: its last lead
// byte announces more bytes than follow it. Whisper's byte-level tokens cut
// many a character in two, the rest coming in the next token.
bool EndsInsideCharacter(const std::string& text) {
  // Counts the continuation bytes (10xxxxxx) at the end until a lead byte turns up. E3 81 gives 1
  // + 1 < 3, so the text is cut; E3 81 82 gives 2 + 1 = 3, so it is whole.
  std::size_t trailing = 0;
  for (auto it = text.rbegin(); it != text.rend() && trailing < 4; ++it) {
    const auto c = static_cast<unsigned char>(*it);
    if ((c & 0xC0) != 0x80) {
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return trailing + 1 < length;
    }
    ++trailing;
  }
  return false;
}

std::int64_t RoundHalfAway(double value) { return static_cast<std::int64_t>(std::llround(value)); }

std::vector<float> FloatArray(const nlohmann::json& object, const char* key) {
  std::vector<float> out;
  auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return out;
  // An item that is no number becomes 0 and is not skipped, so that index i still belongs to token
  // i.
  for (const auto& item : *found) out.push_back(item.is_number() ? item.get<float>() : 0.0f);
  return out;
}

}  // namespace

fs::path FindModelFile(const fs::path& folder, const std::string& prefix, const std::string& suffix) {
  std::vector<fs::path> kept;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing; the loop just ends.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!fs::is_regular_file(it->path(), type_ec)) continue;
    const std::u8string name8 = it->path().filename().u8string();
    const std::string name(name8.begin(), name8.end());
    // Keeps prefix and suffix from overlapping, and keeps name.size() - suffix.size() below from
    // wrapping around on a short name.
    if (name.size() < prefix.size() + suffix.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    kept.push_back(it->path());
  }
  if (kept.empty()) return {};
  auto quantised = [](const fs::path& path) { return path.filename().string().find(".int8.") != std::string::npos; };
  // Directory order is unspecified, so sorting makes the choice repeatable: encoder-z.int8.onnx
  // comes before encoder-a.onnx.
  std::sort(kept.begin(), kept.end(), [&](const fs::path& a, const fs::path& b) {
    if (quantised(a) != quantised(b)) return quantised(a);
    return a < b;
  });
  return kept.front();
}

TransducerFiles FindTransducer(const fs::path& folder) {
  TransducerFiles files;
  // The three parts are chosen independently, so an int8 encoder can be paired with a decoder that
  // has no int8 file.
  const fs::path encoder = FindModelFile(folder, "encoder", ".onnx");
  const fs::path decoder = FindModelFile(folder, "decoder", ".onnx");
  const fs::path joiner = FindModelFile(folder, "joiner", ".onnx");
  const fs::path tokens = folder / "tokens.txt";
  if (encoder.empty() || decoder.empty() || joiner.empty() || !IsRegularFile(tokens)) {
    files.error = "a sherpa-onnx streaming model needs encoder*.onnx, decoder*.onnx, joiner*.onnx and tokens.txt";
    return files;
  }
  files.encoder = encoder.string();
  files.decoder = decoder.string();
  files.joiner = joiner.string();
  files.tokens = tokens.string();
  if (IsRegularFile(folder / "bpe.vocab")) files.bpe_vocab = (folder / "bpe.vocab").string();
  return files;
}

// Fields not set here keep what the caller's records held, so both should start out zeroed, as
// SherpaPadded makes them.
void FillTransducerModel(const TransducerFiles& files, int32_t threads, SherpaOnnxFeatureConfig* features,
                         SherpaOnnxOnlineModelConfig* model) {
  features->sample_rate = kSherpaSampleRate;
  features->feature_dim = kSherpaFeatureDim;
  model->transducer.encoder = files.encoder.c_str();
  model->transducer.decoder = files.decoder.c_str();
  model->transducer.joiner = files.joiner.c_str();
  model->tokens = files.tokens.c_str();
  model->num_threads = std::max(1, threads);
  model->provider = "cpu";
}

float ConfidenceFromLogProbs(const std::vector<float>& log_probs) {
  if (log_probs.empty()) return -1.0f;
  double sum = 0;
  // Values above 0 are capped at 0, and NaN counts as 0, that is as probability 1. For -0.1 and
  // -0.3 the mean is -0.2 and the result about 0.82.
  for (float value : log_probs) sum += std::isnan(value) ? 0.0 : std::min(value, 0.0f);
  return static_cast<float>(std::min(1.0, std::exp(sum / static_cast<double>(log_probs.size()))));
}

// A token with a word mark or leading space starts a word and others extend it: "▁he", "llo",
// "▁world" become "hello" and "world". times are in seconds, while the words' start and end count
// samples.
std::vector<RecognizedWord> WordsFromTokens(const std::vector<std::string>& tokens, const std::vector<float>& times,
                                            const std::vector<float>& log_probs, std::int64_t segment_length) {
  std::vector<RecognizedWord> words;
  // A lone word mark or space ends the current word without beginning one:
  // the piece after it starts a word of its own (a mark then "ne" is " ne").
  bool open = false;
  std::vector<float> word_probs;
  auto close = [&] {
    if (!open) return;
    // A word without probabilities keeps the confidence 0 it was pushed with.
    if (!word_probs.empty()) words.back().confidence = ConfidenceFromLogProbs(word_probs);
    word_probs.clear();
    open = false;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    bool starts_word = false;
    std::string piece;
    if (token.compare(0, kWordMark.size(), kWordMark) == 0) {
      starts_word = true;
      piece = token.substr(kWordMark.size());
    } else if (!token.empty() && token.front() == ' ') {
      starts_word = true;
      const auto first = token.find_first_not_of(' ');
      piece = first == std::string::npos ? std::string() : token.substr(first);
    } else {
      piece = token;
    }
    // 0.5 s becomes sample 8000; a token without a time starts at 0.
    const std::int64_t start = i < times.size() ? RoundHalfAway(static_cast<double>(times[i]) * 16000.0) : 0;
    const bool has_prob = i < log_probs.size();
    // The rest of a character the current word ends inside joins it, a kana
    // or an ideograph too: cut, each half would be a word of its own that is
    // no text at all.
    const bool completes = open && EndsInsideCharacter(words.back().text);
    // Only the first byte of the word and of the piece is tested for CJK. Ideographs therefore
    // stand as words of their own, and Latin letters after one begin a new word.
    if (!starts_word && open && (completes || (!BeginsCjk(piece) && !BeginsCjk(words.back().text)))) {
      words.back().text += piece;
      if (has_prob) word_probs.push_back(log_probs[i]);
      continue;
    }
    // Closing comes before the empty test, so a lone mark still ends the word; the mark's own
    // probability is dropped.
    close();
    if (piece.empty()) continue;
    words.push_back({piece, start, 0, 0.0f});
    open = true;
    if (has_prob) word_probs.push_back(log_probs[i]);
  }
  close();
  for (std::size_t i = 0; i < words.size(); ++i) {
    // A word lasts until the next one starts, pauses included. Starts 8000 and 12000 in a segment
    // of 20000 give the ends 12000 and 20000; the max keeps the last word from ending before it
    // starts.
    words[i].end = i + 1 < words.size() ? words[i + 1].start : std::max(words[i].start, segment_length);
  }
  return words;
}

std::string UpperAscii(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The entries "new york :2.0" and ":5" give the single line "NEW YORK". An empty result tells
// CreateSherpaRecognizer to leave hotwords off.
std::string SherpaHotwordsText(const std::vector<std::string>& hotwords) {
  std::string text;
  for (const std::string& hotword : hotwords) {
    // sherpa-onnx splits a line at white space and reads a word that begins
    // with a colon as the line's own score: a typed one would override the
    // boost the configuration judged, and one that is not a number fails the
    // whole load as if the model were broken. Such a word is nobody's speech.
    std::string line;
    std::istringstream words(hotword);
    for (std::string word; words >> word;) {
      if (word.front() == ':') continue;
      if (!line.empty()) line += ' ';
      line += word;
    }
    if (!line.empty()) text += UpperAscii(line) + "\n";
  }
  return text;
}

// Takes ownership of recognizer and punctuation, but only refers to api, which must outlive this
// object. recognizer must not be null; punctuation may be.
SherpaRecognizer::SherpaRecognizer(const SherpaOnnxLibrary& api, const SherpaOnnxOnlineRecognizer* recognizer,
                                   bool word_timestamps, const SherpaOnnxOnlinePunctuation* punctuation)
    : api_(api), recognizer_(recognizer), word_timestamps_(word_timestamps), punctuation_(punctuation) {}

SherpaRecognizer::~SherpaRecognizer() {
  // The stream goes before the recognizer it was created from.
  if (stream_) api_.DestroyOnlineStream(stream_);
  api_.DestroyOnlineRecognizer(recognizer_);
  if (punctuation_) api_.DestroyOnlinePunctuation(punctuation_);
}

void SherpaRecognizer::NewStream() {
  // A segment that was started but not finished is discarded here, with its text. The new stream
  // may be null, which the other methods check for.
  if (stream_) api_.DestroyOnlineStream(stream_);
  stream_ = api_.CreateOnlineStream(recognizer_);
  samples_fed_ = 0;
}

void SherpaRecognizer::DecodeReady() {
  while (api_.IsOnlineStreamReady(recognizer_, stream_)) api_.DecodeOnlineStream(recognizer_, stream_);
}

void SherpaRecognizer::StartSegment() { NewStream(); }

void SherpaRecognizer::Feed(const float* samples, std::size_t count) {
  // Audio that arrives without StartSegment, for instance right after FinishSegment, opens a
  // stream by itself. If that fails, the samples are dropped and not counted, and the next Feed
  // tries again.
  if (!stream_) NewStream();
  if (!stream_) return;
  // The samples must already be at 16000 Hz, and count must fit in an int32_t.
  api_.OnlineStreamAcceptWaveform(stream_, kSherpaSampleRate, samples, static_cast<int32_t>(count));
  samples_fed_ += static_cast<std::int64_t>(count);
  DecodeReady();
}

std::optional<RecognizerResult> SherpaRecognizer::Partial() {
  if (!stream_) return std::nullopt;
  const SherpaOnnxOnlineRecognizerResult* raw = api_.GetOnlineStreamResult(recognizer_, stream_);
  if (!raw) return std::nullopt;
  RecognizerResult result;
  // The text is copied before the library's record is destroyed. Partial text carries no
  // punctuation, words or confidence.
  if (raw->text) result.text = raw->text;
  api_.DestroyOnlineRecognizerResult(raw);
  return result;
}

RecognizerResult SherpaRecognizer::FinishSegment() {
  RecognizerResult result;
  if (!stream_) return result;
  // Must come before the last DecodeReady, so that the library knows no more audio follows and
  // decodes the tail it still holds.
  api_.OnlineStreamInputFinished(stream_);
  DecodeReady();
  if (const char* json = api_.GetOnlineStreamResultAsJson(recognizer_, stream_)) {
    // With exceptions off, malformed JSON yields a value that is not an object, and the result
    // stays empty. The parsed value holds its own copies, so the library's string can be freed at
    // once.
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    api_.DestroyOnlineStreamResultJson(json);
    if (parsed.is_object()) {
      if (auto text = parsed.find("text"); text != parsed.end() && text->is_string()) result.text = *text;
      std::vector<std::string> tokens;
      if (auto list = parsed.find("tokens"); list != parsed.end() && list->is_array()) {
        // An item that is no string becomes an empty token, which keeps tokens, timestamps and
        // ys_probs aligned by index.
        for (const auto& item : *list) tokens.push_back(item.is_string() ? item.get<std::string>() : std::string());
      }
      const std::vector<float> times = FloatArray(parsed, "timestamps");
      const std::vector<float> log_probs = FloatArray(parsed, "ys_probs");
      if (!log_probs.empty()) {
        result.confidence = ConfidenceFromLogProbs(log_probs);
        result.has_confidence = result.confidence >= 0;
      }
      if (word_timestamps_) result.words = WordsFromTokens(tokens, times, log_probs, samples_fed_);
    }
  }
  // Runs after the words were built, so only the text gains punctuation. If the library returns
  // null, the plain text stays.
  if (punctuation_ && !result.text.empty()) {
    if (const char* punctuated = api_.OnlinePunctuationAddPunct(punctuation_, result.text.c_str())) {
      result.text = punctuated;
      api_.OnlinePunctuationFreeText(punctuated);
    }
  }
  api_.DestroyOnlineStream(stream_);
  // Partial now returns nothing until a new stream is opened.
  stream_ = nullptr;
  return result;
}

const SherpaOnnxOnlinePunctuation* LoadSherpaPunctuation(const SherpaOnnxLibrary& api, const fs::path& folder) {
  const fs::path model_file = FindModelFile(folder, "model", ".onnx");
  const fs::path vocab = folder / "bpe.vocab";
  if (model_file.empty() || !IsRegularFile(vocab)) return nullptr;
  // The config stores bare pointers, so these strings must live until CreateOnlinePunctuation has
  // returned.
  const std::string model_text = model_file.string();
  const std::string vocab_text = vocab.string();
  SherpaPadded<SherpaOnnxOnlinePunctuationConfig> punct;
  punct.config.model.cnn_bilstm = model_text.c_str();
  punct.config.model.bpe_vocab = vocab_text.c_str();
  punct.config.model.num_threads = 1;
  punct.config.model.debug = 0;
  punct.config.model.provider = "cpu";
  return api.CreateOnlinePunctuation(&punct.config);
}

SpeechRecognizerPtr CreateSherpaRecognizer(const audio_worker::SpeechModel&, const fs::path& folder,
                                           const RecognizerOptions& options, std::string* error) {
  // The folder is checked first, so an incomplete one is reported without loading the library.
  // files must stay alive until the recognizer is created, because the config points into its
  // strings.
  const TransducerFiles files = FindTransducer(folder);
  if (!files.error.empty()) {
    if (error) *error = files.error;
    return nullptr;
  }
  const SherpaOnnxLibrary* api = SherpaOnnx();
  if (!api) {
    if (error) *error = "this core was built without sherpa-onnx";
    return nullptr;
  }
  SherpaPadded<SherpaOnnxOnlineRecognizerConfig> padded;
  SherpaOnnxOnlineRecognizerConfig& config = padded.config;
  FillTransducerModel(files, options.threads, &config.feat_config, &config.model_config);
  config.decoding_method = "greedy_search";
  config.max_active_paths = kSherpaActivePaths;
  // Also referenced by the config through hotwords_buf, so it has to outlive
  // CreateOnlineRecognizer.
  const std::string hotwords = SherpaHotwordsText(options.hotwords);
  if (!hotwords.empty()) {
    if (!files.bpe_vocab.empty()) {
      config.model_config.modeling_unit = "bpe";
      config.model_config.bpe_vocab = files.bpe_vocab.c_str();
      // sherpa-onnx applies hotwords only in this beam search; without them the cheaper greedy
      // search stays, which does not use max_active_paths.
      config.decoding_method = "modified_beam_search";
      config.hotwords_buf = hotwords.c_str();
      config.hotwords_buf_size = static_cast<int32_t>(hotwords.size());
      config.hotwords_score = options.hotword_boost > 0 ? options.hotword_boost : kDefaultHotwordScore;
    } else {
      LOG(INFO) << "sherpa-onnx: this model has no bpe.vocab, so hotwords are not used";
    }
  }
  const SherpaOnnxOnlineRecognizer* recognizer = api->CreateOnlineRecognizer(&config);
  if (!recognizer) {
    if (error) *error = "sherpa-onnx could not load the model in " + folder.string();
    return nullptr;
  }
  // Punctuation is optional: when its model fails to load, recognition goes on and FinishSegment
  // skips that step.
  const SherpaOnnxOnlinePunctuation* punctuation = nullptr;
  if (!options.punctuation_model.empty()) {
    punctuation = LoadSherpaPunctuation(*api, options.punctuation_model);
    if (!punctuation) {
      LOG(WARNING) << "sherpa-onnx: the punctuation model in " << options.punctuation_model.string()
                   << " could not be loaded";
    }
  }
  return std::make_unique<SherpaRecognizer>(*api, recognizer, options.word_timestamps, punctuation);
}

}  // namespace orvex::stt
