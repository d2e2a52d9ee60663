#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "logging/CapturingLogSink.h"
#include "logging/Logging.h"
#include "speech_to_text.pb.h"
#include "SpeechToText/RecognitionEngines.h"
#include "SpeechToText/WhisperApi.h"
#include "SpeechToText/WhisperRecognizer.h"
#include "support/TempFolder.h"

namespace orvex::stt {
namespace {

namespace fs = std::filesystem;
using orvex::testing::TempFolder;

// The suite's whisper.cpp is the stand-in built beside it, opened by the
// engine code on first use.
const bool kUsesStandIn = (setenv("ORVEX_WHISPER_LIBRARY", ORVEX_TEST_STANDIN_WHISPER, 1), true);

// The stand-in's scripting entry points, from the same loaded library.
struct StandIn {
  // Opening a library that is already loaded gives the same instance with the same globals, which
  // is how scripting through this handle reaches the engine code.
  void* handle = dlopen(ORVEX_TEST_STANDIN_WHISPER, RTLD_NOW | RTLD_LOCAL);
  template <typename F>
  F* Get(const char* name) const {
    // dlsym returns an untyped address, so F has to match the exported function exactly; the
    // compiler can't catch a wrong signature here.
    return reinterpret_cast<F*>(dlsym(handle, name));
  }
  void Reset() const { Get<void()>("standin_reset")(); }
  void Multilingual(bool on) const { Get<void(int)>("standin_set_multilingual")(on ? 1 : 0); }
  void FullResult(int result) const { Get<void(int)>("standin_set_full_result")(result); }
  void Language(int id) const { Get<void(int)>("standin_set_language")(id); }
  void Segment(const char* text) const { Get<void(const char*)>("standin_add_segment")(text); }
  void Token(const char* text, int id, float p, std::int64_t t0) const {
    Get<void(const char*, int, float, std::int64_t)>("standin_add_token")(text, id, p, t0);
  }
  const whisper_full_params& Params() const { return *Get<const whisper_full_params*()>("standin_last_params")(); }
  std::string LanguageGiven() const { return Get<const char*()>("standin_last_language")(); }
  // The flag tells no prompt at all from an empty prompt, which the text alone couldn't do.
  std::optional<std::string> Prompt() const {
    int has = 0;
    std::string text = Get<const char*(int*)>("standin_last_prompt")(&has);
    if (!has) return std::nullopt;
    return text;
  }
  std::vector<float> Samples() const {
    const int n = Get<int()>("standin_last_sample_count")();
    const float* data = Get<const float*()>("standin_last_samples")();
    return std::vector<float>(data, data + n);
  }
  int FullCalls() const { return Get<int()>("standin_full_calls")(); }
  whisper_context_params ContextParams() const {
    return Get<whisper_context_params()>("standin_last_context_params")();
  }
  // Contexts created and not yet freed, so 0 once the recognizers are gone shows that refusals and
  // destructors both release theirs.
  int ContextsAlive() const { return Get<int()>("standin_contexts_alive")(); }
};

class WhisperRecognizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment variable is set while namespace-scope objects are initialized, before a test
    // runs. It has to be in place by then, because the engine code opens the library on first use.
    ASSERT_TRUE(kUsesStandIn);
    ASSERT_NE(standin_.handle, nullptr) << dlerror();
    // The library outlives the fixture, so what an earlier test scripted or left recorded would
    // otherwise show up in this one.
    standin_.Reset();
    WriteModel("ggml-tiny.bin");
    model_.set_model_id("tiny");
    model_.set_engine(audio_worker::SPEECH_ENGINE_WHISPER);
    model_.set_kind(audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION);
    orvex::log::AddLogSink(&log_);
  }
  void TearDown() override { orvex::log::RemoveLogSink(&log_); }

  // The magic comes first in the file. The loading test below writes a file without it, which is
  // logged as bad magic.
  void WriteModel(const std::string& name, const std::string& magic = "lmgg") {
    std::ofstream(folder_.path() / name, std::ios::binary) << magic << "model";
  }
  SpeechRecognizerPtr Make(const RecognizerOptions& options, std::string* error = nullptr) {
    return CreateRecognizer(model_, folder_.path(), options, error);
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.severity == orvex::log::LogSeverity::kWarning) out.push_back(line.text);
    }
    return out;
  }

  StandIn standin_;
  TempFolder folder_;
  audio_worker::SpeechModel model_;
  orvex::log::CapturingLogSink log_;
};

