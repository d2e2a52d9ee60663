/*
 * Turns audio library reports into log lines, limited by time. Each callback counts its report
 * under one shared lock, at a warning point or an error point, and writes a line only if that
 * point's interval has passed. The state is common to all callbacks, so a burst under one context
 * can silence another.
 */
#include "error_handling/RtAudioErrorLog.h"

#include <cstdint>
#include <mutex>
#include <optional>

#include "logging/Log.h"

namespace orvex {
namespace {

constexpr std::chrono::seconds kLogInterval{1};

// One log point: its count of reports and the time of its last line.
struct LogPoint {
  std::uint64_t count = 0;
  std::optional<std::chrono::steady_clock::time_point> last_line;
};

struct ErrorLogState {
  std::mutex lock;
  RtAudioErrorLogClock clock;
  LogPoint warnings;
  LogPoint errors;
};

ErrorLogState& State() {
  static ErrorLogState state;
  return state;
}

// Counts the report; the occurrence number when a line is due, else 0.
std::uint64_t Reached(LogPoint& point) {
  // The caller holds state.lock. The clock is called under it too, so an injected clock must not
  // itself report through one of these callbacks.
  ErrorLogState& state = State();
  const auto now = state.clock ? state.clock() : std::chrono::steady_clock::now();
  ++point.count;
  // Reports at 0, 0.4, 0.9 and 1.2 s give lines #1 and #4: the silent ones still count, but do not
  // move last_line, so a steady flood keeps logging.
  if (point.last_line && now - *point.last_line < kLogInterval) return 0;
  point.last_line = now;
  return point.count;
}

}  // namespace

const char* RtAudioErrorTypeName(RtAudioErrorType type) {
  switch (type) {
    case RtAudioErrorType::kUnknownError: return "UNKNOWN_ERROR";
    case RtAudioErrorType::kNoDevicesFound: return "NO_DEVICES_FOUND";
    case RtAudioErrorType::kInvalidDevice: return "INVALID_DEVICE";
    case RtAudioErrorType::kDeviceDisconnect: return "DEVICE_DISCONNECT";
    case RtAudioErrorType::kMemoryError: return "MEMORY_ERROR";
    case RtAudioErrorType::kInvalidParameter: return "INVALID_PARAMETER";
    case RtAudioErrorType::kInvalidUse: return "INVALID_USE";
    case RtAudioErrorType::kDriverError: return "DRIVER_ERROR";
    case RtAudioErrorType::kSystemError: return "SYSTEM_ERROR";
    case RtAudioErrorType::kThreadError: return "THREAD_ERROR";
    // Also reached by kNoError and kWarning, which the callback below does not pass here.
    default: return "UNRECOGNIZED";
  }
}

RtAudioErrorCallback make_rtaudio_error_log(std::string context) {
  return [context = std::move(context)](RtAudioErrorType type, const std::string& text) {
    if (type == RtAudioErrorType::kNoError) return;
    ErrorLogState& state = State();
    std::uint64_t occurrence = 0;
    {
      std::lock_guard hold(state.lock);
      occurrence = Reached(type == RtAudioErrorType::kWarning ? state.warnings : state.errors);
    }
    // Logging happens after the lock is released, so slow log output does not hold up other
    // reporting threads.
    if (occurrence == 0) return;
    if (type == RtAudioErrorType::kWarning) {
      LOG(WARNING) << "RtAudio [" << context << "]: " << text << " (occurrence #" << occurrence << ")";
    } else {
      LOG(ERROR) << "RtAudio [" << context << "] " << RtAudioErrorTypeName(type) << ": " << text << " (occurrence #"
                 << occurrence << ")";
    }
  };
}

void SetRtAudioErrorLogClockForTesting(RtAudioErrorLogClock clock) {
  ErrorLogState& state = State();
  std::lock_guard hold(state.lock);
  state.clock = std::move(clock);
  // Times from the previous clock cannot be compared with the new one, so both points start afresh
  // and the next report is #1.
  state.warnings = {};
  state.errors = {};
}

}  // namespace orvex
