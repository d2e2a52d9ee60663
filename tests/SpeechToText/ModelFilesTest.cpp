/*
 * Checks the helpers between a speech model's folder and the recognisers: choosing model files,
 * reading vocabularies, writing hotword and keyword lines, and turning tokens, log probabilities
 * and language settings into what callers see. Those run on small tables and temporary folders,
 * with no real model. The keyword spotter is driven through a fake library table whose callbacks
 * share one set of counters through a global pointer. That pointer has to be set before a spotter
 * is built and cleared only after it is destroyed, since destroying streams still counts through
 * it.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "SpeechToText/SherpaOnnxApi.h"
#include "SpeechToText/SherpaRecognizer.h"
#include "SpeechToText/SherpaSpotter.h"
#include "SpeechToText/WhisperRecognizer.h"
#include "SpeechToText/SpeechModelFiles.h"
#include "support/TempFolder.h"

namespace orvex::stt {
namespace {

namespace fs = std::filesystem;
using orvex::testing::TempFolder;
using testing::Model;
using testing::Touch;

// U+2581 in UTF-8, the mark that SentencePiece vocabularies put in front of a piece that begins a
// word.
const std::string kMark = "\xE2\x96\x81";


TEST(ModelFilesTest, FindModelFilePrefersQuantisedThenAlphabeticalRegularFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // Both sides are joined to the case's folder, so a target that is not among the files, such as
    // "gone", leaves a dangling link.
    std::vector<std::pair<std::string, std::string>> links;  // name -> target
    std::string prefix, suffix, chosen;
  } cases[] = {
      {"int8 wins", {"encoder-epoch-99.onnx", "encoder-epoch-99.int8.onnx"}, {}, {}, "encoder", ".onnx",
       "encoder-epoch-99.int8.onnx"},
      {"alphabetical", {"encoder-b.onnx", "encoder-a.onnx"}, {}, {}, "encoder", ".onnx", "encoder-a.onnx"},
      {"a directory is not chosen", {"encoder-z.onnx"}, {"encoder.onnx"}, {}, "encoder", ".onnx", "encoder-z.onnx"},
      {"a link to a file is", {"real.bin"}, {}, {{"encoder-a.onnx", "real.bin"}}, "encoder", ".onnx",
       "encoder-a.onnx"},
      {"a dangling link is not", {}, {}, {{"encoder-a.onnx", "gone"}}, "encoder", ".onnx", ""},
      {"prefix and suffix may not overlap", {"ab.onnx"}, {}, {}, "ab.", ".onnx", ""},
      {"empty prefix matches all", {"b.bin", "a.bin", "c.txt"}, {}, {}, "", ".bin", "a.bin"},
      {"nothing", {"decoder.onnx"}, {}, {}, "joiner", ".onnx", ""},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so that files of an earlier one cannot be found by a later
    // one.
    TempFolder folder;
    for (const auto& file : c.files) Touch(folder.path() / file);
    for (const auto& sub : c.folders) fs::create_directories(folder.path() / sub);
    for (const auto& [name, target] : c.links) fs::create_symlink(folder.path() / target, folder.path() / name);
    const fs::path found = FindModelFile(folder.path(), c.prefix, c.suffix);
    // An empty path means nothing fitted. In the overlap case "ab." and ".onnx" would both need
    // the single dot of "ab.onnx": together they are 8 characters and the name has 7.
    EXPECT_EQ(found.empty() ? std::string() : found.filename().string(), c.chosen) << c.name;
  }
  // A folder that cannot be listed gives the same empty path, not an exception.
  EXPECT_TRUE(FindModelFile("/nonexistent/folder", "", ".onnx").empty());
}

TEST(ModelFilesTest, FindTransducerNeedsAllFourFiles) {
  const std::string text =
      "a sherpa-onnx streaming model needs encoder*.onnx, decoder*.onnx, joiner*.onnx and tokens.txt";
  TempFolder folder;
  // The joiner exists only in its int8 form, which has to satisfy joiner*.onnx as well.
  for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.int8.onnx"}) Touch(folder.path() / name);
  EXPECT_EQ(FindTransducer(folder.path()).error, text);
  fs::create_directories(folder.path() / "tokens.txt");  // a folder is no token table
  EXPECT_EQ(FindTransducer(folder.path()).error, text);
  // The folder has to go first, because a file of the same name could not be created beside it.
  fs::remove(folder.path() / "tokens.txt");
  Touch(folder.path() / "tokens.txt");
  TransducerFiles files = FindTransducer(folder.path());
  EXPECT_EQ(files.error, "");
  EXPECT_EQ(files.joiner, (folder.path() / "joiner.int8.onnx").string());
  EXPECT_EQ(files.tokens, (folder.path() / "tokens.txt").string());
  // The BPE vocabulary is optional: without it the path is empty and there is still no error.
  EXPECT_EQ(files.bpe_vocab, "");
  Touch(folder.path() / "bpe.vocab");
  EXPECT_EQ(FindTransducer(folder.path()).bpe_vocab, (folder.path() / "bpe.vocab").string());
}

TEST(ModelFilesTest, ConfidenceIsTheGeometricMeanOfTokenProbabilities) {
  EXPECT_FLOAT_EQ(ConfidenceFromLogProbs({0, 0}), 1.0f);
  EXPECT_NEAR(ConfidenceFromLogProbs({-1}), 0.3679f, 1e-4);
  // A log probability above 0 counts as 0, so the mean is (0 - 2) / 2 = -1. Taken as it stands,
  // 0.5 would give -0.75.
  EXPECT_FLOAT_EQ(ConfidenceFromLogProbs({0.5f, -2}), std::exp(-1.0f));
  // NaN also counts as 0 and still counts as a token; leaving it out would give exp(-2).
  EXPECT_FLOAT_EQ(ConfidenceFromLogProbs({NAN, -2}), std::exp(-1.0f));
  // With no tokens there is no mean, and -1 lies outside the range of real confidences.
  EXPECT_FLOAT_EQ(ConfidenceFromLogProbs({}), -1.0f);
}

// Times are seconds and word bounds are samples at 16000 a second. A word ends where the next one
// starts, and the last ends at n or at its own start, whichever is later. In the lone mark case
// "go" therefore ends at 0.2 s, sample 3200, and not at the mark's 0.1 s; the mark's log
// probability of -1 is left out of both words.
TEST(ModelFilesTest, WordsFromTokens) {
  using Words = std::vector<RecognizedWord>;
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::vector<float> times;
    // Log probabilities, one per token. When the list is empty, the words carry a confidence of 0.
    std::vector<float> probs;
    std::int64_t n;
    Words words;
  } cases[] = {
      {"word marks", {kMark + "HE", "LLO", kMark + "WORLD"}, {0.0f, 0.1f, 0.5f}, {}, 16000,
       {{"HELLO", 0, 8000, 0}, {"WORLD", 8000, 16000, 0}}},
      {"leading spaces", {" Hello", " world"}, {0.0f, 0.25f}, {0, -1}, 8000,
       {{"Hello", 0, 4000, 1.0f}, {"world", 4000, 8000, std::exp(-1.0f)}}},
      {"a lone mark ends the word and adds none; the next piece begins one", {kMark + "go", kMark, "ne"},
       {0, 0.1f, 0.2f}, {0, -1, -2}, 4000, {{"go", 0, 3200, 1.0f}, {"ne", 3200, 4000, std::exp(-2.0f)}}},
      {"a lone space likewise", {" go", " ", "ne"}, {0, 0.1f, 0.2f}, {}, 4000, {{"go", 0, 3200, 0}, {"ne", 3200, 4000, 0}}},
      {"kana and ideographs stand alone", {"\xE3\x81\x82", "\xE4\xB8\x80"}, {0.0f, 0.5f}, {}, 16000,
       {{"\xE3\x81\x82", 0, 8000, 0}, {"\xE4\xB8\x80", 8000, 16000, 0}}},
      {"a character cut between tokens stays one word", {"\xE4\xB8", "\x80", "\xE4\xBA\x8C"}, {0.0f, 0.1f, 0.5f},
       {0, -2, 0}, 16000, {{"\xE4\xB8\x80", 0, 8000, std::exp(-1.0f)}, {"\xE4\xBA\x8C", 8000, 16000, 1.0f}}},
      {"its first bytes after a space, the rest in the next token", {" \xE6", "\x97\xA5", "\xE6\x9C", "\xAC"},
       {0.0f, 0.1f, 0.25f, 0.3f}, {}, 8000, {{"\xE6\x97\xA5", 0, 4000, 0}, {"\xE6\x9C\xAC", 4000, 8000, 0}}},
      {"the last word ends at its start when it starts late", {" late"}, {2.0f}, {}, 16000, {{"late", 32000, 32000, 0}}},
      {"missing times count as 0", {" a", " b"}, {}, {}, 5, {{"a", 0, 0, 0}, {"b", 0, 5, 0}}},
      {"a word's confidence from its own tokens", {" ab", "cd", " e"}, {0, 0, 0}, {0, -2, 0}, 1,
       {{"abcd", 0, 0, std::exp(-1.0f)}, {"e", 0, 1, 1.0f}}},
  };
  for (const Case& c : cases) {
    const Words words = WordsFromTokens(c.tokens, c.times, c.probs, c.n);
    // Stops here on a wrong count, since the loop below indexes both lists by the same i.
    ASSERT_EQ(words.size(), c.words.size()) << c.name;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.words[i].text) << c.name;
      EXPECT_EQ(words[i].start, c.words[i].start) << c.name;
      EXPECT_EQ(words[i].end, c.words[i].end) << c.name;
      EXPECT_NEAR(words[i].confidence, c.words[i].confidence, 1e-6) << c.name;
    }
  }
}

TEST(ModelFilesTest, HotwordsAreUpperCasedLines) {
  // An empty hotword writes no line at all, and each other one ends with a newline.
  EXPECT_EQ(SherpaHotwordsText({"", "hello world"}), "HELLO WORLD\n");
  // Only ASCII letters are raised; the two bytes of é pass through unchanged.
  EXPECT_EQ(SherpaHotwordsText({"caf\xc3\xa9", "Go"}), "CAF\xc3\xa9\nGO\n");
  EXPECT_EQ(SherpaHotwordsText({""}), "");
  // A word that begins with a colon is sherpa-onnx's own score of the line:
  // it would override the judged boost (or, not a number, fail the load), so
  // it is no part of a hotword.
  EXPECT_EQ(SherpaHotwordsText({"world :1e30", ":5", "on\tair :x now"}), "WORLD\nON AIR NOW\n");
}

TEST(ModelFilesTest, ReadBpeVocabSkipsMalformedLines) {
  TempFolder folder;
  // The carriage return after -2 does no harm. Lines without a tab, without a piece, or with a
  // score that is no finite float are skipped: 1e99 overflows a float. LLO comes twice, and the
  // later score, -3, is the one kept.
  Touch(folder.path() / "bpe.vocab",
        "\xE2\x96\x81HE\t-2\r\nno tab here\n\t-1\nLLO\t  -2.5 trailing\nBAD\tword\nHUGE\t1e99\nNAN\tnan\nINF\t-inf\nLLO\t-3\n"
        "TINY\t-1e-40\nNIL\t1e-50\n");
  const auto vocab = ReadBpeVocab(folder.path() / "bpe.vocab");
  // A score too small for a normal float is still a score: it reads as the
  // nearest float there is.
  EXPECT_EQ(vocab, (std::map<std::string, float>{
                       {kMark + "HE", -2.0f}, {"LLO", -3.0f}, {"TINY", std::strtof("-1e-40", nullptr)}, {"NIL", 0.0f}}));
  // A vocabulary that is not there reads as an empty one.
  EXPECT_TRUE(ReadBpeVocab(folder.path() / "absent").empty());
  // Blank lines and leading spaces are passed over, a tab separates as well as a space does, and
  // the ids are dropped.
  Touch(folder.path() / "tokens.txt", "<blk> 0\n\xE2\x96\x81HE 1\n\n  LLO\t2\n");
  EXPECT_EQ(ReadTokenSymbols(folder.path() / "tokens.txt"), (std::set<std::string>{"<blk>", kMark + "HE", "LLO"}));
}

TEST(ModelFilesTest, EncodeBpePiecesFindsTheBestSplit) {
  using Pieces = std::vector<std::string>;
  const std::map<std::string, float> lower = {{kMark + "HELLO", -5}, {kMark + "HE", -2}, {"LLO", -2}};
  // The split with the highest sum of scores wins: -2 + -2 = -4 beats the whole word's -5.
  EXPECT_EQ(EncodeBpePieces("HELLO", lower), (Pieces{kMark + "HE", "LLO"}));
  const std::map<std::string, float> tied = {{kMark + "HELLO", -4}, {kMark + "HE", -2}, {"LLO", -2}};
  // Both ways add up to -4 here, and the single whole piece is returned.
  EXPECT_EQ(EncodeBpePieces("HELLO", tied), (Pieces{kMark + "HELLO"}));
  EXPECT_TRUE(EncodeBpePieces("hello", lower).empty());  // no case folding here
  const std::map<std::string, float> two = {{kMark + "GO", -1}, {kMark + "NOW", -1}, {kMark, -3}, {"N", -1}};
  // Each word gets its own mark in front, and extra spaces yield no pieces.
  EXPECT_EQ(EncodeBpePieces("  GO  NOW ", two), (Pieces{kMark + "GO", kMark + "NOW"}));
  // "NOT" could begin with the lone mark and "N", but no piece covers "OT". One such word empties
  // the whole result, including the part for "GO".
  EXPECT_TRUE(EncodeBpePieces("GO NOT", two).empty());  // the second word cannot be written
  EXPECT_TRUE(EncodeBpePieces("   ", two).empty());
  // Pieces never split a character.
  const std::map<std::string, float> split = {{kMark + "\xC3", -1}, {"\xA9", -1}, {kMark + "\xC3\xA9", -5}};
  // By score alone the two half characters would win, -2 against -5, but their border falls inside
  // the two bytes of é.
  EXPECT_EQ(EncodeBpePieces("\xC3\xA9", split), (Pieces{kMark + "\xC3\xA9"}));
}

TEST(ModelFilesTest, SpotterKeywordLinesAndTags) {
  EXPECT_EQ(SpotterKeywordLine({kMark + "HE", "LLO"}, 0.5f, 0), kMark + "HE LLO #0.250000 @k0\n");
  // The thresholds follow 0.5 * (1 - sensitivity), held between 0.05 and 0.5: 0.7 gives 0.15,
  // while 1.0 would give 0 and is raised to 0.05. A higher sensitivity thus means a lower
  // threshold.
  struct Case {
    float sensitivity;
    std::string threshold;
  } cases[] = {{1.0f, "0.050000"}, {0.0f, "0.500000"}, {0.9f, "0.050000"}, {-1.0f, "0.500000"}, {0.7f, "0.150000"}};
  for (const Case& c : cases) {
    EXPECT_EQ(SpotterKeywordLine({"X"}, c.sensitivity, 3), "X #" + c.threshold + " @k3\n") << c.sensitivity;
  }
  const std::vector<std::string> phrases = {"stop", "start"};
  // The tag written as @k1 on a keyword line comes back as k1, and its number is the index into
  // the phrases.
  EXPECT_EQ(SherpaSpotter::PhraseOf("k1", phrases), "start");
  EXPECT_EQ(SherpaSpotter::PhraseOf("k0", phrases), "stop");
  // An index past the end returns the tag itself instead of reading beyond the list.
  EXPECT_EQ(SherpaSpotter::PhraseOf("k7", phrases), "k7");
  EXPECT_EQ(SherpaSpotter::PhraseOf("kx", phrases), "stop");  // no number reads as 0
  EXPECT_EQ(SherpaSpotter::PhraseOf("k", phrases), "k");
  EXPECT_EQ(SherpaSpotter::PhraseOf("HELLO", phrases), "HELLO");
}

// sherpa-onnx's keyword spotting as its C interface shows it: each stream
// counts its feature frames (one per 160 samples) and dates a result in float
// seconds since its start; the keyword is heard once, at a set sample.
struct CountingSpotter {
  // Samples taken by all streams together, so it runs on when one stream replaces another.
  std::int64_t fed = 0;
  // A position on the scale of fed, not on the caller's clock: audio that was never fed does not
  // count towards it.
  std::int64_t hit_at = 0;
  bool heard = false;
  std::int64_t most_frames = 0;
  // Streams alive now; it has to be back at 0 once the spotter is gone.
  int streams = 0;
  SherpaOnnxKeywordResult result{};
};
struct CountingStream {
  // The value of fed when this stream got its first samples, or -1 before that.
  std::int64_t first = -1;
  std::int64_t samples = 0;
};
// The callbacks below capture nothing, so this is how they reach the counters of the running test.
CountingSpotter* counting = nullptr;

CountingStream& StreamOf(const SherpaOnnxOnlineStream* stream) {
  // The library's stream type is only a handle here; what it points to is the CountingStream made
  // in CreateKeywordStream, which DestroyOnlineStream deletes.
  return *reinterpret_cast<CountingStream*>(const_cast<SherpaOnnxOnlineStream*>(stream));
}

SherpaOnnxLibrary CountingSpotterLibrary() {
  SherpaOnnxLibrary api{};
  // Nothing to free: the spotter handle is the address of a local variable of the test.
  api.DestroyKeywordSpotter = [](const SherpaOnnxKeywordSpotter*) {};
  api.CreateKeywordStream = [](const SherpaOnnxKeywordSpotter*) -> const SherpaOnnxOnlineStream* {
    ++counting->streams;
    return reinterpret_cast<const SherpaOnnxOnlineStream*>(new CountingStream);
  };
  api.DestroyOnlineStream = [](const SherpaOnnxOnlineStream* stream) {
    --counting->streams;
    delete &StreamOf(stream);
  };
  api.OnlineStreamAcceptWaveform = [](const SherpaOnnxOnlineStream* stream, int32_t, const float*, int32_t n) {
    CountingStream& fed = StreamOf(stream);
    // Has to be read before fed grows, or the stream would seem to start one block late.
    if (fed.first == -1) fed.first = counting->fed;
    fed.samples += n;
    counting->fed += n;
    counting->most_frames = std::max(counting->most_frames, fed.samples / 160);
  };
  api.IsKeywordStreamReady = [](const SherpaOnnxKeywordSpotter*, const SherpaOnnxOnlineStream*) -> int32_t {
    // Turns false as soon as a result has been taken, so decoding while ready comes to an end and
    // the keyword is reported once.
    return !counting->heard && counting->fed >= counting->hit_at;
  };
  api.DecodeKeywordStream = [](const SherpaOnnxKeywordSpotter*, const SherpaOnnxOnlineStream*) {};
  api.GetKeywordResult = [](const SherpaOnnxKeywordSpotter*,
                            const SherpaOnnxOnlineStream* stream) -> const SherpaOnnxKeywordResult* {
    counting->heard = true;
    counting->result.keyword = "k0";
    // Seconds since this stream's own first sample. The division is done in double, so the only
    // precision lost is that of the float field itself.
    counting->result.start_time =
        static_cast<float>(static_cast<double>(counting->hit_at - StreamOf(stream).first) / 16000.0);
    return &counting->result;
  };
  api.DestroyKeywordResult = [](const SherpaOnnxKeywordResult*) {};
  api.ResetKeywordStream = [](const SherpaOnnxKeywordSpotter*, const SherpaOnnxOnlineStream*) {};
  return api;
}

// A transcriber spotting keywords on one channel without a break for 250
// days: no stream of the library counts past its 32 bits, and a keyword heard
// then is dated to within a few milliseconds.
TEST(ModelFilesTest, ASpotterFedForMonthsKeepsItsStreamsShort) {
  constexpr std::int64_t kBlock = std::int64_t{1} << 20;
  // 329589 whole blocks. In a single stream they would make about 2.16 billion frames, more than
  // the 2147483647 an int32 holds. A float near 21.6 million seconds also moves in steps of 2 s,
  // far too coarse to date a keyword.
  constexpr std::int64_t kBlocks = std::int64_t{16000} * 86400 * 250 / kBlock;
  CountingSpotter library;
  // Near the end of the run, where a stream that had never been replaced would date worst, and off
  // a block border.
  library.hit_at = (kBlocks - 3) * kBlock + 12345;
  counting = &library;
  const SherpaOnnxLibrary api = CountingSpotterLibrary();
  std::vector<SpottedKeyword> hits;
  {
    // The inner scope destroys the spotter, and with it its streams, while counting still points
    // to the counters.
    SherpaSpotter spotter(api, reinterpret_cast<const SherpaOnnxKeywordSpotter*>(&library), {"stop"});
    const std::vector<float> quiet(kBlock, 0.0f);
    for (std::int64_t block = 0; block < kBlocks; ++block) {
      // Positions follow on without a gap. One buffer serves for every block because the fake
      // library looks at the number of samples, not at their values.
      spotter.Feed(block * kBlock, quiet.data(), kBlock);
      for (SpottedKeyword& hit : spotter.Take()) hits.push_back(std::move(hit));
    }
  }
  counting = nullptr;
  EXPECT_EQ(library.streams, 0);
  EXPECT_LE(library.most_frames, std::numeric_limits<std::int32_t>::max());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].keyword, "stop");
  // 64 samples are 4 ms, which leaves room for the rounding of the float start time.
  EXPECT_LE(std::abs(hits[0].sample - library.hit_at), 64) << hits[0].sample << " for " << library.hit_at;
}

// A break in the audio fed (a source gone and back, a capture late enough to
// skip audio): a keyword heard after it is dated where it was said, not by
// the samples its stream was fed before the break.
TEST(ModelFilesTest, AHitAfterABreakInTheAudioIsDatedAfterIt) {
  constexpr std::int64_t kBlock = 16000;
  constexpr std::int64_t kStart = 480000;
  constexpr std::int64_t kBreak = std::int64_t{16000} * 600;  // ten minutes without audio
  CountingSpotter library;
  library.hit_at = kBlock + 4000;  // a quarter of a second into the audio after the break
  counting = &library;
  const SherpaOnnxLibrary api = CountingSpotterLibrary();
  std::vector<SpottedKeyword> hits;
  {
    SherpaSpotter spotter(api, reinterpret_cast<const SherpaOnnxKeywordSpotter*>(&library), {"stop"});
    const std::vector<float> quiet(kBlock, 0.0f);
    spotter.Feed(kStart, quiet.data(), kBlock);
    // Only the position tells of the break: it lies kBreak samples beyond the end of the first
    // block.
    spotter.Feed(kStart + kBlock + kBreak, quiet.data(), kBlock);
    hits = spotter.Take();
  }
  counting = nullptr;
  EXPECT_EQ(library.streams, 0);
  ASSERT_EQ(hits.size(), 1u);
  // This is 480000 + 16000 + 9600000 + 4000 = 10100000. Counting fed samples from the start would
  // give 500000, before the break ended. The match can be exact because 4000 samples are 0.25 s,
  // which a float holds exactly.
  EXPECT_EQ(hits[0].sample, kStart + kBlock + kBreak + 4000);
}

TEST(ModelFilesTest, WhisperLanguagePromptAndPadding) {
  // The region after the dash is dropped and case does not matter. An empty request means auto,
  // and a model that is not multilingual gets "en" whatever was asked.
  struct Case {
    std::string requested;
    bool multilingual;
    std::string code;
  } cases[] = {{"de-CH", true, "de"}, {"EN", true, "en"}, {"", true, "auto"}, {"auto", true, "auto"},
               {"Auto", true, "auto"}, {"fr", false, "en"}, {"auto", false, "en"}};
  for (const Case& c : cases) EXPECT_EQ(WhisperLanguage(c.requested, c.multilingual), c.code) << c.requested;
  EXPECT_EQ(WhisperPrompt("Meeting notes", {"alpha", "beta"}), "Meeting notes alpha, beta.");
  // A space already at the end of the prompt is not doubled.
  EXPECT_EQ(WhisperPrompt("Ends with space ", {"alpha"}), "Ends with space alpha.");
  EXPECT_EQ(WhisperPrompt("", {"alpha", "", "beta"}), "alpha, beta.");
  // When no hotword is left the prompt stays as it was, without a full stop added.
  EXPECT_EQ(WhisperPrompt("Keep", {"", ""}), "Keep");
  EXPECT_EQ(WhisperPrompt("", {}), "");
  // Short audio is lengthened to 17600 samples, 1.1 s at 16 kHz; from that length on it keeps its
  // own.
  EXPECT_EQ(WhisperPaddedLength(8000), 17600u);
  EXPECT_EQ(WhisperPaddedLength(17600), 17600u);
  EXPECT_EQ(WhisperPaddedLength(40000), 40000u);
}

}  // namespace
}  // namespace orvex::stt
