/*
 * Keeps the two installed callbacks behind one mutex and runs them with it held, which is what
 * lets Uninstall() wait for a running call. A callback must therefore not call back into this
 * object on the same thread, since the mutex is not recursive.
 */
#include "config/UnrestoredRemovals.h"

#include <utility>

UnrestoredRemovals& UnrestoredRemovals::Instance() {
  static UnrestoredRemovals instance;
  return instance;
}

void UnrestoredRemovals::Install(Forgetter forgetter, InboundForgetter inbound) {
  std::lock_guard hold(mutex_);
  forgetter_ = std::move(forgetter);
  inbound_ = std::move(inbound);
}

void UnrestoredRemovals::Uninstall() {
  std::lock_guard hold(mutex_);
  forgetter_ = nullptr;
  inbound_ = nullptr;
}

bool UnrestoredRemovals::Forget(Kind kind, std::int64_t id) {
  // Held across the call: the service that installed it stays until it returns.
  std::lock_guard hold(mutex_);
  return forgetter_ && forgetter_(kind, id);
}

bool UnrestoredRemovals::Removed(Kind kind, std::int64_t id, bool running_removed) {
  // Called on its own line because a call placed after || would be skipped whenever
  // running_removed is true.
  const bool forgot = Forget(kind, id);
  return running_removed || forgot;
}

bool UnrestoredRemovals::RemovedInbound(const std::string& address, std::int32_t port, bool running_removed) {
  bool forgot = false;
  {
    std::lock_guard hold(mutex_);
    forgot = inbound_ && inbound_(address, port);
  }
  return running_removed || forgot;
}
