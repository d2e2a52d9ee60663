/*
 * Limits how often events pass, per source and overall, with token buckets refilled by elapsed
 * time. Take finds or adds the source's entry, tops up both buckets, then spends a token from each
 * or counts a refusal. Its lock covers the table, the overall bucket and the orphaned count, and
 * the helpers that touch them rely on Take holding it.
 */
#include "common/SourceBudget.h"

#include <algorithm>
#include <iterator>

SourceBudget::SourceBudget(const Limits& limits) : limits_(limits) {
  total_.tokens = limits_.total_burst;
}

std::int64_t SourceBudget::SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SourceBudget::TopUp(Bucket& bucket, std::uint32_t burst, std::int64_t refill_ns, std::int64_t now_ns) {
  // A clock that went back (a test's, started again) is followed from there.
  if (now_ns < bucket.last) bucket.last = now_ns;
  if (now_ns == bucket.last || refill_ns <= 0) return;
  const std::int64_t steps = (now_ns - bucket.last) / refill_ns;
  if (steps <= 0) return;
  // Summed in 64 bits, so a long idle time cannot wrap before the burst caps it.
  const std::uint64_t tokens = std::min<std::uint64_t>(burst, bucket.tokens + static_cast<std::uint64_t>(steps));
  bucket.tokens = static_cast<std::uint32_t>(tokens);
  // Below the cap only whole steps are used up: with a refill of 100 ns, 250 ns add 2 tokens and
  // move last by 200, leaving 50 toward the next. A full bucket drops the remainder.
  bucket.last = bucket.tokens == burst ? now_ns : bucket.last + steps * refill_ns;
}

void SourceBudget::MakeRoom(std::int64_t now_ns) {
  const std::int64_t refill = limits_.refill.count();
  for (auto it = sources_.begin(); it != sources_.end();) {
    TopUp(it->second.bucket, limits_.burst, refill, now_ns);
    // A full bucket with no refusals to report equals a fresh entry, so erasing it loses nothing.
    const bool whole = it->second.bucket.tokens == limits_.burst && it->second.left_out == 0;
    it = whole ? sources_.erase(it) : std::next(it);
  }
  if (sources_.size() < limits_.max_sources || sources_.empty()) return;
  const auto idlest = std::min_element(sources_.begin(), sources_.end(),
                                       [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
  // The refusals of the evicted source are kept here and reported with the next accepted event of
  // whichever source.
  orphaned_ += idlest->second.left_out;
  sources_.erase(idlest);
}

SourceBudget::Source& SourceBudget::Find(std::string_view source, std::int64_t now_ns) {
  if (const auto found = sources_.find(source); found != sources_.end()) return found->second;
  // A maximum of 0 acts as 1, since the current source needs an entry.
  if (sources_.size() >= std::max<std::size_t>(limits_.max_sources, 1)) MakeRoom(now_ns);
  Source fresh;
  fresh.bucket = Bucket{limits_.burst, now_ns};
  return sources_.emplace(std::string(source), fresh).first->second;
}

SourceBudget::Verdict SourceBudget::Take(std::string_view source, std::int64_t now_ns) {
  std::lock_guard hold(lock_);
  Source& entry = Find(source, now_ns);
  entry.seen = now_ns;
  TopUp(entry.bucket, limits_.burst, limits_.refill.count(), now_ns);
  TopUp(total_, limits_.total_burst, limits_.total_refill.count(), now_ns);
  // Both buckets are checked before either is charged, so a refusal by the overall limit costs the
  // source no token.
  if (entry.bucket.tokens == 0 || total_.tokens == 0) {
    ++entry.left_out;
    return {};
  }
  --entry.bucket.tokens;
  --total_.tokens;
  // Read before the counters are cleared, so each refusal is reported once.
  const Verdict verdict{true, entry.left_out + orphaned_};
  entry.left_out = 0;
  orphaned_ = 0;
  return verdict;
}

SourceBudget::Verdict SourceBudget::Take(std::string_view source, std::chrono::steady_clock::time_point now) {
  return Take(source, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

SourceBudget::Verdict SourceBudget::Take(std::string_view source) { return Take(source, SteadyNowNs()); }

std::string SourceBudget::Note(const Verdict& verdict, std::string_view what) {
  // No refusals give an empty text; otherwise the leading space lets the note follow a log line,
  // as in " (3 earlier dropped)" for a count of 3 and "dropped".
  if (verdict.left_out == 0) return {};
  return " (" + std::to_string(verdict.left_out) + " earlier " + std::string(what) + ")";
}
