#pragma once

#include "logging/LogSeverity.h"

namespace orvex::log {

class LogSink;
class LogEntry;

// Sinks are not owned; a sink must stay alive until RemoveLogSink returns.
// RemoveLogSink waits for Send calls already running on that sink.
void AddLogSink(LogSink* sink);
void RemoveLogSink(LogSink* sink);
void FlushLogSinks();

// Entries below the minimum level are dropped at once (FATAL is never dropped).
void SetMinLogLevel(LogSeverity severity);
LogSeverity MinLogLevel();

// Entries at or above the threshold are also written to standard error.
void SetStderrThreshold(LogSeverity severity);
LogSeverity StderrThreshold();

// VLOG(n) logs when n is at most this level (default 0).
void SetVLogLevel(int level);
int VLogLevel();

// Until InitializeLog is called every entry is also written to standard error.
// InitializeLog also takes the budgets' settings from the environment:
// ORVEX_LOG_SITE_BURST (lines a statement may write at once),
// ORVEX_LOG_MINUTE_BYTES (the log's main bytes a minute) and
// ORVEX_LOG_WINDOW_MS (the window the log's bytes are judged in, the bytes
// shrinking or growing with it).
void InitializeLog();
bool IsInitialized();

// True when an entry of this severity would be formatted at all.
bool ShouldLog(LogSeverity severity);
inline bool VLogIsOn(int level) { return level <= VLogLevel(); }

// Hands a finished entry to standard error and the sinks. Used by LogMessage.
void Dispatch(const LogEntry& entry);

// The descriptor the log writes its lines for standard error to (2 until
// StandardErrorCapture takes descriptor 2 for libraries' output).
void SetStderrDescriptor(int fd);
int StderrDescriptor();

// The calling thread's id as the kernel knows it.
long CurrentThreadId();

}  // namespace orvex::log
