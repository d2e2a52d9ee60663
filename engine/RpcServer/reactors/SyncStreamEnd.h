#pragma once

// The end of a synchronous server stream (a handler that loops on its own
// gRPC thread, writing until the caller goes): registered among the open
// streams, so that a stopping engine ends its loop at once, as it ends every
// reactor's, instead of the stop waiting out its grace for it and then
// cutting it off. Made on the handler's thread before its loop, gone when the
// handler returns.

#include <atomic>
#include <cstdint>

namespace grpc {
class ServerContext;
class Status;
}  // namespace grpc

class SyncStreamEnd {
 public:
  SyncStreamEnd();
  ~SyncStreamEnd();
  SyncStreamEnd(const SyncStreamEnd&) = delete;
  SyncStreamEnd& operator=(const SyncStreamEnd&) = delete;

  // Whether the loop ends: the engine stops, or the caller went.
  bool Ended(grpc::ServerContext* context) const;
  // What the handler answers once its loop ended: UNAVAILABLE with the
  // stopping message when the engine's stop ended it, else OK.
  grpc::Status Status() const;

 private:
  std::atomic<bool> stopping_{false};
  std::uint64_t token_;
};
