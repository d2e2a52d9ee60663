#include "net/SrtManager.h"

#include <srt/srt.h>
#include <syslog.h>

#include <mutex>
#include <string>

#include "logging/Log.h"

namespace orvex::srt_transport {
namespace {

// The library's own messages, on the library's threads: never throws back into it.
void RouteSrtLog(void* /*opaque*/, int level, const char* /*file*/, int /*line*/, const char* area,
                 const char* message) {
  try {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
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
    srt_setloglevel(LOG_ERR);
  });
}

SrtManager::~SrtManager() {
  if (started_) srt_cleanup();
}

}  // namespace orvex::srt_transport
