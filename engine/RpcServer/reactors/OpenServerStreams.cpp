#include "RpcServer/reactors/OpenServerStreams.h"

#include <malloc.h>

#include <grpcpp/support/status.h>

#include <algorithm>

const char kEngineStoppingMessage[] = "The engine is stopping.";

namespace {

// A burst worth trimming the allocator for once it is gone: this many streams
// open at once, three quarters of them ended.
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(token);
    if (peak_ >= kTrimBurst && open_.size() * 4 <= peak_) {
      trim = true;
      peak_ = open_.size();
    }
  }
  if (trim) ::malloc_trim(0);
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