// A library is accepted only with the version the core needs. The older one gives null and a
// message that names the file and both versions.
TEST_F(WhisperRecognizerTest, TheStandInIsTheEnginesWhisper) {
  EXPECT_TRUE(BuiltEngines().whisper);
  EXPECT_TRUE(EngineBuilt(audio_worker::SPEECH_ENGINE_WHISPER));
  ASSERT_NE(Whisper(), nullptr);
  EXPECT_EQ(Whisper()->version, "1.9.5");
  std::string error;
  EXPECT_EQ(LoadWhisperLibrary(ORVEX_TEST_STANDIN_WHISPER_OLD, &error), nullptr);
  EXPECT_EQ(error, std::string(ORVEX_TEST_STANDIN_WHISPER_OLD) + " is whisper.cpp 1.7.0, but this core needs 1.9.5");
}

// A beam of 0 or 1 means greedy sampling, with the beam size left at -1. A thread count of 0
// becomes 1. An English-only model gets "en" even when "de" is asked for, while a multilingual one
// gets "de" for "de-CH" and "auto" for an empty language.
TEST_F(WhisperRecognizerTest, DecodingParameters) {
  struct Case {
    const char* name;
    int beam;
    int threads;
    bool words;
    bool translate;
    bool multilingual;
    std::string language;
    whisper_sampling_strategy strategy;
    int beam_size;  // as handed over
    std::string code;
  } cases[] = {
      {"greedy at 1", 1, 3, false, false, false, "de", WHISPER_SAMPLING_GREEDY, -1, "en"},
      {"greedy at 0", 0, 0, true, false, true, "de-CH", WHISPER_SAMPLING_GREEDY, -1, "de"},
      {"beam of 5", 5, 2, false, true, true, "", WHISPER_SAMPLING_BEAM_SEARCH, 5, "auto"},
      {"beam of 2", 2, 1, true, false, true, "auto", WHISPER_SAMPLING_BEAM_SEARCH, 2, "auto"},
  };
  for (const Case& c : cases) {
    standin_.Reset();
    standin_.Multilingual(c.multilingual);
    RecognizerOptions options;
    options.beam_size = c.beam;
    options.threads = c.threads;
    options.word_timestamps = c.words;
    options.translate = c.translate;
    options.language = c.language;
    std::string error;
    auto recognizer = Make(options, &error);
    ASSERT_NE(recognizer, nullptr) << c.name << ": " << error;
    EXPECT_FALSE(recognizer->Streaming());
    const std::vector<float> audio(20000, 0.25f);
    recognizer->StartSegment();
    recognizer->Feed(audio.data(), audio.size());
    EXPECT_FALSE(recognizer->Partial().has_value());
    recognizer->FinishSegment();
    // Read after FinishSegment, the call that decodes. This is a reference into the library's own
    // memory, so it belongs to this round and must not be kept past the next Reset.
    const whisper_full_params& p = standin_.Params();
    EXPECT_EQ(p.strategy, c.strategy) << c.name;
    EXPECT_EQ(p.beam_search.beam_size, c.beam_size) << c.name;
    EXPECT_EQ(p.n_threads, std::max(1, c.threads)) << c.name;
    EXPECT_EQ(p.translate, c.translate) << c.name;
    EXPECT_TRUE(p.no_context) << c.name;
    // Both settings follow the one word option: without words, timestamps are turned off
    // altogether, and with words, token times are needed as well.
    EXPECT_EQ(p.no_timestamps, !c.words) << c.name;
    EXPECT_EQ(p.token_timestamps, c.words) << c.name;
    EXPECT_FALSE(p.single_segment || p.print_special || p.print_progress || p.print_realtime || p.print_timestamps)
        << c.name;
    // In whisper.cpp this flag ends the call once the language is known, with no transcript.
    // Detection during a transcription is asked for with the language "auto" instead.
    EXPECT_FALSE(p.detect_language) << c.name;
    EXPECT_TRUE(p.suppress_blank && p.suppress_nst) << c.name;
    EXPECT_EQ(standin_.LanguageGiven(), c.code) << c.name;
    // The library's own defaults for what is not set.
    EXPECT_EQ(p.greedy.best_of, 5) << c.name;
    EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f) << c.name;
    EXPECT_FALSE(standin_.Prompt().has_value()) << c.name;
    const whisper_context_params context = standin_.ContextParams();
    EXPECT_FALSE(context.use_gpu) << c.name;
    EXPECT_FALSE(context.flash_attn) << c.name;
  }
}

