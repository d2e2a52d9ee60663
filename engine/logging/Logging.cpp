#include "logging/Logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "logging/LogEntry.h"
#include "logging/LogSink.h"

namespace orvex::log {
namespace {

std::atomic<int> g_min_level{static_cast<int>(LogSeverity::kInfo)};
std::atomic<int> g_stderr_threshold{static_cast<int>(LogSeverity::kError)};
std::atomic<int> g_vlog_level{0};
std::atomic<bool> g_initialized{false};

// The sink list is read under the shared lock by every logging thread and
// changed under the exclusive lock, so a removal waits for sends in flight.
struct SinkRegistry {
  std::shared_mutex mutex;
  std::vector<LogSink*> sinks;
};

SinkRegistry& Registry() {
  static auto* registry = new SinkRegistry;  // never destroyed: logging works during exit
  return *registry;
}

// Set while this thread is inside a sink's Send: lines it logs then go to
// standard error only, so a sink never re-enters itself or the lock.
thread_local bool t_in_sink = false;

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void AddLogSink(LogSink* sink) {
  if (sink == nullptr) return;
  auto& registry = Registry();
  std::unique_lock lock(registry.mutex);
  registry.sinks.push_back(sink);
}

void RemoveLogSink(LogSink* sink) {
  auto& registry = Registry();
  std::unique_lock lock(registry.mutex);
  auto it = std::find(registry.sinks.begin(), registry.sinks.end(), sink);
  if (it != registry.sinks.end()) registry.sinks.erase(it);
}

void FlushLogSinks() {
  if (t_in_sink) return;
  auto& registry = Registry();
  std::shared_lock lock(registry.mutex);
  t_in_sink = true;
  for (LogSink* sink : registry.sinks) sink->Flush();
  t_in_sink = false;
}

void SetMinLogLevel(LogSeverity severity) { g_min_level.store(static_cast<int>(severity)); }
LogSeverity MinLogLevel() { return static_cast<LogSeverity>(g_min_level.load()); }

void SetStderrThreshold(LogSeverity severity) {
  g_stderr_threshold.store(static_cast<int>(severity));
}
LogSeverity StderrThreshold() { return static_cast<LogSeverity>(g_stderr_threshold.load()); }

void SetVLogLevel(int level) { g_vlog_level.store(level); }
int VLogLevel() { return g_vlog_level.load(std::memory_order_relaxed); }

void InitializeLog() { g_initialized.store(true); }
bool IsInitialized() { return g_initialized.load(); }

bool ShouldLog(LogSeverity severity) {
  return severity == LogSeverity::kFatal ||
         static_cast<int>(severity) >= g_min_level.load(std::memory_order_relaxed);
}

long CurrentThreadId() {
  thread_local const long tid = static_cast<long>(::syscall(SYS_gettid));
  return tid;
}

void Dispatch(const LogEntry& entry) {
  const LogSeverity severity = entry.log_severity();
  const bool to_stderr = !IsInitialized() || severity == LogSeverity::kFatal || t_in_sink ||
                         static_cast<int>(severity) >= g_stderr_threshold.load();
  if (to_stderr) WriteStderr(entry.text_message_with_prefix_and_newline());
  if (t_in_sink) return;

  auto& registry = Registry();
  std::shared_lock lock(registry.mutex);
  t_in_sink = true;
  for (LogSink* sink : registry.sinks) sink->Send(entry);
  if (severity == LogSeverity::kFatal) {
    for (LogSink* sink : registry.sinks) sink->Flush();
  }
  t_in_sink = false;
}

}  // namespace orvex::log
