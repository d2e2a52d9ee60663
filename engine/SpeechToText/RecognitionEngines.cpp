#include "SpeechToText/RecognitionEngines.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "logging/Log.h"
#include "logging/Logging.h"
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

// How long a model's loading test may take before it is given up.
constexpr std::chrono::seconds kLoadingTestLimit{300};
// The child's exit status when the library ended its process itself.
constexpr int kEndedByTheLibrary = 86;
// Verdicts on hotwords kept at most, the model folders and hotword texts tried.
constexpr std::size_t kMostHotwordTries = 256;

// Runs the test in a child process and returns its text. The model
// libraries end the whole process on some models they cannot use (a valid
// ONNX file that is no transducer makes sherpa-onnx end its process with
// status 255, without a word); a model a client or another core sends is
// therefore tried where that ends only the child. The child runs none of the engine's exit
// handlers, and only SIGKILL is sent to it: its inherited handlers of the
// stop signals would stop the engine.
std::string InChild(const std::string& library, const fs::path& folder, const std::function<std::string()>& test) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return "the loading test of the model in " + folder.string() + " could not start: " + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return "the loading test of the model in " + folder.string() + " could not start: " + std::strerror(error);
  }
  if (child == 0) {
    // Nothing of the engine's stays open here (a listening socket held by
    // a child would keep a restarted engine from its ports), nor the write
    // end of another test's pipe, which would hold that test open.
    const unsigned keep = static_cast<unsigned>(fds[1]);
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) ::signal(signal, SIG_DFL);
    // The engine's log sinks may have been held by another thread at the
    // fork, which is not here to let them go: the child writes no log line.
    orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kFatal);
    // Registered last, so run first: an exit() inside the library ends here.
    std::atexit([] { ::_exit(kEndedByTheLibrary); });
    std::string text;
    try {
      text = test();
    } catch (const std::exception& failure) {
      text = library + " could not load the model in " + folder.string() + ": " + failure.what();
    } catch (...) {
      text = library + " could not load the model in " + folder.string();
    }
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t wrote = ::write(fds[1], text.data() + at, text.size() - at);
      if (wrote <= 0 && errno != EINTR) break;
      if (wrote > 0) at += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + kLoadingTestLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd ready{fds[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(child, SIGKILL);
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != child) return library + " could not load the model in " + folder.string() + " (its test's end is unknown)";
  if (timed_out) {
    LOG(WARNING) << "Speech models: the loading test of the model in " << folder.string() << " did not end within "
                 << kLoadingTestLimit.count() << " s";
    return library + " did not finish loading the model in " + folder.string() + " within " +
           std::to_string(kLoadingTestLimit.count()) + " s";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
  const std::string how = WIFSIGNALED(status)   ? "signal " + std::to_string(WTERMSIG(status))
                          : WEXITSTATUS(status) == kEndedByTheLibrary ? std::string("it ended its process")
                                                                     : "exit status " + std::to_string(WEXITSTATUS(status));
  LOG(WARNING) << "Speech models: " << library << " ended while loading the model in " << folder.string() << " ("
               << how << ")";
  return library + " could not load the model in " + folder.string() + " (" + how + ")";
}

// Loads the folder's punctuation model as a transcriber with it loads it:
// a file the library takes for no punctuation model ends the process it is
// loaded in, so this runs in a child.
std::string PunctuationProblem(const fs::path& folder) {
  std::error_code ec;
  if (FindModelFile(folder, "model", ".onnx").empty() || !fs::is_regular_file(folder / "bpe.vocab", ec)) {
    return "a punctuation model needs model*.onnx and bpe.vocab";
  }
  const SherpaOnnxLibrary* api = SherpaOnnx();
  if (!api) return "this core was built without sherpa-onnx";
  const SherpaOnnxOnlinePunctuation* punctuation = LoadSherpaPunctuation(*api, folder);
  if (!punctuation) return "sherpa-onnx could not load the punctuation model in " + folder.string();
  api->DestroyOnlinePunctuation(punctuation);
  return {};
}

// sherpa-onnx reads a model's bpe.vocab only for hotwords, and ends the
// process it runs in on one it cannot parse: a transcriber with hotwords
// would end the engine on a model that loads (and passed its loading test)
// without them. The recognizer with these hotwords is therefore tried in a
// child first, once while the vocabulary stays the same file; the verdict is
// empty when the library takes it.
std::string HotwordsProblem(const audio_worker::SpeechModel& model, const fs::path& folder,
                            const RecognizerOptions& options) {
  const fs::path vocab = folder / "bpe.vocab";
  struct Tried {
    std::optional<SpeechModelStore::FileIdentity> vocab;
    std::string problem;
  };
  static std::mutex mutex;
  static auto* tried = new std::map<std::pair<fs::path, std::string>, Tried>;  // lives until the process ends
  const auto key = std::make_pair(folder, SherpaHotwordsText(options.hotwords));
  const auto identity = SpeechModelStore::Identity(vocab);
  {
    std::lock_guard hold(mutex);
    if (const auto it = tried->find(key); it != tried->end() && identity && it->second.vocab == identity)
      return it->second.problem;
  }
  RecognizerOptions alone;
  alone.threads = 1;
  alone.hotwords = options.hotwords;
  alone.hotword_boost = options.hotword_boost;
  std::string problem = InChild("sherpa-onnx", folder, [&] {
    std::string error;
    return CreateSherpaRecognizer(model, folder, alone, &error) ? std::string() : error;
  });
  std::lock_guard hold(mutex);
  if (tried->size() >= kMostHotwordTries) tried->clear();
  (*tried)[key] = {identity, problem};
  return problem;
}

std::string VerifySherpaModel(const audio_worker::SpeechModel& model, const fs::path& folder) {
  std::string error;
  switch (model.kind()) {
    case audio_worker::SPEECH_MODEL_KIND_KEYWORD_SPOTTING:
      if (!CreateSherpaSpotter(model, folder, {{"test", 0.5f}}, 1, &error)) return error;
      return {};
    case audio_worker::SPEECH_MODEL_KIND_PUNCTUATION:
      return PunctuationProblem(folder);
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
  // A punctuation model an engine installed before its loading test loaded
  // one (or one changed on disk since) would end the engine where the
  // recognizer loads it: it is tried in a child first, and left out when the
  // library does not take it.
  RecognizerOptions checked = options;
  if (!checked.punctuation_model.empty()) {
    const fs::path punctuation = checked.punctuation_model;
    if (std::string problem = InChild("sherpa-onnx", punctuation, [&] { return PunctuationProblem(punctuation); });
        !problem.empty()) {
      LOG(WARNING) << "sherpa-onnx: the punctuation model in " << punctuation.string() << " is left out: " << problem;
      checked.punctuation_model.clear();
    }
  }
  std::error_code ec;
  if (!SherpaHotwordsText(checked.hotwords).empty() && fs::is_regular_file(folder / "bpe.vocab", ec)) {
    if (std::string problem = HotwordsProblem(model, folder, checked); !problem.empty()) {
      LOG(WARNING) << "sherpa-onnx: the hotwords are left out, since the model in " << folder.string()
                   << " does not load with them: " << problem;
      checked.hotwords.clear();
    }
  }
  return CreateSherpaRecognizer(model, folder, checked, error);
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
    return InChild("sherpa-onnx", folder, [&] { return VerifySherpaModel(model, folder); });
  }
  if (engine == audio_worker::SPEECH_ENGINE_WHISPER)
    return InChild("Whisper", folder, [&] { return VerifyWhisperModel(model, folder); });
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
