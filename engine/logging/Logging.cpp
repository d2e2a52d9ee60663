#include "logging/Logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "logging/LogEntry.h"
#include "logging/LogSink.h"
#include "logging/LogSiteBudget.h"

namespace orvex::log {
namespace {

std::atomic<int> g_min_level{static_cast<int>(LogSeverity::kInfo)};
std::atomic<int> g_stderr_threshold{static_cast<int>(LogSeverity::kError)};
std::atomic<int> g_vlog_level{0};
std::atomic<bool> g_initialized{false};
std::atomic<bool> g_site_budget_on{true};
constinit LogSiteBudget g_site_budget;

// How often the reporter looks for due counts while sites are left out.
constexpr std::chrono::milliseconds kReporterStep{250};

// Says the counts of sites that went quiet after they were left out: it sleeps
// until a site leaves a line out, then looks every step until all are said.
void StartLeftOutReporter() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        g_site_budget.WaitForLeftOut();
        std::this_thread::sleep_for(kReporterStep);
        ReportLeftOutLines(false);
      }
    }).detach();
  });
}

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
  ReportLeftOutLines(true);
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

void InitializeLog() {
  g_initialized.store(true);
  // The environment of the program may give another burst (a test that
  // needs a flood of lines from one statement sets it; no peer reaches it).
  if (const char* burst = std::getenv("ORVEX_LOG_SITE_BURST")) {
    char* end = nullptr;
    const unsigned long lines = std::strtoul(burst, &end, 10);
    if (end != burst && *end == '\0' && lines > 0 && lines <= 100'000'000) {
      LogSiteBudget::Limits limits;
      limits.burst = static_cast<std::uint32_t>(lines);
      g_site_budget.SetLimits(limits);
    }
  }
  StartLeftOutReporter();
}
bool IsInitialized() { return g_initialized.load(); }

bool ShouldLog(LogSeverity severity) {
  return severity == LogSeverity::kFatal ||
         static_cast<int>(severity) >= g_min_level.load(std::memory_order_relaxed);
}

long CurrentThreadId() {
  thread_local const long tid = static_cast<long>(::syscall(SYS_gettid));
  return tid;
}

LogSiteBudget& ProcessLogSiteBudget() { return g_site_budget; }
void SetLogSiteBudgetOn(bool on) { g_site_budget_on.store(on); }
bool LogSiteBudgetOn() { return g_site_budget_on.load(std::memory_order_relaxed); }

void ReportLeftOutLines(bool all) {
  // One report at a time: a sink being removed waits for the reporter's lines
  // in flight, so it has every count taken before it goes.
  static std::mutex reporting;
  std::lock_guard hold(reporting);
  g_site_budget.TakeLeftOut(LogSiteBudget::SteadyNowNs(), all, [](const LogSiteBudget::LeftOut& left_out) {
    Dispatch(LogEntry(left_out.severity, left_out.file, left_out.line, std::chrono::system_clock::now(),
                      CurrentThreadId(), -1, LogSiteBudget::Sentence(left_out)));
  });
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
