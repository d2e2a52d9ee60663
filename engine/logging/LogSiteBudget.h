#pragma once

// How many lines each logging statement (its source file and line, and its
// severity) may write: a burst at once, then a steady number a second. A line
// past its site's budget is counted, not written, and the count is said once
// later in one line of its own ("left out N line(s) of File.cpp:123 in the
// last N s"), by the site's next written line or by the reporter that goes
// over every site. Each site has its own budget, so a flooded statement holds
// back no other; each severity of a site has its own too, so a site that
// floods at INFO still writes its first ERROR.
//
// Lock-free and free of allocation: the sites live in a fixed table of
// atomics, claimed by the first line of each site; a site's verdict is a hash
// of its file name, a few probes and one compare-and-swap. A table that has
// no room for a site (far more sites than the engine has) lets its lines
// through. Times are steady nanoseconds above 0 given by the caller, so that
// tests can set them. A budget is all zeros but its limits until used: the
// process's one (ProcessLogSiteBudget) costs no memory before its sites log.
//
// Over all sites at once the log has a byte budget per window (LogByteBudget):
// a line its site admits is charged with its bytes once formatted (Charge),
// and when the log's bytes are spent it is counted and dropped instead, but
// for a site's first line in the window, which takes from a reserve, and a
// site's first line ever, which is always written. What each site dropped is
// said when the window is over ("dropped N line(s) of File.cpp:123 ..."), by
// the reporter.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "logging/LogByteBudget.h"
#include "logging/LogSeverity.h"

namespace orvex::log {

class LogSiteBudget {
 public:
  struct Limits {
    std::uint32_t burst = 200;            // lines a site may write at once
    std::uint32_t lines_per_second = 20;  // and then, on average
  };

  // A line of no site the table holds (its table was full).
  static constexpr int kNoSite = -1;

  // A site's lines left out (or dropped) since its count was last said.
  struct LeftOut {
    const char* file = nullptr;
    int line = 0;
    LogSeverity severity = LogSeverity::kInfo;
    std::uint64_t count = 0;
    std::int64_t seconds = 0;  // how long ago the first of them was, at least 1
    int site = kNoSite;        // what Charge takes for the line that says it
  };

  struct Verdict {
    bool write = true;
    LeftOut left_out;  // count 0 when there is nothing to say before this line
    int site = kNoSite;
  };

  // A site's count is said at most once in this time.
  static constexpr std::int64_t kReportIntervalNs = 1'000'000'000;
  // Sites the table holds: well above the engine's logging statements.
  static constexpr std::size_t kSites = 8192;

  constexpr LogSiteBudget() : LogSiteBudget(Limits{}) {}
  constexpr explicit LogSiteBudget(const Limits& limits, const LogByteBudget::Limits& bytes = {})
      : interval_ns_(IntervalNs(limits)), tolerance_ns_(ToleranceNs(limits)), bytes_(bytes) {}
  LogSiteBudget(const LogSiteBudget&) = delete;
  LogSiteBudget& operator=(const LogSiteBudget&) = delete;

  void SetLimits(const Limits& limits);
  void SetByteLimits(const LogByteBudget::Limits& limits) { bytes_.SetLimits(limits); }
  LogByteBudget::Limits byte_limits() const { return bytes_.limits(); }

  // Whether this line of the site may be written at now_ns; a written line
  // also carries the site's count of lines left out when it is due. A line
  // its site admits while the log's bytes are spent (and it could take none
  // of the reserve) is dropped and counted here already, before it costs a
  // formatting.
  Verdict Admit(const char* file, int line, LogSeverity severity, std::int64_t now_ns);
  // Charges a formatted line of the site (Verdict::site, or LeftOut::site for
  // a line that says a count) with its bytes; false when the log's bytes
  // are spent: then the line is not written, and the lines it stands for
  // count as dropped.
  bool Charge(int site, std::uint64_t bytes, std::uint64_t lines, std::int64_t now_ns);
  // Charges a line that is always written (one that says what was dropped).
  void ChargeAlways(std::uint64_t bytes, std::int64_t now_ns) { bytes_.Charge(bytes, now_ns); }

