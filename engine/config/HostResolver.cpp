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

std::optional<std::vector<IpAddr>> HostResolver::Cached(const std::string& host, int family) {
  std::lock_guard<std::mutex> lock(mutex_);
  Key key{host, family};
  Entry& entry = entries_[key];
  const auto now = std::chrono::steady_clock::now();
  if (!entry.has_answer || now - entry.resolved_at >= refresh_after_) ScheduleLocked(key, entry);
  if (!entry.has_answer) return std::nullopt;
  return entry.addresses;
}

std::vector<IpAddr> HostResolver::Resolve(const std::string& host, int family,
                                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  Key key{host, family};
  Entry& entry = entries_[key];
  const std::uint64_t generation = entry.generation;
  ScheduleLocked(key, entry);
  done_cv_.wait_for(lock, timeout, [&] { return stop_ || entry.generation != generation; });
  return entry.addresses;
}

std::vector<IpAddr> HostResolver::Resolve(const std::string& host, int family, std::chrono::milliseconds timeout,
                                          const std::atomic<bool>& cancel) {
  constexpr std::chrono::milliseconds kCancelCheck{50};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  Key key{host, family};
  Entry& entry = entries_[key];
  const std::uint64_t generation = entry.generation;
  ScheduleLocked(key, entry);
  while (!stop_ && entry.generation == generation && !cancel.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    done_cv_.wait_until(lock, std::min(deadline, now + kCancelCheck));
  }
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
  Entry& entry = entries_[key];
  if (entry.has_answer) return;
  ScheduleLocked(key, entry);
  done_cv_.wait_for(lock, timeout, [&] { return stop_ || entry.has_answer; });
}

std::uint64_t HostResolver::completed_lookups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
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

std::optional<IpAddr> ResolveWithinLimit(const std::string& host) {
  static const std::atomic<bool> never{false};
  return ResolveConnectTarget(host, kConnectLookupLimit, never);
}

}  // namespace orvex
