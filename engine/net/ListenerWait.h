#pragma once

#include <atomic>

// The wait of a TCP accept loop for its listening socket, shared by the stream legs
// that accept connections (TCP and TLS receivers, the TCP sender's server role).
namespace orvex {

enum class ListenerWait {
  kReady,  // a connection may be accepted now
  kRetry,  // nothing yet (or a passing fault): check again
  kStop,   // stopping, or the listener was closed under us
};

// Waits up to 200 ms for `listener` to become readable. A passing fault is retried after 10 ms.
ListenerWait WaitForListener(int listener, const std::atomic<bool>& stopping);

}  // namespace orvex
