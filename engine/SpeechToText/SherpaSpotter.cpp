#include "SpeechToText/SherpaSpotter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include "SpeechToText/SherpaOnnxApi.h"
#include "SpeechToText/SherpaRecognizer.h"

namespace orvex::stt {

namespace fs = std::filesystem;

namespace {

// Each keyword line carries its own threshold in this range.
constexpr float kMinKeywordThreshold = 0.05f;
constexpr float kMaxKeywordThreshold = 0.5f;

bool IsContinuationByte(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

std::map<std::string, float> ReadBpeVocab(const fs::path& path) {
  std::map<std::string, float> vocab;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    const std::string score_text = line.substr(tab + 1);
    char* end = nullptr;
    const float score = std::strtof(score_text.c_str(), &end);
    // "nan" and "inf" read as floats too, but are no score: an infinite piece
    // would win every split it takes part in. A score past the float range
    // reads as infinite; one too small for a normal float reads as the
    // nearest there is (ERANGE all the same) and is kept.
    if (end == score_text.c_str() || !std::isfinite(score)) continue;
    vocab[line.substr(0, tab)] = score;
  }
  return vocab;
}

std::set<std::string> ReadTokenSymbols(const fs::path& path) {
  std::set<std::string> tokens;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    if (words >> first) tokens.insert(first);
  }
  return tokens;
}

std::vector<std::string> EncodeBpePieces(const std::string& phrase, const std::map<std::string, float>& vocab) {
  std::size_t longest = 0;
  for (const auto& [piece, score] : vocab) longest = std::max(longest, piece.size());
  std::vector<std::string> result;
  std::istringstream words(phrase);
  std::string word;
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  while (words >> word) {
    const std::string s = std::string(kWordMark) + word;
    const std::size_t n = s.size();
    std::vector<double> best(n + 1, kNone);
    std::vector<std::size_t> back(n + 1, 0);
    best[0] = 0;
    for (std::size_t i = 1; i <= n; ++i) {
      if (i < n && IsContinuationByte(static_cast<unsigned char>(s[i]))) continue;
      for (std::size_t j = i > longest ? i - longest : 0; j < i; ++j) {
        if (best[j] == kNone) continue;
        auto found = vocab.find(s.substr(j, i - j));
        if (found == vocab.end()) continue;
        if (best[j] + found->second > best[i]) {
          best[i] = best[j] + found->second;
          back[i] = j;
        }
      }
    }
    if (best[n] == kNone) return {};
    std::vector<std::string> pieces;
    for (std::size_t i = n; i > 0; i = back[i]) pieces.push_back(s.substr(back[i], i - back[i]));
    result.insert(result.end(), pieces.rbegin(), pieces.rend());
  }
  return result;
}

std::string SpotterKeywordLine(const std::vector<std::string>& pieces, float sensitivity, std::size_t number) {
  const float threshold = std::clamp((1.0f - sensitivity) * 0.5f, kMinKeywordThreshold, kMaxKeywordThreshold);
  std::string line;
  for (const std::string& piece : pieces) line += piece + " ";
  char tail[64];
  std::snprintf(tail, sizeof tail, "#%.6f @k%zu\n", static_cast<double>(threshold), number);
  return line + tail;
}

SherpaSpotter::SherpaSpotter(const SherpaOnnxLibrary& api, const SherpaOnnxKeywordSpotter* spotter,
                             std::vector<std::string> phrases)
    : api_(api), spotter_(spotter), stream_(api.CreateKeywordStream(spotter)), phrases_(std::move(phrases)) {}

SherpaSpotter::~SherpaSpotter() {
  if (stream_) api_.DestroyOnlineStream(stream_);
  api_.DestroyKeywordSpotter(spotter_);
}

std::string SherpaSpotter::PhraseOf(const std::string& tag, const std::vector<std::string>& phrases) {
  if (tag.size() >= 2 && tag.front() == 'k') {
    const unsigned long number = std::strtoul(tag.c_str() + 1, nullptr, 10);
    if (number < phrases.size()) return phrases[number];
  }
  return tag;
}

void SherpaSpotter::NewStream() {
  if (stream_) api_.DestroyOnlineStream(stream_);
  stream_ = api_.CreateKeywordStream(spotter_);
  stream_start_ = -1;
  fed_to_stream_ = 0;
}

void SherpaSpotter::Feed(std::int64_t t, const float* samples, std::size_t count) {
  if (!stream_) return;
  // The library counts a stream's feature frames in 32 bits (past 2^31, 248
  // days at 100 a second, it ends the process) and dates a result in float
  // seconds since the stream's start, which lose milliseconds within days: a
  // new stream takes over after a day of audio.
  //
  // A stream dates its results by the samples it was fed: after a break in
  // the audio (a source gone and back, a capture that skipped audio) a new
  // one takes over at the first sample after it, or every later keyword
  // would be dated early by the break.
  const auto more = static_cast<std::int64_t>(count);
  if (stream_start_ != -1 && (fed_to_stream_ + more > kMostPerStream || t != stream_start_ + fed_to_stream_)) {
    NewStream();
    if (!stream_) return;
  }
  if (stream_start_ == -1) stream_start_ = t;
  api_.OnlineStreamAcceptWaveform(stream_, kSherpaSampleRate, samples, static_cast<int32_t>(count));
  fed_to_stream_ += more;
  while (api_.IsKeywordStreamReady(spotter_, stream_)) {
    api_.DecodeKeywordStream(spotter_, stream_);
    const SherpaOnnxKeywordResult* result = api_.GetKeywordResult(spotter_, stream_);
    if (!result) continue;
    const bool heard = result->keyword && *result->keyword;
    if (heard) {
      double seconds = result->start_time;
      if (result->count > 0 && result->timestamps) seconds += result->timestamps[0];
      pending_.push_back({PhraseOf(result->keyword, phrases_), 1.0f,
                          static_cast<std::int64_t>(std::llround(seconds * kSherpaSampleRate)) + stream_start_});
    }
    api_.DestroyKeywordResult(result);
    // After a hit the keyword stream starts afresh, so one utterance gives
    // one hit. Not by the library's reset of the stream: the results after
    // a reset count their times from it again while their start time stays
    // at the stream's start, so every later hit was dated back towards the
    // stream's first sample (minutes or hours early). A new stream is dated
    // by the next sample fed; what was fed but not yet decoded (a tenth of a
    // second or so) goes unheard.
    if (heard) {
      NewStream();
      return;
    }
  }
}

std::vector<SpottedKeyword> SherpaSpotter::Take() { return std::exchange(pending_, {}); }

KeywordSpotterPtr CreateSherpaSpotter(const audio_worker::SpeechModel&, const fs::path& folder,
                                      const std::vector<SpotterKeyword>& keywords, std::int32_t threads,
                                      std::string* error) {
  auto fail = [&](std::string text) -> KeywordSpotterPtr {
    if (error) *error = std::move(text);
    return nullptr;
  };
  const TransducerFiles files = FindTransducer(folder);
  if (!files.error.empty()) return fail(files.error);
  if (files.bpe_vocab.empty()) {
    return fail("a keyword-spotting model needs bpe.vocab so keywords can be written as plain text");
  }
  const auto vocab = ReadBpeVocab(files.bpe_vocab);
  const auto tokens = ReadTokenSymbols(files.tokens);
  if (vocab.empty() || tokens.empty()) {
    return fail("the keyword-spotting model's bpe.vocab or tokens.txt is empty or unreadable");
  }
  if (keywords.empty()) return fail("add at least one keyword to listen for");
  std::string keywords_text;
  std::vector<std::string> phrases;
  for (const SpotterKeyword& keyword : keywords) {
    const std::vector<std::string> pieces = EncodeBpePieces(UpperAscii(keyword.phrase), vocab);
    const bool spelled = !pieces.empty() && std::all_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
      return tokens.contains(piece);
    });
    if (!spelled) {
      return fail("the keyword-spotting model can't spell \"" + keyword.phrase + "\"; use words in the model's language");
    }
    keywords_text += SpotterKeywordLine(pieces, keyword.sensitivity, phrases.size());
    phrases.push_back(keyword.phrase);
  }
  const SherpaOnnxLibrary* api = SherpaOnnx();
  if (!api) return fail("this core was built without sherpa-onnx");
  SherpaPadded<SherpaOnnxKeywordSpotterConfig> padded;
  SherpaOnnxKeywordSpotterConfig& config = padded.config;
  FillTransducerModel(files, threads, &config.feat_config, &config.model_config);
  config.model_config.modeling_unit = "bpe";
  config.model_config.bpe_vocab = files.bpe_vocab.c_str();
  config.max_active_paths = kSherpaActivePaths;
  config.num_trailing_blanks = 1;
  config.keywords_score = 1.0f;
  config.keywords_threshold = 0.25f;
  config.keywords_buf = keywords_text.c_str();
  config.keywords_buf_size = static_cast<int32_t>(keywords_text.size());
  const SherpaOnnxKeywordSpotter* spotter = api->CreateKeywordSpotter(&config);
  if (!spotter) return fail("sherpa-onnx could not load the keyword-spotting model in " + folder.string());
  return std::make_unique<SherpaSpotter>(*api, spotter, std::move(phrases));
}

}  // namespace orvex::stt
