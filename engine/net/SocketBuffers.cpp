#include "net/SocketBuffers.h"

#include <sys/socket.h>

#include <sstream>

namespace orvex {
namespace {

std::optional<int> ReadSocketInt(int socket, int option) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(socket, SOL_SOCKET, option, &value, &length) != 0) return std::nullopt;
  return value;
}

// The buffer size a socket has, in the terms it is asked for. Linux keeps, and
// reports, twice the size set (the other half is its own bookkeeping): read
// as it reports, a request capped by net.core.rmem_max at 4 MiB would show
// as the 8 MiB asked, and never as clamped.
std::optional<int> ReadBufferSize(int socket, int option) {
  const std::optional<int> reported = ReadSocketInt(socket, option);
#ifdef __linux__
  if (reported) return *reported / 2;
#endif
  return reported;
}

}  // namespace

std::optional<int> raiseSocketBuffer(int socket, int option, int wanted) {
  const std::optional<int> current = ReadBufferSize(socket, option);
  if (wanted <= 0) return current;
  if (current && *current >= wanted) return current;
  // The host may cap the size; a refusal shows as a smaller size read back.
  (void)setsockopt(socket, SOL_SOCKET, option, &wanted, sizeof(wanted));
  const std::optional<int> after = ReadBufferSize(socket, option);
  return after ? after : current;
}

TcpSocketBufferSizing sizeTcpSocketBuffer(int socket, int option, int wanted) {
  TcpSocketBufferSizing sizing;
  sizing.is_explicit = true;
  sizing.size = raiseSocketBuffer(socket, option, wanted);
  return sizing;
}

std::string describeTcpSocketBuffer(const TcpSocketBufferSizing& sizing, int option, int requested) {
  const bool send = option == SO_SNDBUF;
  std::ostringstream text;
  text << (send ? "SO_SNDBUF" : "SO_RCVBUF");
  if (sizing.is_explicit) {
    if (sizing.size && *sizing.size < requested) {
      text << " clamped to " << *sizing.size << " bytes (asked " << requested << ")";
    } else if (sizing.size) {
      text << " set to " << *sizing.size << " bytes";
    } else {
      text << " set to " << requested << " bytes (unverified)";
    }
    return text.str();
  }
  text << " left to kernel autotuning (up to ";
  if (sizing.size) {
    text << *sizing.size << " bytes";
  } else {
    text << "an unknown size";
  }
  text << ", net.ipv4." << (send ? "tcp_wmem" : "tcp_rmem") << ") because net.core."
       << (send ? "wmem_max" : "rmem_max");
  if (sizing.host_limit) {
    text << "=" << *sizing.host_limit << " is below";
  } else {
    text << " is unreadable, so cannot be checked against";
  }
  text << " the " << requested << " byte request; raise it on the host to set the size explicitly";
  return text.str();
}

}  // namespace orvex
