#include "RpcServer/reactors/OpenServerStreams.h"

#include <malloc.h>

#include <grpcpp/support/status.h>

#include <algorithm>

#include "RpcServer/reactors/LateHeapTrims.h"
#include "logging/Log.h"

const char kEngineStoppingMessage[] = "The engine is stopping.";

namespace {

// A burst worth trimming the allocator for once it is gone: this many streams
// open at once, three quarters of them ended. The burst is over when fewer
// than a quarter of this many are left open: the last trim then takes what
// the streams ended since the one before gave back.
constexpr std::size_t kTrimBurst = 64;

grpc::Status StoppingStatus() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, kEngineStoppingMessage); }

}  // namespace

OpenServerStreams& OpenServerStreams::Instance() {
  static OpenServerStreams instance;
  return instance;
}

std::uint64_t OpenServerStreams::Add(Ender ender) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t token = next_++;
  if (ending_) {
    ender(StoppingStatus());
    return token;
  }
  open_.emplace(token, std::move(ender));
  peak_ = std::max(peak_, open_.size());
  return token;
}

void OpenServerStreams::Remove(std::uint64_t token) {
  bool trim = false;
  std::size_t burst_over = 0;
  std::size_t still_open = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(token);
    still_open = open_.size();
    if (peak_ >= kTrimBurst) burst_peak_ = std::max(burst_peak_, peak_);
    if (peak_ >= kTrimBurst && still_open * 4 <= peak_) {
      trim = true;
      peak_ = still_open;
    }
    if (burst_peak_ != 0 && still_open * 4 < kTrimBurst) {
      trim = true;
      burst_over = burst_peak_;
      burst_peak_ = 0;
      peak_ = still_open;
    }
  }
  if (trim) ::malloc_trim(0);
  if (burst_over != 0) {
    // The library frees the ended calls after they left these books, on its
    // own threads: trims a moment later give back what it freed since.
    LateHeapTrims::Instance().After({std::chrono::milliseconds(250), std::chrono::seconds(1), std::chrono::seconds(3)});
    LOG(INFO) << "A burst of " << burst_over << " API streams has ended (" << still_open
              << " still open); their memory is handed back to the system";
  }
}

void OpenServerStreams::EndAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  ending_ = true;
  const grpc::Status status = StoppingStatus();
  for (auto& [token, ender] : open_) ender(status);
  open_.clear();
}

std::size_t OpenServerStreams::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.size();
}

void OpenServerStreams::ResetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  ending_ = false;
}
