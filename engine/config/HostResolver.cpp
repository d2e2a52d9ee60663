#include "config/HostResolver.h"

#include <algorithm>

#include "common/NetworkPolicy.h"

namespace orvex {

HostResolver& HostResolver::Instance() {
  // Leaked on purpose: a lookup in progress at exit must not hold up the process.
  static HostResolver* resolver = new HostResolver(SystemHostLookup);
  return *resolver;
}

HostResolver::HostResolver(HostLookup lookup, std::chrono::steady_clock::duration refresh_after)
    : lookup_(std::move(lookup)), refresh_after_(refresh_after) {
  workers_.reserve(kWorkers);
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { Run(); });
}

HostResolver::~HostResolver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_cv_.notify_all();
  done_cv_.notify_all();
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
}

void HostResolver::ScheduleLocked(const Key& key, Entry& entry) {
  if (entry.queued) return;
  entry.queued = true;
  queue_.push_back(key);
  work_cv_.notify_one();
}

HostResolver::Entry* HostResolver::EntryLocked(const Key& key) {
  const auto now = std::chrono::steady_clock::now();
  if (const auto found = entries_.find(key); found != entries_.end()) {
    found->second.asked_at = now;
    return &found->second;
  }
  if (entries_.size() >= kMostNames) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& kept = it->second;
      if (kept.queued || kept.waiters > 0) continue;
      if (oldest == entries_.end() || kept.asked_at < oldest->second.asked_at) oldest = it;
    }
    if (oldest == entries_.end()) return nullptr;
    entries_.erase(oldest);
  }
  Entry& made = entries_[key];
  made.asked_at = now;
  return &made;
}

std::optional<std::vector<IpAddr>> HostResolver::Cached(const std::string& host, int family) {
  std::lock_guard<std::mutex> lock(mutex_);
  Key key{host, family};
  Entry* found = EntryLocked(key);
  if (found == nullptr) return std::nullopt;
  Entry& entry = *found;
  const auto now = std::chrono::steady_clock::now();
  if (!entry.has_answer || now - entry.resolved_at >= refresh_after_) ScheduleLocked(key, entry);
  if (!entry.has_answer) return std::nullopt;
  return entry.addresses;
}

std::vector<IpAddr> HostResolver::Resolve(const std::string& host, int family,
                                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  Key key{host, family};
  Entry* found = EntryLocked(key);
  if (found == nullptr) return {};
  Entry& entry = *found;
  const std::uint64_t generation = entry.generation;
  ScheduleLocked(key, entry);
  ++entry.waiters;
  done_cv_.wait_for(lock, timeout, [&] { return stop_ || entry.generation != generation; });
  --entry.waiters;
  return entry.addresses;
}

std::vector<IpAddr> HostResolver::Resolve(const std::string& host, int family, std::chrono::milliseconds timeout,
                                          const std::atomic<bool>& cancel) {
  constexpr std::chrono::milliseconds kCancelCheck{50};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  Key key{host, family};
  Entry* found = EntryLocked(key);
  if (found == nullptr) return {};
  Entry& entry = *found;
  const std::uint64_t generation = entry.generation;
  ScheduleLocked(key, entry);
  ++entry.waiters;
  while (!stop_ && entry.generation == generation && !cancel.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    done_cv_.wait_until(lock, std::min(deadline, now + kCancelCheck));
  }
  --entry.waiters;
  return entry.addresses;
}

HostLookup HostResolver::NonBlockingLookup() {
  return [this](const std::string& host, int family) {
    return Cached(host, family).value_or(std::vector<IpAddr>{});
  };
}

bool HostResolver::Pending(const std::string& host) {
  if (host.empty() || IsIpLiteral(host)) return false;
  const Key key{host, NetworkPolicy::Instance().ResolveFamily()};
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(key);
  return found != entries_.end() && !found->second.has_answer;
}

void HostResolver::AwaitFirstAnswer(const std::string& host, std::chrono::milliseconds timeout) {
  if (host.empty() || IsIpLiteral(host)) return;
  const Key key{host, NetworkPolicy::Instance().ResolveFamily()};
  std::unique_lock<std::mutex> lock(mutex_);
  Entry* found = EntryLocked(key);
  if (found == nullptr || found->has_answer) return;
  Entry& entry = *found;
  ScheduleLocked(key, entry);
  ++entry.waiters;
  done_cv_.wait_for(lock, timeout, [&] { return stop_ || entry.has_answer; });
  --entry.waiters;
}

void HostResolver::AwaitFirstAnswers(const std::vector<std::string>& hosts, std::chrono::milliseconds timeout) {
  const int family = NetworkPolicy::Instance().ResolveFamily();
  std::vector<Key> waited;
  std::unique_lock<std::mutex> lock(mutex_);
  for (const std::string& host : hosts) {
    if (host.empty() || IsIpLiteral(host)) continue;
    Key key{host, family};
    Entry& entry = entries_[key];
    if (entry.has_answer) continue;
    ScheduleLocked(key, entry);
    waited.push_back(std::move(key));
  }
  if (waited.empty()) return;
  done_cv_.wait_for(lock, timeout, [&] {
    if (stop_) return true;
    for (const Key& key : waited)
      if (!entries_[key].has_answer) return false;
    return true;
  });
}

std::uint64_t HostResolver::completed_lookups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

std::size_t HostResolver::names_kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void HostResolver::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Key key = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::vector<IpAddr> addresses = lookup_ ? lookup_(key.first, key.second) : std::vector<IpAddr>{};
    lock.lock();
    // A queued entry is never let go, so it is still there.
    Entry& entry = entries_[key];
    entry.addresses = std::move(addresses);
    entry.resolved_at = std::chrono::steady_clock::now();
    entry.has_answer = true;
    entry.queued = false;
    ++entry.generation;
    ++completed_;
    done_cv_.notify_all();
  }
}

std::optional<IpAddr> ResolveConnectTarget(const std::string& host, std::chrono::milliseconds timeout,
                                           const std::atomic<bool>& cancel) {
  return ResolveHost(host, [&](const std::string& name, int family) {
    return HostResolver::Instance().Resolve(name, family, timeout, cancel);
  });
}

std::string NoAddressReason(const std::string& host) {
  if (HostResolver::Instance().Pending(host))
    return "has no answer from its name lookup yet (none came within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kConnectLookupLimit).count()) +
           " s); try again once the name server answers";
  return NetworkPolicy::Instance().ipv6_enabled() ? "doesn't resolve" : "doesn't resolve to IPv4";
}

std::optional<IpAddr> ResolveWithinLimit(const std::string& host) {
  static const std::atomic<bool> never{false};
  return ResolveConnectTarget(host, kConnectLookupLimit, never);
}

}  // namespace orvex
