/*
 * Opens the whisper.cpp shared library at run time, fills a table of its entry points and keeps
 * one outcome for the process. The table is handed out only once each name has resolved and the
 * release matches. The first call to either accessor at the end triggers the load, and later calls
 * get the same pointer or error text, so a failed load is not tried again.
 */
#include <cstdlib>
#include <mutex>

#include "logging/Log.h"
#include "SpeechToText/DynamicLibrary.h"
#include "SpeechToText/WhisperApi.h"

namespace orvex::stt {

std::unique_ptr<WhisperLibrary> LoadWhisperLibrary(const std::string& path, std::string* error) {
  DynamicLibrary library;
  std::string reason;
  if (!library.Open(path, &reason)) {
    if (error) *error = "could not open " + path + ": " + reason;
    return nullptr;
  }
  auto api = std::make_unique<WhisperLibrary>();
  api->path = path;
  library.Resolve("whisper_version", api->version_text);
  library.Resolve("whisper_log_set", api->log_set);
  library.Resolve("whisper_context_default_params", api->context_default_params);
  library.Resolve("whisper_init_from_file_with_params", api->init_from_file_with_params);
  library.Resolve("whisper_free", api->free_context);
  library.Resolve("whisper_is_multilingual", api->is_multilingual);
  library.Resolve("whisper_full_default_params", api->full_default_params);
  library.Resolve("whisper_full", api->full);
  library.Resolve("whisper_token_eot", api->token_eot);
  library.Resolve("whisper_full_n_segments", api->full_n_segments);
  library.Resolve("whisper_full_get_segment_text", api->full_get_segment_text);
  library.Resolve("whisper_full_n_tokens", api->full_n_tokens);
  library.Resolve("whisper_full_get_token_data", api->full_get_token_data);
  library.Resolve("whisper_full_get_token_text", api->full_get_token_text);
  library.Resolve("whisper_full_lang_id", api->full_lang_id);
  library.Resolve("whisper_lang_str", api->lang_str);
  library.Resolve("whisper_lang_id", api->lang_id);
  // This check has to come before the first call through the table, as version_text itself may be
  // among the unresolved entries.
  if (!library.missing().empty()) {
    if (error) *error = path + " has no " + library.missing();
    return nullptr;
  }
  const char* version = api->version_text();
  api->version = version ? version : "";
  // Parameter records cross this interface by value, so another release's field layout would be
  // misread; hence an exact match and not a minimum.
  if (api->version != kWhisperVersion) {
    if (error) {
      *error = path + " is whisper.cpp " + (api->version.empty() ? std::string("of no version") : api->version) +
               ", but this core needs " + kWhisperVersion;
    }
    return nullptr;
  }
  api->handle = library.Release();
  return api;
}

std::string WhisperLibraryPath() {
  // A variable that is set but empty counts as unset.
  if (const char* path = std::getenv("ORVEX_WHISPER_LIBRARY"); path && *path) return path;
  return "libwhisper.so";
}

namespace {

struct WhisperProcessLibrary {
  std::once_flag once;
  std::unique_ptr<WhisperLibrary> library;
  std::string error;
};

WhisperProcessLibrary& ProcessWhisper() {
  static WhisperProcessLibrary* process = new WhisperProcessLibrary;  // lives until the process ends
  // Concurrent first callers block here until the load has ended, so none sees a half-filled
  // result.
  std::call_once(process->once, [] {
    const std::string path = WhisperLibraryPath();
    process->library = LoadWhisperLibrary(path, &process->error);
    if (process->library) {
      LOG(INFO) << "whisper: whisper.cpp " << process->library->version << " loaded from " << path;
    } else {
      LOG(INFO) << "whisper: not available (" << process->error << "); this core runs without Whisper recognition";
    }
  });
  return *process;
}

}  // namespace

const WhisperLibrary* Whisper() { return ProcessWhisper().library.get(); }

const std::string& WhisperLoadError() { return ProcessWhisper().error; }

}  // namespace orvex::stt