// The prompt is the initial text, a space, then the hotwords joined by commas and closed with a
// full stop. Empty hotwords are skipped, so two of them add nothing, not even the full stop. With
// neither part there is no prompt, rather than an empty one.
TEST_F(WhisperRecognizerTest, PromptFromInitialPromptAndHotwords) {
  struct Case {
    std::string initial;
    std::vector<std::string> hotwords;
    std::optional<std::string> prompt;
  } cases[] = {{"Meeting notes", {"alpha", "beta"}, "Meeting notes alpha, beta."},
               {"", {"alpha", "beta"}, "alpha, beta."},
               {"Keep", {"", ""}, "Keep"},
               {"", {}, std::nullopt}};
  for (const Case& c : cases) {
    RecognizerOptions options;
    options.initial_prompt = c.initial;
    options.hotwords = c.hotwords;
    auto recognizer = Make(options);
    ASSERT_NE(recognizer, nullptr);
    const float sample = 0.1f;
    recognizer->Feed(&sample, 1);
    recognizer->FinishSegment();
    EXPECT_EQ(standin_.Prompt(), c.prompt) << c.initial;
  }
}

// The 8000 samples are followed by 9600 zeros to reach 17600, or 1.1 s. Word times still go by the
// real 8000; otherwise the last word would end in silence that the speaker's audio never had.
TEST_F(WhisperRecognizerTest, ShortSegmentsArePaddedButWordsEndAtTheirLength) {
  standin_.Segment(" Hello");
  standin_.Token(" Hello", 100, 0.9f, 0);
  standin_.Segment(" world");
  standin_.Token("[_TT_10]", 50300, 0.99f, 10);  // a timestamp token: no text token
  standin_.Token(" world", 101, 0.0f, 30);        // probability 0 counts as 0.000001
  standin_.Token("<|endoftext|>", 50256, 0.5f, 40);
  RecognizerOptions options;
  options.word_timestamps = true;
  auto recognizer = Make(options);
  ASSERT_NE(recognizer, nullptr);
  std::vector<float> audio(8000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.5f;
  recognizer->StartSegment();
  recognizer->Feed(audio.data(), 3000);
  // Two Feed calls gather into one segment, and the samples are checked as one piece below.
  recognizer->Feed(audio.data() + 3000, 5000);
  const RecognizerResult result = recognizer->FinishSegment();
  const std::vector<float> given = standin_.Samples();
  ASSERT_EQ(given.size(), 17600u);
  EXPECT_EQ(given[7999], 0.5f);
  EXPECT_EQ(given[8000], 0.0f);
  EXPECT_EQ(given[17599], 0.0f);
  // The text keeps its leading space, while the words are trimmed.
  EXPECT_EQ(result.text, " Hello world");
  ASSERT_TRUE(result.has_confidence);
  // This is the geometric mean over the two text tokens: the square root of 0.9 * 0.000001, about
  // 0.00095. The special tokens with 0.99 and 0.5 are left out. The floor is needed because the
  // logarithm of 0 is minus infinity.
  EXPECT_NEAR(result.confidence, std::exp((std::log(0.9) + std::log(0.000001)) / 2), 1e-6);
  ASSERT_EQ(result.words.size(), 2u);
  EXPECT_EQ(result.words[0].text, "Hello");
  EXPECT_EQ(result.words[1].text, "world");
  // A hundredth of a second is 160 samples, so 30 * 160 = 4800, counted from the start of the
  // segment. No word follows, so this one ends at the segment's length.
  EXPECT_EQ(result.words[1].start, 4800);  // 30 hundredths of a second
  EXPECT_EQ(result.words[1].end, 8000);
  EXPECT_NEAR(result.words[1].confidence, 0.000001, 1e-9);
  EXPECT_FALSE(result.translated);
  // Nothing fed: no decoding at all.
  const int calls = standin_.FullCalls();
  // FinishSegment above emptied the buffer, so this call has no audio to pass on and returns an
  // empty result.
  EXPECT_EQ(recognizer->FinishSegment().text, "");
  EXPECT_EQ(standin_.FullCalls(), calls);
}

// A failed decoding gives an empty result and two warnings, first the library's own line and then
// the recognizer's. The second names 8000, the samples fed, and not the padded length.
TEST_F(WhisperRecognizerTest, FailedDecodingWarnsAndStaysUsable) {
  standin_.FullResult(3);
  auto recognizer = Make({});
  ASSERT_NE(recognizer, nullptr);
  const std::vector<float> audio(8000, 0.1f);
  recognizer->Feed(audio.data(), audio.size());
  const RecognizerResult result = recognizer->FinishSegment();
  EXPECT_EQ(result.text, "");
  EXPECT_FALSE(result.has_confidence);
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"whisper: whisper_full_with_state: failed to encode",
                                                  "whisper: transcription failed for a segment of 8000 samples"}));
  // The buffer was emptied: the next segment holds only its own audio.
  standin_.FullResult(0);
  recognizer->Feed(audio.data(), 100);
  recognizer->FinishSegment();
  EXPECT_EQ(standin_.Samples().size(), 17600u);
  // Index 100 is the first one after the new audio. Samples left from the failed segment would put
  // 0.1 here.
  EXPECT_EQ(standin_.Samples()[100], 0.0f);
}

