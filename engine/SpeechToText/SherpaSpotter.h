#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "SpeechToText/IKeywordSpotter.h"

namespace audio_worker {
class SpeechModel;
}

struct SherpaOnnxKeywordSpotter;
struct SherpaOnnxOnlineStream;

namespace orvex::stt {

struct SherpaOnnxLibrary;

// "bpe.vocab": piece, tab, score per line; empty when unreadable.
std::map<std::string, float> ReadBpeVocab(const std::filesystem::path& path);
// "tokens.txt": the first word of each line.
std::set<std::string> ReadTokenSymbols(const std::filesystem::path& path);
// The best-scoring split of each word (with its word mark) into vocabulary
// pieces; empty when some word cannot be written.
std::vector<std::string> EncodeBpePieces(const std::string& phrase, const std::map<std::string, float>& vocab);
// The keyword line handed to the spotter for one accepted keyword.
std::string SpotterKeywordLine(const std::vector<std::string>& pieces, float sensitivity, std::size_t number);

// Listens for configured phrases with a sherpa-onnx keyword-spotting transducer.
class SherpaSpotter : public IKeywordSpotter {
 public:
  SherpaSpotter(const SherpaOnnxLibrary& api, const SherpaOnnxKeywordSpotter* spotter,
                std::vector<std::string> phrases);
  ~SherpaSpotter() override;
  SherpaSpotter(const SherpaSpotter&) = delete;
  SherpaSpotter& operator=(const SherpaSpotter&) = delete;

  void Feed(std::int64_t t, const float* samples, std::size_t count) override;
  std::vector<SpottedKeyword> Take() override;

  // The configured phrase a result's tag names ("k<number>"), else the tag itself.
  static std::string PhraseOf(const std::string& tag, const std::vector<std::string>& phrases);

  // The samples one keyword stream takes before a new one takes over (a day).
  static constexpr std::int64_t kMostPerStream = std::int64_t{16000} * 86400;

 private:
  // Replaces the keyword stream by a fresh one, dated by the next sample fed.
  void NewStream();

  const SherpaOnnxLibrary& api_;
  const SherpaOnnxKeywordSpotter* spotter_;
  const SherpaOnnxOnlineStream* stream_;
  std::vector<std::string> phrases_;
  std::vector<SpottedKeyword> pending_;
  std::int64_t stream_start_ = -1;
  std::int64_t fed_to_stream_ = 0;
};

KeywordSpotterPtr CreateSherpaSpotter(const audio_worker::SpeechModel& model, const std::filesystem::path& folder,
                                      const std::vector<SpotterKeyword>& keywords, std::int32_t threads,
                                      std::string* error);

}  // namespace orvex::stt
