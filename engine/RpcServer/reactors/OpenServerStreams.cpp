#include "RpcServer/reactors/OpenServerStreams.h"

#include <grpcpp/support/status.h>

const char kEngineStoppingMessage[] = "The engine is stopping.";

namespace {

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
  return token;
}

void OpenServerStreams::Remove(std::uint64_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(token);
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
