/*
 * Keeps a failure count and a lock-out window per source. A caller asks Admit before checking a
 * credential and reports the result through Failed or Succeeded. entries_ finds a source by name
 * and order_ ranks the same sources by last failure, so both change together under mutex_.
 */
#include "auth/CredentialThrottle.h"

#include <algorithm>

namespace orvex {

CredentialThrottle::CredentialThrottle(Clock clock) : CredentialThrottle(std::move(clock), Policy()) {}

CredentialThrottle::CredentialThrottle(Clock clock, Policy policy)
    : clock_(std::move(clock)), policy_(policy) {
  // At least one place, so the source being recorded always fits.
  policy_.max_sources = std::max<std::size_t>(policy_.max_sources, 1);
}

void CredentialThrottle::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  order_.clear();
}

void CredentialThrottle::SetClock(Clock clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

// Called with mutex_ held, so a clock must not call back into the throttle.
std::chrono::steady_clock::time_point CredentialThrottle::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// May count sources that are due to be forgotten, since Failed is what sweeps them out.
std::size_t CredentialThrottle::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void CredentialThrottle::ForgetExpiredLocked(std::chrono::steady_clock::time_point now) {
  while (!order_.empty()) {
    auto found = entries_.find(order_.front());
    if (found == entries_.end()) {
      order_.pop_front();
      continue;
    }
    const Entry& oldest = found->second;
    // The list is oldest first, so the sweep can stop at the first source that failed recently. A
    // source with an open window is kept too, even when forget_after is shorter than the window.
    if (now - oldest.last_failure < policy_.forget_after || now < oldest.open_until) return;
    entries_.erase(found);
    order_.pop_front();
  }
}

CredentialThrottle::Admission CredentialThrottle::Admit(const std::string& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(source);
  // An unknown source passes without getting an entry, so checks alone don't grow the table.
  if (found == entries_.end()) return {};
  auto now = Now();
  if (now >= found->second.open_until) return {};
  auto left = found->second.open_until - now;
  auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
  return {true, std::max(seconds, std::chrono::seconds(1))};
}

CredentialThrottle::Failure CredentialThrottle::Failed(const std::string& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = Now();
  ForgetExpiredLocked(now);
  auto found = entries_.find(source);
  if (found == entries_.end()) {
    if (entries_.size() >= policy_.max_sources && !order_.empty()) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(source);
    Entry entry;
    entry.order = std::prev(order_.end());
    found = entries_.emplace(source, entry).first;
  } else {
    // splice moves the node without invalidating the iterator kept in the entry.
    order_.splice(order_.end(), order_, found->second.order);
  }
  Entry& entry = found->second;
  ++entry.failures;
  entry.last_failure = now;

  Failure failure;
  failure.failures = entry.failures;
  if (entry.failures > policy_.free_failures) {
    // With the default policy failure 6 gives 0 doublings and 1 s, failure 7 gives 2 s, failure 10
    // gives 16 s, and failure 11 would give 32 s but is capped at 30 s.
    unsigned doublings = entry.failures - policy_.free_failures - 1;
    std::chrono::seconds window = policy_.longest_window;
    // Doubling past 2^30 would overflow long before the cap matters.
    if (doublings < 30) window = std::min(policy_.first_window * (int64_t{1} << doublings), policy_.longest_window);
    entry.open_until = now + window;
    failure.window = window;
    failure.burst_started = !entry.reported;
    entry.reported = true;
  }
  return failure;
}

void CredentialThrottle::Succeeded(const std::string& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(source);
  if (found == entries_.end()) return;
  // The list node goes first, while the entry holding its iterator still exists.
  order_.erase(found->second.order);
  entries_.erase(found);
}

}  // namespace orvex
