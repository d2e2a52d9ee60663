#pragma once

// The OpenH264 library from Cisco, which the engine does not link but opens
// at run time when it is installed. The search remembers its outcome and is
// repeated at most every 10 s while it fails, so a library installed while
// the engine runs is picked up without a restart; a success is final and the
// library stays open for the life of the process.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <wels/codec_api.h>

namespace orvex::video {

class OpenH264Library {
 public:
  using SteadyClock = std::function<std::int64_t()>;  // nanoseconds
  // Seconds between searches while the library cannot be found.
  static constexpr std::int64_t kRetryIntervalNs = 10'000'000'000;
  // Consulted before the built-in names when set and not empty.
  static constexpr const char* kPathVariable = "ORVEX_OPENH264_LIBRARY";

  // The process's library, searched with the built-in names.
  static OpenH264Library& Instance();
  // The built-in names after the variable's value: Debian's library.
  static std::vector<std::string> DefaultCandidates();

  // A library searched under the given names with the given clock (tests).
  OpenH264Library(std::vector<std::string> candidates, SteadyClock clock);
  OpenH264Library(const OpenH264Library&) = delete;
  OpenH264Library& operator=(const OpenH264Library&) = delete;

  // True when the library is loaded, searching first when none was made yet
  // or the last is at least 10 s old; when false, error (if given) receives
  // the reason.
  bool Available(std::string* error);
  // One search; true on success.
  bool Load();

  // Valid once Available returned true.
  const std::string& version() const { return version_; }
  const std::string& opened() const { return opened_; }
  decltype(&WelsCreateSVCEncoder) create_encoder = nullptr;
  decltype(&WelsDestroySVCEncoder) destroy_encoder = nullptr;
  decltype(&WelsCreateDecoder) create_decoder = nullptr;
  decltype(&WelsDestroyDecoder) destroy_decoder = nullptr;

 private:
  std::vector<std::string> candidates_;
  SteadyClock clock_;
  std::mutex mutex_;  // guards every use of Available
  bool searched_ = false;
  std::int64_t last_attempt_ns_ = 0;
  bool loaded_ = false;
  void* handle_ = nullptr;
  std::string opened_;
  std::string version_;
  std::string error_;
};

}  // namespace orvex::video
