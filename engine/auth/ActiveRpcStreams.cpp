#include "auth/ActiveRpcStreams.h"

#include <chrono>
#include <utility>

#include <grpcpp/server_context.h>

namespace orvex {

void ActiveRpcStream::Identify(std::string peer, AuthPrincipal caller, grpc::ServerContextBase* context,
                               PeerCertificate certificate) {
  std::lock_guard<std::mutex> lock(mutex_);
  peer_ = std::move(peer);
  if (caller.kind == AuthPrincipalKind::kCertificate) certificate_ = std::move(certificate);
  caller_ = std::move(caller);
  context_ = context;
}

bool ActiveRpcStream::End() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (context_ == nullptr || ending_) return false;
  ending_ = true;
  ending_thread_ = std::this_thread::get_id();
  grpc::ServerContextBase* context = context_;
  lock.unlock();
  context->TryCancel();
  lock.lock();
  ending_ = false;
  ended_.notify_all();
  return true;
}

void ActiveRpcStream::Detach() {
  std::unique_lock<std::mutex> lock(mutex_);
  context_ = nullptr;
  // Finishing inside our own cancel: the call is alive until it returns.
  if (ending_ && ending_thread_ == std::this_thread::get_id()) return;
  ended_.wait(lock, [this] { return !ending_; });
}

std::string ActiveRpcStream::Peer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peer_;
}

AuthPrincipal ActiveRpcStream::Caller() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return caller_;
}

PeerCertificate ActiveRpcStream::Certificate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return certificate_;
}

ActiveRpcStreams& ActiveRpcStreams::Instance() {
  static ActiveRpcStreams* instance = new ActiveRpcStreams();
  return *instance;
}

std::shared_ptr<ActiveRpcStream> ActiveRpcStreams::Open(std::string method, RpcStreamType type,
                                                        int64_t started_unix_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t id = next_id_++;
  auto stream = std::make_shared<ActiveRpcStream>(id, std::move(method), type, started_unix_ms);
  streams_.emplace(id, stream);
  return stream;
}

void ActiveRpcStreams::Close(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.erase(id);
}

std::vector<std::shared_ptr<ActiveRpcStream>> ActiveRpcStreams::List() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<ActiveRpcStream>> result;
  result.reserve(streams_.size());
  for (const auto& [id, stream] : streams_) result.push_back(stream);
  return result;
}

int64_t UnixMillisSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvex
