/*
 * Checks how speech engines are named, created and verified: which recognizer, keyword spotter or
 * voice detector comes back for a model, and the exact text given when none can. Models are built
 * in memory and paired with temporary folders holding few or no files, so the cases end in
 * refusals or fallbacks without a real model. Creation reports failure as a null pointer plus an
 * error text, while verification returns the text itself, empty for success. The test factories
 * are process-wide state, so the test that installs them also has to clear them.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "speech_to_text.pb.h"
#include "SpeechToText/EnergyVad.h"
#include "SpeechToText/FixedChunkVad.h"
#include "SpeechToText/RecognitionEngines.h"
#include "SpeechToText/ScriptedEngines.h"
#include "SpeechToText/SherpaOnnxApi.h"
#include "SpeechToText/WhisperApi.h"
#include "SpeechToText/SpeechModelFiles.h"
#include "support/TempFolder.h"

namespace orvex::stt {
namespace {

namespace fs = std::filesystem;
using orvex::testing::TempFolder;
using testing::Model;
using testing::Touch;



TEST(RecognitionEnginesTest, NamesAndBuiltEngines) {
  // Whether sherpa-onnx is there is found out at run time, so its expected values follow the built
  // set and the test holds with or without the library.
  const BuiltEngineSet built = BuiltEngines();
  EXPECT_EQ(built.sherpa_onnx, SherpaOnnx() != nullptr);
  // This suite runs without a libwhisper.
  EXPECT_FALSE(built.whisper);
  EXPECT_FALSE(built.gpu);
  struct Case {
    // A plain int, so that values with no engine behind them, such as 4, 7 and -1, can be passed
    // too; they must give a name and false.
    int engine;
    std::string name;
    bool built;
  } cases[] = {{0, "an unknown engine", false},
               {1, "sherpa-onnx", built.sherpa_onnx},
               {2, "Whisper", false},
               {3, "sherpa-onnx keyword spotting", built.sherpa_onnx},
               {4, "an unknown engine", false},
               {7, "an unknown engine", false},
               {-1, "an unknown engine", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(EngineName(c.engine), c.name) << c.engine;
    EXPECT_EQ(EngineBuilt(c.engine), c.built) << c.engine;
  }
}

// The file check comes first and names the first absent file in list order: with present.onnx,
// absent.onnx and gone.txt listed, only absent.onnx is reported. Once the files are found, the
// engine decides, as in the Whisper case, whose one file exists.
TEST(RecognitionEnginesTest, CreateRecognizerRefusals) {
  TempFolder folder;
  Touch(folder.path() / "present.onnx");
  // Has the name of a model file but is a directory, so a check for mere existence would wrongly
  // accept it.
  fs::create_directories(folder.path() / "a-folder.onnx");
  struct Case {
    const char* name;
    audio_worker::SpeechModel model;
    std::string error;
  } cases[] = {
      {"an absent file", Model(1, 1, {"present.onnx", "absent.onnx", "gone.txt"}), "model-1: missing file absent.onnx"},
      {"a folder is no file", Model(1, 1, {"a-folder.onnx"}), "model-1: missing file a-folder.onnx"},
      {"keyword spotting can't transcribe", Model(3, 1), "sherpa-onnx keyword spotting can't transcribe"},
      {"an unknown engine", Model(0, 1), "this core was built without an unknown engine"},
      {"an engine of no name", Model(9, 1), "this core was built without an unknown engine"},
      {"no libwhisper here", Model(2, 1, {"present.onnx"}), "this core was built without Whisper"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(CreateRecognizer(c.model, folder.path(), RecognizerOptions{}, &error), nullptr) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // An empty files list passes the file check (and then fails at the engine).
  std::string error;
  // The error pointer is optional: a refusal with null still returns null.
  EXPECT_EQ(CreateRecognizer(Model(0, 1), folder.path(), {}, nullptr), nullptr);
  // The spotter goes through the same file check, with the same model prefix in its text.
  EXPECT_EQ(CreateKeywordSpotter(Model(3, 2, {"absent.onnx"}), folder.path(), {{"go", 0.5f}}, 1, &error), nullptr);
  EXPECT_EQ(error, "model-1: missing file absent.onnx");
}

TEST(RecognitionEnginesTest, InstalledTestFactoriesReplaceTheRealOnes) {
  TempFolder folder;
  // Both lambdas hold this local by reference, so the factories must be cleared before the test
  // returns.
  int calls = 0;
  SetRecognizerFactoryForTesting([&](const audio_worker::SpeechModel& model, const fs::path&,
                                     const RecognizerOptions& options, std::string*) -> SpeechRecognizerPtr {
    ++calls;
    EXPECT_EQ(model.model_id(), "model-1");
    EXPECT_EQ(options.language, "de");
    return std::make_unique<testing::ScriptedRecognizer>(std::make_shared<testing::RecognizerLog>(), true);
  });
  SetSpotterFactoryForTesting([&](const audio_worker::SpeechModel&, const fs::path&,
                                  const std::vector<SpotterKeyword>& keywords, std::int32_t threads,
                                  std::string*) -> KeywordSpotterPtr {
    ++calls;
    EXPECT_EQ(keywords.size(), 1u);
    EXPECT_EQ(threads, 3);
    return std::make_unique<testing::ScriptedSpotter>();
  });
  RecognizerOptions options;
  options.language = "de";
  // Its listed file doesn't exist, so a non-null result shows that an installed factory is asked
  // before the file check.
  const auto missing = Model(1, 1, {"absent.onnx"});
  EXPECT_NE(CreateRecognizer(missing, folder.path(), options, nullptr), nullptr);
  EXPECT_NE(CreateKeywordSpotter(missing, folder.path(), {{"go", 0.5f}}, 3, nullptr), nullptr);
  EXPECT_EQ(calls, 2);
  // An empty function brings the real creation back: the same model is refused again, and the
  // count stays at 2.
  SetRecognizerFactoryForTesting({});
  SetSpotterFactoryForTesting({});
  std::string error;
  EXPECT_EQ(CreateRecognizer(missing, folder.path(), options, &error), nullptr);
  EXPECT_EQ(error, "model-1: missing file absent.onnx");
  EXPECT_EQ(CreateKeywordSpotter(missing, folder.path(), {{"go", 0.5f}}, 3, nullptr), nullptr);
  EXPECT_EQ(calls, 2);
}

// The detector is picked in steps: detection turned off gives fixed chunks even with a Silero
// model at hand, no model gives the energy detector, and a model that fails to load falls back to
// the energy detector as well.
TEST(RecognitionEnginesTest, CreateVadPicksTheDetector) {
  TempFolder folder;  // holds no silero*.onnx
  const auto silero = Model(1, 3);
  VadOptions off;
  off.enabled = false;
  // A marker value: it shows that turning detection off writes no notice, whereas both fallbacks
  // replace it.
  std::string notice = "unchanged";
  auto vad = CreateVad(off, &silero, folder.path(), &notice);
  // The cast is also null for a null detector, so this covers creation and type at once.
  EXPECT_NE(dynamic_cast<FixedChunkVad*>(vad.get()), nullptr);
  EXPECT_EQ(notice, "unchanged");

  vad = CreateVad(VadOptions{}, nullptr, folder.path(), &notice);
  EXPECT_NE(dynamic_cast<EnergyVad*>(vad.get()), nullptr);
  EXPECT_EQ(notice, "no Silero VAD model is installed; using the basic energy detector");

  vad = CreateVad(VadOptions{}, &silero, folder.path(), &notice);
  EXPECT_NE(dynamic_cast<EnergyVad*>(vad.get()), nullptr);
  // The notice carries the loader's own reason in brackets, folder included.
  EXPECT_EQ(notice, "Silero VAD could not be loaded (no silero*.onnx in " + folder.path().string() +
                        "); using the basic energy detector");
  EXPECT_NE(CreateVad(VadOptions{}, &silero, folder.path(), nullptr), nullptr);
}

// The kind is looked at before the engine: engine 2 with kind 3 gets the Silero check, not a
// Whisper one. Missing model files are reported even where the engine's library is absent, so
// those texts are the same on every machine; only the punctuation case with both files depends on
// sherpa-onnx.
TEST(RecognitionEnginesTest, VerifyModelRoutesByEngineAndKind) {
  // Each folder lacks something different, so a refusal can be traced to one file; they must
  // outlive the cases, which keep only paths.
  TempFolder punct_no_vocab, punct_no_model, punct_both, empty;
  Touch(punct_no_vocab.path() / "model.int8.onnx");
  Touch(punct_no_model.path() / "bpe.vocab");
  Touch(punct_both.path() / "model.onnx");
  Touch(punct_both.path() / "bpe.vocab");
  const std::string punct_text = "a punctuation model needs model*.onnx and bpe.vocab";
  struct Case {
    const char* name;
    audio_worker::SpeechModel model;
    fs::path folder;
    // Empty means that nothing was found wrong, which is also the answer for engine 0, where
    // nothing is loaded.
    std::string result;
  } cases[] = {
      {"missing file without the id", Model(1, 1, {"x.onnx"}), empty.path(), "missing file x.onnx"},
      {"a Whisper model of kind VAD runs the Silero test", Model(2, 3), empty.path(),
       "no silero*.onnx in " + empty.path().string()},
      {"engine 0 transcription loads nothing", Model(0, 1), empty.path(), ""},
      {"punctuation without a vocabulary", Model(1, 4), punct_no_vocab.path(), punct_text},
      {"punctuation without a model file", Model(1, 4), punct_no_model.path(), punct_text},
      // Both files there, loaded by the library as a transcriber loads them.
      {"punctuation with both, empty", Model(1, 4), punct_both.path(),
       SherpaOnnx() ? "sherpa-onnx could not load the punctuation model in " + punct_both.path().string()
                    : "this core was built without sherpa-onnx"},
      {"a transducer needs its files", Model(1, 1), empty.path(),
       "a sherpa-onnx streaming model needs encoder*.onnx, decoder*.onnx, joiner*.onnx and tokens.txt"},
      {"a spotter needs its files", Model(3, 2), empty.path(),
       "a sherpa-onnx streaming model needs encoder*.onnx, decoder*.onnx, joiner*.onnx and tokens.txt"},
      {"no libwhisper here", Model(2, 1), empty.path(), "no ggml .bin model file was found"},
  };
  for (const Case& c : cases) EXPECT_EQ(VerifyModel(c.model, c.folder), c.result) << c.name;
}

}  // namespace
}  // namespace orvex::stt
