#include "net/SrtManager.h"

#include <srt/srt.h>
#include <syslog.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "logging/Log.h"
#include "net/SrtLogPace.h"

namespace orvex::srt_transport {
namespace {

// One line a place in the library's code each 10 s, as the transports' own
// refusal lines: a remote caller must not be able to fill the log.
constexpr std::int64_t kLibraryLineIntervalNs = 10'000'000'000;

// The library's own messages, on the library's threads: never throws back into it.
void RouteSrtLog(void* /*opaque*/, int level, const char* file, int line, const char* area,
                 const char* message) {
  try {
    // Never destroyed: library threads may still log while the process ends.
    static SrtLogPace* const pace = new SrtLogPace(kLibraryLineIntervalNs);
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::uint64_t left_out = 0;
    if (!pace->Admit(file, line, now_ns, left_out)) return;
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // With its own time, thread and severity header off, the library still
    // puts the header's ": " before its text.
    if (text.starts_with(": ")) text.erase(0, 2);
    if (left_out > 0) text += " (" + std::to_string(left_out) + " more like it since the last)";
    const std::string prefix = std::string("srt[") + (area ? area : "") + "] ";
    if (level <= LOG_CRIT)
      LOG(ERROR) << prefix << text;
    else if (level == LOG_ERR)
      LOG(WARNING) << prefix << text;
    else
      LOG(INFO) << prefix << text;
  } catch (...) {
  }
}

}  // namespace

SrtManager::SrtManager() {
  if (srt_startup() < 0) {
    LOG(ERROR) << "SRT: srt_startup failed: " << srt_getlasterror_str();
    return;
  }
  started_ = true;
  static std::once_flag routed;
  std::call_once(routed, [] {
    srt_setloghandler(nullptr, &RouteSrtLog);
    // The engine log has its own time, thread and severity on every line.
    srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_SEVERITY |
                    SRT_LOGF_DISABLE_EOL);
    srt_setloglevel(LOG_ERR);
  });
}

SrtManager::~SrtManager() {
  if (started_) srt_cleanup();
}

}  // namespace orvex::srt_transport
