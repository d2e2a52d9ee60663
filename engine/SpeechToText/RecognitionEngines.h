#pragma once

// The factories that give a transcriber its recognizer, keyword spotter and
// voice-activity detector for an installed model, the loading test of a
// model, and what this build's engines are.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "SpeechToText/IKeywordSpotter.h"
#include "SpeechToText/ISpeechRecognizer.h"
#include "SpeechToText/IVoiceActivityDetector.h"

namespace audio_worker {
class SpeechModel;
}

namespace orvex::stt {

struct BuiltEngineSet {
  bool sherpa_onnx = false;  // its library loaded
  bool whisper = false;      // its library loaded
  bool gpu = false;          // no engine is asked for a GPU
};

BuiltEngineSet BuiltEngines();
// Whether models of the engine (a SpeechEngine value) can run on this core.
bool EngineBuilt(int engine);
std::string EngineName(int engine);

SpeechRecognizerPtr CreateRecognizer(const audio_worker::SpeechModel& model, const std::filesystem::path& folder,
                                     const RecognizerOptions& options, std::string* error);
KeywordSpotterPtr CreateKeywordSpotter(const audio_worker::SpeechModel& model, const std::filesystem::path& folder,
                                       const std::vector<SpotterKeyword>& keywords, std::int32_t threads,
                                       std::string* error);
// Never null: Silero when asked for and it loads, else the energy detector
// (with a notice in error), or fixed chunks with detection off.
VoiceActivityDetectorPtr CreateVad(const VadOptions& options, const audio_worker::SpeechModel* silero,
                                   const std::filesystem::path& folder, std::string* error);
// Empty when the installed model loads, else why it does not.
std::string VerifyModel(const audio_worker::SpeechModel& model, const std::filesystem::path& folder);

using RecognizerFactory = std::function<SpeechRecognizerPtr(const audio_worker::SpeechModel&,
                                                            const std::filesystem::path&, const RecognizerOptions&,
                                                            std::string*)>;
using SpotterFactory =
    std::function<KeywordSpotterPtr(const audio_worker::SpeechModel&, const std::filesystem::path&,
                                    const std::vector<SpotterKeyword>&, std::int32_t, std::string*)>;
// Replace the real factories in tests; an empty function restores them.
void SetRecognizerFactoryForTesting(RecognizerFactory factory);
void SetSpotterFactoryForTesting(SpotterFactory factory);

// Opens the speech libraries once and logs what loaded (the engine's start).
void OpenSpeechLibraries();

}  // namespace orvex::stt
