#pragma once

// How many bytes the whole log may take, over every logging statement at
// once: each statement's own budget (LogSiteBudget) bounds one flooded
// statement, this bounds many flooded at once. It has a main part that any
// line takes from and a reserve that only a statement's first line in a
// window takes from, so that a fault logged for the first time is still seen
// while the main part is spent. Each part is a burst at once and then a
// steady number of bytes a window; in any window-long stretch of time the log
// takes at most both parts' bursts and rates together, however the lines
// fall on the windows' edges. The windows (a minute) are also the stretches
// that a statement's first line and the counts of dropped lines are judged
// in (LogSiteBudget).
//
// Lock-free and free of allocation: each part is one atomic time (the
// generic cell rate algorithm with a line's bytes as its weight). Times are
// steady nanoseconds given by the caller, so that tests can set them;
// windows are counted from the clock's 0.

#include <atomic>
#include <cstdint>

namespace orvex::log {

class LogByteBudget {
 public:
  struct Limits {
    std::uint64_t burst_bytes = 524'288;             // the main part at once (512 KiB)
    std::uint64_t bytes_per_window = 917'504;        // and then in each window (896 KiB)
    std::uint64_t first_line_burst = 131'072;        // the reserve at once (128 KiB)
    std::uint64_t first_line_bytes_per_window = 131'072;  // and then in each window
    std::int64_t window_ns = 60'000'000'000;         // a minute
  };

  constexpr LogByteBudget() : LogByteBudget(Limits{}) {}
  constexpr explicit LogByteBudget(const Limits& limits)
      : window_ns_(WindowNs(limits)), main_(PartOf(limits.burst_bytes, limits.bytes_per_window, limits)),
        reserve_(PartOf(limits.first_line_burst, limits.first_line_bytes_per_window, limits)), limits_(limits) {}
  LogByteBudget(const LogByteBudget&) = delete;
  LogByteBudget& operator=(const LogByteBudget&) = delete;

  // The process's settings, once at start (limits() is not for other threads meanwhile).
  void SetLimits(const Limits& limits);
  const Limits& limits() const { return limits_; }
  // The most the log takes in any window-long stretch: both parts' bursts and rates.
  std::uint64_t WindowBound() const;

  // The number of the window that now_ns falls in (0 and up).
  std::uint64_t Window(std::int64_t now_ns) const;
  // True when a line could take nothing from the main part at now_ns.
  bool MainSpent(std::int64_t now_ns) const { return Spent(main_, now_ns); }
  // True when a first line could take nothing from the reserve at now_ns.
  bool ReserveSpent(std::int64_t now_ns) const { return Spent(reserve_, now_ns); }
  // Takes bytes for one line at now_ns: from the main part while it has
  // them, else (a statement's first line in its window) from the reserve.
  // False when neither has room: the line is not written.
  bool Take(std::uint64_t bytes, bool first_in_window, std::int64_t now_ns);
  // Charges bytes to the main part whatever it holds (lines that say what
  // was dropped: few, and always written); the lines after them wait for it.
  void Charge(std::uint64_t bytes, std::int64_t now_ns);

 private:
  struct Part {
    // Picoseconds a byte costs at the part's steady rate, and the head start
    // its burst gives.
    std::atomic<std::uint64_t> byte_ps;
    std::atomic<std::int64_t> tolerance_ns;
    // When the part would be owed nothing at its steady rate.
    std::atomic<std::int64_t> due_ns{0};
    constexpr Part(std::uint64_t byte_ps_, std::int64_t tolerance_ns_) : byte_ps(byte_ps_), tolerance_ns(tolerance_ns_) {}
  };

  static constexpr std::int64_t WindowNs(const Limits& limits) {
    return limits.window_ns > 0 ? limits.window_ns : 1;
  }
  static constexpr Part PartOf(std::uint64_t burst, std::uint64_t per_window, const Limits& limits) {
    const std::uint64_t per = per_window > 0 ? per_window : 1;
    const std::uint64_t byte_ps = static_cast<std::uint64_t>(WindowNs(limits)) * 1000 / per;
    return Part(byte_ps > 0 ? byte_ps : 1, static_cast<std::int64_t>(burst * (byte_ps > 0 ? byte_ps : 1) / 1000));
  }
  static std::int64_t CostNs(const Part& part, std::uint64_t bytes) {
    return static_cast<std::int64_t>(bytes * part.byte_ps.load(std::memory_order_relaxed) / 1000);
  }
  static bool Spent(const Part& part, std::int64_t now_ns);
  static bool TakeFrom(Part& part, std::uint64_t bytes, std::int64_t now_ns, bool whatever_it_holds);

  std::atomic<std::int64_t> window_ns_;
  Part main_;
  Part reserve_;
  Limits limits_;
};

}  // namespace orvex::log
