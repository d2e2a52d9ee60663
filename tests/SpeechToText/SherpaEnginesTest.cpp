/*
 * Exercises the sherpa-onnx loader, recognizer, keyword spotter and voice detectors, from refusals
 * with exact error texts up to a whole transcription pipeline. Tests that depend on the installed
 * library, the Silero model or outside tools skip themselves where these are missing. One fixture
 * places synthesized phrases at known sample indexes; another builds a small model whose words are
 * known beforehand, so both positions and text can be checked. Audio runs at 16 kHz, which makes
 * 160 samples a 10 ms block and one sample 62500 ns.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "speech_to_text.pb.h"
#include "SpeechToText/EnergyVad.h"
#include "SpeechToText/RecognitionEngines.h"
#include "SpeechToText/SherpaOnnxApi.h"
#include "SpeechToText/SileroVad.h"
#include "SpeechToText/TranscriptionPipeline.h"
#include "logging/CapturingLogSink.h"
#include "logging/Logging.h"
#include "SpeechToText/SpeechAudio.h"
#include "SpeechToText/SpeechModelFiles.h"
#include "support/TempFolder.h"

namespace orvex::stt {
namespace {

namespace fs = std::filesystem;
using orvex::testing::TempFolder;
using testing::Model;
using testing::Touch;

const fs::path kSileroModel = ORVEX_TEST_SILERO_MODEL;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body; used
// in a helper it would leave only the helper and the test would run on.
#define REQUIRE_SHERPA_ONNX()                                                          \
  if (!SherpaOnnx()) GTEST_SKIP() << "sherpa-onnx is not installed here: " << SherpaOnnxLoadError()

// Checks the library first, so the skip message names the first thing that is missing. It expands
// to two statements and can't be the body of an if without braces.
#define REQUIRE_SILERO_MODEL()                                                              \
  REQUIRE_SHERPA_ONNX();                                                                    \
  if (!fs::exists(kSileroModel)) GTEST_SKIP() << "the Silero model is not installed: " << kSileroModel



// A transducer folder whose model files are not ONNX at all.
void JunkTransducer(const fs::path& folder, bool tokens, bool vocab) {
  // The names fit the encoder*.onnx, decoder*.onnx and joiner*.onnx patterns, so the folder passes
  // the check for files and a refusal has to come from a later step.
  Touch(folder / "encoder-epoch-1.onnx", "not an onnx model");
  Touch(folder / "decoder-epoch-1.onnx", "not an onnx model");
  Touch(folder / "joiner-epoch-1.onnx", "not an onnx model");
  if (tokens) Touch(folder / "tokens.txt", "<blk> 0\n\xE2\x96\x81GO 1\n\xE2\x96\x81ST 2\nOP 3\n");
  // The vocabulary also lists Z, which tokens.txt lacks. That gap feeds the case of a piece
  // missing from the tokens.
  if (vocab) Touch(folder / "bpe.vocab", "<blk>\t0\n\xE2\x96\x81GO\t-1\n\xE2\x96\x81ST\t-2\nOP\t-2\nZ\t-1\n");
}

TEST(SherpaLoaderTest, OnlyTheExpectedReleaseLoads) {
  std::string error;
  EXPECT_EQ(LoadSherpaOnnx("/nonexistent/libsherpa.so", &error), nullptr);
  // rfind with position 0 tests for a prefix. The rest of the message is left open because it
  // follows the path with a reason this test does not fix.
  EXPECT_EQ(error.rfind("could not open /nonexistent/libsherpa.so: ", 0), 0u) << error;
  EXPECT_EQ(LoadSherpaOnnx(ORVEX_TEST_SHERPA_OLD, &error), nullptr);
  EXPECT_EQ(error, std::string(ORVEX_TEST_SHERPA_OLD) + " is sherpa-onnx 1.12.0, but this core needs 2.0.3");
  // This library gets past the version check and is refused for a function it lacks, which the
  // error names.
  EXPECT_EQ(LoadSherpaOnnx(ORVEX_TEST_SHERPA_PARTIAL, &error), nullptr);
  EXPECT_EQ(error, std::string(ORVEX_TEST_SHERPA_PARTIAL) + " has no SherpaOnnxVoiceActivityDetectorReset");
  const auto right = LoadSherpaOnnx(ORVEX_TEST_SHERPA_RIGHT, &error);
  // Stops the test on null, because the next line dereferences the result.
  ASSERT_NE(right, nullptr) << error;
  EXPECT_EQ(right->version, "2.0.3");
}

TEST(SherpaLoaderTest, TheInstalledLibraryIsTheExpectedRelease) {
  REQUIRE_SHERPA_ONNX();
  EXPECT_EQ(SherpaOnnx()->version, "2.0.3");
  EXPECT_TRUE(BuiltEngines().sherpa_onnx);
}

TEST(SherpaEnginesTest, TheLibraryRefusesJunkModels) {
  REQUIRE_SHERPA_ONNX();
  TempFolder folder;
  JunkTransducer(folder.path(), true, true);
  const std::string where = folder.path().string();
  std::string error;
  EXPECT_EQ(CreateRecognizer(Model(1, 1), folder.path(), RecognizerOptions{}, &error), nullptr);
  EXPECT_EQ(error, "sherpa-onnx could not load the model in " + where);
  EXPECT_EQ(VerifyModel(Model(1, 1), folder.path()), "sherpa-onnx could not load the model in " + where);
  RecognizerOptions hot;
  // The folder has a bpe.vocab, so the hotword is not dropped for want of one, and the refusal
  // must read the same as without hotwords.
  hot.hotwords = {"go"};
  EXPECT_EQ(CreateRecognizer(Model(1, 1), folder.path(), hot, &error), nullptr);
  EXPECT_EQ(error, "sherpa-onnx could not load the model in " + where);
  // Both keywords can be spelled from the pieces, "stop" as ST and OP, so this attempt gets as far
  // as loading the model.
  EXPECT_EQ(CreateKeywordSpotter(Model(3, 2), folder.path(), {{"go", 0.5f}, {"stop", 0.9f}}, 1, &error), nullptr);
  EXPECT_EQ(error, "sherpa-onnx could not load the keyword-spotting model in " + where);
  // VerifyModel tries the word "test", which GO, ST, OP and Z can't spell, so the spelling refusal
  // comes before the junk files would fail to load.
  EXPECT_EQ(VerifyModel(Model(3, 2), folder.path()), "the keyword-spotting model can't spell \"test\"; use words in the model's language");
}

// The model files are junk in every folder, yet each case expects its own message and not a load
// failure, which fixes the order of the checks. The library is not required here, so the refusals
// must also come where it is not installed.
TEST(SherpaEnginesTest, SpotterRefusalsBeforeTheLibrary) {
  TempFolder no_tokens, no_vocab, empty_vocab, spellable;
  JunkTransducer(no_tokens.path(), false, true);
  JunkTransducer(no_vocab.path(), true, false);
  JunkTransducer(empty_vocab.path(), true, false);
  // Overwrites nothing, as this folder was made without a vocabulary. Entries are a piece, a tab
  // and a number; a line with no tab yields no piece, so the file counts as empty.
  Touch(empty_vocab.path() / "bpe.vocab", "no tabs at all\n");
  JunkTransducer(spellable.path(), true, true);
  // Keywords are accepted or refused as a whole list: "go" alone could be spelled, but "go now"
  // beside it fails the creation, and the error names the phrase at fault.
  struct Case {
    const char* name;
    fs::path folder;
    std::vector<SpotterKeyword> keywords;
    std::string error;
  } cases[] = {
      {"no tokens", no_tokens.path(), {{"go", 0.5f}},
       "a sherpa-onnx streaming model needs encoder*.onnx, decoder*.onnx, joiner*.onnx and tokens.txt"},
      {"no vocabulary", no_vocab.path(), {{"go", 0.5f}},
       "a keyword-spotting model needs bpe.vocab so keywords can be written as plain text"},
      {"unreadable vocabulary", empty_vocab.path(), {{"go", 0.5f}},
       "the keyword-spotting model's bpe.vocab or tokens.txt is empty or unreadable"},
      {"no keywords", spellable.path(), {}, "add at least one keyword to listen for"},
      {"one unspellable keyword fails them all", spellable.path(), {{"go", 0.5f}, {"go now", 0.5f}},
       "the keyword-spotting model can't spell \"go now\"; use words in the model's language"},
      {"a piece missing from the tokens", spellable.path(), {{"z", 0.5f}},
       "the keyword-spotting model can't spell \"z\"; use words in the model's language"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(CreateKeywordSpotter(Model(3, 2), c.folder, c.keywords, 1, &error), nullptr) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  std::string error;
  // The recognizer makes the same check for files as the spotter and reports it in the same words.
  EXPECT_EQ(CreateRecognizer(Model(1, 1), no_tokens.path(), {}, &error), nullptr);
  EXPECT_EQ(error, "a sherpa-onnx streaming model needs encoder*.onnx, decoder*.onnx, joiner*.onnx and tokens.txt");
}

TEST(SileroVadTest, LoadsTheRealModelAndRefusesJunk) {
  REQUIRE_SILERO_MODEL();
  TempFolder folder, junk, none;
  // This name and the junk folder's silero_vad.onnx both fit silero*.onnx, the pattern named in
  // the error for the empty folder.
  fs::copy_file(kSileroModel, folder.path() / "silero_vad_v5.onnx");
  Touch(junk.path() / "silero_vad.onnx", "junk");
  std::string error;
  EXPECT_NE(CreateSileroVad(VadOptions{}, folder.path(), &error), nullptr) << error;
  // The thresholds at the ends of what a transcriber may be set to.
  for (const float threshold : {1.0f, 0.001f}) {
    VadOptions end;
    end.threshold = threshold;
    EXPECT_NE(CreateSileroVad(end, folder.path(), &error), nullptr) << threshold << ": " << error;
  }
  EXPECT_EQ(VerifyModel(Model(1, 3), folder.path()), "");
  EXPECT_EQ(CreateSileroVad(VadOptions{}, junk.path(), &error), nullptr);
  EXPECT_EQ(error, "sherpa-onnx could not load " + (junk.path() / "silero_vad.onnx").string());
  EXPECT_EQ(CreateSileroVad(VadOptions{}, none.path(), &error), nullptr);
  EXPECT_EQ(error, "no silero*.onnx in " + none.path().string());
  audio_worker::SpeechModel silero = Model(1, 3);
  // A marker value: if it is still there afterwards, CreateVad had nothing to report. The cast
  // below then shows that it returned the Silero detector and not another one behind the same
  // interface.
  std::string notice = "unchanged";
  auto vad = CreateVad(VadOptions{}, &silero, folder.path(), &notice);
  EXPECT_NE(dynamic_cast<SileroVad*>(vad.get()), nullptr);
  EXPECT_EQ(notice, "unchanged");
}

// An edge left at -1 was never reported by the detector.
struct Segment {
  std::int64_t start = -1;
  std::int64_t end = -1;
};

// Feeds the stream in 10 ms blocks from index `base`, pairing the events.
std::vector<Segment> Detect(IVoiceActivityDetector& vad, const std::vector<float>& samples, std::int64_t base) {
  std::vector<Segment> segments;
  // A Start opens a new segment and an End closes the last one only if it is still open. Start
  // 100, End 200, End 300 gives {100, 200} and {-1, 300}, so a stray End shows up as an extra
  // segment and fails the count.
  auto take = [&] {
    for (const VadEvent& event : vad.Take()) {
      if (event.kind == VadEventKind::Start) {
        segments.push_back({event.sample, -1});
      } else if (!segments.empty() && segments.back().end < 0) {
        segments.back().end = event.sample;
      } else {
        segments.push_back({-1, event.sample});  // an End without a Start
      }
    }
  };
  constexpr std::size_t kBlock = 160;
  for (std::size_t at = 0; at < samples.size(); at += kBlock) {
    // The last block may be short: 400 samples are fed as 160, 160 and 80.
    vad.Feed(base + static_cast<std::int64_t>(at), samples.data() + at, std::min(kBlock, samples.size() - at));
    take();
  }
  // Closes a phrase still open when the samples run out; its End is only seen because take runs
  // once more.
  vad.Flush(base + static_cast<std::int64_t>(samples.size()));
  take();
  return segments;
}

class SpokenPhrasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Two phrases need three silences, one before, one between and one after: here 2 s, 3 s and
    // 2.5 s.
    auto placed = testing::PlacePhrases(folder_.path(), {"Camera two, stand by.", "Cue the music now please."},
                                        {32000, 48000, 40000}, &error);
    // A skip in SetUp also keeps the test body from running, so the tests can rely on stream_
    // being filled.
    if (!placed) GTEST_SKIP() << "no speech could be made here: " << error;
    stream_ = std::move(*placed);
  }

  // Each phrase found within a frame plus the padding of its place, none in the silences.
  void ExpectPhrasesFound(const std::vector<Segment>& segments, std::int64_t base) {
    // 3680 samples are 0.23 s, far less than the shortest silence of 2 s, so a segment can't pass
    // for the neighbouring phrase.
    constexpr std::int64_t kTolerance = 480 + 3200;
    // Returns from this helper when the counts differ; otherwise the loop could index past the end
    // of phrases.
    ASSERT_EQ(segments.size(), stream_.phrases.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& phrase = stream_.phrases[i];
      EXPECT_NEAR(static_cast<double>(segments[i].start), static_cast<double>(base + phrase.start), kTolerance)
          << phrase.text;
      EXPECT_NEAR(static_cast<double>(segments[i].end), static_cast<double>(base + phrase.end), kTolerance)
          << phrase.text;
    }
  }

  TempFolder folder_;
  testing::SpeechStream stream_;
};

TEST_F(SpokenPhrasesTest, EnergyVadFindsEachPhrase) {
  EnergyVad vad(VadOptions{}, 16000);
  ExpectPhrasesFound(Detect(vad, stream_.samples, 0), 0);
}

TEST_F(SpokenPhrasesTest, SileroVadFindsEachPhraseAndRestartsAfterAFlush) {
  REQUIRE_SILERO_MODEL();
  fs::copy_file(kSileroModel, folder_.path() / "silero_vad_v5.onnx");
  std::string error;
  auto vad = CreateSileroVad(VadOptions{}, folder_.path(), &error);
  ASSERT_NE(vad, nullptr) << error;
  ExpectPhrasesFound(Detect(*vad, stream_.samples, 0), 0);
  // After the Flush a new stream far later has its own time base.
  constexpr std::int64_t kLater = 480000;
  // The same detector goes on at index 480000, not where the first pass stopped, so its positions
  // must follow the index given to Feed and not a count of samples since it was created.
  ExpectPhrasesFound(Detect(*vad, stream_.samples, kLater), kLater);
  // A Flush inside a phrase ends it there.
  const auto& first = stream_.phrases[0];
  const std::int64_t middle = (first.start + first.end) / 2;
  // The index starts again at 0, after the Flush that ended the last Detect. The last block is cut
  // short so that exactly `middle` samples have been fed.
  for (std::int64_t at = 0; at < middle; at += 160) vad->Feed(at, stream_.samples.data() + at, std::min<std::int64_t>(160, middle - at));
  // Drops the Start already waiting, so that the later Take returns only what came with the Flush.
  // Taking events does not change InSpeech.
  vad->Take();
  EXPECT_TRUE(vad->InSpeech());
  vad->Flush(middle);
  const auto events = vad->Take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, VadEventKind::End);
  // The End may lie before the flush point but not beyond the audio that was fed.
  EXPECT_LE(events.back().sample, middle);
  EXPECT_FALSE(vad->InSpeech());
}

TEST_F(SpokenPhrasesTest, LowPinkNoiseOpensNoSileroSegment) {
  REQUIRE_SILERO_MODEL();
  fs::copy_file(kSileroModel, folder_.path() / "silero_vad_v5.onnx");
  std::string error;
  const std::vector<float> noise = testing::PinkNoise(folder_.path(), 6.0, 0.02, &error);
  // SetUp has already run sox with success, so failing to make noise counts as an error here and
  // not as a reason to skip.
  ASSERT_FALSE(noise.empty()) << error;
  auto vad = CreateSileroVad(VadOptions{}, folder_.path(), &error);
  ASSERT_NE(vad, nullptr) << error;
  // Detect also keeps an End without a Start, so an empty result means that no event of either
  // kind came out.
  EXPECT_TRUE(Detect(*vad, noise, 0).empty());
}

}  // namespace
}  // namespace orvex::stt

namespace orvex::stt {
namespace {

// A tiny streaming transducer built with python3-onnx; it decodes any audio
// as HELLO WORLD.
class TinyTransducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SherpaOnnx()) GTEST_SKIP() << "sherpa-onnx is not installed here: " << SherpaOnnxLoadError();
    // The script's path is joined by the compiler to the text around it, so the macro must expand
    // to a string literal. The folder is only known at run time and is quoted for the shell.
    const auto made = orvex::testing::RunShellCommand("/usr/bin/python3 " ORVEX_TEST_TINY_TRANSDUCER " " +
                                                      orvex::testing::ShellQuoted(folder_.path().string()));
    if (made.code != 0) GTEST_SKIP() << "python3-onnx could not build the model: " << made.err;
    // 1.5 s of a quiet tone: the model does not listen, the features only need to be there.
    for (std::size_t i = 0; i < audio_.size(); ++i) audio_[i] = 0.05f * std::sin(0.1f * static_cast<float>(i));
  }
  TempFolder folder_;
  // The parentheses matter: with braces this would be a vector holding the single value 24000.
  std::vector<float> audio_ = std::vector<float>(24000);
};

TEST_F(TinyTransducerTest, DecodesThroughTheResultJson) {
  EXPECT_EQ(VerifyModel(Model(1, 1), folder_.path()), "");
  RecognizerOptions options;
  options.word_timestamps = true;
  std::string error;
  auto recognizer = CreateRecognizer(Model(1, 1), folder_.path(), options, &error);
  ASSERT_NE(recognizer, nullptr) << error;
  EXPECT_TRUE(recognizer->Streaming());
  EXPECT_FALSE(recognizer->Partial().has_value());  // no stream before the first Feed
  // Finishing before any audio gives an empty result and leaves the recognizer usable for the
  // segments below.
  EXPECT_EQ(recognizer->FinishSegment().text, "");
  for (int pass = 0; pass < 2; ++pass) {  // a second segment starts from a fresh stream
    recognizer->StartSegment();
    // 24000 is 15 times 1600, so the fixed block size never reads past the end of the audio.
    for (std::size_t at = 0; at < audio_.size(); at += 1600) recognizer->Feed(audio_.data() + at, 1600);
    const auto partial = recognizer->Partial();
    ASSERT_TRUE(partial.has_value());
    // Only the first word is looked for, since a partial taken before FinishSegment need not hold
    // the whole text yet.
    EXPECT_NE(partial->text.find("HELLO"), std::string::npos) << partial->text;
    const RecognizerResult result = recognizer->FinishSegment();
    EXPECT_EQ(TranscriptionPipeline::Trim(result.text), "HELLO WORLD") << pass;
    // Each token's probability as sherpa-onnx reports it: the joiner's score
    // of 10 over three others of 0, at the library's temperature of 2.
    const double token_probability = 1.0 / (1.0 + 3.0 * std::exp(-5.0));
    ASSERT_TRUE(result.has_confidence);
    // exp(-5) is about 0.00674, so the expected value is 1 / 1.0202, or about 0.980. The tokens
    // score alike, so the whole result and a single word come to the same figure.
    EXPECT_NEAR(result.confidence, token_probability, 1e-4);
    ASSERT_EQ(result.words.size(), 2u);
    EXPECT_EQ(result.words[0].text, "HELLO");
    EXPECT_EQ(result.words[1].text, "WORLD");
    EXPECT_EQ(result.words[0].end, result.words[1].start);
    EXPECT_GT(result.words[1].start, result.words[0].start);
    // Word positions are counted from the start of the segment: the second pass expects 24000
    // again, although 48000 samples have been fed by then. The last word ends with the audio, and
    // the first ends where the second begins.
    EXPECT_EQ(result.words[1].end, 24000);
    EXPECT_NEAR(result.words[0].confidence, token_probability, 1e-4);
  }
}

TEST_F(TinyTransducerTest, HotwordsNeedTheVocabularyAndPunctuationFallsBack) {
  orvex::log::CapturingLogSink log;
  orvex::log::AddLogSink(&log);
  RecognizerOptions options;
  options.hotwords = {"world"};
  // Names a folder that doesn't exist. The recognizer must still be created, with a logged notice
  // instead of an error.
  options.punctuation_model = folder_.path() / "no-punctuation-here";
  std::string error;
  auto with_vocab = CreateRecognizer(Model(1, 1), folder_.path(), options, &error);
  ASSERT_NE(with_vocab, nullptr) << error;
  // No StartSegment comes first: Feed opens the stream by itself, and it takes the whole 1.5 s as
  // one block.
  with_vocab->Feed(audio_.data(), audio_.size());
  EXPECT_EQ(TranscriptionPipeline::Trim(with_vocab->FinishSegment().text), "HELLO WORLD");
  // A hotword typed with a colon word loads the model all the same.
  RecognizerOptions colon = options;
  colon.hotwords = {"world :x"};
  // Cleared so that this recognizer adds no punctuation notice to the two counted below.
  colon.punctuation_model.clear();
  EXPECT_NE(CreateRecognizer(Model(1, 1), folder_.path(), colon, &error), nullptr) << error;
  fs::remove(folder_.path() / "bpe.vocab");
  // With bpe.vocab gone the hotwords are dropped and the model loads without them.
  EXPECT_NE(CreateRecognizer(Model(1, 1), folder_.path(), options, &error), nullptr) << error;
  orvex::log::RemoveLogSink(&log);
  const auto lines = log.messages();
  // Of the three recognizers only the last lacked the vocabulary, so this notice appears once. The
  // first and the last named the punctuation folder, so that notice appears twice.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sherpa-onnx: this model has no bpe.vocab, so hotwords are not used"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "sherpa-onnx: the punctuation model in " + options.punctuation_model.string() +
                           " is left out: a punctuation model needs model*.onnx and bpe.vocab"),
            2);
}

// A network the library takes for no punctuation model ends the process it
// is loaded in: one installed before the loading test loaded punctuation
// models is tried apart and left out, and the recognizer transcribes.
TEST_F(TinyTransducerTest, APunctuationModelTheLibraryEndsItsProcessOnIsLeftOut) {
  REQUIRE_SILERO_MODEL();
  TempFolder punctuation;
  // A valid network under the expected name, with a bpe.vocab beside it, passes the check for
  // files, so the failure comes only when the library tries to load it.
  fs::copy_file(kSileroModel, punctuation.path() / "model.onnx");
  Touch(punctuation.path() / "bpe.vocab", "a\t0\n");
  orvex::log::CapturingLogSink log;
  orvex::log::AddLogSink(&log);
  RecognizerOptions options;
  options.punctuation_model = punctuation.path();
  std::string error;
  auto recognizer = CreateRecognizer(Model(1, 1), folder_.path(), options, &error);
  ASSERT_NE(recognizer, nullptr) << error;
  recognizer->Feed(audio_.data(), audio_.size());
  EXPECT_EQ(TranscriptionPipeline::Trim(recognizer->FinishSegment().text), "HELLO WORLD");
  orvex::log::RemoveLogSink(&log);
  // Stops at the opening parenthesis, so the detail that follows it may vary; lines are matched by
  // this prefix.
  const std::string left_out = "sherpa-onnx: the punctuation model in " + punctuation.path().string() +
                               " is left out: sherpa-onnx could not load the model in " + punctuation.path().string() +
                               " (";
  const auto lines = log.messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(left_out); }),
            1);
}

TEST_F(TinyTransducerTest, TheSpotterHearsItsKeyword) {
  EXPECT_EQ(VerifyModel(Model(3, 2), folder_.path()), "the keyword-spotting model can't spell \"test\"; use words in the model's language");
  std::string error;
  // "hello world" can be spelled, but "nothing" can't, and one such keyword refuses the whole
  // list.
  auto spotter = CreateKeywordSpotter(Model(3, 2), folder_.path(), {{"nothing", 0.5f}, {"hello world", 0.5f}}, 1, &error);
  EXPECT_EQ(spotter, nullptr);
  EXPECT_EQ(error, "the keyword-spotting model can't spell \"nothing\"; use words in the model's language");
  spotter = CreateKeywordSpotter(Model(3, 2), folder_.path(), {{"hello", 0.5f}, {"hello world", 0.5f}}, 1, &error);
  ASSERT_NE(spotter, nullptr) << error;
  // A base other than 0 shows that hits are placed on the index given to Feed and not counted from
  // the spotter's first sample.
  constexpr std::int64_t kStart = 480000;
  // The model hears its phrase again and again (it ignores the audio): each
  // hit lies in the audio fed by then and after the one before, also once
  // the keyword stream has been started afresh after a hit.
  std::vector<SpottedKeyword> hits;
  for (std::size_t at = 0; at < audio_.size(); at += 1600) {
    // One past the last sample of this block: for `at` 1600 it is 480000 + 1600 + 1600 = 483200.
    const std::int64_t fed_end = kStart + static_cast<std::int64_t>(at) + 1600;
    spotter->Feed(kStart + static_cast<std::int64_t>(at), audio_.data() + at, 1600);
    for (const SpottedKeyword& hit : spotter->Take()) {
      EXPECT_LE(hit.sample, fed_end) << "hit " << hits.size();
      if (!hits.empty()) EXPECT_GT(hit.sample, hits.back().sample) << "hit " << hits.size();
      hits.push_back(hit);
    }
  }
  // With fewer than two hits the check that each lies after the one before would never have run.
  ASSERT_GE(hits.size(), 2u);
  // Both keywords fit the words the model produces, so either may be reported first.
  EXPECT_TRUE(hits[0].keyword == "hello" || hits[0].keyword == "hello world") << hits[0].keyword;
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_GE(hits[0].sample, kStart);
  EXPECT_LT(hits[0].sample, kStart + 24000);
  // The loop took the hits after each block, so nothing may be left over or handed out twice.
  EXPECT_TRUE(spotter->Take().empty());
}

}  // namespace
}  // namespace orvex::stt

namespace orvex::stt {
namespace {

// Silero cuts espeak-ng's phrases, the tiny transducer names each: one final
// segment per phrase, placed within a frame plus the padding.
TEST_F(SpokenPhrasesTest, ThePipelineMakesOneSegmentPerPhrase) {
  REQUIRE_SILERO_MODEL();
  fs::copy_file(kSileroModel, folder_.path() / "silero_vad_v5.onnx");
  // A folder of its own keeps the transducer's files apart from the Silero model, which is looked
  // up in folder_.
  const fs::path tiny = folder_.path() / "tiny";
  const auto made = orvex::testing::RunShellCommand("/usr/bin/python3 " ORVEX_TEST_TINY_TRANSDUCER " " +
                                                    orvex::testing::ShellQuoted(tiny.string()));
  if (made.code != 0) GTEST_SKIP() << "python3-onnx could not build the model: " << made.err;
  std::string error;
  auto recognizer = CreateRecognizer(Model(1, 1), tiny, RecognizerOptions{}, &error);
  ASSERT_NE(recognizer, nullptr) << error;
  auto vad = CreateSileroVad(VadOptions{}, folder_.path(), &error);
  ASSERT_NE(vad, nullptr) << error;
  audio_worker::Transcriber config;
  config.set_session_id(5);
  auto* keyword = config.mutable_keywords()->add_keywords();
  // Lower case, while the model writes WORLD: the hits expected below show that case does not
  // matter in the match.
  keyword->set_phrase("world");
  MediaTimeReference reference;
  reference.media_ns = 1'000'000'000;
  std::vector<audio_worker::TranscriptSegment> segments;
  std::vector<audio_worker::KeywordHit> hits;
  // The pipeline takes over both engines, which must not be used here afterwards. Its callbacks
  // write to segments and hits by reference, so those are declared first and outlive it.
  TranscriptionPipeline pipeline(
      config, std::move(recognizer), std::move(vad), nullptr, reference,
      {[&](const audio_worker::TranscriptSegment& s) { segments.push_back(s); },
       [&](const audio_worker::KeywordHit& h) { hits.push_back(h); }});
  for (std::size_t at = 0; at < stream_.samples.size(); at += 160) {
    pipeline.Process(static_cast<std::int64_t>(at), stream_.samples.data() + at,
                     std::min<std::size_t>(160, stream_.samples.size() - at));
  }
  // Ends the stream, so the results are counted only once a segment still open has been delivered.
  pipeline.Flush();
  ASSERT_EQ(segments.size(), stream_.phrases.size());
  constexpr std::int64_t kPadding = 3200;
  constexpr std::int64_t kTolerance = 480 + kPadding;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& phrase = stream_.phrases[i];
    // Compared without Trim, unlike the recognizer's own results in the other tests, because the
    // pipeline hands out text already trimmed.
    EXPECT_EQ(segments[i].text(), "HELLO WORLD");
    EXPECT_TRUE(segments[i].is_final());
    // The expected start is the phrase's first sample less the padding, turned into time: the
    // first phrase begins at 32000, so 1 s + 28800 * 62500 ns = 2.8 s. The tolerance of 3680
    // samples becomes 0.23 s.
    EXPECT_NEAR(static_cast<double>(segments[i].start_media_ns()),
                static_cast<double>(reference.media_ns + (phrase.start - kPadding) * 62500), kTolerance * 62500.0)
        << phrase.text;
    EXPECT_NEAR(static_cast<double>(segments[i].end_media_ns()),
                static_cast<double>(reference.media_ns + (phrase.end + kPadding) * 62500), kTolerance * 62500.0)
        << phrase.text;
  }
  ASSERT_EQ(hits.size(), 2u);  // one per segment, each far beyond the debounce time
  // Segment ids count from 1, so the second hit belongs to the second phrase's segment.
  EXPECT_EQ(hits[1].segment_id(), 2u);
}

}  // namespace
}  // namespace orvex::stt