  // Hands each site's count that is due at now_ns (every count with all) to
  // report, and starts its count again.
  void TakeLeftOut(std::int64_t now_ns, bool all, const std::function<void(const LeftOut&)>& report);

  // Hands each site's count of dropped lines whose window is over at now_ns
  // (every count with all) to report, and starts its count again. A count
  // of lines of no site has file nullptr.
  void TakeDropped(std::int64_t now_ns, bool all, const std::function<void(const LeftOut&)>& report);

  // True while some site has lines left out that were not said yet.
  bool HasLeftOut() const { return pending_.load(std::memory_order_relaxed) > 0; }
  // Blocks until some site has lines left out that were not said yet.
  void WaitForLeftOut() const;

  // The steady clock's now, as Admit and TakeLeftOut take it.
  static std::int64_t SteadyNowNs();

  // "left out 12 line(s) of File.cpp:123 in the last 2 s"
  static std::string Sentence(const LeftOut& left_out);
  // True for a text Sentence made.
  static bool IsSentence(std::string_view text);
  // "dropped 12 line(s) of File.cpp:123 in the last 61 s: the log's 1664 KiB a
  // minute were spent" (limits: the budget's, for its figure); of, when
  // given, says whose lines they were instead of the site.
  static std::string DroppedSentence(const LeftOut& dropped, const LogByteBudget::Limits& limits,
                                     std::string_view of = {});

 private:
  struct Site {
    std::atomic<std::uint64_t> key{0};  // the site's hash, 0 while free
    std::atomic<bool> ready{false};     // file, line and severity are set
    const char* file = nullptr;
    int line = 0;
    LogSeverity severity = LogSeverity::kInfo;
    // When the site's next line would be due if it wrote at its steady rate
    // (the generic cell rate algorithm: a burst is a head start on it).
    std::atomic<std::int64_t> due_ns{0};
    std::atomic<std::uint64_t> left_out{0};
    std::atomic<std::int64_t> first_left_out_ns{0};
    std::atomic<std::int64_t> reported_ns{0};  // when its count was last said, 0 never
    // The window of its last written line, plus one (0: none yet).
    std::atomic<std::uint64_t> written_window{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::int64_t> first_dropped_ns{0};
  };

  static constexpr std::int64_t IntervalNs(const Limits& limits) {
    return 1'000'000'000 / (limits.lines_per_second > 0 ? limits.lines_per_second : 1);
  }
  static constexpr std::int64_t ToleranceNs(const Limits& limits) {
    return IntervalNs(limits) * ((limits.burst > 0 ? limits.burst : 1) - 1);
  }

  Site* Find(const char* file, int line, LogSeverity severity);
  // The count of a site, when one is due (or with all, whenever there is one).
  bool Take(Site& site, std::int64_t now_ns, bool all, LeftOut& out);
  // Counts lines of the site (nullptr: of no site) as dropped.
  void Drop(Site* site, std::uint64_t lines, std::int64_t now_ns);
  bool TakeDroppedOf(std::atomic<std::uint64_t>& dropped, std::atomic<std::int64_t>& first_ns, std::int64_t now_ns,
                     bool all, LeftOut& out);

  std::atomic<std::int64_t> interval_ns_;
  std::atomic<std::int64_t> tolerance_ns_;
  std::atomic<std::int64_t> pending_{0};  // counts not said yet
  LogByteBudget bytes_;
  // Lines of no site dropped.
  std::atomic<std::uint64_t> unplaced_dropped_{0};
  std::atomic<std::int64_t> unplaced_first_dropped_ns_{0};
  Site sites_[kSites];
};

// The budget every LOG statement of the process takes from, on from the start
// (FATAL lines never do). The sinks' own tests switch it off to measure them.
LogSiteBudget& ProcessLogSiteBudget();
void SetLogSiteBudgetOn(bool on);
bool LogSiteBudgetOn();

// Writes, as lines of their own, the counts of the process's sites that are
// due (with all, every count), left out and dropped: the reporter thread's
// step once the log is initialised, and what a sink that is removed gets
// first. The dropped are said by site, most first, a few sites by name and
// the rest in one line.
void ReportLeftOutLines(bool all);

}  // namespace orvex::log
