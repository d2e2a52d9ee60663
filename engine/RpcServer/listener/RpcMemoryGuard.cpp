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

void RpcMemoryGuard::Watch() {
  watching_ = true;
  watched_since_ = Now();
  received_at_watch_.clear();
  for (const RpcConnectionTable::Received& open : table_.Connections())
    received_at_watch_[{open.fd, open.inode}] = open.bytes;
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
  if (growth < settings_.watch) {
    watching_ = false;
    received_at_watch_.clear();
    return 0;
  }
  if (!watching_) {
    Watch();
    return 0;
  }
  const bool absorb = Now() - watched_since_ >= settings_.absorb_after;
  if (growth < settings_.act) {
    // A lasting rise short of acting: the engine's own, or freed memory not
    // handed back yet.
    if (absorb) {
      trim_();
      resting_ = resident_().value_or(*resident);
      watching_ = false;
    }
    return 0;
  }
  // The connections that received most since the watch began, each with a
  // share worth counting, until they account for half the growth.
  struct Share {
    RpcConnectionTable::Received connection;
    std::uint64_t bytes;
  };
  std::vector<Share> shares;
  for (const RpcConnectionTable::Received& open : table_.Connections()) {
    const auto before = received_at_watch_.find({open.fd, open.inode});
    const std::uint64_t since = open.bytes - (before != received_at_watch_.end() ? before->second : 0);
    if (since >= settings_.least_share) shares.push_back({open, since});
  }
  std::sort(shares.begin(), shares.end(), [](const Share& a, const Share& b) { return a.bytes > b.bytes; });
  std::uint64_t accounted = 0;
  std::size_t taken = 0;
  while (taken < shares.size() && accounted < growth / 2) accounted += shares[taken++].bytes;
  if (accounted < growth / 2) {
    if (absorb) {
      resting_ = *resident;
      watching_ = false;
    }
    return 0;
  }
  std::size_t closed = 0;
  for (std::size_t i = 0; i < taken; ++i) {
    if (!table_.ShutDown(shares[i].connection.fd, shares[i].connection.inode)) continue;
    ++closed;
    closed_bytes_ += shares[i].bytes;
  }
  closed_ += closed;
  largest_growth_ = std::max(largest_growth_, growth);
  // Their memory is freed once the library has seen them end.
  trims_left_ = settings_.trims;
  watching_ = false;
  Report(false);
  return closed;
}
