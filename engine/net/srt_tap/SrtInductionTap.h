#pragma once

// The induction requests that reach the engine's SRT listeners. The SRT
// library counts none per listener, so the build gives the engine a copy of
// the library whose datagram reads go through orvex_srt_recvmsg (the copy's
// recvmsg renamed, see CMakeLists.txt); each induction handshake that arrives
// on a watched local port is counted here with its sender. A caller whose
// inductions keep coming and never conclude is not getting our replies.
//
// The read path looks at the first 40 bytes of a datagram and takes the lock
// only for an induction on a watched port; everything else costs a few byte
// compares.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace orvex::srt_transport {

class SrtInductionTap {
 public:
  struct Sample {
    std::int64_t inductions = 0;
    sockaddr_storage last_peer{};  // family AF_UNSPEC until an induction came
  };

  // Counts inductions on the local port from zero; watches nest (a listener
  // reopened on its port before the old one closed).
  static void Watch(std::uint16_t port);
  static void Unwatch(std::uint16_t port);
  // The port's count and latest sender; zero for a port not watched.
  static Sample Read(std::uint16_t port);
  // One datagram of `length` bytes that the library received on socket fd.
  static void Inspect(int fd, const msghdr& message, std::size_t length);
};

}  // namespace orvex::srt_transport
