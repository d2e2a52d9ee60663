/*
 * Turns one bounded wait on a listening socket into a verdict for an accept loop, which calls it
 * again after each kRetry.
 */
#include "net/ListenerWait.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "system/SocketHelpers.h"

namespace orvex {

ListenerWait WaitForListener(int listener, const std::atomic<bool>& stopping) {
  const int wait = WaitForReadable(listener, 200);
  if (wait > 0) return ListenerWait::kReady;
  if (wait == 0) return ListenerWait::kRetry;
  // The flag is read only after a failed wait, so a loop that sees timeouts has to check it
  // itself.
  if (stopping.load()) return ListenerWait::kStop;
  if (errno == EINTR) return ListenerWait::kRetry;
  if (errno == EBADF || errno == EINVAL) return ListenerWait::kStop;
  // Without this pause a lasting fault would make the retrying caller spin.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ListenerWait::kRetry;
}

}  // namespace orvex
