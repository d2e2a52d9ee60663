#include "RpcServer/listener/RpcMemoryGuard.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "logging/Log.h"

namespace {

// How often the connections shut down are told, as a sum.
constexpr std::chrono::seconds kReportInterval{10};

}  // namespace

RpcMemoryGuard::RpcMemoryGuard(RpcConnectionTable& table, Settings settings, Resident resident, Trim trim,
                               Clock clock)
    : table_(table),
      settings_(settings),
      resident_(resident ? std::move(resident) : Resident(&RpcMemoryGuard::ProcessResident)),
      trim_(trim ? std::move(trim) : Trim([] { ::malloc_trim(0); })),
      clock_(std::move(clock)) {}

RpcMemoryGuard::~RpcMemoryGuard() { Stop(); }

std::optional<std::size_t> RpcMemoryGuard::ProcessResident() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::chrono::steady_clock::time_point RpcMemoryGuard::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void RpcMemoryGuard::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Run(); });
}

void RpcMemoryGuard::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RpcMemoryGuard::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, settings_.period, [this] { return stopping_; })) {
    lock.unlock();
    Look();
    lock.lock();
  }
  lock.unlock();
  Report(true);
}

std::map<RpcMemoryGuard::Key, std::uint64_t> RpcMemoryGuard::Received() const {
  std::map<Key, std::uint64_t> received;
  for (const RpcConnectionTable::Received& open : table_.Connections()) received[{open.fd, open.cookie}] = open.bytes;
  return received;
}

void RpcMemoryGuard::Report(bool now) {
  if (closed_ == 0) return;
  const auto clock = Now();
  const bool first = last_report_ == std::chrono::steady_clock::time_point{};
  if (!now && !first && clock - last_report_ < kReportInterval) return;
  last_report_ = clock;
  LOG(WARNING) << "gRPC: closed " << closed_ << " connection(s) whose " << (closed_bytes_ >> 20)
               << " MB of unfinished requests the engine was holding (its memory had grown by up to "
               << (largest_growth_ >> 20) << " MB)";
  closed_ = 0;
  closed_bytes_ = 0;
  largest_growth_ = 0;
}

std::size_t RpcMemoryGuard::Look() {
  if (trims_left_ > 0) {
    --trims_left_;
    trim_();
  }
  Report(false);
  const std::optional<std::size_t> resident = resident_();
  if (!resident) return 0;
  if (!resting_ || *resident < *resting_) resting_ = *resident;
  const std::size_t growth = *resident - *resting_;
  const auto now = Now();
  if (growth < settings_.watch) {
    watching_ = false;
    recent_.clear();
    return 0;
  }
  std::map<Key, std::uint64_t> received = Received();
  if (!watching_) {
    watching_ = true;
    watched_since_ = now;
    watched_from_ = received;
    recent_.clear();
  }
  while (!recent_.empty() && now - recent_.front().at > settings_.rise_window) recent_.pop_front();
  recent_.push_back({now, *resident, received});
  const Sample& earliest = recent_.front();
  const std::size_t rose = *resident > earliest.resident ? *resident - earliest.resident : 0;
  const bool absorb = now - watched_since_ >= settings_.absorb_after;
  // Within the rise window: the connections that received most, each a
  // share worth counting and no more than four times what the memory rose
  // by (one that sends far more than the memory keeps is not what it
  // keeps), until they account for their share of the rise.
  std::vector<std::pair<std::uint64_t, Key>> shares;
  if (growth >= settings_.act && rose >= settings_.rising) {
    for (const auto& [key, bytes] : received) {
      const auto was = earliest.received.find(key);
      const std::uint64_t lately = bytes - (was != earliest.received.end() ? was->second : 0);
      if (lately >= settings_.least_share && lately <= std::uint64_t{4} * rose) shares.emplace_back(lately, key);
    }
    std::sort(shares.begin(), shares.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  }
  const std::uint64_t due = rose / std::max(1u, settings_.share_of_growth);
  std::uint64_t accounted = 0;
  std::size_t taken = 0;
  while (taken < shares.size() && accounted < due) accounted += shares[taken++].first;
  // And what they received since the watch began accounts for that share of
  // the whole growth: a busy client's small calls, while the engine's own
  // work (streams it was asked to make) takes the memory up, are not what
  // the memory holds.
  std::uint64_t since_watch = 0;
  for (std::size_t i = 0; i < taken; ++i) {
    const auto was = watched_from_.find(shares[i].second);
    const auto now_bytes = received.find(shares[i].second);
    if (now_bytes != received.end())
      since_watch += now_bytes->second - (was != watched_from_.end() ? std::min(was->second, now_bytes->second) : 0);
  }
  const bool whole_share = since_watch >= growth / std::max(1u, settings_.share_of_growth);
  if (shares.empty() || accounted < due || !whole_share) {
    // Short of acting, or growth no connection accounts for, or that has
    // stopped: the engine's own, or freed memory not handed back yet.
    if (absorb) {
      if (growth < settings_.act) trim_();
      resting_ = growth < settings_.act ? resident_().value_or(*resident) : *resident;
      watching_ = false;
    }
    return 0;
  }
  std::size_t closed = 0;
  for (std::size_t i = 0; i < taken; ++i) {
    const auto& [share, key] = shares[i];
    if (!table_.ShutDown(key.first, key.second)) continue;
    ++closed;
    closed_bytes_ += share;
  }
  closed_ += closed;
  largest_growth_ = std::max(largest_growth_, growth);
  // Their memory is freed once the library has seen them end.
  trims_left_ = settings_.trims;
  watching_ = false;
  recent_.clear();
  Report(false);
  return closed;
}
