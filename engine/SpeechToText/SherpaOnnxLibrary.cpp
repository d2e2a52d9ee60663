/*
 * Opens the sherpa-onnx shared library at run time and shares one table of its entry points across
 * the process. The first call of SherpaOnnx() or SherpaOnnxLoadError() picks a path, loads the
 * library from it and logs the outcome; later calls read the stored outcome, and a failed load is
 * not tried again. Loading is all or nothing: a table comes back only when its symbols resolved
 * and the version matches, so callers test one pointer instead of single entries.
 */
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "logging/Log.h"
#include "SpeechToText/DynamicLibrary.h"
#include "SpeechToText/SherpaOnnxApi.h"

namespace orvex::stt {

std::unique_ptr<SherpaOnnxLibrary> LoadSherpaOnnx(const std::string& path, std::string* error) {
  DynamicLibrary library;
  std::string reason;
  if (!library.Open(path, &reason)) {
    if (error) *error = "could not open " + path + ": " + reason;
    return nullptr;
  }
  auto api = std::make_unique<SherpaOnnxLibrary>();
  api->path = path;
  // Results are not checked one by one; the names that fail are gathered in missing() and judged
  // once below. A new entry point needs both a pointer in SherpaOnnxLibrary and a line here.
  library.Resolve("SherpaOnnxGetVersionStr", api->GetVersionStr);
  library.Resolve("SherpaOnnxCreateOnlineRecognizer", api->CreateOnlineRecognizer);
  library.Resolve("SherpaOnnxDestroyOnlineRecognizer", api->DestroyOnlineRecognizer);
  library.Resolve("SherpaOnnxCreateOnlineStream", api->CreateOnlineStream);
  library.Resolve("SherpaOnnxDestroyOnlineStream", api->DestroyOnlineStream);
  library.Resolve("SherpaOnnxOnlineStreamAcceptWaveform", api->OnlineStreamAcceptWaveform);
  library.Resolve("SherpaOnnxIsOnlineStreamReady", api->IsOnlineStreamReady);
  library.Resolve("SherpaOnnxDecodeOnlineStream", api->DecodeOnlineStream);
  library.Resolve("SherpaOnnxOnlineStreamInputFinished", api->OnlineStreamInputFinished);
  library.Resolve("SherpaOnnxGetOnlineStreamResult", api->GetOnlineStreamResult);
  library.Resolve("SherpaOnnxDestroyOnlineRecognizerResult", api->DestroyOnlineRecognizerResult);
  library.Resolve("SherpaOnnxGetOnlineStreamResultAsJson", api->GetOnlineStreamResultAsJson);
  library.Resolve("SherpaOnnxDestroyOnlineStreamResultJson", api->DestroyOnlineStreamResultJson);
  library.Resolve("SherpaOnnxCreateOnlinePunctuation", api->CreateOnlinePunctuation);
  library.Resolve("SherpaOnnxDestroyOnlinePunctuation", api->DestroyOnlinePunctuation);
  library.Resolve("SherpaOnnxOnlinePunctuationAddPunct", api->OnlinePunctuationAddPunct);
  library.Resolve("SherpaOnnxOnlinePunctuationFreeText", api->OnlinePunctuationFreeText);
  library.Resolve("SherpaOnnxCreateKeywordSpotter", api->CreateKeywordSpotter);
  library.Resolve("SherpaOnnxDestroyKeywordSpotter", api->DestroyKeywordSpotter);
  library.Resolve("SherpaOnnxCreateKeywordStream", api->CreateKeywordStream);
  library.Resolve("SherpaOnnxIsKeywordStreamReady", api->IsKeywordStreamReady);
  library.Resolve("SherpaOnnxDecodeKeywordStream", api->DecodeKeywordStream);
  library.Resolve("SherpaOnnxGetKeywordResult", api->GetKeywordResult);
  library.Resolve("SherpaOnnxDestroyKeywordResult", api->DestroyKeywordResult);
  library.Resolve("SherpaOnnxResetKeywordStream", api->ResetKeywordStream);
  library.Resolve("SherpaOnnxCreateVoiceActivityDetector", api->CreateVoiceActivityDetector);
  library.Resolve("SherpaOnnxDestroyVoiceActivityDetector", api->DestroyVoiceActivityDetector);
  library.Resolve("SherpaOnnxVoiceActivityDetectorAcceptWaveform", api->VoiceActivityDetectorAcceptWaveform);
  library.Resolve("SherpaOnnxVoiceActivityDetectorDetected", api->VoiceActivityDetectorDetected);
  library.Resolve("SherpaOnnxVoiceActivityDetectorEmpty", api->VoiceActivityDetectorEmpty);
  library.Resolve("SherpaOnnxVoiceActivityDetectorFront", api->VoiceActivityDetectorFront);
  library.Resolve("SherpaOnnxDestroySpeechSegment", api->DestroySpeechSegment);
  library.Resolve("SherpaOnnxVoiceActivityDetectorPop", api->VoiceActivityDetectorPop);
  library.Resolve("SherpaOnnxVoiceActivityDetectorFlush", api->VoiceActivityDetectorFlush);
  library.Resolve("SherpaOnnxVoiceActivityDetectorReset", api->VoiceActivityDetectorReset);
  // This test has to come before GetVersionStr is called, since that pointer may itself be one
  // that did not resolve.
  if (!library.missing().empty()) {
    if (error) *error = path + " has no " + library.missing();
    return nullptr;
  }
  const char* version = api->GetVersionStr();
  api->version = version ? version : "";
  // The match is exact, so "2.0.4" is refused as well: config records cross the boundary as raw
  // memory, and a different field layout would be misread without any error. A null version became
  // "" above and fails here too.
  if (api->version != kSherpaOnnxVersion) {
    if (error) {
      *error = path + " is sherpa-onnx " + (api->version.empty() ? std::string("of no version") : api->version) +
               ", but this core needs " + kSherpaOnnxVersion;
    }
    return nullptr;
  }
  // The table takes the handle only after both checks passed. SherpaOnnxLibrary has no destructor,
  // so dropping a table does not unload the library.
  api->handle = library.Release();
  return api;
}

std::string SherpaOnnxLibraryPath() {
  // A variable set to "" counts as unset. Any other value is returned without a look at the disk,
  // so a wrong path ends in a load error and not in the fallbacks below.
  if (const char* path = std::getenv("ORVEX_SHERPA_ONNX_LIBRARY"); path && *path) return path;
  // The library lies in lib/ beside the program: installed, /opt/orvexcore/lib
  // for the package or wherever the application folder was put; in the build
  // folder, a link to the one the setup script fetched (engine/CMakeLists.txt).
  // Else the system's library path is searched; the program names no folder of
  // the build it came from, which could be anyone's by the time it runs.
  std::error_code error;
  // The link names the running executable, so the result does not depend on the working directory:
  // /opt/orvexcore/app gives /opt/orvexcore/lib. With the error_code a failed read falls through
  // to the bare name instead of throwing.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path beside = program.parent_path() / "lib" / kSherpaOnnxLibraryName;
    if (std::filesystem::is_regular_file(beside, error)) return beside.string();
  }
  return kSherpaOnnxLibraryName;
}

