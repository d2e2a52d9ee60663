/*
 * Thin wrappers over the POSIX socket calls that report failure through their return values and
 * leave the reason in errno, which LastSocketError reads.
 */
#include "system/SocketHelpers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace orvex {

void WakeBlockedSocket(int fd) {
  if (fd < 0) return;
  (void)::shutdown(fd, SHUT_RDWR);
}

bool SetReceiveTimeout(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  // The remainder goes in as microseconds: 1500 ms becomes 1 s and 500,000 µs. 0 ms means no
  // timeout at all.
  tv.tv_usec = (ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool SetSocketBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, wanted) == 0;
}

namespace {
int waitFor(int fd, short events, int timeoutMs) {
  pollfd p{};
  p.fd = fd;
  p.events = events;
  // Positive when ready or when the socket has an error or hang-up, 0 on timeout, -1 on failure,
  // including an interrupting signal.
  return ::poll(&p, 1, timeoutMs);
}
}  // namespace

int WaitForReadable(int fd, int timeoutMs) { return waitFor(fd, POLLIN, timeoutMs); }
int WaitForWritable(int fd, int timeoutMs) { return waitFor(fd, POLLOUT, timeoutMs); }

int LastSocketError() { return errno; }

bool IsReceiveTimeout(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace orvex
