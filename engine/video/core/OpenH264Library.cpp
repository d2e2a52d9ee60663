/*
 * Opens OpenH264 with dlopen and offers its create and destroy functions as pointers. Available is
 * the gate: under the mutex it decides whether a search is due, runs Load and keeps the outcome.
 * Load tries the names in order and sets the pointers only from a library that has all four
 * functions, so callers ask Available before using any of them.
 */
#include "video/core/OpenH264Library.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>

namespace orvex::video {

namespace {

constexpr const char* kNotInstalled =
    "the OpenH264 library from Cisco is not installed (install the Debian package libopenh264-7, or set "
    "ORVEX_OPENH264_LIBRARY to the library's path)";

// A steady clock does not jump when the system time is changed, so the retry interval holds.
std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

OpenH264Library& OpenH264Library::Instance() {
  static OpenH264Library library(DefaultCandidates(), SteadyNow);
  return library;
}

std::vector<std::string> OpenH264Library::DefaultCandidates() { return {"libopenh264.so.7", "libopenh264.so"}; }

OpenH264Library::OpenH264Library(std::vector<std::string> candidates, SteadyClock clock)
    : candidates_(std::move(candidates)), clock_(std::move(clock)) {}

bool OpenH264Library::Load() {
  std::vector<std::string> names;
  const char* configured = std::getenv(kPathVariable);
  // The configured path goes ahead of the built-in names, which are still tried if it fails to
  // open.
  if (configured != nullptr && *configured != '\0') names.emplace_back(configured);
  names.insert(names.end(), candidates_.begin(), candidates_.end());
  for (const std::string& name : names) {
    // RTLD_NOW makes unresolved symbols fail here, where the next name can be tried, instead of at
    // a later call.
    void* handle = ::dlopen(name.c_str(), RTLD_LOCAL | RTLD_NOW);
    if (handle == nullptr) continue;
    auto create_encoder = reinterpret_cast<decltype(&WelsCreateSVCEncoder)>(::dlsym(handle, "WelsCreateSVCEncoder"));
    auto destroy_encoder = reinterpret_cast<decltype(&WelsDestroySVCEncoder)>(::dlsym(handle, "WelsDestroySVCEncoder"));
    auto create_decoder = reinterpret_cast<decltype(&WelsCreateDecoder)>(::dlsym(handle, "WelsCreateDecoder"));
    auto destroy_decoder = reinterpret_cast<decltype(&WelsDestroyDecoder)>(::dlsym(handle, "WelsDestroyDecoder"));
    // A library lacking any of the four is closed and passed over, so the members never mix two
    // libraries.
    if (create_encoder == nullptr || destroy_encoder == nullptr || create_decoder == nullptr ||
        destroy_decoder == nullptr) {
      ::dlclose(handle);
      continue;
    }
    this->create_encoder = create_encoder;
    this->destroy_encoder = destroy_encoder;
    this->create_decoder = create_decoder;
    this->destroy_decoder = destroy_decoder;
    handle_ = handle;
    opened_ = name;
    version_.clear();
    // The version is optional: without this function the library is still accepted and the version
    // stays empty.
    if (auto get_version = reinterpret_cast<decltype(&WelsGetCodecVersion)>(::dlsym(handle, "WelsGetCodecVersion"))) {
      const OpenH264Version v = get_version();
      version_ = std::to_string(v.uMajor) + "." + std::to_string(v.uMinor) + "." + std::to_string(v.uRevision);
    }
    error_.clear();
    return true;
  }
  error_ = kNotInstalled;
  return false;
}

bool OpenH264Library::Available(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!loaded_) {
    const std::int64_t now = clock_();
    // The searched_ flag lets the first search run even when the clock reads under 10 s. After a
    // failure at 100 s, a call at 104 s returns the stored error and one at 110 s searches again.
    if (!searched_ || now - last_attempt_ns_ >= kRetryIntervalNs) {
      searched_ = true;
      last_attempt_ns_ = now;
      loaded_ = Load();
    }
  }
  if (!loaded_ && error != nullptr) *error = error_;
  return loaded_;
}

}  // namespace orvex::video