// A result counts as translated only if translation was asked for and the detected language isn't
// English: id 1 gives "de" and true, id 0 gives "en" and false. Id 9 stands for no known language,
// so the code stays empty and the text is still returned.
TEST_F(WhisperRecognizerTest, LanguageAndTranslation) {
  struct Case {
    const char* name;
    bool multilingual;
    bool translate;
    int detected;
    bool created;
    std::string language;
    bool translated;
  } cases[] = {
      {"English-only refuses translation", false, true, -1, false, "", false},
      {"English-only transcribes", false, false, 0, true, "en", false},
      {"detected English is not a translation", true, true, 0, true, "en", false},
      {"detected German is translated", true, true, 1, true, "de", true},
      {"no language reported", true, false, 9, true, "", false},
  };
  for (const Case& c : cases) {
    standin_.Reset();
    standin_.Multilingual(c.multilingual);
    standin_.Language(c.detected);
    standin_.Segment(" text");
    standin_.Token(" text", 5, 0.5f, 0);
    RecognizerOptions options;
    options.translate = c.translate;
    options.language = "auto";
    std::string error;
    auto recognizer = Make(options, &error);
    // The refusal comes from creating the recognizer, before audio is fed. Whether a model is
    // multilingual is known only from its loaded context, which is why a refused one has to be
    // freed.
    ASSERT_EQ(recognizer != nullptr, c.created) << c.name;
    if (!c.created) {
      EXPECT_EQ(error, "this Whisper model is English-only, so it can't translate");
      EXPECT_EQ(standin_.ContextsAlive(), 0) << "the refused context is freed";
      continue;
    }
    const float sample = 0.2f;
    recognizer->Feed(&sample, 1);
    const RecognizerResult result = recognizer->FinishSegment();
    EXPECT_EQ(result.language, c.language) << c.name;
    EXPECT_EQ(result.translated, c.translated) << c.name;
    EXPECT_EQ(standin_.LanguageGiven(), c.multilingual ? "auto" : "en") << c.name;
  }
  // Each round's recognizer is local to the loop body, so its context must be gone by now.
  EXPECT_EQ(standin_.ContextsAlive(), 0);
}

