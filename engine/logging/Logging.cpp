#include "logging/Logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/LogEntry.h"
#include "logging/LogSink.h"
#include "logging/LogSiteBudget.h"
#include "logging/StderrQueue.h"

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

// Where the log's own lines to standard error go: descriptor 2, or the
// standard error the process was given once libraries' output to descriptor
// 2 is taken into the log (StandardErrorCapture).
std::atomic<int> g_stderr_fd{STDERR_FILENO};

void WriteStderrWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Set once the engine program has taken standard error over; never freed.
std::atomic<StderrQueue*> g_stderr_queue{nullptr};

void FlushStderrQueueAtExit() { FlushStderrQueue(); }

// A FATAL line (wait) is written at once, after what is queued before it.
void WriteStderr(std::string_view text, bool wait) {
  StderrQueue* queue = g_stderr_queue.load(std::memory_order_acquire);
  if (queue == nullptr) {
    WriteStderrWhole(g_stderr_fd.load(std::memory_order_relaxed), text);
    return;
  }
  if (!wait) {
    queue->Push(text);
    return;
  }
  queue->Flush(std::chrono::milliseconds(500));
  WriteStderrWhole(g_stderr_fd.load(std::memory_order_relaxed), text);
}

// A positive whole number from the environment, at most limit; 0 when it is
// not set or not one.
std::uint64_t EnvironmentNumber(const char* name, std::uint64_t limit) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || value == 0 || value > limit) return 0;
  return value;
}

// The log's bytes a minute over all statements; the environment may give
// more (a test that needs a flood of lines written: the main part's burst and
// rate) or another window (a test that judges the bound in seconds, not a
// minute: every figure shrinks with it).
void SetByteBudgetFromEnvironment() {
  LogByteBudget::Limits limits;
  if (const std::uint64_t bytes = EnvironmentNumber("ORVEX_LOG_MINUTE_BYTES", std::uint64_t{1} << 38)) {
    limits.burst_bytes = bytes;
    limits.bytes_per_window = bytes;
  }
  if (const std::uint64_t window_ms = EnvironmentNumber("ORVEX_LOG_WINDOW_MS", 3'600'000)) {
    constexpr std::uint64_t kMinuteMs = 60'000;
    for (std::uint64_t* figure : {&limits.burst_bytes, &limits.bytes_per_window, &limits.first_line_burst,
                                  &limits.first_line_bytes_per_window})
      *figure = std::max<std::uint64_t>(1, *figure * window_ms / kMinuteMs);
    limits.window_ns = static_cast<std::int64_t>(window_ms) * 1'000'000;
  }
  g_site_budget.SetByteLimits(limits);
}

// The sites named in the lines that say what was dropped in a window; the
// others are said together in one line.
constexpr std::size_t kDroppedSitesNamed = 20;

void ReportDropped(std::vector<LogSiteBudget::LeftOut>& dropped, std::int64_t now_ns) {
  if (dropped.empty()) return;
  std::sort(dropped.begin(), dropped.end(),
            [](const LogSiteBudget::LeftOut& a, const LogSiteBudget::LeftOut& b) { return a.count > b.count; });
  const LogByteBudget::Limits limits = g_site_budget.byte_limits();
  const auto say = [now_ns](const LogEntry& entry) {
    g_site_budget.ChargeAlways(entry.text_message_with_prefix_and_newline().size(), now_ns);
    Dispatch(entry);
  };
  std::uint64_t rest_lines = 0;
  std::size_t rest_sites = 0;
  std::int64_t seconds = 0;
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    const LogSiteBudget::LeftOut& site = dropped[i];
    seconds = std::max(seconds, site.seconds);
    if (i < kDroppedSitesNamed && site.file != nullptr) {
      say(LogEntry(site.severity, site.file, site.line, std::chrono::system_clock::now(), CurrentThreadId(), -1,
                   LogSiteBudget::DroppedSentence(site, limits)));
    } else {
      rest_lines += site.count;
      ++rest_sites;
    }
  }
  if (rest_sites == 0) return;
  LogSiteBudget::LeftOut rest;
  rest.count = rest_lines;
  rest.seconds = seconds;
  const std::string text =
      LogSiteBudget::DroppedSentence(rest, limits, std::to_string(rest_sites) + " more statement(s)");
  say(LogEntry(LogSeverity::kWarning, __FILE__, __LINE__, std::chrono::system_clock::now(), CurrentThreadId(), -1,
               text));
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
  if (const std::uint64_t lines = EnvironmentNumber("ORVEX_LOG_SITE_BURST", 100'000'000)) {
    LogSiteBudget::Limits limits;
    limits.burst = static_cast<std::uint32_t>(lines);
    g_site_budget.SetLimits(limits);
  }
  SetByteBudgetFromEnvironment();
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
  const std::int64_t now = LogSiteBudget::SteadyNowNs();
  g_site_budget.TakeLeftOut(now, all, [now](const LogSiteBudget::LeftOut& left_out) {
    const LogEntry said(left_out.severity, left_out.file, left_out.line, std::chrono::system_clock::now(),
                        CurrentThreadId(), -1, LogSiteBudget::Sentence(left_out));
    // With the log's bytes spent the count joins the site's dropped lines.
    if (!g_site_budget_on.load(std::memory_order_relaxed) ||
        g_site_budget.Charge(left_out.site, said.text_message_with_prefix_and_newline().size(), left_out.count, now))
      Dispatch(said);
  });
  std::vector<LogSiteBudget::LeftOut> dropped;
  g_site_budget.TakeDropped(now, all, [&dropped](const LogSiteBudget::LeftOut& site) { dropped.push_back(site); });
  ReportDropped(dropped, now);
}

void SetStderrDescriptor(int fd) { g_stderr_fd.store(fd); }
void FlushStderrQueue() {
  if (StderrQueue* queue = g_stderr_queue.load()) queue->Flush(std::chrono::milliseconds(500));
}
void QueueStderrWrites() {
  if (g_stderr_queue.load() != nullptr) return;
  g_stderr_queue.store(new StderrQueue(g_stderr_fd.load()), std::memory_order_release);
  std::atexit(FlushStderrQueueAtExit);
}
int StderrDescriptor() { return g_stderr_fd.load(); }

void Dispatch(const LogEntry& entry) {
  const LogSeverity severity = entry.log_severity();
  const bool to_stderr = !IsInitialized() || severity == LogSeverity::kFatal || t_in_sink ||
                         static_cast<int>(severity) >= g_stderr_threshold.load();
  if (to_stderr) WriteStderr(entry.text_message_with_prefix_and_newline(), severity == LogSeverity::kFatal);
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
