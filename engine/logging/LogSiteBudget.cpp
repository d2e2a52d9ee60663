#include "logging/LogSiteBudget.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

namespace orvex::log {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// Probes for a site before the table counts as full for it.
constexpr std::size_t kMaxProbes = 64;

std::uint64_t SiteHash(const char* file, int line, LogSeverity severity) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char* at = file; *at != '\0'; ++at) {
    hash ^= static_cast<unsigned char>(*at);
    hash *= 1099511628211ull;
  }
  hash ^= static_cast<std::uint64_t>(static_cast<unsigned>(line)) << 8 | static_cast<unsigned>(severity);
  // A finaliser spreads every bit over the low ones the table index takes.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ull;
  hash ^= hash >> 33;
  return hash == 0 ? 1 : hash;
}

std::string_view SiteBasename(const char* file) {
  const std::string_view path(file);
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void LogSiteBudget::SetLimits(const Limits& limits) {
  interval_ns_.store(IntervalNs(limits), std::memory_order_relaxed);
  tolerance_ns_.store(ToleranceNs(limits), std::memory_order_relaxed);
}

void LogSiteBudget::WaitForLeftOut() const {
  for (std::int64_t pending = pending_.load(); pending <= 0; pending = pending_.load()) pending_.wait(pending);
}

LogSiteBudget::Site* LogSiteBudget::Find(const char* file, int line, LogSeverity severity) {
  const std::uint64_t hash = SiteHash(file, line, severity);
  for (std::size_t probe = 0; probe < kMaxProbes; ++probe) {
    Site& site = sites_[(hash + probe) % kSites];
    std::uint64_t key = site.key.load(std::memory_order_acquire);
    if (key == 0) {
      if (site.key.compare_exchange_strong(key, hash, std::memory_order_acq_rel)) {
        site.file = file;
        site.line = line;
        site.severity = severity;
        site.ready.store(true, std::memory_order_release);
        return &site;
      }
      // Another site took it meanwhile: key now holds that site's hash.
    }
    if (key != hash) continue;
    // A site of this hash being claimed right now: its line goes through.
    if (!site.ready.load(std::memory_order_acquire)) return nullptr;
    if (site.line == line && site.severity == severity &&
        (site.file == file || std::strcmp(site.file, file) == 0)) {
      return &site;
    }
  }
  return nullptr;
}

LogSiteBudget::Verdict LogSiteBudget::Admit(const char* file, int line, LogSeverity severity,
                                            std::int64_t now_ns) {
  Verdict verdict;
  Site* site = Find(file, line, severity);
  if (site == nullptr) return verdict;
  const std::int64_t interval = interval_ns_.load(std::memory_order_relaxed);
  const std::int64_t tolerance = tolerance_ns_.load(std::memory_order_relaxed);
  std::int64_t due = site->due_ns.load(std::memory_order_relaxed);
  for (;;) {
    if (due > now_ns + tolerance) {
      verdict.write = false;
      if (site->left_out.fetch_add(1, std::memory_order_relaxed) == 0) {
        site->first_left_out_ns.store(now_ns, std::memory_order_relaxed);
        if (pending_.fetch_add(1) == 0) pending_.notify_all();
      }
      return verdict;
    }
    if (site->due_ns.compare_exchange_weak(due, std::max(due, now_ns) + interval,
                                           std::memory_order_relaxed)) {
      break;
    }
  }
  if (site->left_out.load(std::memory_order_relaxed) != 0) Take(*site, now_ns, false, verdict.left_out);
  return verdict;
}

bool LogSiteBudget::Take(Site& site, std::int64_t now_ns, bool all, LeftOut& out) {
  std::int64_t reported = site.reported_ns.load(std::memory_order_relaxed);
  // One thread says a count: the one that moves the time it was last said.
  do {
    if (!all && reported != 0 && now_ns - reported < kReportIntervalNs) return false;
  } while (!site.reported_ns.compare_exchange_weak(reported, std::max<std::int64_t>(now_ns, 1),
                                                   std::memory_order_relaxed));
  const std::int64_t first = site.first_left_out_ns.load(std::memory_order_relaxed);
  const std::uint64_t count = site.left_out.exchange(0, std::memory_order_relaxed);
  if (count == 0) return false;
  pending_.fetch_sub(1, std::memory_order_relaxed);
  out.file = site.file;
  out.line = site.line;
  out.severity = site.severity;
  out.count = count;
  out.seconds = std::max<std::int64_t>(1, (now_ns - first + kNsPerSecond - 1) / kNsPerSecond);
  return true;
}

void LogSiteBudget::TakeLeftOut(std::int64_t now_ns, bool all,
                                const std::function<void(const LeftOut&)>& report) {
  if (!HasLeftOut()) return;
  for (Site& site : sites_) {
    if (site.left_out.load(std::memory_order_relaxed) == 0) continue;
    if (!site.ready.load(std::memory_order_acquire)) continue;
    LeftOut left_out;
    if (Take(site, now_ns, all, left_out)) report(left_out);
  }
}

std::int64_t LogSiteBudget::SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string LogSiteBudget::Sentence(const LeftOut& left_out) {
  std::string text = "left out ";
  text += std::to_string(left_out.count);
  text += " line(s) of ";
  text += SiteBasename(left_out.file);
  text += ':';
  text += std::to_string(left_out.line);
  text += " in the last ";
  text += std::to_string(left_out.seconds);
  text += " s";
  return text;
}

bool LogSiteBudget::IsSentence(std::string_view text) {
  return text.starts_with("left out ") && text.find(" line(s) of ") != std::string_view::npos &&
         text.find(" in the last ") != std::string_view::npos && text.ends_with(" s");
}

}  // namespace orvex::log