// The stand-in knows en, de and fr, by code or name, as whisper.cpp knows its own list.
TEST_F(WhisperRecognizerTest, ALanguageWhisperDoesNotKnowIsRefused) {
  // The region is cut off and capitals are lowered, so "de-CH" becomes "de" and "FR" becomes "fr",
  // and a full name such as "german" is passed on. "deu" isn't shortened to "de" but refused. An
  // English-only model ignores the request, so "xx" is no error there.
  struct Case {
    const char* requested;
    bool multilingual;
    const char* given;  // nullptr: refused
  } cases[] = {
      {"deu", true, nullptr}, {"xx", true, nullptr},  {"de-CH", true, "de"},      {"FR", true, "fr"},
      {"", true, "auto"},     {"auto", true, "auto"}, {"german", true, "german"}, {"xx", false, "en"},
  };
  for (const Case& c : cases) {
    standin_.Reset();
    standin_.Multilingual(c.multilingual);
    standin_.Segment(" text");
    RecognizerOptions options;
    options.language = c.requested;
    std::string error;
    auto recognizer = Make(options, &error);
    ASSERT_EQ(recognizer != nullptr, c.given != nullptr) << c.requested << ": " << error;
    if (!recognizer) {
      EXPECT_EQ(error, std::string("Whisper doesn't know the language \"") + c.requested + "\"; use a code such as en or de");
      EXPECT_EQ(standin_.ContextsAlive(), 0) << "the refused context is freed";
      continue;
    }
    const float sample = 0.2f;
    recognizer->Feed(&sample, 1);
    recognizer->FinishSegment();
    EXPECT_EQ(standin_.LanguageGiven(), c.given) << c.requested;
  }
}

// Two failures are told apart: a file that won't load and a folder with no model file. For both,
// VerifyModel gives a message without the folder's path, while CreateRecognizer includes the path.
TEST_F(WhisperRecognizerTest, ModelFilesAndLoadingTest) {
  // A files list that names a .bin wins over the folder's ggml file.
  WriteModel("model.bin");
  model_.add_files()->set_name("model.bin");
  EXPECT_EQ(ModelFile(model_, folder_.path()), folder_.path() / "model.bin");
  ASSERT_NE(Make({}), nullptr);
  EXPECT_EQ(fs::path(ORVEX_TEST_STANDIN_WHISPER).filename(), "libwhisper.so");
  EXPECT_EQ(VerifyModel(model_, folder_.path()), "");

  TempFolder junk;
  std::ofstream(junk.path() / "ggml-base.bin") << "not a model";
  audio_worker::SpeechModel junk_model = model_;
  // The copied list names model.bin, which the junk folder doesn't hold. With the list cleared,
  // the ggml file in the folder is found instead.
  junk_model.clear_files();
  EXPECT_EQ(VerifyModel(junk_model, junk.path()),
            "whisper.cpp could not load ggml-base.bin; it may not be a ggml Whisper model");
  std::string error;
  EXPECT_EQ(CreateRecognizer(junk_model, junk.path(), {}, &error), nullptr);
  EXPECT_EQ(error, "whisper.cpp could not load " + (junk.path() / "ggml-base.bin").string());
  // whisper.cpp's error line became a warning; its info line was dropped.
  // (The loading test runs in a child process, whose log is its own.)
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"whisper: whisper_model_load: invalid model data (bad magic)"}));

  TempFolder none;
  std::ofstream(none.path() / "notes.txt") << "no model";
  EXPECT_EQ(VerifyModel(junk_model, none.path()), "no ggml .bin model file was found");
  EXPECT_EQ(CreateRecognizer(junk_model, none.path(), {}, &error), nullptr);
  EXPECT_EQ(error, "no ggml .bin model file in " + none.path().string());
  EXPECT_EQ(standin_.ContextsAlive(), 0);
}

// The error from creating a recognizer stays general, and the reason is in the logged warning.
// VerifyModel puts the reason into its own message.
TEST_F(WhisperRecognizerTest, TheKestruneEncoderIsRefusedOnLinux) {
  setenv("KESTRUNE_ENCODER", folder_.path().c_str(), 1);
  std::string error;
  EXPECT_EQ(Make({}, &error), nullptr);
  EXPECT_EQ(error, "whisper.cpp could not load " + (folder_.path() / "ggml-tiny.bin").string());
  EXPECT_EQ(VerifyModel(model_, folder_.path()),
            "whisper.cpp could not load ggml-tiny.bin: KESTRUNE_ENCODER is set, and the Kestrune encoder runs on "
            "macOS only");
  // Unset before the first ASSERT below: a failed ASSERT leaves the test at once, and the variable
  // would then make later tests in this process fail too.
  unsetenv("KESTRUNE_ENCODER");
  const auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Linux"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("KESTRUNE_ENCODER"), std::string::npos) << warnings[0];
  // Loading works again as soon as the variable is gone, so the refusal isn't remembered from one
  // creation to the next.
  EXPECT_NE(Make({}), nullptr);
}

}  // namespace
}  // namespace orvex::stt
