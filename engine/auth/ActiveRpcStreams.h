#pragma once

// orvex::ActiveRpcStreams: the registry of every open streaming call of the
// gRPC server, with who opened it, from where, since when and how many
// messages went each way. ActiveStreamInterceptorFactory keeps it filled.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/GrpcAuth.h"
#include "auth/RpcPeer.h"

namespace grpc {
class ServerContextBase;
}

namespace orvex {

// The numbers of the API's RpcStreamType and of gRPC's method kinds.
enum class RpcStreamType : int32_t { kClientStreaming = 1, kServerStreaming = 2, kBidiStreaming = 3 };

class ActiveRpcStream {
 public:
  ActiveRpcStream(uint64_t id, std::string method, RpcStreamType type, int64_t started_unix_ms)
      : id(id), method(std::move(method)), type(type), started_unix_ms(started_unix_ms) {}

  const uint64_t id;
  const std::string method;
  const RpcStreamType type;
  const int64_t started_unix_ms;
  std::atomic<uint64_t> messages_sent{0};
  std::atomic<uint64_t> messages_received{0};

  // context: the running call, which End cancels until Detach. certificate:
  // the client certificate the call came with, kept for a certificate caller,
  // whose standing is judged again whenever what this core trusts changes.
  void Identify(std::string peer, AuthPrincipal caller, grpc::ServerContextBase* context = nullptr,
                PeerCertificate certificate = {});
  std::string Peer() const;
  AuthPrincipal Caller() const;
  PeerCertificate Certificate() const;

  // Ends the call from the server side (its client sees CANCELLED); false
  // when it has no running call to end, or another thread is ending it. The
  // cancel runs outside the record's lock: the library may finish the call on
  // this very thread meanwhile.
  bool End();
  // The call is about to finish (its status goes out, or it is released):
  // End no longer touches it. Waits for an End under way on another thread.
  void Detach();

 private:
  mutable std::mutex mutex_;
  std::string peer_;
  AuthPrincipal caller_;
  PeerCertificate certificate_;
  grpc::ServerContextBase* context_ = nullptr;
  bool ending_ = false;
  std::thread::id ending_thread_;
  std::condition_variable ended_;
};

class ActiveRpcStreams {
 public:
  static ActiveRpcStreams& Instance();

  std::shared_ptr<ActiveRpcStream> Open(std::string method, RpcStreamType type, int64_t started_unix_ms);
  void Close(uint64_t id);
  // A snapshot in order of opening.
  std::vector<std::shared_ptr<ActiveRpcStream>> List() const;

  // Calls of any kind that have started and not yet ended (unary ones are
  // counted, not listed): a stopping listener waits for them, not for idle
  // client connections.
  void CallStarted() { calls_.fetch_add(1, std::memory_order_relaxed); }
  void CallEnded() { calls_.fetch_sub(1, std::memory_order_release); }
  int64_t CallsInFlight() const { return calls_.load(std::memory_order_acquire); }

 private:
  ActiveRpcStreams() = default;
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::shared_ptr<ActiveRpcStream>> streams_;
  std::atomic<int64_t> calls_{0};
};

int64_t UnixMillisSinceEpoch();

}  // namespace orvex
