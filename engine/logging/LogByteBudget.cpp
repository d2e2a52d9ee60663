/*
 * Meters the log's bytes by time instead of by a stored balance: a line pushes a part's due time
 * forward by what its bytes cost, and the part is spent once that time runs too far ahead of now.
 * Take tries the main part and then perhaps the reserve, while Charge pushes the main part without
 * asking.
 */
#include "logging/LogByteBudget.h"

#include <algorithm>

namespace orvex::log {

void LogByteBudget::SetLimits(const Limits& limits) {
  // due_ns is left as it is, so bytes already taken still count under the new limits.
  limits_ = limits;
  window_ns_.store(WindowNs(limits), std::memory_order_relaxed);
  const auto set = [](Part& part, const Part& from) {
    part.byte_ps.store(from.byte_ps.load(std::memory_order_relaxed), std::memory_order_relaxed);
    part.tolerance_ns.store(from.tolerance_ns.load(std::memory_order_relaxed), std::memory_order_relaxed);
  };
  set(main_, PartOf(limits.burst_bytes, limits.bytes_per_window, limits));
  set(reserve_, PartOf(limits.first_line_burst, limits.first_line_bytes_per_window, limits));
}

std::uint64_t LogByteBudget::WindowBound() const {
  return limits_.burst_bytes + limits_.bytes_per_window + limits_.first_line_burst +
         limits_.first_line_bytes_per_window;
}

std::uint64_t LogByteBudget::Window(std::int64_t now_ns) const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(now_ns, 0) / window_ns_.load(std::memory_order_relaxed));
}

bool LogByteBudget::Spent(const Part& part, std::int64_t now_ns) {
  return part.due_ns.load(std::memory_order_relaxed) - now_ns >= part.tolerance_ns.load(std::memory_order_relaxed);
}

bool LogByteBudget::TakeFrom(Part& part, std::uint64_t bytes, std::int64_t now_ns, bool whatever_it_holds) {
  const std::int64_t cost = CostNs(part, bytes);
  const std::int64_t tolerance = part.tolerance_ns.load(std::memory_order_relaxed);
  std::int64_t due = part.due_ns.load(std::memory_order_relaxed);
  for (;;) {
    // Starting from now when due is past keeps idle time from saving up more than the burst. With
    // the default main part a byte costs about 65.4 us, so 1000 bytes move due by about 65 ms, and
    // the tolerance is about 34.3 s.
    const std::int64_t next = std::max(due, now_ns) + cost;
    if (!whatever_it_holds && next - now_ns > tolerance) return false;
    // A failed exchange reloads due, so the room is judged again before the next try.
    if (part.due_ns.compare_exchange_weak(due, next, std::memory_order_relaxed)) return true;
  }
}

bool LogByteBudget::Take(std::uint64_t bytes, bool first_in_window, std::int64_t now_ns) {
  if (TakeFrom(main_, bytes, now_ns, false)) return true;
  return first_in_window && TakeFrom(reserve_, bytes, now_ns, false);
}

void LogByteBudget::Charge(std::uint64_t bytes, std::int64_t now_ns) { TakeFrom(main_, bytes, now_ns, true); }

}  // namespace orvex::log