namespace {

// library and error are written only inside the call_once, so they can be read without a lock
// afterwards.
struct SherpaOnnxProcessLibrary {
  std::once_flag once;
  std::unique_ptr<SherpaOnnxLibrary> library;
  std::string error;
};

SherpaOnnxProcessLibrary& ProcessSherpaOnnx() {
  static SherpaOnnxProcessLibrary* process = new SherpaOnnxProcessLibrary;  // lives until the process ends
  // Threads that arrive during the first load wait here until it is done. The lambda needs no
  // capture because process is static.
  std::call_once(process->once, [] {
    const std::string path = SherpaOnnxLibraryPath();
    process->library = LoadSherpaOnnx(path, &process->error);
    if (process->library) {
      LOG(INFO) << "sherpa-onnx: version " << process->library->version << " loaded from " << path;
    } else {
      LOG(WARNING) << "sherpa-onnx: not available (" << process->error
                   << "); this core runs without sherpa-onnx recognition, keyword spotting and Silero VAD";
    }
  });
  return *process;
}

}  // namespace

// The pointer stays valid until the process ends, which lets recognizers keep a reference to the
// table.
const SherpaOnnxLibrary* SherpaOnnx() { return ProcessSherpaOnnx().library.get(); }

const std::string& SherpaOnnxLoadError() { return ProcessSherpaOnnx().error; }

}  // namespace orvex::stt
