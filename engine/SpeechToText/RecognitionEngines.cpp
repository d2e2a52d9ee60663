#include "SpeechToText/RecognitionEngines.h"

#include <mutex>
#include <system_error>

#include "speech_to_text.pb.h"
#include "SpeechToText/EnergyVad.h"
#include "SpeechToText/FixedChunkVad.h"
#include "SpeechToText/SherpaOnnxApi.h"
#include "SpeechToText/SherpaRecognizer.h"
#include "SpeechToText/SherpaSpotter.h"
#include "SpeechToText/SileroVad.h"
#include "SpeechToText/SpeechModelStore.h"
#include "SpeechToText/WhisperApi.h"
#include "SpeechToText/WhisperRecognizer.h"

namespace orvex::stt {

namespace fs = std::filesystem;

namespace {

// Every detector here runs on the transcriber's 16 kHz stream.
constexpr std::uint32_t kVadSampleRate = 16000;

struct FactoryHooks {
  std::mutex mutex;
  RecognizerFactory recognizer;
  SpotterFactory spotter;
};

FactoryHooks& Hooks() {
  static FactoryHooks* hooks = new FactoryHooks;  // lives until the process ends
  return *hooks;
}

// A record names its files inside the model's folder: a name that leads out
// of it (an upload's record is the client's) is refused before any file it
// names is looked at or loaded.
std::string MissingFile(const audio_worker::SpeechModel& model, const fs::path& folder) {
  for (const auto& file : model.files()) {
    if (!SpeechModelStore::SafeFileName(file.name(), nullptr)) return "refused file name: " + file.name();
    std::error_code ec;
    if (!fs::is_regular_file(folder / file.name(), ec)) return "missing file " + file.name();
  }
  return {};
}

std::string VerifySherpaModel(const audio_worker::SpeechModel& model, const fs::path& folder) {
  std::string error;
  switch (model.kind()) {
    case audio_worker::SPEECH_MODEL_KIND_KEYWORD_SPOTTING:
      if (!CreateSherpaSpotter(model, folder, {{"test", 0.5f}}, 1, &error)) return error;
      return {};
    case audio_worker::SPEECH_MODEL_KIND_PUNCTUATION: {
      std::error_code ec;
      if (FindModelFile(folder, "model", ".onnx").empty() || !fs::is_regular_file(folder / "bpe.vocab", ec)) {
        return "a punctuation model needs model*.onnx and bpe.vocab";
      }
      return {};
    }
    case audio_worker::SPEECH_MODEL_KIND_VAD:
      if (!CreateSileroVad(VadOptions{}, folder, &error)) return error;
      return {};
    default: {
      RecognizerOptions options;
      options.threads = 1;
      if (!CreateSherpaRecognizer(model, folder, options, &error)) return error;
      return {};
    }
  }
}

}  // namespace

BuiltEngineSet BuiltEngines() { return {SherpaOnnx() != nullptr, Whisper() != nullptr, false}; }

bool EngineBuilt(int engine) {
  switch (engine) {
    case audio_worker::SPEECH_ENGINE_SHERPA_ONNX:
    case audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY: return BuiltEngines().sherpa_onnx;
    case audio_worker::SPEECH_ENGINE_WHISPER: return BuiltEngines().whisper;
    default: return false;
  }
}

std::string EngineName(int engine) {
  switch (engine) {
    case audio_worker::SPEECH_ENGINE_SHERPA_ONNX: return "sherpa-onnx";
    case audio_worker::SPEECH_ENGINE_WHISPER: return "Whisper";
    case audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY: return "sherpa-onnx keyword spotting";
    default: return "an unknown engine";
  }
}

SpeechRecognizerPtr CreateRecognizer(const audio_worker::SpeechModel& model, const fs::path& folder,
                                     const RecognizerOptions& options, std::string* error) {
  {
    FactoryHooks& hooks = Hooks();
    std::lock_guard lock(hooks.mutex);
    if (hooks.recognizer) return hooks.recognizer(model, folder, options, error);
  }
  if (std::string missing = MissingFile(model, folder); !missing.empty()) {
    if (error) *error = model.model_id() + ": " + missing;
    return nullptr;
  }
  const int engine = model.engine();
  if (engine == audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY) {
    if (error) *error = EngineName(engine) + " can't transcribe";
    return nullptr;
  }
  if (!EngineBuilt(engine)) {
    if (error) *error = "this core was built without " + EngineName(engine);
    return nullptr;
  }
  if (engine == audio_worker::SPEECH_ENGINE_WHISPER) return CreateWhisperRecognizer(model, folder, options, error);
  return CreateSherpaRecognizer(model, folder, options, error);
}

KeywordSpotterPtr CreateKeywordSpotter(const audio_worker::SpeechModel& model, const fs::path& folder,
                                       const std::vector<SpotterKeyword>& keywords, std::int32_t threads,
                                       std::string* error) {
  {
    FactoryHooks& hooks = Hooks();
    std::lock_guard lock(hooks.mutex);
    if (hooks.spotter) return hooks.spotter(model, folder, keywords, threads, error);
  }
  if (std::string missing = MissingFile(model, folder); !missing.empty()) {
    if (error) *error = model.model_id() + ": " + missing;
    return nullptr;
  }
  return CreateSherpaSpotter(model, folder, keywords, threads, error);
}

VoiceActivityDetectorPtr CreateVad(const VadOptions& options, const audio_worker::SpeechModel* silero,
                                   const fs::path& folder, std::string* error) {
  if (!options.enabled) return std::make_unique<FixedChunkVad>(options, kVadSampleRate);
  if (silero) {
    std::string failure;
    if (auto vad = CreateSileroVad(options, folder, &failure)) return vad;
    if (error) *error = "Silero VAD could not be loaded (" + failure + "); using the basic energy detector";
  } else if (error) {
    *error = "no Silero VAD model is installed; using the basic energy detector";
  }
  return std::make_unique<EnergyVad>(options, kVadSampleRate);
}

std::string VerifyModel(const audio_worker::SpeechModel& model, const fs::path& folder) {
  if (std::string missing = MissingFile(model, folder); !missing.empty()) return missing;
  const int engine = model.engine();
  if (engine == audio_worker::SPEECH_ENGINE_SHERPA_ONNX || engine == audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY ||
      model.kind() == audio_worker::SPEECH_MODEL_KIND_VAD) {
    return VerifySherpaModel(model, folder);
  }
  if (engine == audio_worker::SPEECH_ENGINE_WHISPER) return VerifyWhisperModel(model, folder);
  return {};
}

void SetRecognizerFactoryForTesting(RecognizerFactory factory) {
  FactoryHooks& hooks = Hooks();
  std::lock_guard lock(hooks.mutex);
  hooks.recognizer = std::move(factory);
}

void SetSpotterFactoryForTesting(SpotterFactory factory) {
  FactoryHooks& hooks = Hooks();
  std::lock_guard lock(hooks.mutex);
  hooks.spotter = std::move(factory);
}

void OpenSpeechLibraries() {
  SherpaOnnx();
  Whisper();
}

}  // namespace orvex::stt
