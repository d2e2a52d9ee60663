#pragma once

// A TCP socket of a test bound to a given port on IPv4 loopback (address
// reuse on), not yet listening: connections to it are refused until it does.

#include <sys/socket.h>
#include <unistd.h>

#include "support/LoopbackUdp.h"

namespace orvex::testing {

// The socket, or -1 when the port could not be bound.
inline int BoundLoopbackTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = LoopbackAddress(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace orvex::testing
