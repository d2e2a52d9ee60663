#pragma once

// The error callback the device listings give the audio library: each report
// becomes a log line under the caller's context, at most one line a second per
// log point (one for warnings, one for errors, shared by every callback made
// here), each line telling how many reports reached that point so far.

#include <chrono>
#include <functional>
#include <string>

namespace orvex {

// The audio library's error types, with the numbers of RtAudio 6. The packaged
// RtAudio 5.2 has no such enum, so the engine keeps its own.
enum class RtAudioErrorType : int {
  kNoError = 0,
  kWarning = 1,
  kUnknownError = 2,
  kNoDevicesFound = 3,
  kInvalidDevice = 4,
  kDeviceDisconnect = 5,
  kMemoryError = 6,
  kInvalidParameter = 7,
  kInvalidUse = 8,
  kDriverError = 9,
  kSystemError = 10,
  kThreadError = 11,
};

// "UNKNOWN_ERROR" ... "THREAD_ERROR" for 2-11, "UNRECOGNIZED" for anything else.
const char* RtAudioErrorTypeName(RtAudioErrorType type);

using RtAudioErrorCallback = std::function<void(RtAudioErrorType, const std::string&)>;

RtAudioErrorCallback make_rtaudio_error_log(std::string context);

// The clock of the once-a-second limit (the steady clock when empty); tests
// inject their own.
using RtAudioErrorLogClock = std::function<std::chrono::steady_clock::time_point()>;
void SetRtAudioErrorLogClockForTesting(RtAudioErrorLogClock clock);

}  // namespace orvex
