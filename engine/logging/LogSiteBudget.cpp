/*
 * Limits how often each logging statement, known by file, line and severity, may write, and counts
 * what it holds back. A line passes Admit before it is formatted and Charge once its length is
 * known. Admit counts lines over the statement's rate as left out; lines refused for the log's
 * bytes are counted as dropped, by either method. TakeLeftOut and TakeDropped empty these counts
 * into a callback, and pending_ tells WaitForLeftOut that there are counts to collect. The state
 * is shared between threads through atomics, without a lock.
 */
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
  // 0 marks a free slot in the table, so no statement may hash to it.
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
  // pending_ can dip below 0 for a moment: a counter is raised before pending_ is, and another
  // thread may empty it in between. Hence the test is <= 0 and not == 0.
  for (std::int64_t pending = pending_.load(); pending <= 0; pending = pending_.load()) pending_.wait(pending);
}

// Looks for the statement's slot from its hash onwards, one slot at a time, and claims the first
// free one. Nothing here frees a slot, so a site's index stays valid for a later Charge. A null
// result means 64 probes found no place or the slot is still being filled; callers must handle it.
LogSiteBudget::Site* LogSiteBudget::Find(const char* file, int line, LogSeverity severity) {
  const std::uint64_t hash = SiteHash(file, line, severity);
  for (std::size_t probe = 0; probe < kMaxProbes; ++probe) {
    Site& site = sites_[(hash + probe) % kSites];
    std::uint64_t key = site.key.load(std::memory_order_acquire);
    if (key == 0) {
      if (site.key.compare_exchange_strong(key, hash, std::memory_order_acq_rel)) {
        // The pointer itself is stored, so the file name must live as long as the table.
        site.file = file;
        site.line = line;
        site.severity = severity;
        // The release store publishes the three fields above; a reader must see ready with acquire
        // before it touches them.
        site.ready.store(true, std::memory_order_release);
        return &site;
      }
      // Another site took it meanwhile: key now holds that site's hash.
    }
    if (key != hash) continue;
    // A site of this hash being claimed right now: its line goes through.
    if (!site.ready.load(std::memory_order_acquire)) return nullptr;
    // Two statements can share a hash, so the fields decide, and a mismatch goes on to the next
    // slot. The names are compared by content, since equal file names may lie at different
    // addresses.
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
  if (site == nullptr) {
    // No site to count against: only the log's bytes hold its lines back.
    if (bytes_.MainSpent(now_ns)) {
      verdict.write = false;
      Drop(nullptr, 1, now_ns);
    }
    return verdict;
  }
  verdict.site = static_cast<int>(site - sites_);
  const std::int64_t interval = interval_ns_.load(std::memory_order_relaxed);
  const std::int64_t tolerance = tolerance_ns_.load(std::memory_order_relaxed);
  std::int64_t due = site->due_ns.load(std::memory_order_relaxed);
  for (;;) {
    // due_ns moves one interval ahead for each admitted line, and the tolerance says how far ahead
    // of now it may be. With an interval of 1 s and a tolerance of 4 s, a quiet statement gets
    // five lines at once and then one a second.
    if (due > now_ns + tolerance) {
      verdict.write = false;
      // Only the line that moves the count from 0 records the start time and raises pending_, so
      // pending_ counts waiting counters and not lines.
      if (site->left_out.fetch_add(1, std::memory_order_relaxed) == 0) {
        site->first_left_out_ns.store(now_ns, std::memory_order_relaxed);
        if (pending_.fetch_add(1) == 0) pending_.notify_all();
      }
      return verdict;
    }
    // When another thread moved due first, the exchange reloads it and the limit is tested again.
    if (site->due_ns.compare_exchange_weak(due, std::max(due, now_ns) + interval,
                                           std::memory_order_relaxed)) {
      break;
    }
  }
  // The log's bytes are spent and this site has written in this window (or
  // the reserve is spent too): no line of it can be written now. A site's
  // very first line always is.
  const std::uint64_t written = site->written_window.load(std::memory_order_relaxed);
  if (written != 0 && bytes_.MainSpent(now_ns) && (written == bytes_.Window(now_ns) + 1 || bytes_.ReserveSpent(now_ns))) {
    verdict.write = false;
    Drop(site, 1, now_ns);
    return verdict;
  }
  // An admitted line carries the count of those left out before it, unless this site reported one
  // less than kReportIntervalNs ago.
  if (site->left_out.load(std::memory_order_relaxed) != 0) Take(*site, now_ns, false, verdict.left_out);
  return verdict;
}

bool LogSiteBudget::Charge(int site, std::uint64_t bytes, std::uint64_t lines, std::int64_t now_ns) {
  Site* at = site >= 0 && static_cast<std::size_t>(site) < kSites ? &sites_[site] : nullptr;
  // Windows are stored plus one, so that 0 can mean the site has never written.
  const std::uint64_t window = bytes_.Window(now_ns) + 1;
  // Without a site the line passes for one that already wrote in this window, which keeps it off
  // the reserve. It also means that written is 0 only when at is not null.
  const std::uint64_t written = at != nullptr ? at->written_window.load(std::memory_order_relaxed) : window;
  if (written == 0) {
    // The site's first line ever: every distinct fault is seen once, whatever
    // the log's bytes; the lines after it wait for its bytes.
    bytes_.Charge(bytes, now_ns);
    at->written_window.store(window, std::memory_order_relaxed);
    return true;
  }
  // The reserve is open only to a site whose last written line fell in another window.
  if (bytes_.Take(bytes, written != window, now_ns)) {
    if (at != nullptr) at->written_window.store(window, std::memory_order_relaxed);
    return true;
  }
  // lines is more than 1 when the refused text was itself a report of left-out lines; its whole
  // count then moves to the dropped ones and is not lost.
  Drop(at, lines, now_ns);
  return false;
}

void LogSiteBudget::Drop(Site* site, std::uint64_t lines, std::int64_t now_ns) {
  // Lines without a site share one pair of counters.
  std::atomic<std::uint64_t>& dropped = site != nullptr ? site->dropped : unplaced_dropped_;
  std::atomic<std::int64_t>& first = site != nullptr ? site->first_dropped_ns : unplaced_first_dropped_ns_;
  if (dropped.fetch_add(lines, std::memory_order_relaxed) == 0) {
    first.store(now_ns, std::memory_order_relaxed);
    if (pending_.fetch_add(1) == 0) pending_.notify_all();
  }
}

bool LogSiteBudget::Take(Site& site, std::int64_t now_ns, bool all, LeftOut& out) {
  std::int64_t reported = site.reported_ns.load(std::memory_order_relaxed);
  // One thread says a count: the one that moves the time it was last said.
  do {
    if (!all && reported != 0 && now_ns - reported < kReportIntervalNs) return false;
  } while (!site.reported_ns.compare_exchange_weak(reported, std::max<std::int64_t>(now_ns, 1),
                                                   std::memory_order_relaxed));
  // Read before the count is emptied, because the next left-out line after that overwrites it.
  const std::int64_t first = site.first_left_out_ns.load(std::memory_order_relaxed);
  const std::uint64_t count = site.left_out.exchange(0, std::memory_order_relaxed);
  // Another thread may have emptied the count already; leaving here keeps pending_ from being
  // lowered twice for it.
  if (count == 0) return false;
  pending_.fetch_sub(1, std::memory_order_relaxed);
  out.file = site.file;
  out.line = site.line;
  out.severity = site.severity;
  out.count = count;
  // Rounded up to whole seconds and at least 1: 2.3 s is reported as 3.
  out.seconds = std::max<std::int64_t>(1, (now_ns - first + kNsPerSecond - 1) / kNsPerSecond);
  out.site = static_cast<int>(&site - sites_);
  return true;
}

bool LogSiteBudget::TakeDroppedOf(std::atomic<std::uint64_t>& dropped, std::atomic<std::int64_t>& first_ns,
                                  std::int64_t now_ns, bool all, LeftOut& out) {
  if (dropped.load(std::memory_order_relaxed) == 0) return false;
  const std::int64_t first = first_ns.load(std::memory_order_relaxed);
  // Said once the window of the first of them is over.
  if (!all && bytes_.Window(first) == bytes_.Window(now_ns)) return false;
  const std::uint64_t count = dropped.exchange(0, std::memory_order_relaxed);
  if (count == 0) return false;
  pending_.fetch_sub(1, std::memory_order_relaxed);
  out.count = count;
  out.seconds = std::max<std::int64_t>(1, (now_ns - first + kNsPerSecond - 1) / kNsPerSecond);
  return true;
}

void LogSiteBudget::TakeDropped(std::int64_t now_ns, bool all, const std::function<void(const LeftOut&)>& report) {
  if (!HasLeftOut()) return;
  for (Site& site : sites_) {
    if (site.dropped.load(std::memory_order_relaxed) == 0) continue;
    if (!site.ready.load(std::memory_order_acquire)) continue;
    LeftOut dropped;
    if (!TakeDroppedOf(site.dropped, site.first_dropped_ns, now_ns, all, dropped)) continue;
    dropped.file = site.file;
    dropped.line = site.line;
    dropped.severity = site.severity;
    dropped.site = static_cast<int>(&site - sites_);
    // The count is already back to 0 when report runs, so the callback is the only holder of it.
    report(dropped);
  }
  // This one gets no file or line, the case that DroppedSentence words as statements past the
  // table.
  LeftOut unplaced;
  if (TakeDroppedOf(unplaced_dropped_, unplaced_first_dropped_ns_, now_ns, all, unplaced)) report(unplaced);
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

// Gives, for example, "left out 12 line(s) of Foo.cpp:40 in the last 3 s". IsSentence recognises
// this wording by its fixed pieces, so the two must change together.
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

std::string LogSiteBudget::DroppedSentence(const LeftOut& dropped, const LogByteBudget::Limits& limits,
                                           std::string_view of) {
  std::string text = "dropped ";
  text += std::to_string(dropped.count);
  text += " line(s) of ";
  // A name given in of takes the place of the statement's own file and line.
  if (!of.empty()) {
    text += of;
  } else if (dropped.file != nullptr) {
    text += SiteBasename(dropped.file);
    text += ':';
    text += std::to_string(dropped.line);
  } else {
    text += "statements past the budget's table";
  }
  text += " in the last ";
  text += std::to_string(dropped.seconds);
  text += " s: the log's ";
  // The figure a minute, whatever the window.
  const std::uint64_t bound = limits.burst_bytes + limits.bytes_per_window + limits.first_line_burst +
                              limits.first_line_bytes_per_window;
  // The default limits add up to 1,703,936 bytes in a 60 s window, which prints as 1664 KiB; the
  // same bytes in a 30 s window print as 3328.
  const long double per_minute = static_cast<long double>(bound) *
                                 60'000'000'000.0L / static_cast<long double>(std::max<std::int64_t>(limits.window_ns, 1));
  text += std::to_string(static_cast<std::uint64_t>(per_minute / 1024.0L));
  text += " KiB a minute were spent";
  return text;
}

bool LogSiteBudget::IsSentence(std::string_view text) {
  // Matches the wording of Sentence only; a text from DroppedSentence begins with "dropped " and
  // fails the first test.
  return text.starts_with("left out ") && text.find(" line(s) of ") != std::string_view::npos &&
         text.find(" in the last ") != std::string_view::npos && text.ends_with(" s");
}

}  // namespace orvex::log
